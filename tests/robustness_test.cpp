// Hostile files: the saved regression inputs, every truncation and thousands
// of single-bit flips of valid files, the fuzz harness's screen, and the
// memory and time that a tiny file declaring the largest image costs.
// Everything goes through the fuzz harness (fuzz/harness.h), so each input is
// read here exactly as the fuzzers read it; the sanitizer build turns any
// stray read or write into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agif.h"
#include "gifcode.h"
#include "harness.h"
#include "testutil.h"

using fuzzgif::Outcome;
using testutil::Bytes;
using testutil::ImagePtr;

namespace {

const std::string kRegress = MORVPORT_REGRESS;
const std::string kCorpus = std::string(MORVPORT_CORPUS) + "/files";
const std::string kSeeds = MORVPORT_SEEDS;

std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string TestName(const testing::TestParamInfo<std::string> &info) {
  std::string name = info.param.substr(0, info.param.rfind('.'));
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The fuzzers' two entry points on one input; a fault of either fails.
void ExpectNoFault(const Bytes &bytes, const std::string &what) {
  const fuzzgif::Result read = fuzzgif::ReadBytes(bytes.data(), bytes.size());
  EXPECT_NE(read.outcome, Outcome::kFault) << what << ": " << read.fault;
  const fuzzgif::Result round = fuzzgif::RoundTrip(bytes.data(), bytes.size());
  EXPECT_NE(round.outcome, Outcome::kFault) << what << ": " << round.fault;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Each image's size and the SHA-256 of its indices row by row, as
// tests/regress/decode.tsv pins them.
struct Pinned {
  int width = 0;
  int height = 0;
  std::string sha256;
};

std::vector<Pinned> ReadPinned(const Bytes &bytes, Outcome *outcome) {
  std::vector<Pinned> images;
  fuzzgif::Visitor visitor;
  visitor.image = [&](const gifglbltype &, const gifimgtype &image) {
    images.push_back({image.width, image.height, testutil::Sha256Hex(testutil::RowMajor(image))});
  };
  *outcome = fuzzgif::ReadBytes(bytes.data(), bytes.size(), visitor).outcome;
  return images;
}

// ---- Regression folders -------------------------------------------------

// tests/regress/crash/: inputs that once crashed, leaked or broke a promise.
class CrashRegression : public testing::TestWithParam<std::string> {};

TEST_P(CrashRegression, ReadsAndRoundTripsWithoutFault) {
  ExpectNoFault(testutil::ReadFileBytes(kRegress + "/crash/" + GetParam()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Regress, CrashRegression, testing::ValuesIn(FilesIn(kRegress + "/crash")),
                         TestName);

// tests/regress/slow/: inputs that once took too long. The fuzzers allow one
// second per input in their instrumented build; CPU time, not wall time, is
// measured so that a loaded machine does not fail the test, and the bound
// leaves room for the sanitizer build's slower code.
class SlowRegression : public testing::TestWithParam<std::string> {};

constexpr double kSlowInputCpuSeconds = 2.0;

TEST_P(SlowRegression, FinishesInBoundedTime) {
  const Bytes bytes = testutil::ReadFileBytes(kRegress + "/slow/" + GetParam());
  const double start = CpuSeconds();
  ExpectNoFault(bytes, GetParam());
  EXPECT_LT(CpuSeconds() - start, kSlowInputCpuSeconds) << "read and round trip";
}

INSTANTIATE_TEST_SUITE_P(Regress, SlowRegression, testing::ValuesIn(FilesIn(kRegress + "/slow")),
                         TestName);

// tests/regress/decode/: inputs whose pixels are pinned in decode.tsv, one
// line per image: file, image number, width, height, SHA-256 of the indices.
struct DecodeRow {
  std::string file;
  size_t image;
  Pinned pinned;
};

void PrintTo(const DecodeRow &row, std::ostream *os) {
  *os << row.file << " image " << row.image;
}

std::vector<DecodeRow> DecodeRows() {
  std::ifstream in(kRegress + "/decode.tsv");
  std::vector<DecodeRow> rows;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::stringstream cells(line);
    DecodeRow row;
    cells >> row.file >> row.image >> row.pinned.width >> row.pinned.height >> row.pinned.sha256;
    rows.push_back(row);
  }
  return rows;
}

class DecodeRegression : public testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeRegression, GivesThePinnedIndices) {
  const DecodeRow &row = GetParam();
  const Bytes bytes = testutil::ReadFileBytes(kRegress + "/decode/" + row.file);
  Outcome outcome;
  const std::vector<Pinned> images = ReadPinned(bytes, &outcome);
  EXPECT_EQ(outcome, Outcome::kRead);
  ASSERT_LT(row.image, images.size());
  EXPECT_EQ(images[row.image].width, row.pinned.width);
  EXPECT_EQ(images[row.image].height, row.pinned.height);
  EXPECT_EQ(images[row.image].sha256, row.pinned.sha256);
  ExpectNoFault(bytes, row.file);
}

INSTANTIATE_TEST_SUITE_P(
    Regress, DecodeRegression, testing::ValuesIn(DecodeRows()),
    [](const testing::TestParamInfo<DecodeRow> &info) {
      return TestName({info.param.file, info.index}) + "_" + std::to_string(info.param.image);
    });

// Every file in the folder has its line, so none is replayed unchecked.
TEST(DecodeRegressionFolder, EveryFileIsPinned) {
  const std::vector<DecodeRow> rows = DecodeRows();
  for (const std::string &file : FilesIn(kRegress + "/decode"))
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const DecodeRow &row) { return row.file == file; }))
        << file << " has no line in decode.tsv";
}

