// The GIF stream writer: the bytes of every block it writes, colour table
// sizes, and whether EndGIF tells a failed write.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "agif.h"
#include "gifcode.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::GlobalPtr;
using testutil::ImagePtr;
using testutil::MakeImage;
using testutil::PalettePtr;

namespace {

// Every entry differs from every other in each component, so a table written
// from the wrong entry or in the wrong order shows.
RGBtype Entry(int n) {
  // Multiplying by 7, an odd number, permutes the values modulo 256, so blue stays distinct for n
  // from 0 to 255 even after the cast wraps. Entry(37), for example, gives 37 * 7 + 3 = 262,
  // stored as 6.
  return RGBtype{uint8_t(n), uint8_t(255 - n), uint8_t(n * 7 + 3)};
}

// The 256 entries are filled whatever totalcolors says, because the tests expect known bytes past
// that count. A table of 3 is written as 4 colours, and the fourth must be Entry(3) rather than
// leftover storage.
PalettePtr MakeTable(int16_t totalcolors, uint8_t sorted = 0) {
  PalettePtr palette(AllocatePalette());
  for (int n = 0; n < 256; ++n) palette->color[n] = Entry(n);
  palette->totalcolors = totalcolors;
  palette->sorted = sorted;
  return palette;
}

// The expected bytes of a written table, three for each colour in the order red, green, blue. Zero
// colours give an empty result, which lets the cases without a table use the same comparison.
Bytes TableBytes(int colours) {
  Bytes out;
  for (int n = 0; n < colours; ++n) {
    out.push_back(Entry(n).red);
    out.push_back(Entry(n).green);
    out.push_back(Entry(n).blue);
  }
  return out;
}

// The first argument is taken by value and returned, so calls can be nested to lay blocks end to
// end without changing the constants passed in.
Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The process id keeps test processes running side by side apart, and the counter keeps calls
// within one process apart. Nothing is created here: the caller makes the file and removes it.
std::string TempPath(const char *tag) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          ("writer_test-" + std::to_string(teststreams::ProcessId()) + "-" +
           std::to_string(++counter) + tag))
      .string();
}

// ---- Colour tables ---------------------------------------------------------------

struct TableCase {
  // Signed, so that counts below zero can be tried; they satisfy the first comparison and get the
  // smallest table.
  int16_t totalcolors;
  uint8_t bits;  // CountPaletteBits
  int written;   // colours WritePalette writes
};

// Google Test finds this by the argument's type and uses it to name the parameter in its messages,
// instead of dumping the bytes of the struct.
void PrintTo(const TableCase &c, std::ostream *os) {
  *os << c.totalcolors << " colours";
}

class ColourTable : public testing::TestWithParam<TableCase> {};

// The size field is the smallest n with totalcolors <= 2 << n, compared as
// signed 16-bit; the table written always holds 2 << n colours, taken from
// the entries as they stand, past totalcolors too.
TEST_P(ColourTable, SizeFieldAndBytes) {
  const TableCase &c = GetParam();
  PalettePtr palette = MakeTable(c.totalcolors);
  // For 5 colours, 2 << 1 = 4 is too small and 2 << 2 = 8 is enough, so the field is 2 and 8
  // colours, or 24 bytes, are expected. For 300 no field up to 7 is enough, and the expected
  // answer stays at 7 with 256 colours.
  EXPECT_EQ(CountPaletteBits(palette.get()), c.bits);
  EXPECT_EQ(testutil::CaptureWrites([&](FILE *fp) { WritePalette(palette.get(), fp); }),
            TableBytes(c.written));
}

