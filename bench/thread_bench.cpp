// The library's throughput on several threads at once: N threads, each
// decoding or encoding a 1024 x 1024 image of its own, in images per second
// over all threads, against one thread, for N = 1, 2, 4 and 8.
//
//   decode   ReadImage from the GIF's bytes in memory (fmemopen), past the
//            screen and its table, then DeallocateImage
//   encode   WriteGlobal + WriteImage + EndGIF onto a stream in memory
//
// Every thread's image is the same photo-like picture with its indices and
// table relabelled by a rotation of its own: different bytes, the same
// strings, so the same work for every thread. Before anything is timed each
// image is checked to read back to its pixels and to write back to its
// bytes, and each benchmark checks its last result again. The run ends with
// a table of the median images per second for each N, its ratio to one
// thread, and that ratio over N: the goal is 0.8 or more for N up to the
// CPUs the run may use, which it prints first (pin it with taskset). Beside
// it, the CPU time each image took: where it stays as it was on one thread
// while the ratio falls, the threads did not slow one another down but had
// to wait for a CPU, which on a shared machine other jobs hold.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agif.h"
#include "images.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMaxThreads = 8;
constexpr uint16_t kSide = 1024;
// Header, Logical Screen Descriptor and the 256-entry global table: where
// ReadImage takes over.
constexpr size_t kScreenBytes = 6 + 7 + 3 * 256;

struct Fixture {
  bench::TestImage t;
  Bytes file;  // as our writer writes it
};

std::vector<std::unique_ptr<Fixture>> fixtures;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "thread_bench: %s\n", what.c_str());
  std::exit(1);
}

// `base` with every index p as (p + shift) mod 256 and the table moved with
// it, so that the picture and its strings stay as they were.
bench::TestImage Relabelled(const bench::TestImage &base, uint8_t shift, const std::string &name) {
  bench::TestImage t{name, base.what, AllocateGlobal(), AllocateImage(), base.rows};
  if (t.global == nullptr || t.image == nullptr) Fail("no storage for " + name);
  *t.global = *base.global;
  t.global->palette = AllocatePalette();
  if (t.global->palette == nullptr) Fail("no storage for " + name);
  *t.global->palette = *base.global->palette;
  for (int n = 0; n < 256; ++n)
    t.global->palette->color[uint8_t(n + shift)] = base.global->palette->color[n];
  for (uint8_t &p : t.rows) p = uint8_t(p + shift);
  t.image->palette = t.global->palette;
  t.image->interlace = base.image->interlace;
  const uint16_t width = base.image->width;
  if (!SetImageWidth(t.image, width) || !SetImageHeight(t.image, base.image->height))
    Fail("no storage for " + name);
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t y = 0; y < t.image->height; ++y)
      t.image->pixels[x][y] = t.rows[size_t(y) * width + x];
  return t;
}

bool SamePixels(const gifimgtype *image, const Bytes &rows) {
  if (image == nullptr) return false;
  const uint32_t w = image->width;
  for (uint32_t x = 0; x < w; ++x)
    for (uint32_t y = 0; y < image->height; ++y)
      if (image->pixels[x][y] != rows[size_t(y) * w + x]) return false;
  return true;
}

gifimgtype *Decode(const Fixture &f) {
  FILE *fp = fmemopen(const_cast<uint8_t *>(f.file.data() + kScreenBytes),
                      f.file.size() - kScreenBytes, "rb");
  if (fp == nullptr) return nullptr;
  gifimgtype *image = ReadImage(f.t.global, fp);
  std::fclose(fp);
  return image;
}

// Writes the whole file into `out` and returns its size, or 0 when the
// stream failed.
size_t Encode(const Fixture &f, Bytes *out) {
  FILE *fp = fmemopen(out->data(), out->size(), "wb");
  if (fp == nullptr) return 0;
  WriteGlobal(f.t.global, fp);
  WriteImage(f.t.global, f.t.image, fp);
  std::fflush(fp);
  const long before_trailer = std::ftell(fp);
  return EndGIF(fp) && before_trailer > 0 ? size_t(before_trailer) + 1 : 0;
}

void Prepare(bench::TestImage t) {
  auto f = std::make_unique<Fixture>();
  f->t = std::move(t);
  Bytes out(size_t(kSide) * kSide * 2);
  const size_t size = Encode(*f, &out);
  if (size == 0) Fail(f->t.name + ": cannot be written");
  f->file.assign(out.begin(), out.begin() + long(size));
  if (f->file[kScreenBytes] != 0x21 && f->file[kScreenBytes] != 0x2C)
    Fail(f->t.name + ": unexpected file layout");
  gifimgtype *image = Decode(*f);
  if (!SamePixels(image, f->t.rows)) Fail(f->t.name + ": ReadImage differs");
  DeallocateImage(image);
  fixtures.push_back(std::move(f));
}