// ---- Damage to valid files ----------------------------------------------

// Small valid files of different shapes: interlaced, local and global
// tables, several images with extensions, one-byte sub-blocks, code size 11.
// Together 1443 bytes: 11 544 single-bit flips.
struct ValidFile {
  std::string path;
  int images;  // what the whole file gives
};

void PrintTo(const ValidFile &file, std::ostream *os) {
  *os << file.path.substr(file.path.rfind('/') + 1);
}

const ValidFile kValidFiles[] = {
    {kCorpus + "/ig-2x2.gif", 1},
    {kCorpus + "/wf-small-frame-interlaced.gif", 1},
    {kCorpus + "/pg-local-color-table.gif", 1},
    {kCorpus + "/pg-animation-multi-image.gif", 7},
    {kSeeds + "/animation-extensions.gif", 3},
    {kSeeds + "/interlaced-5-rows.gif", 1},
    {kSeeds + "/code-size-11.gif", 1},
    {kSeeds + "/one-byte-sub-blocks.gif", 1},
};

class DamagedValidFile : public testing::TestWithParam<ValidFile> {};

// A file cut at any byte: refused while it is too short for the header and
// the Logical Screen Descriptor (13 bytes), read to its end otherwise. The
// pixels of the first image never differ from the whole file's except where
// the cut data did not reach them, which hold 0 (LZW decoding of a prefix is
// a prefix of the decoding).
TEST_P(DamagedValidFile, EveryTruncation) {
  const Bytes whole = testutil::ReadFileBytes(GetParam().path);
  ASSERT_FALSE(whole.empty());
  Bytes first_image;
  fuzzgif::Visitor keep_first;
  keep_first.image = [&](const gifglbltype &, const gifimgtype &image) {
    if (first_image.empty()) first_image = testutil::RowMajor(image);
  };
  const fuzzgif::Result full = fuzzgif::ReadBytes(whole.data(), whole.size(), keep_first);
  ASSERT_EQ(full.outcome, Outcome::kRead);
  ASSERT_EQ(full.images, GetParam().images);
  const Bytes expected = first_image;

  constexpr size_t kScreenEnd = 13;
  for (size_t length = 0; length < whole.size(); ++length) {
    const Bytes cut(whole.begin(), whole.begin() + long(length));
    first_image.clear();
    const fuzzgif::Result result = fuzzgif::ReadBytes(cut.data(), cut.size(), keep_first);
    ASSERT_EQ(result.outcome, length < kScreenEnd ? Outcome::kRefused : Outcome::kRead)
        << "cut at " << length << ": " << result.fault;
    if (!first_image.empty()) {
      ASSERT_EQ(first_image.size(), expected.size()) << "cut at " << length;
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_TRUE(first_image[i] == expected[i] || first_image[i] == 0)
            << "cut at " << length << ", pixel " << i;
    }
    const fuzzgif::Result round = fuzzgif::RoundTrip(cut.data(), cut.size());
    ASSERT_NE(round.outcome, Outcome::kFault) << "cut at " << length << ": " << round.fault;
  }
}