// The counts sit on both sides of each power of two, such as 16 and 17, where an off-by-one in the
// comparison would change the field. The ends of the int16_t range check the signed comparison and
// the upper limit.
INSTANTIATE_TEST_SUITE_P(
    Writer, ColourTable,
    testing::Values(TableCase{-32768, 0, 2}, TableCase{-1, 0, 2}, TableCase{0, 0, 2},
                    TableCase{1, 0, 2}, TableCase{2, 0, 2}, TableCase{3, 1, 4}, TableCase{4, 1, 4},
                    TableCase{5, 2, 8}, TableCase{8, 2, 8}, TableCase{9, 3, 16},
                    TableCase{16, 3, 16}, TableCase{17, 4, 32}, TableCase{32, 4, 32},
                    TableCase{33, 5, 64}, TableCase{64, 5, 64}, TableCase{65, 6, 128},
                    TableCase{128, 6, 128}, TableCase{129, 7, 256}, TableCase{256, 7, 256},
                    TableCase{300, 7, 256}, TableCase{32767, 7, 256}),
    [](const testing::TestParamInfo<TableCase> &info) {
      // A test name may hold no minus sign, so negative counts are spelled out. The negation
      // happens in int, so -32768 becomes Minus32768 without overflow.
      const int16_t n = info.param.totalcolors;
      return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n);
    });

// ---- Header and Logical Screen Descriptor ------------------------------------------

struct ScreenCase {
  const char *name;
  uint16_t width, height;
  uint8_t bgcolor, resolution;
  int16_t colours;  // -1: no global table
  uint8_t sorted;
  // Six bytes of signature and version, then width and height with the low byte first, a packed
  // byte, the background index and a closing zero.
  Bytes descriptor;  // the 13 bytes before the table
  int written;       // colours of the table that follows
};

void PrintTo(const ScreenCase &c, std::ostream *os) {
  *os << c.name;
}

class Screen : public testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, WriteGlobalBytes) {
  const ScreenCase &c = GetParam();
  GlobalPtr global(AllocateGlobal());
  global->width = c.width;
  global->height = c.height;
  global->bgcolor = c.bgcolor;
  global->resolution = c.resolution;
  // release() matters here: a PalettePtr left as a temporary would free the table at the end of
  // this statement, before WriteGlobal reads it through the raw pointer. A negative count leaves
  // the palette as AllocateGlobal set it.
  if (c.colours >= 0) global->palette = MakeTable(c.colours, c.sorted).release();
  // A case without a table has written = 0, so the expected bytes end after the descriptor and a
  // stray table would fail the comparison.
  EXPECT_EQ(testutil::CaptureWrites([&](FILE *fp) { WriteGlobal(global.get(), fp); }),
            Cat(c.descriptor, TableBytes(c.written)));
}

const Bytes kGif89a = {'G', 'I', 'F', '8', '9', 'a'};

// The packed byte is 0x80 for a table, the resolution shifted left by 4, 0x08 for sorted, and the
// size field. TableOf3Colours gives 0x80 + 0x10 + 1 = 0x91, with 4 colours following. Resolution 8
// shifted unchecked would be 0x80, which is the table flag itself; the limit of 7 gives 0x70
// instead.
INSTANTIATE_TEST_SUITE_P(
    Writer, Screen,
    testing::Values(
        // 0xF7: table present, resolution 7, unsorted, size field 7.
        ScreenCase{"Portrait", 95, 95, 0, 7, 256, 0,
                   Cat(kGif89a, {0x5F, 0x00, 0x5F, 0x00, 0xF7, 0x00, 0x00}), 256},
        ScreenCase{"NoTable", 95, 95, 0, 0, -1, 0,
                   Cat(kGif89a, {0x5F, 0x00, 0x5F, 0x00, 0x00, 0x00, 0x00}), 0},
        // 0xBB: table present, resolution 3, sorted, size field 3.
        ScreenCase{"Sorted16Colours", 0x0201, 0xFFFE, 9, 3, 16, 1,
                   Cat(kGif89a, {0x01, 0x02, 0xFE, 0xFF, 0xBB, 0x09, 0x00}), 16},
        // A new screen's resolution 8 is written as 7 and leaves the table
        // flag alone; so does any larger value.
        ScreenCase{"NewScreenResolution8", 1, 1, 0, 8, -1, 0,
                   Cat(kGif89a, {0x01, 0x00, 0x01, 0x00, 0x70, 0x00, 0x00}), 0},
        ScreenCase{"Resolution255With4Colours", 1, 1, 0, 255, 4, 0,
                   Cat(kGif89a, {0x01, 0x00, 0x01, 0x00, 0xF1, 0x00, 0x00}), 4},
        ScreenCase{"TableOf3Colours", 2, 2, 3, 1, 3, 0,
                   Cat(kGif89a, {0x02, 0x00, 0x02, 0x00, 0x91, 0x03, 0x00}), 4}),
    [](const testing::TestParamInfo<ScreenCase> &info) { return info.param.name; });

