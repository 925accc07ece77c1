// The GIF stream reader: signature, logical screen, colour tables, the block
// scan with its extensions, Image Descriptors, and streams cut anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "agif.h"
#include "gifcode.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::GlobalPtr;
using testutil::ImagePtr;
using testutil::PalettePtr;

// ---- Colour tables that cannot be allocated -----------------------------

// The plain build replaces calloc, through which the model allocates every
// colour table, so that a test can refuse the next table requests. The
// address sanitizer owns calloc itself; there those tests are skipped.
#if defined(__SANITIZE_ADDRESS__)
#define MORVPORT_FAILING_CALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVPORT_FAILING_CALLOC 0
#endif
#endif
#ifndef MORVPORT_FAILING_CALLOC
#define MORVPORT_FAILING_CALLOC 1
#endif

namespace {
int refused_palettes = 0;  // palette-sized calloc requests still to refuse
}  // namespace

#if MORVPORT_FAILING_CALLOC
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *calloc(size_t count, size_t size) noexcept {
  if (refused_palettes > 0 && count * size == sizeof(gifpaltype)) {
    --refused_palettes;
    return nullptr;
  }
  return __libc_calloc(count, size);
}
#endif

namespace {

// ---- Building GIF streams -----------------------------------------------

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

uint8_t Low(uint16_t v) {
  return uint8_t(v & 0xFF);
}
uint8_t High(uint16_t v) {
  return uint8_t(v >> 8);
}

Bytes Header(const char *version = "89a") {
  return {'G', 'I', 'F', uint8_t(version[0]), uint8_t(version[1]), uint8_t(version[2])};
}

Bytes Screen(uint16_t width, uint16_t height, uint8_t packed, uint8_t bgcolor = 0) {
  return {Low(width), High(width), Low(height), High(height), packed, bgcolor, 0};
}

// `count` colours, entry i = (i, 255 - i, seed + i).
Bytes Table(int count, uint8_t seed = 0) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    out.push_back(uint8_t(i));
    out.push_back(uint8_t(255 - i));
    out.push_back(uint8_t(seed + i));
  }
  return out;
}

Bytes Descriptor(uint16_t xoff, uint16_t yoff, uint16_t width, uint16_t height, uint8_t packed) {
  return {0x2C,       Low(xoff),   High(xoff),  Low(yoff),    High(yoff),
          Low(width), High(width), Low(height), High(height), packed};
}

// Image data that sends each pixel as a clear code and a root, so every code
// is 9 bits wide (minimum code size 8), then the end code.
Bytes ImageData(const Bytes &pixels) {
  std::vector<uint16_t> codes;
  for (const uint8_t p : pixels) {
    codes.push_back(256);
    codes.push_back(p);
  }
  codes.push_back(257);
  Bytes packed;
  uint32_t bit = 0;
  for (const uint16_t code : codes) {
    for (int j = 0; j < 9; ++j, ++bit) {
      if (bit % 8 == 0) packed.push_back(0);
      if ((code >> j) & 1) packed.back() |= uint8_t(1 << (bit % 8));
    }
  }
  Bytes out{8};
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    out.push_back(uint8_t(n));
    out.insert(out.end(), packed.begin() + long(at), packed.begin() + long(at + n));
  }
  out.push_back(0);
  return out;
}

const Bytes kTrailer = {0x3B};
const Bytes kPixels = {1, 0, 3, 2, 0, 1};  // a 3 x 2 image, row by row
const Bytes kImage = Concat({Descriptor(0, 0, 3, 2, 0x00), ImageData(kPixels)});

// ---- Reading ------------------------------------------------------------

// The caller releases a local table; the image and screen release the rest.
struct Read {
  GlobalPtr global;
  ImagePtr image;
  PalettePtr local;
  long position = 0;  // of the stream after ReadImage

  void Keep(gifimgtype *read) {
    image.reset(read);
    if (read != nullptr && read->palette != nullptr && read->palette != global->palette)
      local.reset(read->palette);
  }
};

// ReadImage on `bytes`, which hold what follows the screen and global table
// of `global`.
Read ReadImageFrom(const Bytes &bytes, gifglbltype *global) {
  Read out;
  out.global.reset(global);
  FILE *fp = testutil::OpenBytes(bytes);
  out.Keep(ReadImage(global, fp));
  out.position = std::ftell(fp);
  std::fclose(fp);
  return out;
}