// Every single-bit flip of the file, read and round-tripped.
TEST_P(DamagedValidFile, EverySingleBitFlip) {
  Bytes bytes = testutil::ReadFileBytes(GetParam().path);
  ASSERT_FALSE(bytes.empty());
  for (size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    const uint8_t mask = uint8_t(1u << (bit % 8));
    bytes[bit / 8] ^= mask;
    const fuzzgif::Result read = fuzzgif::ReadBytes(bytes.data(), bytes.size());
    ASSERT_NE(read.outcome, Outcome::kFault) << "bit " << bit << ": " << read.fault;
    const fuzzgif::Result round = fuzzgif::RoundTrip(bytes.data(), bytes.size());
    ASSERT_NE(round.outcome, Outcome::kFault) << "bit " << bit << ": " << round.fault;
    bytes[bit / 8] ^= mask;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, DamagedValidFile, testing::ValuesIn(kValidFiles),
    [](const testing::TestParamInfo<ValidFile> &info) {
      return TestName({info.param.path.substr(info.param.path.rfind('/') + 1), info.index});
    });

// ---- What the harness screens out ---------------------------------------

// An Image Descriptor declaring width x height at (x, 0), then `data`. The
// local table of 2 colours holds bytes that would start an image and an
// extension, were a refused image's table taken for blocks.
Bytes ImageBlock(uint16_t x, uint16_t width, uint16_t height, bool local_table, const Bytes &data) {
  Bytes out = {0x2C,
               uint8_t(x),
               uint8_t(x >> 8),
               0,
               0,
               uint8_t(width),
               uint8_t(width >> 8),
               uint8_t(height),
               uint8_t(height >> 8),
               uint8_t(local_table ? 0x80 : 0)};
  if (local_table) out.insert(out.end(), {0x2C, 0x2C, 0x21, 0x2C, 0x21, 0xF9});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Only an image the reader sizes fatally or at great cost stops the
// harness, and only at that image: what comes before it is read.
Bytes Gif(std::initializer_list<std::pair<uint16_t, uint16_t>> sizes) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  for (const auto &[width, height] : sizes) {
    // Code size 2, one sub-block of one byte, 0x2C: clear 4 (bits 0-2),
    // end 5 (bits 3-5); no pixel.
    const Bytes image = ImageBlock(0, width, height, false, {2, 1, 0x2C, 0});
    out.insert(out.end(), image.begin(), image.end());
  }
  out.push_back(0x3B);
  return out;
}

struct ScreenCase {
  const char *name;
  Bytes file;
  Outcome outcome;
  int images;
};

void PrintTo(const ScreenCase &c, std::ostream *os) {
  *os << c.name;
}

class Screen : public testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, StopsOnlyWhereSizingIsFatalOrHuge) {
  const ScreenCase &c = GetParam();
  const fuzzgif::Result result = fuzzgif::ReadBytes(c.file.data(), c.file.size());
  EXPECT_EQ(result.outcome, c.outcome) << result.fault;
  EXPECT_EQ(result.images, c.images);
}