// ---- Looping extension and Trailer ---------------------------------------------------

struct LoopCase {
  uint16_t loop;
  // The two halves of loop as they should stand in the stream, written out by hand so that the
  // expectation does not repeat the writer's own arithmetic.
  uint8_t low, high;
};

void PrintTo(const LoopCase &c, std::ostream *os) {
  *os << "loop " << c.loop;
}

class Loop : public testing::TestWithParam<LoopCase> {};

TEST_P(Loop, WriteNSLoopBytes) {
  const LoopCase &c = GetParam();
  // The 0x0B counts the 11 characters of the name, and the 3 counts the bytes after it: the 1 and
  // the two halves of the loop count. The last 0 ends the sub-blocks, making 19 bytes in all.
  const Bytes expected = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',   'C',    'A', 'P',
                          'E',  '2',  '.',  '0', 3,   1,   c.low, c.high, 0};
  EXPECT_EQ(testutil::CaptureWrites([&](FILE *fp) { WriteNSLoop(c.loop, fp); }), expected);
}

// In 0x0102 the two bytes differ, so a swapped order shows; 0 and 0xFFFF read the same either way
// and cover the ends of the range.
INSTANTIATE_TEST_SUITE_P(Writer, Loop,
                         testing::Values(LoopCase{0, 0x00, 0x00}, LoopCase{0x0102, 0x02, 0x01},
                                         LoopCase{0xFFFF, 0xFF, 0xFF}));

TEST(EndGIF, WritesTheTrailerAndCloses) {
  const std::string path = TempPath(".gif");
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fputc('x', fp);
  // EndGIF closes the stream, so the tests must not call fclose after it. The close also matters
  // for the next line: until then both bytes may still be in the stream's buffer and not in the
  // file.
  EXPECT_TRUE(EndGIF(fp));
  EXPECT_EQ(testutil::ReadFileBytes(path), (Bytes{'x', 0x3B}));
  std::filesystem::remove(path);
}

// The tool reports a failed write from EndGIF's result, whether the failure
// came while writing or only when the buffer was flushed at the close.
TEST(EndGIF, ReportsAFullDevice) {
  // On Linux this device can be opened for writing, but each write that reaches it fails for lack
  // of space. Where it does not exist the test is skipped.
  FILE *fp = std::fopen("/dev/full", "wb");
  if (fp == nullptr) GTEST_SKIP() << "no /dev/full on this system";
  GlobalPtr global(AllocateGlobal());
  global->width = global->height = 95;
  global->resolution = 7;
  global->palette = MakeTable(256).release();
  WriteGlobal(global.get(), fp);  // small enough to wait in the buffer
  EXPECT_FALSE(EndGIF(fp));

  // The first stream is gone with its EndGIF call, so the second half opens its own. The device
  // opened a moment ago, hence a failure here is an error and not a reason to skip.
  fp = std::fopen("/dev/full", "wb");
  ASSERT_NE(fp, nullptr);
  ImagePtr image = testutil::PatternImage(400, 400, [](uint32_t x, uint32_t y) { return x * y; });
  // The image borrows the screen's table by pointer. The two pointers being equal is what tells
  // WriteImage that no local table is needed.
  image->palette = global->palette;
  WriteGlobal(global.get(), fp);
  WriteImage(global.get(), image.get(), fp);  // overflows the buffer on the way
  // Here a write has already failed before EndGIF is called. The stream's error flag stays set
  // after such a failure, so the result can be false whatever the last flush does.
  EXPECT_FALSE(EndGIF(fp));
}

