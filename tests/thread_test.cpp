// Threads: eight threads at once, each reading and writing files of its own
// through the public calls, get what one thread alone got, pixel for pixel
// and byte for byte.
//
// The inputs are the corpus and generated images from 1 x 1 to a few
// megapixels, interlaced and not, in several colour counts. A corpus file is
// read to its end and its first images written out again; a generated image
// is written and the file read back. The jobs are dealt out afresh each
// round, so that every thread meets images of many sizes one after another,
// and a thread gives the first image of each job to whichever thread next
// takes one, which releases it: images released on another thread than the
// one that read them are part of the mix. Beside that: threads that end
// give their storage back to the system, and a program may end while its
// threads are inside the library. The suite runs these under
// ThreadSanitizer too (the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agif.h"
#include "testsystem.h"
#include "testutil.h"

using testutil::GlobalPtr;
using testutil::ImagePtr;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;
// Writing costs several times what reading does, and an animation's later
// images take the paths its first ones took.
constexpr size_t kImagesWritten = 3;
// The corpus's declared-size files cost address space in every thread that
// reads them; the one above this (86 megapixels) would cost it eight times
// over and adds nothing the smaller ones do not test.
constexpr uint64_t kMaxDeclaredPixels = uint64_t(8) << 20;
// Rounds of threads that each copy a file and end, and how far the process
// may grow over them all: each thread has touched about a megabyte of its
// storage, which, kept, would pass the bound several times over.
constexpr int kStorageRounds = 3;
constexpr int kStorageThreads = 64;
constexpr size_t kStorageGrowthMax = size_t(8) << 20;
// Runs of a program that ends while its threads code.
constexpr int kExitRuns = 4;

enum class Pattern {
  kNoise,  // every pixel drawn at random: short strings, frequent clears
  kBands,  // diagonal bands with a pixel of noise here and there: long strings
};

struct Generated {
  uint16_t width;
  uint16_t height;
  bool interlaced;
  uint16_t colours;  // table entries in use, not always a power of two
  Pattern pattern;
};

// Each size stands for a path of the codec or the image model.
const Generated kGenerated[] = {
    {1, 1, false, 2, Pattern::kNoise},          // the smallest image
    {1, 1, true, 256, Pattern::kNoise},         // and interlaced, with a table of 256
    {2, 3, true, 4, Pattern::kNoise},           // interlace passes with no rows
    {7, 1, false, 5, Pattern::kBands},          // a table of 5 entries, written as 8
    {1, 40000, true, 16, Pattern::kBands},      // one column of 40000 rows, interlaced
    {65535, 2, false, 256, Pattern::kNoise},    // the widest row the format allows
    {300, 200, true, 16, Pattern::kBands},      // small, interlaced
    {257, 255, false, 256, Pattern::kNoise},    // under 65536 pixels: the small dictionary
    {256, 257, true, 3, Pattern::kNoise},       // just over it
    {640, 480, true, 256, Pattern::kNoise},     // a screen's worth
    {5000, 300, false, 64, Pattern::kNoise},    // rows wider than 4096
    {1024, 1024, false, 256, Pattern::kBands},  // a megapixel: storage kept for the next
    {1024, 1024, true, 2, Pattern::kNoise},     // the same size, other content
    {1920, 1080, false, 256, Pattern::kNoise},
    {1500, 1500, true, 256, Pattern::kNoise},
    {3000, 1000, true, 4, Pattern::kNoise},
    {2048, 2048, true, 256, Pattern::kBands},  // four megapixels
    {2048, 2048, false, 16, Pattern::kNoise},
};

uint8_t BandPixel(uint32_t x, uint32_t y, uint32_t colours) {
  const uint32_t mix = (x * 2654435761u) ^ (y * 2246822519u);
  const uint32_t band = (x + 2 * y) / 7;
  return uint8_t(((mix >> 7) % 61 == 0 ? band + (mix >> 13) : band) % colours);
}