Read ReadImageFrom(const Bytes &bytes) {
  return ReadImageFrom(bytes, AllocateGlobal());
}

std::string TempPath() {
  static int serial = 0;
  return testing::TempDir() + "reader_test_" + std::to_string(teststreams::ProcessId()) + "_" +
         std::to_string(serial++) + ".gif";
}

// ReadGIF on `bytes` as a file. The file is gone once the stream is open,
// or where an open file cannot be removed, once the test program ends.
FILE *OpenGif(const Bytes &bytes, gifglbltype **globalp) {
  const std::string path = TempPath();
  if (!testutil::WriteFileBytes(path, bytes)) return nullptr;
  FILE *fp = ReadGIF(globalp, path.c_str());
  if (std::remove(path.c_str()) != 0) teststreams::RemoveAtExit(path);
  return fp;
}

// A whole file: ReadGIF, then one ReadImage.
Read ReadFile(const Bytes &bytes) {
  Read out;
  gifglbltype *global = nullptr;
  FILE *fp = OpenGif(bytes, &global);
  if (fp == nullptr) return out;
  out.global.reset(global);
  out.Keep(ReadImage(global, fp));
  out.position = std::ftell(fp);
  std::fclose(fp);
  return out;
}

void ExpectTable(const gifpaltype &palette, int count, uint8_t seed) {
  EXPECT_EQ(palette.totalcolors, count);
  for (int i = 0; i < 256; ++i) {
    const RGBtype &c = palette.color[i];
    const bool read = i < count;
    EXPECT_EQ(c.red, read ? uint8_t(i) : 0) << i;
    EXPECT_EQ(c.green, read ? uint8_t(255 - i) : 0) << i;
    EXPECT_EQ(c.blue, read ? uint8_t(seed + i) : 0) << i;
  }
}

// A pointer that no allocation returns, to see that ReadGIF left it alone.
gifglbltype *const kUntouchedGlobal = reinterpret_cast<gifglbltype *>(alignof(gifglbltype));

// ---- The signature ------------------------------------------------------

struct SignatureCase {
  const char *name;
  Bytes header;
  bool accepted;
};

void PrintTo(const SignatureCase &c, std::ostream *os) {
  *os << c.name;
}

class Signature : public testing::TestWithParam<SignatureCase> {};

TEST_P(Signature, OnlyTheFirstThreeBytesDecide) {
  const SignatureCase &c = GetParam();
  gifglbltype *global = kUntouchedGlobal;
  FILE *fp = OpenGif(Concat({c.header, Screen(95, 95, 0x00), kImage, kTrailer}), &global);
  if (!c.accepted) {
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(global, kUntouchedGlobal);
    return;
  }
  ASSERT_NE(fp, nullptr);
  GlobalPtr owned(global);
  EXPECT_EQ(global->width, 95);
  ImagePtr image(ReadImage(global, fp));
  std::fclose(fp);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(testutil::RowMajor(*image), kPixels);
}

INSTANTIATE_TEST_SUITE_P(
    ReadGIF, Signature,
    testing::Values(SignatureCase{"GIF89a", Header("89a"), true},
                    SignatureCase{"GIF87a", Header("87a"), true},
                    SignatureCase{"AnyVersion", Header("x\0!"), true},
                    SignatureCase{"LowerCase", {'g', 'i', 'f', '8', '9', 'a'}, false},
                    SignatureCase{"OneByteWrong", {'G', 'I', 'E', '8', '9', 'a'}, false}),
    [](const testing::TestParamInfo<SignatureCase> &info) { return info.param.name; });

TEST(ReadGIF, MissingFileIsRefused) {
  gifglbltype *global = kUntouchedGlobal;
  EXPECT_EQ(ReadGIF(&global, (testing::TempDir() + "no_such_file.gif").c_str()), nullptr);
  EXPECT_EQ(global, kUntouchedGlobal);
}

// A file that ends before its Logical Screen Descriptor is complete is no
// file to read: refused, everything released and closed (which the leak
// checker of the sanitizer build holds it to).
TEST(ReadGIF, StreamEndingInsideTheHeaderOrScreenIsRefused) {
  const Bytes whole = Concat({Header(), Screen(95, 95, 0x00)});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    gifglbltype *global = kUntouchedGlobal;
    EXPECT_EQ(OpenGif(Bytes(whole.begin(), whole.begin() + long(cut)), &global), nullptr) << cut;
    EXPECT_EQ(global, kUntouchedGlobal) << cut;
  }
}