TEST(EndGIF, ReportsAnEarlierFailedWrite) {
  const std::string path = TempPath(".gif");
  // Opening with "rb" needs a file that exists, so one is made first; its three bytes play no part
  // in the result.
  ASSERT_TRUE(testutil::WriteFileBytes(path, {1, 2, 3}));
  // Writes to a stream opened for reading fail and set its error flag; its
  // close succeeds.
  FILE *fp = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  EXPECT_FALSE(EndGIF(fp));
  std::filesystem::remove(path);
}

// ---- Graphic Control Extension, Image Descriptor, local table -----------------------

enum class Table { kShared, kCopyOfShared, kOwnSorted4, kNone };

// One image's settings and the exact bytes expected for them. The fields have the widths and signs
// of the values tried, so -1 and 300 both fit in transparent.
struct ImageCase {
  const char *name;
  uint16_t xoff, yoff, width, height;
  int8_t interlace;
  uint8_t disposal;
  // -1 means no transparent colour; 0 is a real index and sets the flag.
  int16_t transparent;
  uint16_t delay;
  Table table;
  Bytes gce;         // 8 bytes
  Bytes descriptor;  // 10 bytes
  int local;         // colours of the local table that follows, 0 for none
};

void PrintTo(const ImageCase &c, std::ostream *os) {
  *os << c.name;
}

class ImageBlocks : public testing::TestWithParam<ImageCase> {};

// The image data follows the descriptor or the local table directly and is
// exactly what the encoder writes for the image on its own.
TEST_P(ImageBlocks, WriteImageBytes) {
  const ImageCase &c = GetParam();
  GlobalPtr global(AllocateGlobal());
  global->palette = MakeTable(256).release();
  // Declared before image so that it is destroyed after it, since image keeps only a raw pointer
  // to this table. It stays empty when the image shares the screen's table or has none.
  PalettePtr own;
  if (c.table == Table::kCopyOfShared) own = MakeTable(256);
  if (c.table == Table::kOwnSorted4) own = MakeTable(4, 1);

  // The indices run from 0 to 3, so they are valid even in the smallest table used here, the one
  // of 4 colours.
  ImagePtr image = testutil::PatternImage(c.width, c.height,
                                          [](uint32_t x, uint32_t y) { return (x + 2 * y) % 4; });
  image->xoff = c.xoff;
  image->yoff = c.yoff;
  image->interlace = c.interlace;
  image->disposal = c.disposal;
  image->transparent = c.transparent;
  image->delay = c.delay;
  // Sharing is decided by the pointer and not by the colours: kCopyOfShared has the same 256
  // entries as the screen's table in another object, and its case expects a local table.
  image->palette = c.table == Table::kShared ? global->palette
                   : c.table == Table::kNone ? nullptr
                                             : own.get();

  const Bytes written =
      testutil::CaptureWrites([&](FILE *fp) { WriteImage(global.get(), image.get(), fp); });
  // Encoded from the same image after its fields are set, so that interlacing and the table affect
  // both captures alike. The encoder's output is not judged here, only its place in the stream.
  const Bytes data = testutil::CaptureWrites([&](FILE *fp) { WriteLWZImage(image.get(), fp); });
  EXPECT_EQ(written, Cat(Cat(Cat(c.gce, c.descriptor), TableBytes(c.local)), data));
}