struct Job {
  std::string name;
  std::string corpus_file;  // read, or empty for a generated image
  GlobalPtr global;         // the generated image's screen, which owns its table
  ImagePtr image;           // the generated image
};

// What one run of a job gave: digests of the screen, of every image read
// and of the file written.
struct Outcome {
  std::string screen;
  std::vector<std::string> images;
  std::string written;
  bool source_read_back = true;  // a generated image's pixels came back
  uint64_t pixels = 0;           // read and written, to deal the jobs out evenly
};

// The bytes of a record that a digest covers.
class Record {
 public:
  void Add(const uint8_t *data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  void Add8(uint32_t value) { bytes_.push_back(uint8_t(value)); }
  void Add16(uint32_t value) {
    Add8(value);
    Add8(value >> 8);
  }
  void AddPalette(const gifpaltype *palette) {
    if (palette == nullptr) return;
    Add16(uint16_t(palette->totalcolors));
    Add8(palette->sorted);
    for (const RGBtype &c : palette->color) {
      Add8(c.red);
      Add8(c.green);
      Add8(c.blue);
    }
  }
  std::string Digest() const { return testutil::Sha256Hex(bytes_); }

 private:
  testutil::Bytes bytes_;
};

std::string ScreenDigest(const gifglbltype &global) {
  Record r;
  r.Add16(global.width);
  r.Add16(global.height);
  r.Add8(global.bgcolor);
  r.Add8(global.resolution);
  r.AddPalette(global.palette);
  return r.Digest();
}

std::string ImageDigest(const gifglbltype &global, const gifimgtype &image) {
  Record r;
  for (uint32_t field :
       {uint32_t(image.xoff), uint32_t(image.yoff), uint32_t(image.width), uint32_t(image.height),
        uint32_t(uint8_t(image.interlace)), uint32_t(image.disposal),
        uint32_t(uint16_t(image.transparent)), uint32_t(image.delay)})
    r.Add16(field);
  const uint8_t table = image.palette == nullptr ? 0 : image.palette == global.palette ? 1 : 2;
  r.Add8(table);
  if (table == 2) r.AddPalette(image.palette);
  for (uint32_t x = 0; x < image.width && image.height > 0; ++x)
    r.Add(image.pixels[x], image.height);
  return r.Digest();
}

std::string FileDigest(const std::string &path) {
  return testutil::Sha256Hex(testutil::ReadFileBytes(path));
}

// An image with the table it owns, if any; `global` is the screen whose
// table it may share, or null once it shares none.
void Release(gifimgtype *image, const gifglbltype *global) {
  if (image->palette != nullptr && (global == nullptr || image->palette != global->palette))
    DeallocatePalette(image->palette);
  DeallocateImage(image);
}

// Images given up by the thread that read them, for whichever thread takes
// one next to release.
class Handoff {
 public:
  ~Handoff() {
    for (gifimgtype *image : images_) Release(image, nullptr);
  }
  void Give(gifimgtype *image) {
    std::lock_guard<std::mutex> lock(mutex_);
    images_.push_back(image);
  }
  void ReleaseOne() {
    gifimgtype *image = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (images_.empty()) return;
      image = images_.front();
      images_.pop_front();
    }
    Release(image, nullptr);
  }

 private:
  std::mutex mutex_;
  std::deque<gifimgtype *> images_;
};

// Lets the threads on only when all have arrived, so that each round starts
// them together.
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  const int count_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

std::string WriteFile(const std::string &path, const gifglbltype *global,
                      const std::vector<gifimgtype *> &images, uint64_t *pixels) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return "cannot open";
  WriteGlobal(global, fp);
  for (const gifimgtype *image : images) {
    WriteImage(global, image, fp);
    *pixels += uint64_t(image->width) * image->height;
  }
  if (!EndGIF(fp)) return "write failed";
  return FileDigest(path);
}

