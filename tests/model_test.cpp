// The image model: defaults, releases, resizing, its storage and its failures.
#include <gtest/gtest.h>

#include <string>

#include "agif.h"
#include "testutil.h"

// Storage exhaustion must reach the library as a null result, not as the
// sanitizer's own out-of-memory report.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

#if defined(__SANITIZE_ADDRESS__)
#define MORVPORT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVPORT_TEST_ASAN 1
#endif
#endif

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
  const auto pattern = [](uint32_t x, uint32_t y) { return uint8_t(10 * x + y + 1); };
  ImagePtr image = testutil::PatternImage(c.width, c.height, pattern);
  if (c.width_first)
    SetImageWidth(image.get(), c.new_width);
  else
    SetImageHeight(image.get(), c.new_height);

  ASSERT_EQ(image->width, c.new_width);
  ASSERT_EQ(image->height, c.new_height);
  for (uint32_t x = 0; x < c.new_width; ++x) {
    for (uint32_t y = 0; y < c.new_height; ++y) {
      const bool kept = x < c.width && y < c.height;
      ASSERT_EQ(image->pixels[x][y], kept ? pattern(x, y) : 0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Model, Resize,
    testing::Values(ResizeCase{"ShrinkHeight", 2, 4, 2, 2, false},
                    ResizeCase{"GrowHeight", 2, 4, 2, 6, false},
                    ResizeCase{"ShrinkWidth", 4, 3, 2, 3, true},
                    ResizeCase{"GrowWidth", 4, 3, 6, 3, true},
                    ResizeCase{"WidthOfNullColumns", 3, 0, 5, 0, true},
                    // Storage of other kinds: a mapping of short
                    // columns on huge pages, given back while it
                    // is copied; one of tall columns; from the
                    // heap into a mapping and back.
                    ResizeCase{"HugePagesShrinkWidth", 600, 4096, 100, 4096, true},
                    ResizeCase{"HugePagesGrowWidth", 2, 3000, 700, 3000, true},
                    ResizeCase{"TallColumnsShrinkHeight", 40, 65535, 40, 2000, false},
                    ResizeCase{"HeapToMapping", 30, 20, 30, 3000, false},
                    ResizeCase{"MappingToHeap", 30, 3000, 30, 20, false}),
    [](const testing::TestParamInfo<ResizeCase> &info) { return info.param.name; });

// A declared 65535 x 65535 image must not cost 4 GiB of touched memory:
// the columns are only touched when written.
TEST(SetSize, LargestImageIsSizedAndReleased) {
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), 65535);
  SetImageHeight(image.get(), 65535);
  EXPECT_EQ(image->pixels[65534][65534], 0);
  image->pixels[65534][65534] = 1;
}

#ifdef MORVPORT_TEST_ASAN
// Columns are blocks of their own to the sanitizer too: a read or write just
// past any column is reported, whether the image's storage is a heap block,
// a mapping on huge pages or one of tall columns.
TEST(SetSizeDeathTest, OverrunOfAColumnIsCaught) {
  struct Shape {
    uint16_t width, height;
  };
  for (const Shape shape : {Shape{3, 5}, Shape{600, 4096}, Shape{2, 65535}}) {
    ImagePtr image = MakeImage(shape.width, shape.height, 1);
    for (const uint32_t x : {0u, shape.width - 1u}) {
      volatile uint8_t *column = image->pixels[x];
      EXPECT_DEATH(column[shape.height] = 2, "use-after-poison")
          << shape.width << " x " << shape.height << ", column " << x;
      EXPECT_DEATH((void)column[shape.height + 15], "use-after-poison")
          << shape.width << " x " << shape.height << ", column " << x;
    }
  }
}
#endif

