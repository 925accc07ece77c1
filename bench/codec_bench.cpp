// Decoding and encoding speed of the library, beside giflib in the same
// process and the same run, in megapixels per second, single-threaded.
//
//   decode/file    ReadGIF + ReadImage on a file in the page cache
//                  giflib: DGifOpenFileName + DGifSlurp on the same file
//   decode/lzw     ReadLWZImage alone, from a memory-backed stream
//                  giflib: DGifOpen + DGifSlurp on the same bytes in memory
//   decode/fresh   as decode/lzw, into an image made for each decoding
//                  (SetImageWidth, SetImageHeight: fresh storage, as the
//                  kernel hands it out), which shows what huge pages buy;
//                  its AnonHugePages counter is what /proc/self/smaps says
//                  the kernel granted one such image, in MiB.
//                  --no-huge-pages turns them off for the process
//                  (PR_SET_THP_DISABLE), so that two runs compare them
//                  giflib: as for decode/lzw
//   encode/lzw     WriteLWZImage alone, onto a memory-backed stream
//                  giflib: EGifOpen to memory, EGifPutLine per row
//   encode/file    WriteGlobal + WriteImage + EndGIF to a file
//                  giflib: EGifOpenFileName, EGifPutLine per row
//
// The files lie in a directory of /dev/shm, a memory file system, so that
// the file figures measure the code and the system calls, not a disk; where
// there is none, they go to the system's temporary directory and the file
// benchmarks are named decode/file+tmpdir and encode/file+tmpdir, as they
// may then include a disk's time.
//
// Before anything is timed, every path is checked to give back the very
// pixels it was given, so that no figure comes from a decoder that skipped
// its work. The run ends with a table of our figures, giflib's, and their
// ratio, each the median of the repetitions.
//
// The images are generated at start (--only=NAME,... makes only those);
// --image=FILE (repeatable) adds the first image of a GIF file of one's own,
// written out again by our writer.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agif.h"
#include "gifcode.h"
#include "images.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One test image, written out as a GIF file by our writer.
struct Fixture {
  bench::TestImage t;
  std::string path;  // the file, in a temporary directory
  Bytes file;        // its bytes
  size_t data_at;    // where the image data (the code size byte) starts
  uint64_t pixels;
};

std::vector<std::unique_ptr<Fixture>> fixtures;
std::filesystem::path workdir;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes ReadAll(const std::string &path) {
  Bytes out;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) Fail("cannot read " + path);
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(fp);
  return out;
}

bool SamePixels(const gifimgtype *image, const Bytes &rows) {
  const uint32_t w = image->width;
  for (uint32_t x = 0; x < w; ++x)
    for (uint32_t y = 0; y < image->height; ++y)
      if (image->pixels[x][y] != rows[size_t(y) * w + x]) return false;
  return true;
}

void WriteOurFile(const Fixture &f, const std::string &path) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) Fail("cannot write " + path);
  WriteGlobal(f.t.global, fp);
  WriteImage(f.t.global, f.t.image, fp);
  if (!EndGIF(fp)) Fail("write failed: " + path);
}

// ---- giflib through memory ------------------------------------------------

struct Source {
  const Bytes *bytes;
  size_t at;
};

int ReadFromMemory(GifFileType *gif, GifByteType *buf, int len) {
  auto *src = static_cast<Source *>(gif->UserData);
  const size_t n = std::min(size_t(len), src->bytes->size() - src->at);
  std::memcpy(buf, src->bytes->data() + src->at, n);
  src->at += n;
  return int(n);
}

struct Sink {
  Bytes bytes;
  size_t at;
};

int WriteToMemory(GifFileType *gif, const GifByteType *buf, int len) {
  auto *sink = static_cast<Sink *>(gif->UserData);
  if (sink->at + size_t(len) > sink->bytes.size()) return 0;
  std::memcpy(sink->bytes.data() + sink->at, buf, size_t(len));
  sink->at += size_t(len);
  return len;
}

// giflib's raster of the first image, row by row; empty on failure.
Bytes GiflibSlurp(GifFileType *gif) {
  Bytes out;
  int error = 0;
  if (gif == nullptr) return out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1) {
    const SavedImage &s = gif->SavedImages[0];
    out.assign(s.RasterBits, s.RasterBits + size_t(s.ImageDesc.Width) * s.ImageDesc.Height);
  }
  DGifCloseFile(gif, &error);
  return out;
}