// ---- The logical screen -------------------------------------------------

struct ScreenCase {
  uint8_t packed;
  uint8_t resolution;
  int colours;  // 0: no global table
  uint8_t sorted;
};

void PrintTo(const ScreenCase &c, std::ostream *os) {
  *os << "packed 0x" << std::hex << std::uppercase << int(c.packed) << std::dec << std::nouppercase
      << ", " << c.colours << " colours";
}

class ScreenPacked : public testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenPacked, ResolutionTableAndSortFlag) {
  const ScreenCase &c = GetParam();
  gifglbltype *global = nullptr;
  FILE *fp = OpenGif(Concat({Header(), Screen(0x0201, 0x00FF, c.packed, 9), Table(c.colours, 40),
                             kImage, kTrailer}),
                     &global);
  ASSERT_NE(fp, nullptr);
  GlobalPtr owned(global);
  // Low byte first: 01 02 is 513.
  EXPECT_EQ(global->width, 513);
  EXPECT_EQ(global->height, 255);
  EXPECT_EQ(global->bgcolor, 9);
  EXPECT_EQ(global->resolution, c.resolution);
  EXPECT_EQ(std::ftell(fp), 13 + 3 * c.colours) << "the stream stands after the table";
  std::fclose(fp);
  if (c.colours == 0) {
    EXPECT_EQ(global->palette, nullptr);
    return;
  }
  ASSERT_NE(global->palette, nullptr);
  ExpectTable(*global->palette, c.colours, 40);
  EXPECT_EQ(global->palette->sorted, c.sorted);
}

INSTANTIATE_TEST_SUITE_P(ReadGIF, ScreenPacked,
                         testing::Values(ScreenCase{0xF7, 7, 256, 0}, ScreenCase{0x70, 7, 0, 0},
                                         ScreenCase{0x88, 0, 2, 8}, ScreenCase{0xA2, 2, 8, 0},
                                         ScreenCase{0x0F, 0, 0, 0}));

TEST(ReadGIF, TableCutShortKeepsBlackForWhatIsMissing) {
  // A 4-colour table of which 5 bytes arrive: entry 0 whole, entry 1's red
  // and green.
  const Bytes table = Table(4, 40);
  gifglbltype *global = nullptr;
  FILE *fp = OpenGif(
      Concat({Header(), Screen(1, 1, 0x81), Bytes(table.begin(), table.begin() + 5)}), &global);
  ASSERT_NE(fp, nullptr);
  GlobalPtr owned(global);
  ASSERT_NE(global->palette, nullptr);
  const gifpaltype &p = *global->palette;
  EXPECT_EQ(p.totalcolors, 4);
  EXPECT_EQ(p.color[0].red, 0);
  EXPECT_EQ(p.color[0].green, 255);
  EXPECT_EQ(p.color[0].blue, 40);
  EXPECT_EQ(p.color[1].red, 1);
  EXPECT_EQ(p.color[1].green, 254);
  EXPECT_EQ(p.color[1].blue, 0);
  for (int i = 2; i < 256; ++i) EXPECT_EQ(p.color[i].red | p.color[i].green | p.color[i].blue, 0);
  ImagePtr image(ReadImage(global, fp));
  EXPECT_EQ(image, nullptr);
  std::fclose(fp);
}

TEST(ReadPalette, ReadsTwoShiftedBySizeColours) {
  for (uint8_t size = 0; size < 8; ++size) {
    const int count = 2 << size;
    const Bytes bytes = Concat({Table(count, size), Bytes{0x77}});
    FILE *fp = testutil::OpenBytes(bytes);
    PalettePtr palette(ReadPalette(size, fp));
    ASSERT_NE(palette, nullptr);
    ExpectTable(*palette, count, size);
    EXPECT_EQ(palette->sorted, 0);
    EXPECT_EQ(std::ftell(fp), 3 * count) << "size " << int(size);
    std::fclose(fp);
  }
}

// ---- The block scan -----------------------------------------------------

struct ControlCase {
  const char *name;
  Bytes before;  // what stands between the screen and the Image Descriptor
  uint8_t disposal;
  uint16_t delay;
  int16_t transparent;
};

void PrintTo(const ControlCase &c, std::ostream *os) {
  *os << c.name;
}

