// The image model: defaults, releases, resizing and its fatal paths.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "agif.h"
#include "testutil.h"

// Storage exhaustion must reach the library as a null result, not as the
// sanitizer's own out-of-memory report.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

using testutil::ImagePtr;
using testutil::MakeImage;

namespace {

TEST(Allocate, DefaultsOfNewRecords) {
  testutil::GlobalPtr global(AllocateGlobal());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->width, 0);
  EXPECT_EQ(global->height, 0);
  EXPECT_EQ(global->bgcolor, 0);
  EXPECT_EQ(global->resolution, 8);
  EXPECT_EQ(global->palette, nullptr);

  ImagePtr image(AllocateImage());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->xoff, 0);
  EXPECT_EQ(image->yoff, 0);
  EXPECT_EQ(image->width, 0);
  EXPECT_EQ(image->height, 0);
  EXPECT_EQ(image->interlace, 0);
  EXPECT_EQ(image->disposal, 0);
  EXPECT_EQ(image->transparent, -1);
  EXPECT_EQ(image->delay, 1000);
  EXPECT_EQ(image->palette, nullptr);
  EXPECT_EQ(image->pixels, nullptr);

  testutil::PalettePtr palette(AllocatePalette());
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(palette->totalcolors, 0);
  EXPECT_EQ(palette->sorted, 0);
  for (const RGBtype &c : palette->color) {
    EXPECT_EQ(c.red | c.green | c.blue, 0);
  }
}

TEST(Allocate, ReleasesAcceptNull) {
  DeallocateGlobal(nullptr);
  DeallocateImage(nullptr);
  DeallocatePalette(nullptr);
}

TEST(Allocate, ImageReleaseLeavesTheSharedTable) {
  gifglbltype *global = AllocateGlobal();
  global->palette = AllocatePalette();
  global->palette->totalcolors = 4;
  gifimgtype *image = AllocateImage();
  image->palette = global->palette;
  SetImageWidth(image, 3);
  SetImageHeight(image, 2);
  DeallocateImage(image);
  // The sanitizer build turns a double release or a use after release here
  // into a failure.
  EXPECT_EQ(global->palette->totalcolors, 4);
  DeallocateGlobal(global);
}

TEST(SetSize, SameValueRequestsNothing) {
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), 0);
  SetImageHeight(image.get(), 0);
  EXPECT_EQ(image->width, 0);
  EXPECT_EQ(image->height, 0);
  EXPECT_EQ(image->pixels, nullptr);

  image = MakeImage(3, 2, 7);
  uint8_t **columns = image->pixels;
  uint8_t *column0 = image->pixels[0];
  SetImageWidth(image.get(), 3);
  SetImageHeight(image.get(), 2);
  EXPECT_EQ(image->pixels, columns);
  EXPECT_EQ(image->pixels[0], column0);
}

TEST(SetSize, WidthFirstGivesNullColumnsThenZeros) {
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), 5);
  ASSERT_NE(image->pixels, nullptr);
  EXPECT_EQ(image->width, 5);
  EXPECT_EQ(image->height, 0);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(image->pixels[x], nullptr);

  SetImageHeight(image.get(), 3);
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 3; ++y) EXPECT_EQ(image->pixels[x][y], 0) << x << "," << y;
}

TEST(SetSize, HeightToZeroLeavesNullColumns) {
  ImagePtr image = MakeImage(4, 3, 9);
  SetImageHeight(image.get(), 0);
  EXPECT_EQ(image->width, 4);
  ASSERT_NE(image->pixels, nullptr);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(image->pixels[x], nullptr);
}

// Each resize starts from pixel (x, y) = 10 * x + y + 1, so a kept pixel
// shows where it came from and an added one shows as 0.
struct ResizeCase {
  const char *name;
  uint16_t width, height;          // start
  uint16_t new_width, new_height;  // after the resize
  bool width_first;                // which operation is the resize
};

void PrintTo(const ResizeCase &c, std::ostream *os) {
  *os << c.name;
}