INSTANTIATE_TEST_SUITE_P(
    Harness, Screen,
    testing::Values(
        ScreenCase{"ZeroByZero", Gif({{0, 0}, {2, 2}}), Outcome::kRead, 2},
        ScreenCase{"WidestRowsNoHeight", Gif({{65535, 0}}), Outcome::kRead, 1},
        ScreenCase{"TallestColumn", Gif({{1, 65535}}), Outcome::kRead, 1},
        ScreenCase{"ZeroWidthWithRows", Gif({{2, 2}, {0, 5}, {2, 2}}), Outcome::kScreened, 1},
        ScreenCase{"LargestImage", Gif({{3, 3}, {65535, 65535}}), Outcome::kScreened, 1},
        ScreenCase{"ManyMidSizedImages",
                   Gif({{1000, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}}),
                   Outcome::kScreened, 4}),
    [](const testing::TestParamInfo<ScreenCase> &info) { return info.param.name; });

// ---- Resource bounds ----------------------------------------------------

// A file of a few dozen bytes that declares a 65535 x 65535 screen and image
// and holds no pixel data (code size 2, then the terminator).
const std::string kLargestEmpty = kRegress + "/slow/max-size-no-data.gif";

constexpr long kPeakMemoryKiB = 512L * 1024;
constexpr double kCpuSeconds = 1.0;

// A child's measures are its own, in a process of its own (testsys::RunChild),
// so that the peak is not the test runner's: peak_kib is the most memory the
// child ever had resident.
void Report(const char *what, const testsys::Usage &usage) {
  std::printf("%s: peak memory %.1f MiB, CPU time %.3f s\n", what, double(usage.peak_kib) / 1024,
              usage.cpu_seconds);
  testing::Test::RecordProperty(std::string(what) + "_peak_kib", int(usage.peak_kib));
}

// The sanitizer build runs the same storage, but poisons a guard behind
// every column by hand, some 50 ns each, and the shadow pages that holds
// stay with the process: CPU time is allowed this factor more there, and
// memory the shadow of the guards.
constexpr double kSanitizerTime = testutil::kAddressSanitizer ? 30 : 1;
// What the sanitizer's own start-up takes in a test program.
constexpr long kSanitizerBaseKiB = 32L * 1024;

// Reading to the end of the stream is what must take under a second, and
// the whole child, releases included, under two.
constexpr double kChildCpuSeconds = 2 * kCpuSeconds;

TEST(ResourceBounds, LargestDeclaredImageIsReadCheaply) {
  ASSERT_LT(testutil::ReadFileBytes(kLargestEmpty).size(), 64u);
  const testsys::ChildRun child = testsys::RunChild([] {
    gifglbltype *global = nullptr;
    FILE *fp = ReadGIF(&global, kLargestEmpty.c_str());
    if (fp == nullptr) return 2;
    std::vector<gifimgtype *> images;
    while (gifimgtype *image = ReadImage(global, fp)) images.push_back(image);
    std::fclose(fp);
    // The CPU time up to the end of the stream, for the parent.
    std::printf("%.6f\n", testsys::OwnUsage().cpu_seconds);
    std::fflush(stdout);
    const bool largest =
        images.size() == 1 && images[0]->width == 65535 && images[0]->height == 65535;
    for (gifimgtype *image : images) DeallocateImage(image);
    DeallocateGlobal(global);
    return largest ? 0 : 3;
  });
  const testsys::Usage &usage = child.usage;
  Report("reading 65535 x 65535, and releasing it", usage);
  EXPECT_EQ(child.status, 0) << "2: refused, 3: not exactly one 65535 x 65535 image";
  const double reading = std::strtod(child.out.c_str(), nullptr);
  std::printf("reading to the end of the stream: CPU time %.3f s\n", reading);
  EXPECT_GT(reading, 0.0) << child.out;
  EXPECT_LT(reading, kCpuSeconds * kSanitizerTime);
  EXPECT_LT(usage.cpu_seconds, kChildCpuSeconds * kSanitizerTime);
  EXPECT_LT(usage.peak_kib, kPeakMemoryKiB);
}

