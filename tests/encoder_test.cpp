// The LZW encoder: framing, code widths, the hash table's probing, the table
// clear at 12 bits, the scan order, and pinned output bytes.
//
// Most tests take the encoder's output apart with a small strict decoder of
// their own (Unpack below), which records every code with the width it was
// read at and rebuilds the pixels in stream order.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "agif.h"
#include "gifcode.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::ImagePtr;
using testutil::MakeImage;
using testutil::PalettePtr;
using testutil::PatternImage;

namespace {

constexpr int kMaxCodes = 4096;

struct Code {
  int value;
  int width;
};

// The encoder's output taken apart.
struct Unpacked {
  int min_code_size = -1;
  std::vector<int> block_lengths;
  bool terminated = false;  // a 0 length byte closed the sub-blocks
  size_t trailing = 0;      // bytes after the terminator
  std::vector<Code> codes;  // up to and including the end code
  Bytes pixels;             // in stream (scan) order
  std::string error;        // empty when the code stream is sound
};

// A strict reading: every code must be defined when it is used, the stream
// must end with the end code, and the end code must be followed only by the
// zero bits that complete its byte.
Unpacked Unpack(const Bytes &data) {
  Unpacked u;
  if (data.empty()) {
    u.error = "no bytes";
    return u;
  }
  u.min_code_size = data[0];
  Bytes stream;
  size_t pos = 1;
  while (pos < data.size()) {
    const int n = data[pos++];
    if (n == 0) {
      u.terminated = true;
      break;
    }
    u.block_lengths.push_back(n);
    for (int k = 0; k < n && pos < data.size(); ++k) stream.push_back(data[pos++]);
  }
  u.trailing = data.size() - pos;

  if (u.min_code_size < 2 || u.min_code_size > 8) {
    u.error = "minimum code size out of range";
    return u;
  }
  const int clear = 1 << u.min_code_size;
  const int end = clear + 1;
  int width = u.min_code_size + 1;
  int next = clear + 2;
  int prev = -1;
  std::vector<int> prefix(kMaxCodes, -1);
  std::vector<uint8_t> suffix(kMaxCodes, 0);
  std::vector<uint8_t> first(kMaxCodes, 0);
  for (int c = 0; c < clear; ++c) suffix[c] = first[c] = uint8_t(c);

  auto emit = [&](int code) {
    Bytes s;
    for (int c = code; c != -1; c = prefix[c]) s.push_back(suffix[c]);
    u.pixels.insert(u.pixels.end(), s.rbegin(), s.rend());
  };

  size_t bit = 0;
  while (true) {
    if (bit + size_t(width) > stream.size() * 8) {
      u.error = "code stream ends without an end code";
      return u;
    }
    int code = 0;
    for (int k = 0; k < width; ++k, ++bit) code |= ((stream[bit / 8] >> (bit % 8)) & 1) << k;
    u.codes.push_back({code, width});
    if (code == clear) {
      width = u.min_code_size + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) break;
    if (prev == -1) {
      if (code >= clear) {
        u.error = "first code after a clear is not a pixel";
        return u;
      }
      emit(code);
      prev = code;
      continue;
    }
    if (code > next || (code == next && next >= kMaxCodes)) {
      u.error = "code " + std::to_string(code) + " not yet defined";
      return u;
    }
    if (next < kMaxCodes) {
      prefix[next] = prev;
      suffix[next] = code < next ? first[code] : first[prev];
      first[next] = first[prev];
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
    emit(code);
    prev = code;
  }
  if (stream.size() != (bit + 7) / 8) {
    u.error = "bytes after the end code";
  } else if (bit % 8 != 0 && (stream.back() >> (bit % 8)) != 0) {
    u.error = "non-zero bits above the end code";
  }
  return u;
}

PalettePtr Colours(int16_t totalcolors) {
  PalettePtr palette(AllocatePalette());
  palette->totalcolors = totalcolors;
  return palette;
}

Bytes Encode(const gifimgtype &image) {
  return testutil::CaptureWrites([&](FILE *fp) { WriteLWZImage(&image, fp); });
}

// Rows in the order GIF image data stores them.
std::vector<uint32_t> ScanRows(uint32_t height, bool interlace) {
  std::vector<uint32_t> rows;
  if (!interlace) {
    for (uint32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

Bytes ScanOrder(const gifimgtype &image) {
  Bytes out;
  for (uint32_t y : ScanRows(image.height, image.interlace != 0))
    for (uint32_t x = 0; x < image.width; ++x) out.push_back(image.pixels[x][y]);
  return out;
}

// A reproducible pseudo-random pixel source, values below `colours`.
ImagePtr NoiseImage(uint16_t width, uint16_t height, uint32_t colours, uint32_t seed) {
  return PatternImage(width, height, testutil::Noise{seed, colours});
}

// ---- Hand-made streams -------------------------------------------------------

struct BytesCase {
  const char *name;
  int16_t colours;
  uint16_t width, height;
  std::vector<uint8_t> pixels;  // row-major
  Bytes expected;
};

void PrintTo(const BytesCase &c, std::ostream *os) {
  *os << c.name;
}

class EncoderBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(EncoderBytes, WritesExactly) {
  const BytesCase &c = GetParam();
  PalettePtr palette = Colours(c.colours);
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), c.width);
  SetImageHeight(image.get(), c.height);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) image->pixels[x][y] = c.pixels[y * c.width + x];
  image->palette = palette.get();
  EXPECT_EQ(Encode(*image), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, EncoderBytes,
    testing::Values(
        // Code size 2: clear 4 = 100, pixel 1 = 001, end 5 = 101, three bits
        // each, low bit first: 0x4C = 01 001 100, then the end code's top
        // bit, 0x01.
        BytesCase{"OnePixelTwoColours", 2, 1, 1, {1}, {0x02, 0x02, 0x4C, 0x01, 0x00}},
        // Code size 8, nine-bit codes: clear 256 sets bit 8, pixel 7 fills
        // bits 9-11 (0x0F in byte 1 with the clear's top bit), end 257 sets
        // bits 18 and 26 (0x04, 0x04).
        BytesCase{"OnePixel256Colours", 256, 1, 1, {7}, {0x08, 0x04, 0x00, 0x0F, 0x04, 0x04, 0x00}},
        // No pixels: the clear code and the end code alone. Three-bit 4 and
        // 5 make 0x2C = 00 101 100.
        BytesCase{"EmptyTwoColours", 2, 3, 0, {}, {0x02, 0x01, 0x2C, 0x00}},
        // Nine-bit 256 then 257: bit 8, then bits 9 and 17.
        BytesCase{"Empty256Colours", 256, 0, 0, {}, {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}}),
    [](const testing::TestParamInfo<BytesCase> &info) { return info.param.name; });

// ---- Code size and first and last codes --------------------------------------

struct CodeSizeCase {
  int16_t colours;
  int min_code_size;
};

void PrintTo(const CodeSizeCase &c, std::ostream *os) {
  *os << c.colours << " colours";
}

class CodeSize : public testing::TestWithParam<CodeSizeCase> {};

TEST_P(CodeSize, FollowsTheColourCount) {
  const CodeSizeCase &c = GetParam();
  PalettePtr palette = Colours(c.colours);
  ImagePtr image = NoiseImage(9, 7, 4, 1);  // pixels below every clear code
  image->palette = palette.get();
  const Unpacked u = Unpack(Encode(*image));
  ASSERT_EQ(u.error, "");
  EXPECT_EQ(u.min_code_size, c.min_code_size);
  const int clear = 1 << c.min_code_size;
  ASSERT_GE(u.codes.size(), 3u);
  EXPECT_EQ(u.codes.front().value, clear);
  EXPECT_EQ(u.codes.front().width, c.min_code_size + 1);
  EXPECT_EQ(u.codes.back().value, clear + 1);
  EXPECT_EQ(u.pixels, ScanOrder(*image));
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, CodeSize,
    testing::Values(CodeSizeCase{-1, 2}, CodeSizeCase{0, 2}, CodeSizeCase{1, 2}, CodeSizeCase{2, 2},
                    CodeSizeCase{3, 2}, CodeSizeCase{4, 2}, CodeSizeCase{5, 3}, CodeSizeCase{8, 3},
                    CodeSizeCase{9, 4}, CodeSizeCase{16, 4}, CodeSizeCase{17, 5},
                    CodeSizeCase{32, 5}, CodeSizeCase{33, 6}, CodeSizeCase{64, 6},
                    CodeSizeCase{65, 7}, CodeSizeCase{128, 7}, CodeSizeCase{129, 8},
                    CodeSizeCase{256, 8},
                    // Above 256 the bit count comes out as 0, which the
                    // framing raises to the minimum of 2.
                    CodeSizeCase{257, 2}, CodeSizeCase{300, 2}),
    [](const testing::TestParamInfo<CodeSizeCase> &info) {
      const int16_t n = info.param.colours;
      return n < 0 ? std::string("Minus") + std::to_string(-n) : std::to_string(n);
    });

// Without a colour table any pixel value must stay encodable.
TEST(Encoder, ImageWithoutTableUsesCodeSize8) {
  ImagePtr image = NoiseImage(20, 20, 256, 7);
  const Unpacked u = Unpack(Encode(*image));
  ASSERT_EQ(u.error, "");
  EXPECT_EQ(u.min_code_size, 8);
  EXPECT_EQ(u.pixels, ScanOrder(*image));
}

// ---- Code sequences -------------------------------------------------------------

struct CodesCase {
  const char *name;
  int16_t colours;
  std::vector<uint8_t> pixels;  // one row
  std::vector<int> codes;
  std::vector<int> widths;  // empty: all at the initial width
};

void PrintTo(const CodesCase &c, std::ostream *os) {
  *os << c.name;
}

class CodeSequence : public testing::TestWithParam<CodesCase> {};

TEST_P(CodeSequence, IsExactly) {
  const CodesCase &c = GetParam();
  PalettePtr palette = Colours(c.colours);
  ImagePtr image =
      PatternImage(uint16_t(c.pixels.size()), 1, [&](uint32_t x, uint32_t) { return c.pixels[x]; });
  image->palette = palette.get();
  const Unpacked u = Unpack(Encode(*image));
  ASSERT_EQ(u.error, "");
  std::vector<int> codes, widths;
  for (const Code &code : u.codes) {
    codes.push_back(code.value);
    widths.push_back(code.width);
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(widths,
            c.widths.empty() ? std::vector<int>(codes.size(), u.min_code_size + 1) : c.widths);
  EXPECT_EQ(u.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, CodeSequence,
    testing::Values(
        // 0, then 00 (258) found in its first slot, then 0 again.
        CodesCase{"KeyZeroInItsFirstSlot", 256, {0, 0, 0, 0}, {256, 0, 258, 0, 257}, {}},
        // With two colours codes start at 3 bits. Seven zeros are 0, 00
        // (6), 000 (7), 0: once 8 is the next code to assign, 3 bits no longer
        // hold it, so the code after 7 is the first of 4 bits.
        CodesCase{
            "WidensAfterCode7", 2, {0, 0, 0, 0, 0, 0, 0}, {4, 0, 6, 7, 0, 5}, {3, 3, 3, 3, 4, 4}},
        // Strings whose first slot is 0 (pixel p after code 16 * p):
        //   16 1 -> key 1:16 takes slot 0
        //   0 0  -> key 0 finds slot 0 taken and probes on to slot 5002
        //   32 2 -> key 2:32 also starts at slot 0, probes to slot 5002,
        //           where key 0 ends the search and is overwritten
        //   0 0  -> key 0 is no longer found: a new string (264) at 5001
        //   0    -> key 0 found at 5001, written as 264 at the end.
        CodesCase{"KeyZeroLostToAProbe",
                  256,
                  {16, 1, 0, 0, 32, 2, 0, 0, 0},
                  {256, 16, 1, 0, 0, 32, 2, 0, 264, 257},
                  {}}),
    [](const testing::TestParamInfo<CodesCase> &info) { return info.param.name; });

// ---- Scan order ------------------------------------------------------------------

struct ScanCase {
  uint16_t height;
  bool interlace;
  std::vector<uint32_t> rows;
};

void PrintTo(const ScanCase &c, std::ostream *os) {
  *os << "height " << c.height << (c.interlace ? ", interlaced" : ", sequential");
}

class ScanOrderOf : public testing::TestWithParam<ScanCase> {};

// Every pixel is distinct, so each is written as its own code and the codes
// show the order the rows were taken in.
TEST_P(ScanOrderOf, SmallHeights) {
  const ScanCase &c = GetParam();
  PalettePtr palette = Colours(32);
  ImagePtr image = PatternImage(2, c.height, [](uint32_t x, uint32_t y) { return 2 * y + x; });
  image->palette = palette.get();
  image->interlace = c.interlace ? 1 : 0;
  const Unpacked u = Unpack(Encode(*image));
  ASSERT_EQ(u.error, "");
  Bytes expected;
  for (uint32_t y : c.rows) {
    expected.push_back(uint8_t(2 * y));
    expected.push_back(uint8_t(2 * y + 1));
  }
  EXPECT_EQ(u.pixels, expected);
  EXPECT_EQ(u.codes.size(), expected.size() + 2);
}

INSTANTIATE_TEST_SUITE_P(Encoder, ScanOrderOf,
                         testing::Values(ScanCase{1, true, {0}}, ScanCase{2, true, {0, 1}},
                                         ScanCase{3, true, {0, 2, 1}},
                                         ScanCase{4, true, {0, 2, 1, 3}},
                                         ScanCase{5, true, {0, 4, 2, 1, 3}},
                                         ScanCase{9, true, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
                                         ScanCase{5, false, {0, 1, 2, 3, 4}}));

// ---- Sub-blocks ------------------------------------------------------------------

void ExpectFraming(const Unpacked &u) {
  ASSERT_FALSE(u.block_lengths.empty());
  for (size_t k = 0; k + 1 < u.block_lengths.size(); ++k)
    EXPECT_EQ(u.block_lengths[k], 254) << "sub-block " << k;
  EXPECT_GE(u.block_lengths.back(), 1);
  EXPECT_LE(u.block_lengths.back(), 254);
  EXPECT_TRUE(u.terminated);
  EXPECT_EQ(u.trailing, 0u);
}

TEST(Encoder, SubBlocksHold254BytesButTheLast) {
  PalettePtr palette = Colours(256);
  for (uint32_t seed : {1u, 2u, 3u}) {
    ImagePtr image = NoiseImage(95, 95, 256, seed);
    image->palette = palette.get();
    const Unpacked u = Unpack(Encode(*image));
    ASSERT_EQ(u.error, "");
    ExpectFraming(u);
    EXPECT_GT(u.block_lengths.size(), 10u);
    EXPECT_EQ(u.pixels, ScanOrder(*image));
  }
}

// A code stream that fills its last sub-block exactly is followed directly by
// the terminator: no empty sub-block in between.
TEST(Encoder, ExactMultipleOf254Bytes) {
  PalettePtr palette = Colours(256);
  int found = 0;
  for (uint16_t width = 200; width < 600 && found < 2; ++width) {
    ImagePtr image = NoiseImage(width, 1, 256, 11);
    image->palette = palette.get();
    const Bytes data = Encode(*image);
    // code size byte, k * (1 + 254), terminator
    if ((data.size() - 2) % 255 != 0) continue;
    ++found;
    const Unpacked u = Unpack(data);
    ASSERT_EQ(u.error, "");
    ExpectFraming(u);
    EXPECT_EQ(u.block_lengths.back(), 254);
    EXPECT_EQ(u.pixels, ScanOrder(*image));
  }
  ASSERT_EQ(found, 2) << "no width gave a code stream of whole sub-blocks";
}

// ---- Table clear -----------------------------------------------------------------

class TableClear : public testing::TestWithParam<int16_t> {};

// After the last of the 4096 codes is assigned, the next new string writes
// its code at 12 bits, then the clear code at 12 bits, and the codes after it
// start again at the initial width. A clear never comes earlier.
TEST_P(TableClear, AtTheFirstNewStringAfter4096Codes) {
  const int16_t colours = GetParam();
  PalettePtr palette = Colours(colours);
  ImagePtr image = NoiseImage(400, 300, uint32_t(colours), 5);
  image->palette = palette.get();
  const Unpacked u = Unpack(Encode(*image));
  ASSERT_EQ(u.error, "");
  EXPECT_EQ(u.pixels, ScanOrder(*image));

  const int clear = 1 << u.min_code_size;
  std::vector<size_t> clears;
  for (size_t k = 0; k < u.codes.size(); ++k)
    if (u.codes[k].value == clear) clears.push_back(k);
  ASSERT_GE(clears.size(), 3u) << "the image did not fill the table twice";
  EXPECT_EQ(clears[0], 0u);
  // One code per assignment from clear + 2 to 4095, plus the code of the
  // string that found the table full.
  const size_t spacing = size_t(kMaxCodes - (clear + 2)) + 1;
  for (size_t n = 1; n < clears.size(); ++n) {
    EXPECT_EQ(clears[n] - clears[n - 1], spacing + 1) << "clear " << n;
    EXPECT_EQ(u.codes[clears[n] - 1].width, 12);
    EXPECT_EQ(u.codes[clears[n]].width, 12);
    EXPECT_EQ(u.codes[clears[n] + 1].width, u.min_code_size + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Encoder, TableClear,
                         testing::Values(int16_t(2), int16_t(16), int16_t(256)));

// ---- Sizes ----------------------------------------------------------------------

struct SizeCase {
  uint16_t width, height;
  bool interlace;
};

void PrintTo(const SizeCase &c, std::ostream *os) {
  *os << c.width << "x" << c.height << (c.interlace ? " interlaced" : "");
}

class EncodeSize : public testing::TestWithParam<SizeCase> {};

// Widths and heights are unsigned 16-bit throughout: past 32767, and in an
// interlace pass stepping over row 65535, the scan stays inside the image.
TEST_P(EncodeSize, GivesEveryPixelInScanOrder) {
  const SizeCase &c = GetParam();
  PalettePtr palette = Colours(16);
  ImagePtr image = NoiseImage(c.width, c.height, 16, c.width ^ (uint32_t(c.height) << 16));
  image->palette = palette.get();
  image->interlace = c.interlace ? 1 : 0;
  const Bytes data = Encode(*image);
  const Unpacked u = Unpack(data);
  ASSERT_EQ(u.error, "");
  ExpectFraming(u);
  EXPECT_EQ(u.pixels, ScanOrder(*image));

  // And the library's own decoder reads the same pixels back into place.
  ImagePtr back = MakeImage(c.width, c.height, 0xEE);
  back->interlace = image->interlace;
  FILE *fp = testutil::OpenBytes(data);
  ASSERT_NE(fp, nullptr);
  ReadLWZImage(back.get(), fp);
  std::fclose(fp);
  EXPECT_TRUE(testutil::RowMajor(*back) == testutil::RowMajor(*image));
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncodeSize,
                         testing::Values(SizeCase{1, 1, false}, SizeCase{1, 1, true},
                                         SizeCase{7, 13, true}, SizeCase{95, 95, false},
                                         SizeCase{95, 95, true}, SizeCase{32767, 2, false},
                                         SizeCase{32768, 2, true}, SizeCase{40000, 3, false},
                                         SizeCase{3, 40000, true}, SizeCase{65535, 1, false},
                                         SizeCase{1, 65535, true}, SizeCase{2, 65535, false}));

// ---- Determinism and pinned output -------------------------------------------------

// Encoding other images in between must leave nothing behind that changes
// the next image's bytes.
TEST(Encoder, SamePixelsGiveSameBytes) {
  PalettePtr palette = Colours(256);
  ImagePtr image = NoiseImage(95, 95, 256, 21);
  image->palette = palette.get();
  const Bytes first = Encode(*image);

  PalettePtr two = Colours(2);
  ImagePtr other = NoiseImage(300, 200, 2, 22);
  other->palette = two.get();
  other->interlace = 1;
  Encode(*other);

  EXPECT_EQ(Encode(*image), first);
}

struct PinnedCase {
  const char *name;
  uint16_t width, height;
  int16_t colours;
  bool interlace;
  uint32_t seed;  // 0: a smooth pattern instead of noise
  const char *sha256;
};

void PrintTo(const PinnedCase &c, std::ostream *os) {
  *os << c.name;
}

class Pinned : public testing::TestWithParam<PinnedCase> {};

// Output bytes fixed once, after the data had been decoded to the same pixels
// by this test's decoder and by two independent GIF decoders. Any change to
// the encoder, a faster one included, must keep them.
TEST_P(Pinned, OutputIsUnchanged) {
  const PinnedCase &c = GetParam();
  PalettePtr palette = Colours(c.colours);
  ImagePtr image = c.seed != 0 ? NoiseImage(c.width, c.height, uint32_t(c.colours), c.seed)
                               : PatternImage(c.width, c.height, [&](uint32_t x, uint32_t y) {
                                   return (x * x + 3 * y + (x ^ y)) % uint32_t(c.colours);
                                 });
  image->palette = palette.get();
  image->interlace = c.interlace ? 1 : 0;
  const Bytes data = Encode(*image);
  const Unpacked u = Unpack(data);
  ASSERT_EQ(u.error, "");
  ASSERT_EQ(u.pixels, ScanOrder(*image));
  EXPECT_EQ(testutil::Sha256Hex(data), c.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, Pinned,
    testing::Values(PinnedCase{"Pattern95x95", 95, 95, 256, false, 0,
                               "d049a0a7502014c579709c04b2bb919087e0ef7ec27e6f429831f3b0e6da9983"},
                    PinnedCase{"PatternInterlaced95x95", 95, 95, 256, true, 0,
                               "8fc0b469ba5ecb4338b01e06c774d3890ee042126d33f33160defe3247df2b1c"},
                    PinnedCase{"Noise16Colours", 211, 97, 16, false, 3,
                               "6f1fa07b606a3c481479e60f79d1fe93a7cc167b2c0bd6b4a01b9b055457bbad"},
                    PinnedCase{"NoiseTwoColoursManyClears", 640, 480, 2, true, 4,
                               "b78f48e7a48a72b17942cead320bfe420aa8a97a14a4b78ad84f52b983d28a08"},
                    PinnedCase{"Noise256ColoursManyClears", 500, 400, 256, false, 6,
                               "ac87fe7c4ab383fe54f5190731e8d2b1568727c51f4180e4dc7d6a79439a9a21"}),
    [](const testing::TestParamInfo<PinnedCase> &info) { return info.param.name; });

// ---- Outside the contract ------------------------------------------------------------

// Pixels at or above the clear code cannot be coded, but they must not take
// the encoder outside its tables: the sanitizer build checks every access.
TEST(Encoder, PixelsAboveTheClearCodeStayInBounds) {
  PalettePtr palette = Colours(2);
  ImagePtr image = NoiseImage(300, 300, 256, 9);
  image->palette = palette.get();
  const Unpacked u = Unpack(Encode(*image));
  // Such a pixel may even be taken for the end code, which flushes a short
  // sub-block early; the sub-blocks must still chain up to the terminator.
  EXPECT_EQ(u.min_code_size, 2);
  EXPECT_TRUE(u.terminated);
  EXPECT_EQ(u.trailing, 0u);
}

}  // namespace