// Rows in the order the image data carries them: the interlace passes, or
// top to bottom.
std::vector<uint32_t> ScanRows(const gifimgtype *image) {
  std::vector<uint32_t> order;
  if (image->interlace == 0) {
    for (uint32_t y = 0; y < image->height; ++y) order.push_back(y);
    return order;
  }
  const uint32_t start[] = {0, 4, 2, 1};
  const uint32_t step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = start[pass]; y < image->height; y += step[pass]) order.push_back(y);
  return order;
}

// The whole file through giflib's encoder: screen, image descriptor, then
// EGifPutLine for every row in scan order.
bool GiflibEncode(GifFileType *gif, const Fixture &f, const ColorMapObject *map,
                  const std::vector<uint32_t> &order) {
  const gifimgtype *image = f.t.image;
  if (gif == nullptr) return false;
  bool ok = EGifPutScreenDesc(gif, image->width, image->height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, image->width, image->height, image->interlace != 0,
                             nullptr) == GIF_OK;
  for (size_t k = 0; ok && k < order.size(); ++k) {
    auto *row = const_cast<GifPixelType *>(f.t.rows.data() + size_t(order[k]) * image->width);
    ok = EGifPutLine(gif, row, image->width) == GIF_OK;
  }
  int error = 0;
  return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

ColorMapObject *GiflibMap(const Fixture &f) {
  GifColorType colors[256];
  for (int n = 0; n < 256; ++n) {
    const RGBtype &c = f.t.global->palette->color[n];
    colors[n] = GifColorType{c.red, c.green, c.blue};
  }
  return GifMakeMapObject(256, colors);
}

// ---- Set-up and checks -----------------------------------------------------

void Prepare(bench::TestImage t) {
  auto f = std::make_unique<Fixture>();
  f->t = std::move(t);
  f->pixels = uint64_t(f->t.image->width) * f->t.image->height;
  f->path = (workdir / (f->t.name + ".gif")).string();
  WriteOurFile(*f, f->path);
  f->file = ReadAll(f->path);
  f->data_at = 13 + 3 * 256 + 8 + 10;
  if (f->file.size() <= f->data_at || f->file[f->data_at - 10] != 0x2C)
    Fail(f->t.name + ": unexpected file layout");
  const Bytes data(f->file.begin() + long(f->data_at), f->file.end() - 1);
  const uint64_t codes = bench::CountCodes(data);

  // Our reader gives the pixels back.
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, f->path.c_str());
  gifimgtype *image = fp != nullptr ? ReadImage(global, fp) : nullptr;
  if (image == nullptr || !SamePixels(image, f->t.rows)) Fail(f->t.name + ": ReadImage differs");
  std::fclose(fp);
  DeallocateImage(image);
  DeallocateGlobal(global);

  // giflib reads our file, from disk and from memory, to the same pixels.
  int error = 0;
  if (GiflibSlurp(DGifOpenFileName(f->path.c_str(), &error)) != f->t.rows)
    Fail(f->t.name + ": giflib reads the file differently");
  Source src{&f->file, 0};
  if (GiflibSlurp(DGifOpen(&src, ReadFromMemory, &error)) != f->t.rows)
    Fail(f->t.name + ": giflib reads the bytes differently");

  // What giflib writes reads back to the same pixels.
  Sink sink{Bytes(f->file.size() * 2 + 65536), 0};
  ColorMapObject *map = GiflibMap(*f);
  if (!GiflibEncode(EGifOpen(&sink, WriteToMemory, &error), *f, map, ScanRows(f->t.image)))
    Fail(f->t.name + ": giflib cannot encode");
  GifFreeMapObject(map);
  sink.bytes.resize(sink.at);
  Source back{&sink.bytes, 0};
  if (GiflibSlurp(DGifOpen(&back, ReadFromMemory, &error)) != f->t.rows)
    Fail(f->t.name + ": giflib's own file reads back differently");

  std::printf("%-18s %5u x %-5u %-52s %9zu bytes  %.2f pixels per code\n", f->t.name.c_str(),
              unsigned(f->t.image->width), unsigned(f->t.image->height), f->t.what.c_str(),
              f->file.size(), double(f->pixels) / double(codes));
  fixtures.push_back(std::move(f));
}