TEST(ResourceBounds, ToolRefusesLargestDeclaredImageCheaply) {
  const std::string out =
      testing::TempDir() + "robustness_out_" + std::to_string(teststreams::ProcessId()) + ".gif";
  const std::string tmpl = kSeeds + "/portrait-95x95.gif";
  const testsys::ProgramRun run = testsys::RunProgram(MORVPORT_TOOL, {out, kLargestEmpty, tmpl});
  const testsys::Usage &usage = run.usage;
  Report("morvport on 65535 x 65535", usage);
  EXPECT_EQ(run.out, "Morvanta Portrait Palette Utility, v0.1\nReading " + kLargestEmpty +
                         "...\nReading " + tmpl + "...\n" + kLargestEmpty + " is not 95x95\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_LT(usage.peak_kib, kPeakMemoryKiB);
  EXPECT_LT(usage.cpu_seconds, kCpuSeconds * kSanitizerTime);
}

// Declared sizes of every shape cost neither memory nor time: one wide image
// of short columns (the 794 bytes of a screen with a 256-colour table and a
// 65535 x 4096 image without data), 2000 images of 65535 x 65535 without
// data, and 2000 images of 4096 x 4096 without data after one whose data
// fills it (whose storage a reader may keep for the next image of its size),
// each released before the next is read, as a consumer that goes through a
// file does. Time is bounded generously, well below a loop that costs
// anything per column of every image, or per pixel of every image.
struct DeclaredCase {
  const char *name;
  Bytes file;
  int images;
  double cpu_seconds;
  // The shadow of the guards the sanitizer build poisons, an eighth of the
  // largest image's storage; -1 where it piles up over images that the
  // kernel maps at different addresses, and only time is checked there.
  long sanitizer_shadow_kib;
  // What the pixels that the file's data does fill may take.
  long data_kib = 0;
};

void PrintTo(const DeclaredCase &c, std::ostream *os) {
  *os << c.name;
}

Bytes DeclaredFile(bool table, uint16_t width, uint16_t height, int images) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a', 255, 255, 255, 255, uint8_t(table ? 0xF7 : 0x80),
               0,   0};
  out.resize(out.size() + (table ? 768 : 6), 0);
  for (int i = 0; i < images; ++i) {
    // Code size 2 and the terminator at once: no pixel data.
    const Bytes image = {0x2C,
                         0,
                         0,
                         0,
                         0,
                         uint8_t(width),
                         uint8_t(width >> 8),
                         uint8_t(height),
                         uint8_t(height >> 8),
                         0,
                         2,
                         0};
    out.insert(out.end(), image.begin(), image.end());
  }
  out.push_back(0x3B);
  return out;
}

// A 4096 x 4096 image whose data fills it (every pixel 0), then `images`
// of that size without data.
Bytes DeclaredAfterWholeFile(int images) {
  constexpr uint16_t kSide = 4096;
  Bytes out = DeclaredFile(false, kSide, kSide, 0);
  out.pop_back();  // the trailer, to be put back after the images
  gifimgtype *whole = AllocateImage();
  if (!SetImageWidth(whole, kSide) || !SetImageHeight(whole, kSide)) return {};
  const Bytes data = testutil::CaptureWrites([&](FILE *fp) { WriteLWZImage(whole, fp); });
  DeallocateImage(whole);
  out.insert(out.end(), {0x2C, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x10, 0});
  out.insert(out.end(), data.begin(), data.end());
  const Bytes empty = DeclaredFile(false, kSide, kSide, images);
  out.insert(out.end(), empty.begin() + 19, empty.end());  // past the screen
  return out;
}

constexpr long kDeclaredPeakKiB = 16L * 1024;

// What a child that does nothing has resident at its peak, which the bound
// above comes on top of: the test runner's pages where a child is a copy of
// it (fork), the whole runtime started afresh where it is not (Windows, with
// Wine's loader under it there).
long IdleChildPeakKiB() {
  return testsys::RunChild([] { return 0; }).usage.peak_kib;
}

class DeclaredSizes : public testing::TestWithParam<DeclaredCase> {};