void DecodeImages(benchmark::State &state) {
  const Fixture &f = *fixtures[size_t(state.thread_index())];
  gifimgtype *image = nullptr;
  for (auto _ : state) {
    // Released before the next is read, as a program that reads images one
    // after another does.
    DeallocateImage(image);
    image = Decode(f);
    benchmark::DoNotOptimize(image);
  }
  if (!SamePixels(image, f.t.rows)) state.SkipWithError("decoded pixels differ");
  DeallocateImage(image);
  state.SetItemsProcessed(state.iterations());
}

void EncodeImages(benchmark::State &state) {
  const Fixture &f = *fixtures[size_t(state.thread_index())];
  Bytes out(f.file.size() + 65536);
  size_t size = 0;
  for (auto _ : state) {
    size = Encode(f, &out);
    benchmark::ClobberMemory();
  }
  if (size != f.file.size() || std::memcmp(out.data(), f.file.data(), size) != 0)
    state.SkipWithError("written bytes differ");
  state.SetItemsProcessed(state.iterations());
}

// What one benchmark gave: images per second over all threads, and the CPU
// time each image took.
struct Figures {
  double rate;
  double cpu_us;
};

// Collects each benchmark's figures by operation and threads: the median
// when there are repetitions, the single run otherwise.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int, Figures>> figures;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const auto rate = run.counters.find("items_per_second");
      if ((median || single) && !run.error_occurred && rate != run.counters.end())
        figures[run.run_name.function_name][int(run.threads)] =
            Figures{rate->second.value, run.GetAdjustedCPUTime()};
    }
  }
};

void PrintTable(const TableReporter &reporter) {
  std::printf(
      "\nImages per second, all threads together, and CPU time per image (medians of the "
      "repetitions)\n\n");
  std::printf(
      "| threads | decode | ratio | ratio / N | CPU us | encode | ratio | ratio / N | CPU us |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int n = 1; n <= kMaxThreads; n *= 2) {
    std::printf("| %d", n);
    for (const char *op : {"decode", "encode"}) {
      const auto found = reporter.figures.find(op);
      if (found == reporter.figures.end() || found->second.count(n) == 0 ||
          found->second.count(1) == 0) {
        std::printf(" | - | - | - | -");
        continue;
      }
      const Figures &at = found->second.at(n);
      const double ratio = at.rate / found->second.at(1).rate;
      std::printf(" | %.0f | %.2f | %.2f | %.0f", at.rate, ratio, ratio / n, at.cpu_us);
    }
    std::printf(" |\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Unless told otherwise: five repetitions, interleaved at random so that a
  // drift of the shared machine's speed hits every N alike, and only the
  // summaries printed.
  struct Default {
    const char *flag;
    const char *value;
  };
  const Default defaults[] = {{"--benchmark_repetitions", "5"},
                              {"--benchmark_enable_random_interleaving", "true"},
                              {"--benchmark_report_aggregates_only", "true"},
                              {"--benchmark_min_time", "0.5"}};
  std::vector<char *> args(argv, argv + argc);
  std::vector<std::string> added;
  for (const Default &d : defaults) {
    bool given = false;
    for (size_t i = 1; i < args.size(); ++i)
      given = given || std::strncmp(args[i], d.flag, std::strlen(d.flag)) == 0;
    if (!given) added.push_back(std::string(d.flag) + "=" + d.value);
  }
  for (std::string &flag : added) args.push_back(flag.data());
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  cpu_set_t cpus;
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf("CPUs this run may use: %d\n", usable);
  bench::TestImage photo = bench::PhotoImage(kSide, kSide, "photo");
  for (int k = 0; k < kMaxThreads; ++k)
    Prepare(Relabelled(photo, uint8_t(k * 37), "photo-" + std::to_string(k)));
  bench::Release(photo);
  std::printf("Each thread's image: %u x %u, %s, %zu bytes\n\n", unsigned(kSide), unsigned(kSide),
              fixtures[0]->t.what.c_str(), fixtures[0]->file.size());
  std::fflush(stdout);

  for (auto fn : {std::make_pair("decode", DecodeImages), std::make_pair("encode", EncodeImages)}) {
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(fn.first, fn.second);
    for (int n = 1; n <= kMaxThreads; n *= 2) b->Threads(n);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintTable(reporter);

  for (auto &f : fixtures) bench::Release(f->t);
  return 0;
}