class GraphicControl : public testing::TestWithParam<ControlCase> {};

TEST_P(GraphicControl, SettingsOfTheImage) {
  const ControlCase &c = GetParam();
  const Bytes stream = Concat({c.before, kImage, kTrailer});
  const Read r = ReadImageFrom(stream);
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(r.image->disposal, c.disposal);
  EXPECT_EQ(r.image->delay, c.delay);
  EXPECT_EQ(r.image->transparent, c.transparent);
  EXPECT_EQ(testutil::RowMajor(*r.image), kPixels);
  EXPECT_EQ(r.position, long(stream.size() - kTrailer.size()));
}

// Packed byte 0x09: disposal 2 (bits 2-4), transparent index valid (bit 0).
INSTANTIATE_TEST_SUITE_P(
    ReadImage, GraphicControl,
    testing::Values(
        ControlCase{"None", {}, 0, 1000, -1},
        ControlCase{"Transparent", {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00}, 2, 10, 5},
        ControlCase{
            "NoTransparencyFlag", {0x21, 0xF9, 0x04, 0x08, 0x0A, 0x00, 0x05, 0x00}, 2, 10, -1},
        // All of the packed byte's other bits are not examined.
        ControlCase{
            "OtherBitsIgnored", {0x21, 0xF9, 0x04, 0xFF, 0x34, 0x12, 0xFF, 0x00}, 7, 0x1234, 255},
        // A block size other than 4: delay and disposal still count, no index
        // is read, and the rest of the block (05 00) is scanned as stray
        // bytes.
        ControlCase{"BlockSize2", {0x21, 0xF9, 0x02, 0x0D, 0x0A, 0x00, 0x05, 0x00}, 3, 10, -1},
        ControlCase{
            "BlockSize6", {0x21, 0xF9, 0x06, 0x09, 0x0A, 0x00, 0x05, 0x33, 0x00, 0x00}, 2, 10, -1},
        // The last extension's disposal and delay; an index once set stays
        // when a later extension has no flag, and is replaced when it has.
        ControlCase{"TwoExtensionsFlagThenNone",
                    {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00, 0x21, 0xF9, 0x04, 0x04, 0x14,
                     0x00, 0x07, 0x00},
                    1,
                    20,
                    5},
        ControlCase{"TwoExtensionsFlagThenFlag",
                    {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00, 0x21, 0xF9, 0x04, 0x05, 0x14,
                     0x00, 0x07, 0x00},
                    1,
                    20,
                    7},
        // Other extensions are skipped whole, image separators in their data
        // included: a comment, plain text, a looping application extension,
        // an unknown label, an extension without sub-blocks; and stray bytes
        // between blocks, the trailer among them.
        ControlCase{
            "OtherExtensionsAndStrayBytes",
            Concat({{0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00},
                    {0x21, 0xFE, 0x03, 0x2C, 0x21, 0x2C, 0x02, 0x2C, 0x2C, 0x00},
                    {0x21, 0x01, 0x0C, 0, 0, 0, 0, 0x28, 0, 8, 0, 8, 8, 1, 0, 0x02, 'h', 'i', 0x00},
                    {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03,
                     0x01, 0x00, 0x00, 0x00},
                    {0x21, 0x99, 0x01, 0xF9, 0x00},
                    {0x21, 0xFE, 0x00},
                    {0x00, 0x3B, 0x3B, 0xFF, 0x7F, 0x00}}),
            2, 10, 5}),
    [](const testing::TestParamInfo<ControlCase> &info) { return info.param.name; });

// ---- The Image Descriptor -----------------------------------------------

TEST(ReadImage, PositionSizeAndTheScreensTable) {
  gifglbltype *global = AllocateGlobal();
  global->palette = AllocatePalette();
  // Interlaced (0x40): rows arrive 0, then 1 (pass 3), so the sent pixels of
  // a 3 x 2 image are the same rows in the same order.
  const Read r =
      ReadImageFrom(Concat({Descriptor(0x1234, 0x00FE, 3, 2, 0x40), ImageData(kPixels)}), global);
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(r.image->xoff, 0x1234);
  EXPECT_EQ(r.image->yoff, 0x00FE);
  EXPECT_EQ(r.image->width, 3);
  EXPECT_EQ(r.image->height, 2);
  EXPECT_EQ(r.image->interlace, 1);
  EXPECT_EQ(r.image->palette, r.global->palette) << "the screen's own table, not a copy";
  EXPECT_EQ(testutil::RowMajor(*r.image), kPixels);
}