TEST_P(DeclaredSizes, CostNeitherMemoryNorTime) {
  const DeclaredCase &c = GetParam();
  const long idle_kib = IdleChildPeakKiB();
  const std::string path = testing::TempDir() + "declared_" + c.name + "_" +
                           std::to_string(teststreams::ProcessId()) + ".gif";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(c.file.data()), std::streamsize(c.file.size()));
  }
  const testsys::ChildRun child = testsys::RunChild([&] {
    gifglbltype *global = nullptr;
    FILE *fp = ReadGIF(&global, path.c_str());
    if (fp == nullptr) return 2;
    int images = 0;
    while (gifimgtype *image = ReadImage(global, fp)) {
      ++images;
      DeallocateImage(image);
    }
    std::fclose(fp);
    DeallocateGlobal(global);
    std::printf("%d", images);
    return 0;
  });
  std::remove(path.c_str());
  const testsys::Usage &usage = child.usage;
  Report(c.name, usage);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, std::to_string(c.images)) << "images read";
  EXPECT_LT(usage.cpu_seconds, c.cpu_seconds * kSanitizerTime);
  if (!testutil::kAddressSanitizer) {
    EXPECT_LT(usage.peak_kib, idle_kib + kDeclaredPeakKiB + c.data_kib)
        << "a child that does nothing peaks at " << idle_kib << " KiB";
  } else if (c.sanitizer_shadow_kib >= 0) {
    EXPECT_LT(usage.peak_kib, kDeclaredPeakKiB + c.sanitizer_shadow_kib + kSanitizerBaseKiB);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ResourceBounds, DeclaredSizes,
    testing::Values(DeclaredCase{"WideImageOfShortColumns", DeclaredFile(true, 65535, 4096, 1), 1,
                                 kCpuSeconds, 65535L * 4160 / 8 / 1024},
                    DeclaredCase{"ThousandsOfLargestImages",
                                 DeclaredFile(false, 65535, 65535, 2000), 2000, 2 * kCpuSeconds,
                                 -1},
                    DeclaredCase{"ThousandsAfterAWholeImageOfTheirSize",
                                 DeclaredAfterWholeFile(2000), 2001, 2 * kCpuSeconds, -1,
                                 4096L * 4160 / 1024}),
    [](const testing::TestParamInfo<DeclaredCase> &info) { return info.param.name; });

// ---- A bound on the pixels an image declares --------------------------

// What morvkit and the page set for pictures: 32 Mi pixels.
constexpr uint32_t kPictureBound = uint32_t(1) << 25;

// Sets the reader's bound for one test and lifts it again, so that no other
// test reads under it.
struct PixelBound {
  explicit PixelBound(uint32_t pixels) { LimitImagePixels(pixels); }
  ~PixelBound() { LimitImagePixels(0); }
  PixelBound(const PixelBound &) = delete;
  PixelBound &operator=(const PixelBound &) = delete;
};

// The image data that stores `stored`'s pixels, row by row, from the top
// row of whatever image declares it.
Bytes DataOf(const gifimgtype &stored) {
  return testutil::CaptureWrites([&](FILE *fp) { WriteLWZImage(&stored, fp); });
}

// Three small images, each stored whole, told apart by their left edge.
ImagePtr SmallImage(uint16_t x) {
  static const std::pair<uint16_t, uint16_t> kSizes[] = {{6, 4}, {16, 16}, {3, 2}};
  const auto [width, height] = kSizes[x - 1];
  return testutil::PatternImage(
      width, height, [x](uint32_t i, uint32_t j) { return uint8_t(x * 50 + i + 7 * j); });
}