// Each failure from an image of a given size, through one sizing call. The
// exhaustion cases cap the address space a little above what the process
// uses (testsys::CapAddressSpace) and ask for a slab well beyond the cap's
// margin (2000 columns of 65535 rows), while the column array still comes
// from the heap.
struct FailureCase {
  const char *name;
  const char *message;
  uint16_t width, height;  // the image before the failing call
  bool exhaust;            // cap the address space before it
  bool sets_width;         // SetImageWidth, else SetImageHeight
  uint16_t value;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

ImagePtr Before(const FailureCase &c) {
  return testutil::PatternImage(c.width, c.height,
                                [](uint32_t x, uint32_t y) { return uint8_t(x + 3 * y + 1); });
}

bool FailingCall(const FailureCase &c, gifimgtype *image) {
  return c.sets_width ? SetImageWidth(image, c.value) : SetImageHeight(image, c.value);
}

class SizingFailure : public testing::TestWithParam<FailureCase> {};

// The default: the message on standard output, and status 1 at once.
TEST_P(SizingFailure, EndsTheProgramByDefault) {
  const FailureCase &c = GetParam();
  int status = 0;
  const std::string out = testutil::ChildOutput(
      [&] {
        ImagePtr image = Before(c);
        if (c.exhaust) testsys::CapAddressSpace();
        FailingCall(c, image.get());
      },
      &status);
  EXPECT_EQ(out, std::string(c.message) + "\n");
  EXPECT_EQ(status, 1);
}

// Asked to, the call comes back false, prints nothing and leaves the image
// as it was and releasable; the child's leak check runs at its exit.
TEST_P(SizingFailure, ComesBackWhenAsked) {
  const FailureCase &c = GetParam();
  int status = 0;
  const std::string out = testutil::ChildOutput(
      [&] {
        ReturnOnStorageFailure(true);
        ImagePtr image = Before(c);
        uint8_t **columns = image->pixels;
        if (c.exhaust) testsys::CapAddressSpace();
        const bool result = FailingCall(c, image.get());
        if (c.exhaust) testsys::UncapAddressSpace();
        int code = result ? 3 : 0;
        if (image->width != c.width || image->height != c.height || image->pixels != columns)
          code = 4;
        for (uint32_t x = 0; code == 0 && x < c.width; ++x)
          for (uint32_t y = 0; y < c.height; ++y)
            if (image->pixels[x][y] != uint8_t(x + 3 * y + 1)) code = 5;
        image.reset();
        std::fflush(stdout);
        std::exit(code);
      },
      &status);
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, 0) << "3: reported success, 4: the image changed, 5: pixels changed";
}

INSTANTIATE_TEST_SUITE_P(
    Model, SizingFailure,
    testing::Values(FailureCase{"WidthToZero", "Can't Set Width1", 3, 2, false, true, 0},
                    FailureCase{"HeightOnZeroWidth", "Can't Set Height1", 0, 0, false, false, 3},
                    FailureCase{"NoColumnForWidth", "Can't Set Width2", 1, 65535, true, true, 2000},
                    FailureCase{"NoColumnForHeight", "Can't Set Height2", 2000, 0, true, false,
                                65535}),
    [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// The reader drops an image it cannot size and leaves the stream after that
// image's data, so that the next call finds the image after it and not a
// block inside the dropped data.
TEST(SizingFailure, ReaderDropsTheImageAndReadsOn) {
  // The blocks after a screen without a colour table.
  const testutil::Bytes file = {
      // 0 x 5 at (0, 0), a local table of 2 colours, then data whose bytes
      // would read as Image Descriptors.
      0x2C, 0, 0, 0, 0, 0, 0, 5, 0, 0x80, 1, 2, 3, 4, 5, 6, 2, 3, 0x2C, 0x2C, 0x2C, 0,
      // 2 x 2 at (7, 0): code size 2, clear 4 and end 5 in one byte.
      0x2C, 7, 0, 0, 0, 2, 0, 2, 0, 0, 2, 1, 0x2C, 0, 0x3B};
  FILE *fp = testutil::OpenBytes(file);
  ASSERT_NE(fp, nullptr);
  gifglbltype *global = AllocateGlobal();
  ReturnOnStorageFailure(true);
  gifimgtype *dropped = ReadImage(global, fp);
  gifimgtype *next = ReadImage(global, fp);
  gifimgtype *after = ReadImage(global, fp);
  ReturnOnStorageFailure(false);
  std::fclose(fp);
  EXPECT_EQ(dropped, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->xoff, 7);
  EXPECT_EQ(next->width, 2);
  EXPECT_EQ(next->height, 2);
  EXPECT_EQ(after, nullptr);
  DeallocateImage(next);
  DeallocateGlobal(global);
}

// The library's exit is a public operation a caller may end with too: its
// message and a line end on standard output, status 1, whatever the message
// holds.
TEST(SizingFailure, FatalErrorPrintsItsMessageAndEndsWithStatusOne) {
  for (const char *msg : {"Can't Set Width1", "", "50% of %s"}) {
    int status = 0;
    EXPECT_EQ(testutil::ChildOutput([msg] { FatalError(msg); }, &status), std::string(msg) + "\n");
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