TEST(ReadImage, InterlacedRowsComeInPassOrder) {
  // 1 x 5: rows arrive 0, 4, 2, 1, 3.
  const Read r =
      ReadImageFrom(Concat({Descriptor(0, 0, 1, 5, 0x40), ImageData({10, 14, 12, 11, 13})}));
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(testutil::RowMajor(*r.image), (Bytes{10, 11, 12, 13, 14}));
}

TEST(ReadImage, LocalTableIsTheImagesOwn) {
  gifglbltype *global = AllocateGlobal();
  global->palette = AllocatePalette();
  global->palette->totalcolors = 2;
  gifpaltype *const screen_table = global->palette;
  // 0x87: a local table of 256 colours, not interlaced.
  const Read r = ReadImageFrom(
      Concat({Descriptor(0, 0, 3, 2, 0x87), Table(256, 90), ImageData(kPixels)}), global);
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(r.image->interlace, 0);
  ASSERT_NE(r.image->palette, nullptr);
  EXPECT_NE(r.image->palette, screen_table);
  ExpectTable(*r.image->palette, 256, 90);
  EXPECT_EQ(r.global->palette, screen_table);
  EXPECT_EQ(r.global->palette->totalcolors, 2);
  EXPECT_EQ(testutil::RowMajor(*r.image), kPixels);
}

TEST(ReadImage, NoTableAnywhereLeavesThePaletteNull) {
  const Read r = ReadFile(Concat({Header(), Screen(3, 2, 0x00), kImage, kTrailer}));
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(r.image->palette, nullptr);
}

TEST(ReadImage, LocalTableCutShort) {
  // 0x81: a local table of 4 colours; 4 of its 12 bytes arrive.
  const Bytes table = Table(4, 90);
  const Read r = ReadImageFrom(
      Concat({Descriptor(0, 0, 3, 2, 0x81), Bytes(table.begin(), table.begin() + 4)}));
  ASSERT_NE(r.image, nullptr);
  ASSERT_NE(r.image->palette, nullptr);
  EXPECT_EQ(r.image->palette->totalcolors, 4);
  EXPECT_EQ(r.image->palette->color[1].red, 1);
  EXPECT_EQ(r.image->palette->color[1].green, 0);
  EXPECT_EQ(testutil::RowMajor(*r.image), Bytes(6, 0)) << "no image data: the fresh pixels";
}

// Rows of zero pixels still have their data, which is passed over; the
// stream then stands before the next block.
TEST(ReadImage, ZeroHeightImageThenTheNextOne) {
  const Bytes stream = Concat({Descriptor(0, 0, 3, 0, 0x00), ImageData(kPixels), kImage, kTrailer});
  FILE *fp = testutil::OpenBytes(stream);
  ImagePtr empty(ReadImage(nullptr, fp));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->width, 3);
  EXPECT_EQ(empty->height, 0);
  ImagePtr next(ReadImage(nullptr, fp));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(testutil::RowMajor(*next), kPixels);
  std::fclose(fp);
}

TEST(ReadImage, ZeroWidthWithRowsEndsTheProgram) {
  int status = 0;
  const std::string out = testutil::ChildOutput(
      [] {
        static const Bytes stream = Concat({Descriptor(0, 0, 0, 5, 0x00), ImageData({})});
        ReadImageFrom(stream);
      },
      &status);
  EXPECT_EQ(out, "Can't Set Height1\n");
  EXPECT_EQ(status, 1);
}

// ---- Streams that end early, and the images after the first -------------

TEST(ReadImage, NoImageBeforeTheEnd) {
  const Bytes streams[] = {
      kTrailer,
      {},
      // Extensions only, one of them cut inside its sub-blocks.
      {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00, 0x3B, 0x21, 0xFE, 0x05, 'a', 'b'},
  };
  for (const Bytes &stream : streams) {
    const Read r = ReadImageFrom(stream);
    EXPECT_EQ(r.image, nullptr);
  }
  const Read header_only = ReadFile(Concat({Header(), Screen(1, 1, 0x80), Table(2), kTrailer}));
  ASSERT_NE(header_only.global, nullptr);
  EXPECT_EQ(header_only.image, nullptr);
}