void SetRate(benchmark::State &state, const Fixture &f) {
  state.counters["MP/s"] = benchmark::Counter(double(f.pixels) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// ---- The benchmarks --------------------------------------------------------

void OursDecodeFile(benchmark::State &state, const Fixture *f) {
  for (auto _ : state) {
    gifglbltype *global = nullptr;
    FILE *fp = ReadGIF(&global, f->path.c_str());
    gifimgtype *image = ReadImage(global, fp);
    benchmark::DoNotOptimize(image->pixels[0][0]);
    std::fclose(fp);
    DeallocateImage(image);
    DeallocateGlobal(global);
  }
  SetRate(state, *f);
}

void GiflibDecodeFile(benchmark::State &state, const Fixture *f) {
  for (auto _ : state) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(f->path.c_str(), &error);
    if (DGifSlurp(gif) != GIF_OK) state.SkipWithError("DGifSlurp failed");
    benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits[0]);
    DGifCloseFile(gif, &error);
  }
  SetRate(state, *f);
}

void OursDecodeLzw(benchmark::State &state, const Fixture *f) {
  gifimgtype *image = AllocateImage();
  image->interlace = f->t.image->interlace;
  SetImageWidth(image, f->t.image->width);
  SetImageHeight(image, f->t.image->height);
  const Bytes &file = f->file;
  for (auto _ : state) {
    FILE *fp =
        fmemopen(const_cast<uint8_t *>(file.data() + f->data_at), file.size() - f->data_at, "rb");
    ReadLWZImage(image, fp);
    std::fclose(fp);
    benchmark::ClobberMemory();
  }
  if (!SamePixels(image, f->t.rows)) state.SkipWithError("decoded pixels differ");
  DeallocateImage(image);
  SetRate(state, *f);
}

// The huge pages of this process's anonymous mappings, in MiB.
double AnonHugeMiB() {
  FILE *fp = std::fopen("/proc/self/smaps", "r");
  if (fp == nullptr) return -1;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    unsigned long n = 0;
    if (std::sscanf(line, "AnonHugePages: %lu kB", &n) == 1) kib += double(n);
  }
  std::fclose(fp);
  return kib / 1024;
}

// One image, made, decoded into and released; `huge` gets the huge pages
// the kernel granted it, seen while it was alive.
void DecodeFresh(const Fixture &f, double *huge) {
  const double before = huge != nullptr ? AnonHugeMiB() : 0;
  gifimgtype *image = AllocateImage();
  image->interlace = f.t.image->interlace;
  SetImageWidth(image, f.t.image->width);
  SetImageHeight(image, f.t.image->height);
  FILE *fp =
      fmemopen(const_cast<uint8_t *>(f.file.data() + f.data_at), f.file.size() - f.data_at, "rb");
  ReadLWZImage(image, fp);
  std::fclose(fp);
  benchmark::DoNotOptimize(image->pixels[0][0]);
  if (huge != nullptr) *huge = AnonHugeMiB() - before;
  DeallocateImage(image);
}

void OursDecodeFresh(benchmark::State &state, const Fixture *f) {
  for (auto _ : state) DecodeFresh(*f, nullptr);
  double huge = 0;
  DecodeFresh(*f, &huge);
  state.counters["AnonHugePages MiB"] = huge;
  SetRate(state, *f);
}

void GiflibDecodeMemory(benchmark::State &state, const Fixture *f) {
  for (auto _ : state) {
    int error = 0;
    Source src{&f->file, 0};
    GifFileType *gif = DGifOpen(&src, ReadFromMemory, &error);
    if (DGifSlurp(gif) != GIF_OK) state.SkipWithError("DGifSlurp failed");
    benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits[0]);
    DGifCloseFile(gif, &error);
  }
  SetRate(state, *f);
}

void OursEncodeLzw(benchmark::State &state, const Fixture *f) {
  const size_t expected = f->file.size() - 1 - f->data_at;  // less the trailer
  Bytes out(expected + 65536);
  FILE *fp = fmemopen(out.data(), out.size(), "wb");
  for (auto _ : state) {
    std::rewind(fp);
    WriteLWZImage(f->t.image, fp);
    benchmark::ClobberMemory();
  }
  const bool same = size_t(std::ftell(fp)) == expected &&
                    std::memcmp(out.data(), f->file.data() + f->data_at, expected) == 0;
  std::fclose(fp);
  if (!same) state.SkipWithError("encoded bytes differ from the file's");
  SetRate(state, *f);
}

void GiflibEncodeMemory(benchmark::State &state, const Fixture *f) {
  ColorMapObject *map = GiflibMap(*f);
  const std::vector<uint32_t> order = ScanRows(f->t.image);
  Sink sink{Bytes(f->file.size() * 2 + 65536), 0};
  for (auto _ : state) {
    sink.at = 0;
    int error = 0;
    if (!GiflibEncode(EGifOpen(&sink, WriteToMemory, &error), *f, map, order))
      state.SkipWithError("giflib cannot encode");
    benchmark::ClobberMemory();
  }
  GifFreeMapObject(map);
  SetRate(state, *f);
}