Bytes SmallImages() {
  Bytes out;
  for (uint16_t x = 1; x <= 3; ++x) {
    const ImagePtr image = SmallImage(x);
    const Bytes block = ImageBlock(x, image->width, image->height, x == 2, DataOf(*image));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.push_back(0x3B);
  return out;
}

// 300 images of 65535 x 4097 whose data stores their top row only: each
// brings in a page for every column, some 256 MiB, unless it is refused.
Bytes TallImages() {
  const Bytes data = DataOf(*testutil::MakeImage(65535, 1));
  Bytes out;
  for (int i = 0; i < 300; ++i) {
    const Bytes block = ImageBlock(0, 65535, 4097, false, data);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.push_back(0x3B);
  return out;
}

struct BoundCase {
  const char *name;
  Bytes file;
  uint32_t bound;
  std::vector<std::string> images;  // "W x H" read, or "refused"
};

void PrintTo(const BoundCase &c, std::ostream *os) {
  *os << c.name;
}

// Reads every image to the end of the stream, by ReadImage or by
// ReadImageDescriptor and the decoder, telling a refused image (null, the
// stream not at its end) from the end. Each image read must hold the pixels
// its small image was stored with.
std::vector<std::string> ReadUnderBound(const Bytes &file, bool by_descriptor) {
  std::vector<std::string> seen;
  FILE *fp = testutil::OpenBytes(file);
  if (fp == nullptr) return {"no stream"};
  gifglbltype *global = AllocateGlobal();
  for (;;) {
    gifimgtype *image = by_descriptor ? ReadImageDescriptor(global, fp) : ReadImage(global, fp);
    if (image == nullptr && std::feof(fp)) break;
    if (image == nullptr) {
      seen.push_back("refused");
      continue;
    }
    if (by_descriptor) ReadLWZImage(image, fp);
    seen.push_back(std::to_string(image->width) + " x " + std::to_string(image->height));
    if (image->xoff >= 1 && image->xoff <= 3) {
      const ImagePtr stored = SmallImage(image->xoff);
      EXPECT_EQ(testutil::RowMajor(*image), testutil::RowMajor(*stored)) << "at " << image->xoff;
    }
    if (image->palette != global->palette) DeallocatePalette(image->palette);
    DeallocateImage(image);
  }
  DeallocateGlobal(global);
  std::fclose(fp);
  return seen;
}

class PixelLimit : public testing::TestWithParam<BoundCase> {};

TEST_P(PixelLimit, RefusesOnlyImagesDeclaringMore) {
  const BoundCase &c = GetParam();
  const PixelBound bound(c.bound);
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor ? "ReadImageDescriptor" : "ReadImage");
    EXPECT_EQ(ReadUnderBound(c.file, by_descriptor), c.images);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, PixelLimit,
    testing::Values(
        BoundCase{"NoBoundReadsEveryImage", SmallImages(), 0, {"6 x 4", "16 x 16", "3 x 2"}},
        BoundCase{"ExactlyTheBoundIsRead", SmallImages(), 256, {"6 x 4", "16 x 16", "3 x 2"}},
        BoundCase{
            "OneOverIsRefusedAndTheNextRead", SmallImages(), 255, {"6 x 4", "refused", "3 x 2"}},
        BoundCase{"EveryImageOver", SmallImages(), 5, {"refused", "refused", "refused"}},
        // Without the bound this file takes half a minute, nearly all of it
        // the kernel clearing pages.
        BoundCase{"TallImagesCostNothing", TallImages(), kPictureBound,
                  std::vector<std::string>(300, "refused")}),
    [](const testing::TestParamInfo<BoundCase> &info) { return info.param.name; });

// The bound is checked before any storage is asked for: with the address
// space capped, sizing 65535 x 65535 fails, which by default ends the
// program; under the bound the image is refused and the program goes on.
TEST(PixelLimit, RefusesBeforeAnyStorageIsSized) {
  struct Row {
    uint32_t bound;
    const char *out;
    int status;
  };
  for (const Row &row : {Row{0, "Can't Set Height2\n", 1}, Row{kPictureBound, "", 0}}) {
    SCOPED_TRACE(row.bound);
    int status = -1;
    const std::string out = testutil::ChildOutput(
        [&] {
          LimitImagePixels(row.bound);
          gifglbltype *global = nullptr;
          FILE *fp = ReadGIF(&global, kLargestEmpty.c_str());
          if (fp == nullptr) std::exit(2);
          testsys::CapAddressSpace();
          gifimgtype *image = ReadImage(global, fp);
          testsys::UncapAddressSpace();
          const bool refused = image == nullptr && !std::feof(fp);
          std::fclose(fp);
          DeallocateImage(image);
          DeallocateGlobal(global);
          std::fflush(stdout);
          std::exit(refused ? 0 : 3);
        },
        &status);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(status, row.status) << "2: no file, 3: not refused";
  }
}

}  // namespace