// Cut anywhere inside a Graphic Control Extension or an Image Descriptor,
// the stream holds no image. The descriptor, 0 columns wide and 5 rows high,
// would end the program if it were sized before it is whole.
TEST(ReadImage, StreamEndingInsideAnExtensionOrDescriptorHasNoImage) {
  const Bytes control = {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05};
  const Bytes descriptor = Descriptor(0, 0, 0, 5, 0x00);
  for (size_t cut = 1; cut < control.size(); ++cut) {
    const Read r = ReadImageFrom(Bytes(control.begin(), control.begin() + long(cut)));
    EXPECT_EQ(r.image, nullptr) << "control cut at " << cut;
  }
  for (size_t cut = 1; cut < descriptor.size(); ++cut) {
    const Read r = ReadImageFrom(Bytes(descriptor.begin(), descriptor.begin() + long(cut)));
    EXPECT_EQ(r.image, nullptr) << "descriptor cut at " << cut;
  }
}

TEST(ReadImage, FurtherCallsReturnTheFollowingImages) {
  const Bytes second_pixels = {7, 7, 6, 6};
  const Bytes stream = Concat({{0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00},
                               kImage,
                               {0x21, 0xF9, 0x04, 0x04, 0x14, 0x00, 0x00, 0x00},
                               Descriptor(5, 6, 2, 2, 0x80),
                               Table(2, 1),
                               ImageData(second_pixels),
                               kTrailer});
  gifglbltype *screen = AllocateGlobal();
  GlobalPtr global(screen);
  FILE *fp = testutil::OpenBytes(stream);

  ImagePtr first(ReadImage(screen, fp));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->transparent, 5);
  EXPECT_EQ(testutil::RowMajor(*first), kPixels);

  ImagePtr second(ReadImage(screen, fp));
  ASSERT_NE(second, nullptr);
  PalettePtr local(second->palette);
  EXPECT_EQ(second->xoff, 5);
  EXPECT_EQ(second->disposal, 1);
  EXPECT_EQ(second->delay, 20);
  EXPECT_EQ(second->transparent, -1) << "settings belong to one image only";
  EXPECT_EQ(testutil::RowMajor(*second), second_pixels);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(first->palette, nullptr) << "a later local table is not the earlier image's";

  EXPECT_EQ(ReadImage(screen, fp), nullptr);
  std::fclose(fp);
}

// ---- Storage an earlier image left --------------------------------------

// The image data WriteLWZImage gives for `image`.
Bytes EncodedData(const gifimgtype &image) {
  return testutil::CaptureWrites([&](FILE *fp) { WriteLWZImage(&image, fp); });
}

struct EarlyEndCase {
  const char *name;
  bool interlaced;
  double kept;        // of the second image's data bytes, before the stream ends
  int min_code_size;  // in place of the data's own when above 0
};

void PrintTo(const EarlyEndCase &c, std::ostream *os) {
  *os << c.name;
}

// The three kinds of storage a large image can have.
struct StorageShape {
  const char *name;
  uint16_t width;
  uint16_t height;
};
constexpr StorageShape kStorageShapes[] = {
    {"HugePages", 512, 4096},    // columns of at most 4096 rows, 2 MiB and more
    {"SmallPages", 1165, 859},   // a megabyte or so
    {"TallColumns", 64, 8192}};  // more than 4096 rows: small pages whatever the size

void PrintTo(const StorageShape &s, std::ostream *os) {
  *os << s.name;
}

class EarlyEnd : public testing::TestWithParam<std::tuple<StorageShape, EarlyEndCase>> {};