void OursEncodeFile(benchmark::State &state, const Fixture *f) {
  const std::string path = f->path + ".out";
  for (auto _ : state) WriteOurFile(*f, path);
  if (ReadAll(path) != f->file) state.SkipWithError("written file differs");
  SetRate(state, *f);
}

void GiflibEncodeFile(benchmark::State &state, const Fixture *f) {
  ColorMapObject *map = GiflibMap(*f);
  const std::vector<uint32_t> order = ScanRows(f->t.image);
  const std::string path = f->path + ".giflib";
  for (auto _ : state) {
    int error = 0;
    if (!GiflibEncode(EGifOpenFileName(path.c_str(), false, &error), *f, map, order))
      state.SkipWithError("giflib cannot encode");
  }
  GifFreeMapObject(map);
  SetRate(state, *f);
}

using BenchFn = void (*)(benchmark::State &, const Fixture *);

struct Operation {
  const char *name;
  BenchFn ours;
  BenchFn giflib;
};

Operation kOperations[] = {
    {"decode/file", OursDecodeFile, GiflibDecodeFile},
    {"decode/lzw", OursDecodeLzw, GiflibDecodeMemory},
    {"decode/fresh", OursDecodeFresh, GiflibDecodeMemory},
    {"encode/lzw", OursEncodeLzw, GiflibEncodeMemory},
    {"encode/file", OursEncodeFile, GiflibEncodeFile},
};

// ---- The closing table -----------------------------------------------------

// Collects each benchmark's MP/s: the median when there are repetitions,
// the single run otherwise.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const auto rate = run.counters.find("MP/s");
      if ((median || single) && !run.error_occurred && rate != run.counters.end())
        rates[run.run_name.function_name] = rate->second.value;
    }
  }
};

void PrintTable(const TableReporter &reporter, const char *title,
                std::initializer_list<const Operation *> ops) {
  std::printf("\n%s (MP/s, median of the repetitions; ratio = ours / giflib)\n\n| image |", title);
  for (const Operation *op : ops) std::printf(" %s ours | giflib | ratio |", op->name);
  std::printf("\n|---|");
  for (size_t k = 0; k < ops.size(); ++k) std::printf("---:|---:|---:|");
  std::printf("\n");
  for (const auto &f : fixtures) {
    std::printf("| %s", f->t.name.c_str());
    for (const Operation *op : ops) {
      const std::string base = std::string(op->name) + "/" + f->t.name;
      const auto ours = reporter.rates.find(base + "/ours");
      const auto peer = reporter.rates.find(base + "/giflib");
      if (ours == reporter.rates.end() || peer == reporter.rates.end()) {
        std::printf(" | - | - | -");
        continue;
      }
      std::printf(" | %.0f | %.0f | %.2f", ours->second, peer->second, ours->second / peer->second);
    }
    std::printf(" |\n");
  }
}

// ---- Flags and images ------------------------------------------------------

// Our own flags, taken out of the command line: --image=FILE (repeatable)
// adds the first image of a GIF file of one's own to the generated ones;
// --only=NAME,... generates only the images named, for a quicker run of a
// few. The other flags are Google Benchmark's, to which this adds its
// defaults unless they are given: eleven repetitions of every benchmark (on
// a shared machine a few slow ones moved the median of seven), interleaved
// at random so that a drift of the machine's speed hits ours and giflib's
// alike, and only the summaries printed.
struct Flags {
  std::vector<std::string> own_images;
  std::set<std::string> only;
  bool no_huge_pages = false;
  std::vector<std::string> defaults;  // storage for the added flags
  std::vector<char *> benchmark;
};

const char kHelp[] =
    "usage: codec_bench [--only=NAME,...] [--image=FILE]... [Google Benchmark flags]\n"
    "\n"
    "Decoding and encoding beside giflib, single-threaded, in megapixels per second.\n"
    "  --only=NAME,...  generate only these images (photo, photo-interlaced,\n"
    "                   photo-dithered, photo-fbm, noise, flat, flat-interlaced,\n"
    "                   shapes, portrait)\n"
    "  --image=FILE     add the first image of a GIF file of one's own (repeatable)\n"
    "  --no-huge-pages  no transparent huge pages for this process, to compare\n"
    "                   decode/fresh (and every other figure) with and without\n"
    "Added unless given: --benchmark_repetitions=11\n"
    "  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true\n"
    "  --benchmark_min_time=0.5\n"
    "Files go to a directory of /dev/shm (else the temporary directory, and the\n"
    "file benchmarks' names end in +tmpdir).\n"
    "\n"
    "\"Library was built as DEBUG\" in the header is Debian's Google Benchmark\n"
    "library speaking of its own build (its assertions are on): the code measured\n"
    "here is this program's, built as this build says, and the library's share of\n"
    "an iteration of milliseconds is its loop's counter.\n"
    "\n"
    "Google Benchmark's own flags follow.\n\n";