class Resize : public testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, KeepsOverlapAndZeroFillsTheRest) {
  const ResizeCase &c = GetParam();
  ImagePtr image = testutil::PatternImage(c.width, c.height,
                                          [](uint32_t x, uint32_t y) { return 10 * x + y + 1; });
  if (c.width_first)
    SetImageWidth(image.get(), c.new_width);
  else
    SetImageHeight(image.get(), c.new_height);

  ASSERT_EQ(image->width, c.new_width);
  ASSERT_EQ(image->height, c.new_height);
  for (uint32_t x = 0; x < c.new_width; ++x) {
    for (uint32_t y = 0; y < c.new_height; ++y) {
      const bool kept = x < c.width && y < c.height;
      EXPECT_EQ(image->pixels[x][y], kept ? 10 * x + y + 1 : 0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Model, Resize,
                         testing::Values(ResizeCase{"ShrinkHeight", 2, 4, 2, 2, false},
                                         ResizeCase{"GrowHeight", 2, 4, 2, 6, false},
                                         ResizeCase{"ShrinkWidth", 4, 3, 2, 3, true},
                                         ResizeCase{"GrowWidth", 4, 3, 6, 3, true},
                                         ResizeCase{"WidthOfNullColumns", 3, 0, 5, 0, true}),
                         [](const testing::TestParamInfo<ResizeCase> &info) {
                           return info.param.name;
                         });

// A declared 65535 x 65535 image must not cost 4 GiB of touched memory:
// columns come zeroed from calloc and are only touched when written.
TEST(SetSize, LargestImageIsSizedAndReleased) {
  if (testutil::kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer keeps every column on its own guarded heap block";
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), 65535);
  SetImageHeight(image.get(), 65535);
  EXPECT_EQ(image->pixels[65534][65534], 0);
  image->pixels[65534][65534] = 1;
}

// Caps the address space just above what the process uses now, so that the
// next request of a whole column cannot be met.
void ExhaustHeap() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 16 * 1024;
  const rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
  // Free heap left over from earlier tests could still serve a column.
  while (std::malloc(65536) != nullptr) {
  }
}

// The fatal paths run in a child whose standard output is captured, to
// check the message byte for byte.
struct FatalCase {
  const char *name;
  const char *message;
  void (*run)();
  bool starves_heap = false;
};

void PrintTo(const FatalCase &c, std::ostream *os) {
  *os << c.name;
}

class FatalSizing : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalSizing, MessageAndStatus) {
  if (GetParam().starves_heap && testutil::kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer reserves its heap up front, so an address-space cap "
                    "cannot starve it; the plain build runs this case";
  int status = 0;
  const std::string out = testutil::ChildOutput(GetParam().run, &status);
  EXPECT_EQ(out, std::string(GetParam().message) + "\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Model, FatalSizing,
    testing::Values(FatalCase{"FatalError", "any message", [] { FatalError("any message"); }},
                    FatalCase{"WidthToZero", "Can't Set Width1",
                              [] {
                                gifimgtype *image = AllocateImage();
                                SetImageWidth(image, 3);
                                SetImageWidth(image, 0);
                              }},
                    FatalCase{"HeightOnZeroWidth", "Can't Set Height1",
                              [] { SetImageHeight(AllocateImage(), 3); }},
                    // Storage exhaustion, forced by an address-space limit below one
                    // column's size once the column array exists.
                    FatalCase{"NoColumnForWidth", "Can't Set Width2",
                              [] {
                                gifimgtype *image = AllocateImage();
                                SetImageWidth(image, 1);
                                SetImageHeight(image, 65535);
                                ExhaustHeap();
                                SetImageWidth(image, 2);
                              },
                              true},
                    FatalCase{"NoColumnForHeight", "Can't Set Height2",
                              [] {
                                gifimgtype *image = AllocateImage();
                                SetImageWidth(image, 1);
                                ExhaustHeap();
                                SetImageHeight(image, 65535);
                              },
                              true}),
    [](const testing::TestParamInfo<FatalCase> &info) { return info.param.name; });

}  // namespace