// Large images' storage is handed from a released image to the next one the
// reader sizes alike, pixels and all. An image whose data ends early must
// still read as it does into fresh storage: what the data did not reach is
// 0, never the earlier image's pixels (9, which the second image never has).
TEST_P(EarlyEnd, PixelsNotReachedAreZeroAfterAnImageOfTheSameSize) {
  const StorageShape &shape = std::get<0>(GetParam());
  const EarlyEndCase &c = std::get<1>(GetParam());
  const uint16_t width = shape.width;
  const uint16_t height = shape.height;
  const ImagePtr earlier = testutil::MakeImage(width, height, 9);
  ImagePtr image = testutil::PatternImage(
      width, height, [](uint32_t x, uint32_t y) { return 1 + (x / 7 + y / 5 + x * y % 3) % 7; });
  image->interlace = c.interlaced ? 1 : 0;
  Bytes data = EncodedData(*image);
  if (c.min_code_size > 0) data[0] = uint8_t(c.min_code_size);
  data.resize(size_t(double(data.size()) * c.kept));

  // Into fresh, zeroed storage: what the data gives.
  ImagePtr fresh(AllocateImage());
  SetImageWidth(fresh.get(), width);
  SetImageHeight(fresh.get(), height);
  fresh->interlace = image->interlace;
  FILE *fp = testutil::OpenBytes(data);
  ReadLWZImage(fresh.get(), fp);
  std::fclose(fp);
  const Bytes expected = testutil::RowMajor(*fresh);
  fresh.reset();
  image.reset();

  const Bytes stream = Concat({Header(), Screen(width, height, 0x00),
                               Descriptor(0, 0, width, height, 0x00), EncodedData(*earlier),
                               Descriptor(0, 0, width, height, c.interlaced ? 0x40 : 0x00), data});
  gifglbltype *global = nullptr;
  fp = OpenGif(stream, &global);
  ASSERT_NE(fp, nullptr);
  GlobalPtr screen(global);
  ImagePtr first(ReadImage(global, fp));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pixels[width - 1][height - 1], 9);
  first.reset();
  const ImagePtr second(ReadImage(global, fp));
  std::fclose(fp);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(testutil::RowMajor(*second), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ReadImage, EarlyEnd,
    testing::Combine(testing::ValuesIn(kStorageShapes),
                     testing::Values(EarlyEndCase{"NoCodeSizeByte", false, 0.0, 0},
                                     EarlyEndCase{"CodeSizeAbove11", true, 1.0, 12},
                                     EarlyEndCase{"InsideTheFirstRows", false, 0.002, 0},
                                     EarlyEndCase{"HalfTheData", false, 0.5, 0},
                                     EarlyEndCase{"InsideTheFirstPass", true, 0.002, 0},
                                     EarlyEndCase{"InsideTheThirdPass", true, 0.4, 0},
                                     EarlyEndCase{"InsideTheLastPass", true, 0.8, 0})),
    [](const testing::TestParamInfo<EarlyEnd::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- Colour tables that cannot be allocated -----------------------------

#define SKIP_WITHOUT_FAILING_CALLOC()                                                            \
  if (!MORVPORT_FAILING_CALLOC)                                                                  \
  GTEST_SKIP() << "the address sanitizer owns calloc, so no table request can be refused here; " \
                  "the plain build runs this test"

TEST(NoStorageForATable, ReadPaletteStillConsumesItsBytes) {
  SKIP_WITHOUT_FAILING_CALLOC();
  const Bytes bytes = Concat({Table(16), Bytes{0x77}});
  FILE *fp = testutil::OpenBytes(bytes);
  refused_palettes = 1;
  EXPECT_EQ(ReadPalette(3, fp), nullptr);
  refused_palettes = 0;
  EXPECT_EQ(std::ftell(fp), 48);
  std::fclose(fp);
}

TEST(NoStorageForATable, FileIsReadOnWithoutIt) {
  SKIP_WITHOUT_FAILING_CALLOC();
  // The global table cannot be had: the screen has none, and the image after
  // it still decodes.
  gifglbltype *global = nullptr;
  refused_palettes = 1;
  FILE *fp = OpenGif(Concat({Header(), Screen(3, 2, 0x81), Table(4), kImage, kTrailer}), &global);
  refused_palettes = 0;
  ASSERT_NE(fp, nullptr);
  GlobalPtr owned(global);
  EXPECT_EQ(global->palette, nullptr);
  ImagePtr image(ReadImage(global, fp));
  std::fclose(fp);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(testutil::RowMajor(*image), kPixels);

  // A local table that cannot be had is passed over as if the descriptor had
  // none: the image takes the screen's table.
  gifglbltype *screen = AllocateGlobal();
  screen->palette = AllocatePalette();
  gifpaltype *const screen_table = screen->palette;
  const Bytes stream = Concat({Descriptor(0, 0, 3, 2, 0x82), Table(8), ImageData(kPixels)});
  refused_palettes = 1;
  const Read r = ReadImageFrom(stream, screen);
  refused_palettes = 0;
  ASSERT_NE(r.image, nullptr);
  EXPECT_EQ(r.image->palette, screen_table);
  EXPECT_EQ(testutil::RowMajor(*r.image), kPixels);
  EXPECT_EQ(r.position, long(stream.size()));
}

}  // namespace