// Offsets 0 and 0, then 95 x 95 (0x5F) as 16-bit values, then a packed byte of 0: no local table
// and no interlacing.
const Bytes kPortraitDescriptor = {0x2C, 0x00, 0x00, 0x00, 0x00, 0x5F, 0x00, 0x5F, 0x00, 0x00};
// The delay of 1000 is 0x03E8, hence E8 03. With transparent at -1 the flag is clear and the index
// byte is 0, not the 0xFF that the low bits of -1 would give.
const Bytes kDefaultGce = {0x21, 0xF9, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00};

// Index 300 is 0x012C, so 0x2C is written and the flag is set. Disposal 7 shifted left by 2 is
// 0x1C, or 0x1D with the transparency flag. In the image descriptor 0x80 marks a local table, 0x40
// interlacing and 0x20 a sorted table, unlike the screen's packed byte, where sorted is 0x08. So a
// table of 256 gives 0x80 + 7 = 0x87, and the sorted one of 4 gives 0x80 + 0x20 + 1 = 0xA1.
INSTANTIATE_TEST_SUITE_P(Writer, ImageBlocks,
                         testing::Values(
                             // A new image's defaults: no transparency, disposal 0, delay 1000.
                             ImageCase{"PortraitSharingTheTable", 0, 0, 95, 95, 0, 0, -1, 1000,
                                       Table::kShared, kDefaultGce, kPortraitDescriptor, 0},
                             ImageCase{"Interlaced",
                                       0,
                                       0,
                                       95,
                                       95,
                                       1,
                                       0,
                                       -1,
                                       1000,
                                       Table::kShared,
                                       kDefaultGce,
                                       {0x2C, 0x00, 0x00, 0x00, 0x00, 0x5F, 0x00, 0x5F, 0x00, 0x40},
                                       0},
                             // Any non-zero interlace value counts, a negative one too.
                             ImageCase{"InterlaceMinus1",
                                       0,
                                       0,
                                       3,
                                       3,
                                       -1,
                                       0,
                                       -1,
                                       1000,
                                       Table::kShared,
                                       kDefaultGce,
                                       {0x2C, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x40},
                                       0},
                             // 0x09: disposal 2 << 2, transparency flag.
                             ImageCase{"TransparentDisposal2",
                                       0,
                                       0,
                                       95,
                                       95,
                                       0,
                                       2,
                                       5,
                                       10,
                                       Table::kShared,
                                       {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00},
                                       kPortraitDescriptor,
                                       0},
                             // The index byte is the low 8 bits of whatever `transparent` holds.
                             ImageCase{"Transparent300",
                                       0,
                                       0,
                                       95,
                                       95,
                                       0,
                                       0,
                                       300,
                                       0x1234,
                                       Table::kShared,
                                       {0x21, 0xF9, 0x04, 0x01, 0x34, 0x12, 0x2C, 0x00},
                                       kPortraitDescriptor,
                                       0},
                             // Disposals above 7 are written as 7, never into the reserved bits.
                             ImageCase{"Disposal8",
                                       0,
                                       0,
                                       95,
                                       95,
                                       0,
                                       8,
                                       -1,
                                       1000,
                                       Table::kShared,
                                       {0x21, 0xF9, 0x04, 0x1C, 0xE8, 0x03, 0x00, 0x00},
                                       kPortraitDescriptor,
                                       0},
                             ImageCase{"Disposal255Transparent0",
                                       0,
                                       0,
                                       95,
                                       95,
                                       0,
                                       255,
                                       0,
                                       1000,
                                       Table::kShared,
                                       {0x21, 0xF9, 0x04, 0x1D, 0xE8, 0x03, 0x00, 0x00},
                                       kPortraitDescriptor,
                                       0},
                             // Same colours, separate object: still the image's own table.
                             ImageCase{"CopyOfTheScreensTable",
                                       0,
                                       0,
                                       95,
                                       95,
                                       0,
                                       0,
                                       -1,
                                       1000,
                                       Table::kCopyOfShared,
                                       kDefaultGce,
                                       {0x2C, 0x00, 0x00, 0x00, 0x00, 0x5F, 0x00, 0x5F, 0x00, 0x87},
                                       256},
                             // 0xA1: local table, sorted, size field 1; 16-bit fields low byte
                             // first.
                             ImageCase{"OwnSortedTableOf4",
                                       0x0102,
                                       0x0304,
                                       5,
                                       6,
                                       0,
                                       0,
                                       -1,
                                       1000,
                                       Table::kOwnSorted4,
                                       kDefaultGce,
                                       {0x2C, 0x02, 0x01, 0x04, 0x03, 0x05, 0x00, 0x06, 0x00, 0xA1},
                                       4},
                             // No table at all: no local table either, and data at code size 8.
                             ImageCase{"NoTable",
                                       0,
                                       0,
                                       4,
                                       4,
                                       0,
                                       0,
                                       -1,
                                       1000,
                                       Table::kNone,
                                       kDefaultGce,
                                       {0x2C, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00},
                                       0}),
                         [](const testing::TestParamInfo<ImageCase> &info) {
                           // The case name becomes part of the test's name, so it must be unique
                           // within the suite and hold no spaces or punctuation.
                           return info.param.name;
                         });