Flags ParseFlags(int argc, char **argv) {
  constexpr char kImageFlag[] = "--image=";
  constexpr char kOnlyFlag[] = "--only=";
  Flags flags;
  flags.benchmark.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) std::fputs(kHelp, stdout);
    if (std::strcmp(argv[i], "--no-huge-pages") == 0) {
      flags.no_huge_pages = true;
    } else if (std::strncmp(argv[i], kImageFlag, sizeof kImageFlag - 1) == 0) {
      flags.own_images.emplace_back(argv[i] + sizeof kImageFlag - 1);
    } else if (std::strncmp(argv[i], kOnlyFlag, sizeof kOnlyFlag - 1) == 0) {
      std::string names = argv[i] + sizeof kOnlyFlag - 1;
      for (size_t at = 0; at <= names.size();) {
        const size_t comma = std::min(names.find(',', at), names.size());
        flags.only.insert(names.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      flags.benchmark.push_back(argv[i]);
    }
  }
  const char *const defaults[][2] = {{"--benchmark_repetitions", "11"},
                                     {"--benchmark_enable_random_interleaving", "true"},
                                     {"--benchmark_report_aggregates_only", "true"},
                                     {"--benchmark_min_time", "0.5"}};
  for (const auto &d : defaults) {
    bool given = false;
    for (size_t i = 1; i < flags.benchmark.size(); ++i)
      given = given || std::strncmp(flags.benchmark[i], d[0], std::strlen(d[0])) == 0;
    if (!given) flags.defaults.push_back(std::string(d[0]) + "=" + d[1]);
  }
  for (std::string &flag : flags.defaults) flags.benchmark.push_back(flag.data());
  return flags;
}

void PrepareImages(const Flags &flags) {
  std::printf("Test images (generated, or given with --image; files written by our writer):\n");
  for (size_t k = 0; k < bench::kGeneratedCount; ++k) {
    const bench::Generated &g = bench::kGenerated[k];
    if (!flags.only.empty() && flags.only.count(g.name) == 0) continue;
    Prepare(g.make(g.name));
  }
  for (const std::string &path : flags.own_images) Prepare(bench::FromFile(path));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  Flags flags = ParseFlags(argc, argv);
  if (flags.no_huge_pages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
    Fail("cannot turn huge pages off");
  int count = int(flags.benchmark.size());
  benchmark::Initialize(&count, flags.benchmark.data());
  if (benchmark::ReportUnrecognizedArguments(count, flags.benchmark.data())) return 1;

  std::error_code error;
  const std::filesystem::path shm = "/dev/shm";
  const bool in_memory = std::filesystem::is_directory(shm, error);
  if (!in_memory) {
    kOperations[0].name = "decode/file+tmpdir";
    kOperations[4].name = "encode/file+tmpdir";
  }
  workdir = (in_memory ? shm : std::filesystem::temp_directory_path()) /
            ("morvport-bench-" + std::to_string(long(getpid())));
  std::filesystem::create_directories(workdir);
  std::printf("Files in %s\n", workdir.string().c_str());
  PrepareImages(flags);

  for (const Operation &op : kOperations) {
    for (const auto &f : fixtures) {
      const std::string base = std::string(op.name) + "/" + f->t.name;
      benchmark::RegisterBenchmark((base + "/ours").c_str(), op.ours, f.get())->UseRealTime();
      benchmark::RegisterBenchmark((base + "/giflib").c_str(), op.giflib, f.get())->UseRealTime();
    }
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  PrintTable(reporter, "Decoding", {&kOperations[0], &kOperations[1]});
  PrintTable(reporter, "Decoding into fresh storage", {&kOperations[2]});
  PrintTable(reporter, "Encoding", {&kOperations[3], &kOperations[4]});

  for (auto &f : fixtures) bench::Release(f->t);
  std::filesystem::remove_all(workdir);
  return 0;
}