// One job, start to end, with `out` as its file; the first image read goes
// to `handoff`, or is released here when there is none.
Outcome RunJob(const Job &job, const std::string &out, Handoff *handoff) {
  Outcome o;
  if (job.image != nullptr)
    o.written = WriteFile(out, job.global.get(), {job.image.get()}, &o.pixels);
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, job.image != nullptr ? out.c_str() : job.corpus_file.c_str());
  if (fp == nullptr) {
    o.screen = "not read";
    return o;
  }
  GlobalPtr owned(global);
  o.screen = ScreenDigest(*global);
  std::vector<gifimgtype *> kept;
  while (gifimgtype *image = ReadImage(global, fp)) {
    o.images.push_back(ImageDigest(*global, *image));
    o.pixels += uint64_t(image->width) * image->height;
    if (kept.size() < kImagesWritten)
      kept.push_back(image);
    else
      Release(image, global);
  }
  std::fclose(fp);
  if (job.image != nullptr) {
    const gifimgtype &source = *job.image;
    const gifimgtype *back = kept.empty() ? nullptr : kept[0];
    o.source_read_back =
        back != nullptr && back->width == source.width && back->height == source.height;
    for (uint32_t x = 0; o.source_read_back && x < source.width; ++x)
      o.source_read_back = std::memcmp(back->pixels[x], source.pixels[x], source.height) == 0;
  } else {
    o.written = WriteFile(out, global, kept, &o.pixels);
  }
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k == 0 && handoff != nullptr) {
      if (kept[0]->palette == global->palette) kept[0]->palette = nullptr;
      handoff->Give(kept[0]);
    } else {
      Release(kept[k], global);
    }
  }
  return o;
}

// How `got` differs from `want`, or empty.
std::string Difference(const Outcome &got, const Outcome &want) {
  if (got.screen != want.screen) return "the screen differs";
  if (got.images.size() != want.images.size())
    return std::to_string(got.images.size()) + " images instead of " +
           std::to_string(want.images.size());
  for (size_t k = 0; k < got.images.size(); ++k)
    if (got.images[k] != want.images[k]) return "image " + std::to_string(k) + " differs";
  if (got.written != want.written) return "the file written differs";
  if (got.source_read_back != want.source_read_back) return "the image read back differs";
  return "";
}

// Every corpus file whose first image the run can afford in eight threads.
std::vector<std::string> CorpusFiles() {
  const std::string corpus = MORVPORT_CORPUS;
  std::vector<std::string> files;
  for (auto &row : testutil::ManifestRows(corpus + "/MANIFEST.tsv")) {
    const std::string &w = row["img_w"], &h = row["img_h"];
    const uint64_t declared =
        w.empty() || h.empty() || w == "-" || h == "-" ? 0 : std::stoull(w) * std::stoull(h);
    if (declared <= kMaxDeclaredPixels) files.push_back(corpus + "/files/" + row["file"]);
  }
  return files;
}

Job GeneratedJob(const Generated &g) {
  Job job;
  job.name = std::to_string(g.width) + "x" + std::to_string(g.height) +
             (g.interlaced ? " interlaced" : "") + ", " + std::to_string(g.colours) +
             (g.pattern == Pattern::kNoise ? " colours of noise" : " colours in bands");
  job.global.reset(AllocateGlobal());
  job.global->width = g.width;
  job.global->height = g.height;
  job.global->palette = AllocatePalette();
  job.global->palette->totalcolors = int16_t(g.colours);
  for (int n = 0; n < 256; ++n)
    job.global->palette->color[n] = RGBtype{uint8_t(n), uint8_t(255 - n), uint8_t(n * 7)};
  const uint32_t colours = g.colours;
  if (g.pattern == Pattern::kNoise)
    job.image = testutil::PatternImage(g.width, g.height,
                                       testutil::Noise{g.width * 31u + g.height, colours});
  else
    job.image = testutil::PatternImage(
        g.width, g.height, [colours](uint32_t x, uint32_t y) { return BandPixel(x, y, colours); });
  job.image->interlace = g.interlaced ? 1 : 0;
  job.image->palette = job.global->palette;
  return job;
}