TEST(WriteImage, WithoutTableCodesAtSize8) {
  GlobalPtr global(AllocateGlobal());
  ImagePtr image = MakeImage(3, 3, 200);
  const Bytes written =
      testutil::CaptureWrites([&](FILE *fp) { WriteImage(global.get(), image.get(), fp); });
  // The extension takes bytes 0 to 7 and the descriptor bytes 8 to 17, so byte 18 is the first of
  // the image data. This must be an ASSERT, because the next lines index into the result.
  ASSERT_GT(written.size(), 19u);
  EXPECT_EQ(written[17], 0x00);  // descriptor packed byte: no local table
  EXPECT_EQ(written[18], 8);     // LZW minimum code size
}

// ---- A whole file --------------------------------------------------------------------

// The layout the tool writes: 13 + 768 bytes of screen and table, the 8-byte
// extension, the 10-byte descriptor, the image data, the Trailer.
TEST(Writer, PortraitFileLayout) {
  GlobalPtr global(AllocateGlobal());
  global->width = global->height = 95;
  global->resolution = 7;
  global->palette = MakeTable(256).release();
  // Both coordinates are below 95 and so fit in 7 bits; their exclusive or is at most 127 and
  // stays inside the table of 256.
  ImagePtr image = testutil::PatternImage(95, 95, [](uint32_t x, uint32_t y) { return x ^ y; });
  image->palette = global->palette;

  const std::string path = TempPath(".gif");
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  WriteGlobal(global.get(), fp);
  WriteImage(global.get(), image.get(), fp);
  // The file is read back only after this call has flushed and closed it. A failure stops the test
  // here, since a cut-off file would say nothing about the layout.
  ASSERT_TRUE(EndGIF(fp));
  const Bytes file = testutil::ReadFileBytes(path);
  std::filesystem::remove(path);

  const Bytes screen = testutil::CaptureWrites([&](FILE *out) { WriteGlobal(global.get(), out); });
  const Bytes data = testutil::CaptureWrites([&](FILE *out) { WriteLWZImage(image.get(), out); });
  // 13 bytes of header and descriptor plus 256 colours of 3 bytes, 781 in all. With this size
  // known, a table missing from both captures cannot go unnoticed in the comparison below.
  ASSERT_EQ(screen.size(), 13u + 768u);
  // The extension and descriptor are compared with fixed bytes, which fit because the test leaves
  // the image's delay, disposal, transparency and offsets as they were made. The image data
  // therefore starts at byte 781 + 8 + 10 = 799.
  EXPECT_EQ(file, Cat(Cat(Cat(Cat(screen, kDefaultGce), kPortraitDescriptor), data), {0x3B}));
}

// ---- Round trips through the reader ----------------------------------------------------