// A directory of the test's own, under a name no other run takes.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path path =
          std::filesystem::temp_directory_path() / ("thread_test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(path, error)) path_ = path.string();
    }
  }
  ~TempDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST(Threads, EightThreadsGetWhatOneThreadGot) {
  // The corpus's images of width 0 and rows would otherwise end the program.
  ReturnOnStorageFailure(true);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  std::vector<Job> jobs;
  for (const std::string &file : CorpusFiles()) {
    Job job;
    job.name = std::filesystem::path(file).filename().string();
    job.corpus_file = file;
    jobs.push_back(std::move(job));
  }
  ASSERT_GT(jobs.size(), 100u) << "the corpus manifest was not read";
  for (const Generated &g : kGenerated) jobs.push_back(GeneratedJob(g));

  // The one-thread results, this thread alone.
  std::vector<Outcome> want;
  for (const Job &job : jobs) {
    want.push_back(RunJob(job, dir.path() + "/one.gif", nullptr));
    ASSERT_TRUE(want.back().source_read_back) << job.name << ": not read back as written";
  }

  // The jobs by cost, largest first, dealt out in turn: every thread's share
  // costs about the same in every round.
  std::vector<size_t> order(jobs.size());
  for (size_t j = 0; j < order.size(); ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return want[a].pixels > want[b].pixels; });

  Handoff handoff;
  Barrier start(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        start.Wait();
        for (size_t k = size_t((t + round) % kThreads); k < order.size(); k += kThreads) {
          const size_t j = order[k];
          handoff.ReleaseOne();
          const std::string out =
              dir.path() + "/t" + std::to_string(t) + "-" + std::to_string(j) + ".gif";
          const std::string difference = Difference(RunJob(jobs[j], out, &handoff), want[j]);
          if (!difference.empty())
            failures[t].push_back(jobs[j].name + ", thread " + std::to_string(t) + ", round " +
                                  std::to_string(round) + ": " + difference);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t)
    for (const std::string &failure : failures[t]) ADD_FAILURE() << failure;
}

#ifdef __linux__
// A thread's storage goes back to the system when the thread ends, not to a
// heap that keeps it for threads that may never come.
TEST(Threads, EndedThreadsGiveTheirStorageBack) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Read, its image keeps its storage for the thread's next; written, it
  // takes a good part of the encoder's state.
  const std::string in = std::string(MORVPORT_CORPUS) + "/files/ig-interlaced.gif";
  const testsys::ProgramRun run = testsys::RunProgram(
      MORVPORT_ROUNDS_PROGRAM,
      {in, dir.path(), std::to_string(kStorageRounds), std::to_string(kStorageThreads)});
  ASSERT_EQ(run.status, 0) << run.err;
  size_t before = 0, after = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "%zu %zu", &before, &after), 2) << run.out;
  if (testutil::kThreadSanitizer || testutil::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's own records of every thread and of what they freed make the "
                    "figure its own; the threads ran and copied all the same";
  EXPECT_LT(after, before + kStorageGrowthMax / 1024)
      << "resident " << before << " KiB before " << kStorageRounds << " rounds of "
      << kStorageThreads << " threads, " << after << " KiB after";
}
#endif

// Returning from main runs the library's clean-up while the threads go on
// inside its calls, up to the moment the process ends: that must free
// nothing a thread uses, nor race with it (ThreadSanitizer reports on
// standard error and sets the exit status).
TEST(Threads, ProgramEndingWhileThreadsCodeEndsCleanly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string in = std::string(MORVPORT_CORPUS) + "/files/ig-interlaced.gif";
  for (int run = 0; run < kExitRuns; ++run) {
    const testsys::ProgramRun ended = testsys::RunProgram(MORVPORT_EXIT_PROGRAM, {in, dir.path()});
    EXPECT_EQ(ended.status, 0) << "run " << run;
    EXPECT_EQ(ended.err, "") << "run " << run;
  }
}

}  // namespace