enum class Source { kGlobal, kLocal, kNone };

struct RoundTripCase {
  const char *name;
  uint16_t width, height;
  // The totalcolors of the table under test, and the bound for the pixel indices. With
  // Source::kNone no table is made and the pixels use the full range of 256.
  int16_t colours;
  int8_t interlace;
  Source table;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) {
  *os << c.name;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

struct Written {
  Bytes file;
  Bytes pixels;  // row order
};

// Writes one image to a temporary file and returns its bytes with the pixels that went in. An
// empty file member means that the open or EndGIF failed, which callers can tell apart because a
// good file holds at least a header.
Written WriteFile(const gifglbltype *global, const gifimgtype *image) {
  const std::string path = TempPath(".gif");
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return {};
  WriteGlobal(global, fp);
  WriteImage(global, image, fp);
  const bool ok = EndGIF(fp);
  // The file is read only after EndGIF has closed it. The pixels are taken from the image in
  // memory, in row order, so an interlaced image can be compared without regard to the order its
  // rows have in the file.
  Written w{ok ? testutil::ReadFileBytes(path) : Bytes{}, testutil::RowMajor(*image)};
  std::filesystem::remove(path);
  return w;
}

// Every field the writer stores comes back from the reader, every pixel
// comes back in place, and writing what was read gives the same bytes again.
TEST_P(RoundTrip, ReadBackGivesTheSameImage) {
  const RoundTripCase &c = GetParam();
  GlobalPtr global(AllocateGlobal());
  global->width = c.width;
  global->height = c.height;
  global->bgcolor = 1;
  global->resolution = 5;
  PalettePtr local;
  if (c.table == Source::kGlobal) global->palette = MakeTable(c.colours).release();
  if (c.table == Source::kLocal) {
    // The screen gets a table of 256 as well, so the reader has to prefer the image's own table
    // over one that is present and would also fit the indices.
    global->palette = MakeTable(256).release();
    // Unsorted: the reader does not take the sort flag of a local table.
    local = MakeTable(c.colours);
  }
  const uint32_t colours = c.table == Source::kNone ? 256u : uint32_t(c.colours);
  // The seed depends only on the size, so each case draws the same pixels on every run. For the 1
  // x 1 image it is 7919 + 1 = 7920.
  uint32_t state = uint32_t(c.width) * 7919u + c.height;
  ImagePtr image = testutil::PatternImage(c.width, c.height, [&](uint32_t, uint32_t) {
    state = state * 1664525u + 1013904223u;
    // The index comes from the upper half of the state. With an odd multiplier and an odd
    // increment the lowest bit simply alternates, so two colours drawn from it would give a
    // regular pattern instead of a noisy one.
    return (state >> 16) % colours;
  });
  image->xoff = 3;
  // The two bytes differ, as in the delay of 0x0304, so a writer and a reader that disagreed on
  // byte order would be caught. The offsets also push the image past the edge of its screen, and
  // they must come back unclipped all the same.
  image->yoff = 0x0102;
  image->interlace = c.interlace;
  image->disposal = 2;
  image->transparent = 1;
  image->delay = 0x0304;
  // With Source::kNone nothing was assigned to global->palette, so the image has no table either
  // and the file carries none.
  image->palette = c.table == Source::kLocal ? local.get() : global->palette;

  const Written first = WriteFile(global.get(), image.get());
  ASSERT_FALSE(first.file.empty());
  const std::string path = TempPath(".gif");
  // WriteFile has removed its own file by now, so the bytes go into a new one for the reader.
  ASSERT_TRUE(testutil::WriteFileBytes(path, first.file));

  gifglbltype *read_global = nullptr;
  FILE *fp = ReadGIF(&read_global, path.c_str());
  ASSERT_NE(fp, nullptr);
  GlobalPtr back_global(read_global);
  ImagePtr back(ReadImage(back_global.get(), fp));
  // The stream is closed and the file removed before the result is checked, so a failed read
  // leaves nothing behind. The order matters on Windows, where a file held open by this stream
  // could not be removed.
  std::fclose(fp);
  std::filesystem::remove(path);
  ASSERT_NE(back, nullptr);
  // A table that is not the screen's belongs to the image and needs an owner of its own here. When
  // the image shares the screen's table this must stay empty, or the same palette would be freed
  // twice.
  PalettePtr back_local(back->palette != back_global->palette ? back->palette : nullptr);

  EXPECT_EQ(back_global->width, c.width);
  EXPECT_EQ(back_global->height, c.height);
  EXPECT_EQ(back_global->bgcolor, 1);
  EXPECT_EQ(back_global->resolution, 5);
  EXPECT_EQ(back->xoff, 3);
  EXPECT_EQ(back->yoff, 0x0102);
  EXPECT_EQ(back->width, c.width);
  EXPECT_EQ(back->height, c.height);
  // Only zero or non-zero is compared, because the file has a single bit for interlacing and the
  // exact value cannot survive.
  EXPECT_EQ(back->interlace != 0, c.interlace != 0);
  EXPECT_EQ(back->disposal, 2);
  EXPECT_EQ(back->transparent, 1);
  EXPECT_EQ(back->delay, 0x0304);
  EXPECT_EQ(back_local != nullptr, c.table == Source::kLocal);
  EXPECT_EQ(back->palette == nullptr, c.table == Source::kNone);
  // The vectors are compared inside EXPECT_TRUE so that a failure prints one line; EXPECT_EQ would
  // try to print the contents of vectors that can hold 240000 pixels.
  EXPECT_TRUE(testutil::RowMajor(*back) == first.pixels) << "pixels differ";

  // A table of 3 comes back as the 4 written; the writer then gives the same
  // bytes for what it reads.
  const Written second = WriteFile(back_global.get(), back.get());
  // For the table of 3, the first file has size field 1 and 4 colours. Read back as 4 it gives the
  // same field, and the fourth colour is the one already written, so the bytes agree.
  EXPECT_TRUE(second.file == first.file) << "rewriting changed the file";
}

// The long sides go through the places where 16-bit arithmetic breaks: 32767 is the largest signed
// value, 40000 would turn negative and 65535 is the largest unsigned one. In TwoColoursClearing,
// 240000 noisy one-bit pixels need roughly 20000 codes of at most 12 bits, far more than the 4096
// an LZW dictionary holds, so it has to be cleared on the way.
INSTANTIATE_TEST_SUITE_P(
    Writer, RoundTrip,
    testing::Values(RoundTripCase{"OnePixel", 1, 1, 2, 0, Source::kGlobal},
                    RoundTripCase{"OnePixelInterlaced", 1, 1, 2, 1, Source::kGlobal},
                    RoundTripCase{"ThreeColours", 2, 3, 3, 0, Source::kGlobal},
                    RoundTripCase{"Portrait", 95, 95, 256, 0, Source::kGlobal},
                    RoundTripCase{"PortraitInterlaced", 95, 95, 256, 1, Source::kGlobal},
                    RoundTripCase{"LocalTable", 95, 95, 16, 0, Source::kLocal},
                    RoundTripCase{"NoTable", 33, 21, 256, 0, Source::kNone},
                    RoundTripCase{"TwoColoursClearing", 600, 400, 2, 1, Source::kGlobal},
                    RoundTripCase{"Wide32767", 32767, 2, 16, 0, Source::kGlobal},
                    RoundTripCase{"Wide40000", 40000, 2, 16, 1, Source::kGlobal},
                    RoundTripCase{"Tall40000", 2, 40000, 16, 1, Source::kGlobal},
                    RoundTripCase{"Wide65535", 65535, 1, 64, 0, Source::kGlobal},
                    RoundTripCase{"Tall65535", 1, 65535, 64, 1, Source::kGlobal}),
    [](const testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

}  // namespace
