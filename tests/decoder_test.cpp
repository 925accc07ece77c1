// The LZW decoder on hand-made image data: which pixels each code gives,
// which pixels stay untouched, and where the stream is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "agif.h"
#include "decode_compare.h"
#include "gifcode.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::ImagePtr;

namespace {

// One code and the number of bits it is sent in.
struct Code {
  uint16_t value;
  uint8_t width;
};

// Packs codes back to back, least significant bit first.
Bytes Pack(const std::vector<Code> &codes) {
  Bytes out;
  uint32_t bit = 0;
  for (const Code &code : codes) {
    for (uint8_t j = 0; j < code.width; ++j, ++bit) {
      if (bit % 8 == 0) out.push_back(0);
      if ((code.value >> j) & 1) out.back() |= uint8_t(1 << (bit % 8));
    }
  }
  return out;
}

// Image data: the code size byte, `payload` in sub-blocks whose lengths cycle
// through `sizes`, and the terminator.
Bytes Frame(uint8_t min_code_size, const Bytes &payload, std::vector<size_t> sizes = {255}) {
  Bytes out{min_code_size};
  size_t at = 0;
  for (size_t turn = 0; at < payload.size(); ++turn) {
    const size_t n = std::min(sizes[turn % sizes.size()], payload.size() - at);
    out.push_back(uint8_t(n));
    out.insert(out.end(), payload.begin() + long(at), payload.begin() + long(at + n));
    at += n;
  }
  out.push_back(0);
  return out;
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every pixel sent as a root code after a clear code, at the widths a GIF
// encoder uses: m + 1 bits, one more as soon as the next entry to be defined
// reaches 1 << width, at most 12. Each code after the first defines an entry.
std::vector<Code> RootCodes(uint8_t m, const Bytes &pixels, bool end_code = true) {
  const uint16_t clear = uint16_t(1 << m);
  uint8_t width = uint8_t(m + 1);
  uint32_t next = clear + 2u;
  std::vector<Code> codes{{clear, width}};
  for (size_t i = 0; i < pixels.size(); ++i) {
    codes.push_back({pixels[i], width});
    if (i > 0 && next < 4096) {
      ++next;
      if (next >= (1u << width) && width < 12) ++width;
    }
  }
  if (end_code) codes.push_back({uint16_t(clear + 1), width});
  return codes;
}

// Pixels with no pattern an off-by-one could hide behind, below `limit`.
Bytes Scrambled(size_t count, uint32_t limit) {
  Bytes out;
  uint32_t x = 12345;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(uint8_t((x >> 16) % limit));
  }
  return out;
}

// What the image holds before decoding, so that an untouched pixel shows.
constexpr uint8_t kUntouched = 0xEE;
// Bytes after the image data that look like one more sub-block and its
// terminator: a decoder that reads past its data moves over them.
const Bytes kBeyond = {0x03, 0x11, 0x22, 0x33, 0x00};

struct Decoded {
  Bytes pixels;   // row by row
  long position;  // bytes consumed
};

Decoded Decode(const Bytes &stream, uint16_t width, uint16_t height, int8_t interlace = 0) {
  ImagePtr image = testutil::MakeImage(width, height, kUntouched);
  image->interlace = interlace;
  FILE *fp = testutil::OpenBytes(stream);
  const long start = std::ftell(fp);
  ReadLWZImage(image.get(), fp);
  Decoded out{testutil::RowMajor(*image), std::ftell(fp) - start};
  std::fclose(fp);
  return out;
}

constexpr uint8_t X = kUntouched;

// The two-pixel image 1 1 in full, bit by bit. Minimum code size 2: roots
// 0..3, clear 4, end 5, codes 3 bits wide.
//
//   code   clear  1      1      end
//   bits   100    001    001    101     (value, most significant bit first)
//
//   byte 0 = 0 1 | 0 0 1 | 1 0 0  = 0x4C   (bit 7 ... bit 0: 1's low bits,
//   byte 1 = 0000 1 0 1 | 0       = 0x0A    the first 1, clear)
const Bytes kOneOne = {0x02, 0x02, 0x4C, 0x0A, 0x00};

TEST(Decoder, PackingMatchesTheHandMadeBytes) {
  EXPECT_EQ(Frame(2, Pack({{4, 3}, {1, 3}, {1, 3}, {5, 3}})), kOneOne);
  const Decoded d = Decode(Concat(kOneOne, kBeyond), 2, 1);
  EXPECT_EQ(d.pixels, (Bytes{1, 1}));
  EXPECT_EQ(d.position, 5);
}

// ---- Codes and what they decode to; where each stream is left -----------

struct Case {
  const char *name;
  Bytes data;           // image data, code size byte to terminator
  uint16_t width;       // one row of pixels
  Bytes pixels;         // X: not reached
  long position;        // bytes consumed, or kAfterData
  bool at_eof = false;  // data ends the stream (no kBeyond behind it)
  uint16_t height = 1;
};

constexpr long kAfterData = -1;

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class Codes : public testing::TestWithParam<Case> {};

TEST_P(Codes, PixelsAndPosition) {
  const Case &c = GetParam();
  const Decoded d = Decode(c.at_eof ? c.data : Concat(c.data, kBeyond), c.width, c.height);
  EXPECT_EQ(d.pixels, c.pixels);
  EXPECT_EQ(d.position, c.position == kAfterData ? long(c.data.size()) : c.position);
}

// RootCodes(2, kRoots) begins clear 1 2 3 at 3 bits (bits 0-11) and 0 at 4
// bits (bits 12-15): 3 defines entry 7, and entry 8 needs 4 bits.
const Bytes kRoots = {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0};
const Bytes kRootsIn2ByteBlocks = Frame(2, Pack(RootCodes(2, kRoots)), {2});

const Case kCases[] = {
    // Minimum code size 2 throughout unless said: clear 4, end 5, first
    // entry 6; 3-bit codes until entry 7 is defined, then 4 bits.
    {"WellFormed", kOneOne, 2, {1, 1}, kAfterData},
    // 1 | 2 (entry 6 = 1 2) | 6 = 1 2 (entry 7 = 2 1, 4 bits from here) |
    // 8, the entry about to be defined: 6's string and its first pixel,
    // 1 2 1.
    {"CodeEqualToMaxCode",
     Frame(2, Pack({{4, 3}, {1, 3}, {2, 3}, {6, 3}, {8, 4}, {5, 4}})),
     7,
     {1, 2, 1, 2, 1, 2, 1},
     kAfterData},
    // Three clears at the start, all skipped; 3 0 1 define 6 and 7, so 2 goes
    // at 4 bits; a clear at 4 bits, another at 3; after them 6 is the entry
    // about to be defined (2 2), not the 3 0 it was before the clear.
    {"ClearCodesInARow",
     Frame(2, Pack({{4, 3},
                    {4, 3},
                    {4, 3},
                    {3, 3},
                    {0, 3},
                    {1, 3},
                    {2, 4},
                    {4, 4},
                    {4, 3},
                    {2, 3},
                    {6, 3},
                    {5, 3}})),
     7,
     {3, 0, 1, 2, 2, 2, 2},
     kAfterData},
    // clear 1 2 3 at 3 bits, 0 1 end at 4 bits: 24 bits, one 3-byte
    // sub-block whose last bit is the end code's last. The terminator is read
    // before the end code is taken, and nothing after it.
    {"EndCodeOnTheLastBit",
     Frame(2, Pack({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {1, 4}, {5, 4}})),
     5,
     {1, 2, 3, 0, 1},
     kAfterData},
    // The same without the end code, one more pixel instead: the image is
    // complete on the last bit, for which the terminator was read first.
    {"NoEndCode",
     Frame(2, Pack({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {1, 4}, {2, 4}})),
     6,
     {1, 2, 3, 0, 1, 2},
     kAfterData},
    // Three sub-blocks after the end code's are read and dropped.
    {"DataAfterTheEndCode",
     Concat({0x02, 0x02, 0x4C, 0x0A}, {0x03, 0x4C, 0x4C, 0x4C, 0x01, 0xFF, 0x02, 0x12, 0x34, 0x00}),
     2,
     {1, 1},
     kAfterData},
    // clear 1 1 end for four pixels: two stay untouched and no further value
    // is asked for (which would read past the terminator).
    {"EndCodeBeforeTheLastPixel", kOneOne, 4, {1, 1, X, X}, kAfterData},
    // Minimum code size 8: clear 1 2 at 9 bits are 27 bits; the 5 bits left
    // in the 4 bytes cannot hold another code.
    {"TerminatorBeforeTheLastPixel",
     Frame(8, Pack({{256, 9}, {1, 9}, {2, 9}})),
     4,
     {1, 2, X, X},
     kAfterData},
    // More data than pixels: after the last pixel the rest of the data is
    // passed over through its terminator, as after an end code. In 2-byte
    // sub-blocks: clear 1 2 3 take bits 0-11 of the first.
    {"ExtraPixelsInTheSameSubBlock", kRootsIn2ByteBlocks, 2, {1, 2}, kAfterData},
    // Three pixels: the last, 3, ends the first sub-block but one bit.
    {"ExtraPixelsInTheNextSubBlock", kRootsIn2ByteBlocks, 3, {1, 2, 3}, kAfterData},
    // The stream ends 1 byte into the second 2-byte sub-block: the data ends
    // there, and the byte that did arrive is not decoded. The codes of the
    // first sub-block all count, 0 included, which ends on its last bit.
    {"SubBlockCutShort",
     Bytes(kRootsIn2ByteBlocks.begin(), kRootsIn2ByteBlocks.begin() + 6),
     6,
     {1, 2, 3, 0, X, X},
     6,
     true},
    {"OnlyTheCodeSizeByte", Bytes{0x02}, 2, {X, X}, 1, true},
    {"NothingAtAll", Bytes{}, 2, {X, X}, 0, true},
    // An end code where a root is due ends the data; what follows is
    // dropped through the terminator.
    {"EndCodeFirst",
     Frame(2, Pack({{4, 3}, {5, 3}, {1, 3}, {2, 3}, {3, 3}})),
     3,
     {X, X, X},
     kAfterData},
    {"EndCodeFirstWithoutClear",
     Frame(2, Pack({{5, 3}, {1, 3}, {2, 3}})),
     3,
     {X, X, X},
     kAfterData},
    {"EndCodeRightAfterAClear",
     Frame(2, Pack({{4, 3}, {1, 3}, {2, 3}, {4, 3}, {5, 3}, {3, 3}, {3, 3}}), {1}),
     4,
     {1, 2, X, X},
     kAfterData},
    // Minimum code size 1: roots 0 1, clear 2, end 3, 2-bit codes until
    // entry 4 is defined. 4 is then 1 0.
    {"MinimumCodeSize1",
     Frame(1, Pack({{2, 2}, {1, 2}, {0, 2}, {4, 3}, {3, 3}})),
     4,
     {1, 0, 1, 0},
     kAfterData},
    // Minimum code size 11: clear 2048, end 2049, 12-bit codes from the
    // start. 1000 keeps its low 8 bits, 232; 2050 is 5 1000; 2052, the entry
    // about to be defined, is 2050's string and its first pixel.
    {"MinimumCodeSize11",
     Frame(11, Pack({{2048, 12}, {5, 12}, {1000, 12}, {2050, 12}, {2052, 12}, {2049, 12}})),
     7,
     {5, 232, 5, 232, 5, 232, 5},
     kAfterData},
    // Sizes the 12-bit table cannot hold end the data unread.
    {"MinimumCodeSize12",
     Frame(12, Pack({{4096, 13}, {1, 13}, {8193, 13}})),
     2,
     {X, X},
     kAfterData},
    {"MinimumCodeSize255", Frame(255, Bytes(300, 0x5A)), 2, {X, X}, kAfterData},
    // Minimum code size 3: clear 8, end 9, first entry 10, 4-bit codes.
    // 5 | 11, past the next entry (10): the previous string and its first
    // pixel, 5 5; entry 10 = 5 5, and 11 is now the previous code | 6:
    // entry 11 = its own prefix, then 6 | 11: its chain never reaches a
    // root, and the data ends there; 1 and the end code are passed over.
    {"EntryItsOwnPrefix",
     Frame(3, Pack({{8, 4}, {5, 4}, {11, 4}, {6, 4}, {11, 4}, {1, 4}, {9, 4}})),
     8,
     {5, 5, 5, 6, X, X, X, X},
     kAfterData},
    // 5 | 12, past the next entry: 5 5; entry 10 = 5 5, 12 the previous code
    // | 11, the next entry: 12's string (12 as the reset left it: pixel 0
    // after root 0) and its first pixel 5, so 0 0 5; entry 11 = 12's chain
    // then 0 | 6: entry 12 = 11's chain then 6 | 12: 12, 11, 12, ... a cycle.
    {"PrefixCycle",
     Frame(3, Pack({{8, 4}, {5, 4}, {12, 4}, {11, 4}, {6, 4}, {12, 4}, {1, 4}, {9, 4}})),
     10,
     {5, 5, 5, 0, 0, 5, 6, X, X, X},
     kAfterData},
    // Minimum code size 3 again. 5 6 7 1 define entries 10, 11, 12 (7 1);
    // after the clear, 12 is a first code above the roots and arrives as it
    // stands, and 13, past the next entry (10), is 12's string plus its
    // first pixel. The clear has forgotten 12 = 7 1: it is pixel 0 after
    // root 0 again, so 0 0 12.
    {"ClearForgetsTheEntries",
     Frame(3, Pack({{8, 4}, {5, 4}, {6, 4}, {7, 4}, {1, 4}, {8, 4}, {12, 4}, {13, 4}, {9, 4}})),
     8,
     {5, 6, 7, 1, 12, 0, 0, 12},
     kAfterData},
    // Minimum code size 8, the portraits' own: clear 256, end 257, 9 bits.
    {"MinimumCodeSize8",
     Frame(8, Pack({{256, 9}, {200, 9}, {7, 9}, {258, 9}, {257, 9}})),
     4,
     {200, 7, 200, 7},
     kAfterData},
};

INSTANTIATE_TEST_SUITE_P(Decoder, Codes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// An image without pixels takes none, and its data is passed over whole.
TEST(Decoder, EmptyImageStoresNothingAndSkipsItsData) {
  const Bytes data = Frame(2, Pack(RootCodes(2, kRoots)), {3});
  for (const uint16_t width : {0, 3}) {
    ImagePtr image = testutil::MakeImage(width, 0);
    const Bytes stream = Concat(data, kBeyond);
    FILE *fp = testutil::OpenBytes(stream);
    ReadLWZImage(image.get(), fp);
    EXPECT_EQ(std::ftell(fp), long(data.size())) << width << " x 0";
    std::fclose(fp);
  }
}

// ---- Long streams -------------------------------------------------------

// Enough root codes to define all 4096 entries, then the last entry defined
// (4095, i.e. two of the roots), then a clear at 12 bits and 3-bit codes
// again.
TEST(Decoder, FullTableGoesOnAtTwelveBitsUntilAClear) {
  const Bytes roots = Scrambled(5000, 4);
  std::vector<Code> codes = RootCodes(2, roots, false);
  ASSERT_EQ(codes.back().width, 12);
  // Entry 6 + k - 1 is root k - 1 followed by root k, so 4095 is roots
  // 4089 and 4090.
  codes.push_back({4095, 12});
  codes.push_back({4, 12});
  for (const Code c : {Code{1, 3}, Code{6, 3}, Code{5, 3}}) codes.push_back(c);

  Bytes expected = roots;
  for (const uint8_t p : {roots[4089], roots[4090], uint8_t(1), uint8_t(1), uint8_t(1)})
    expected.push_back(p);
  const Bytes data = Frame(2, Pack(codes));
  const Decoded d = Decode(Concat(data, kBeyond), uint16_t(expected.size()), 1);
  EXPECT_EQ(d.pixels, expected);
  EXPECT_EQ(d.position, long(data.size()));
}

// Codes of 9 to 12 bits in sub-blocks of any length decode alike. A 1-byte
// sub-block cannot complete a code of more than 8 bits that starts before
// it; the code is completed from the sub-blocks after it.
class SubBlockLengths : public testing::TestWithParam<std::vector<size_t>> {};

TEST_P(SubBlockLengths, DecodeAlike) {
  const Bytes pixels = Scrambled(6000, 256);
  const Bytes data = Frame(8, Pack(RootCodes(8, pixels)), GetParam());
  const Decoded d = Decode(Concat(data, kBeyond), 100, 60);
  EXPECT_EQ(d.pixels, pixels);
  EXPECT_EQ(d.position, long(data.size()));
}

INSTANTIATE_TEST_SUITE_P(Decoder, SubBlockLengths,
                         testing::Values(std::vector<size_t>{255}, std::vector<size_t>{254},
                                         std::vector<size_t>{2}, std::vector<size_t>{1},
                                         std::vector<size_t>{3},
                                         std::vector<size_t>{255, 1, 1, 2, 254, 1}));

// A code that the terminator cuts off is no code: its missing bits are not
// taken from the earlier sub-block's stale bytes, and nothing after the
// terminator is read.
TEST(Decoder, CodeCutOffByTheTerminatorEndsTheData) {
  const Bytes pixels = Scrambled(400, 200);
  const std::vector<Code> codes = RootCodes(8, pixels, false);
  const Bytes payload = Pack(codes);
  ASSERT_GT(payload.size(), 256u);
  // 255 bytes, then 1: 2048 bits. The codes that end within them decode.
  const Bytes data = Frame(8, Bytes(payload.begin(), payload.begin() + 256), {255, 1});
  Bytes expected(pixels.size(), kUntouched);
  bool straddles = false;
  uint32_t end = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    straddles = straddles || (end < 2048 && end + codes[i].width > 2048);
    end += codes[i].width;
    if (end <= 2048 && i > 0) expected[i - 1] = pixels[i - 1];
  }
  ASSERT_TRUE(straddles) << "a code must be cut by the terminator";

  const Decoded d = Decode(Concat(data, kBeyond), uint16_t(pixels.size()), 1);
  EXPECT_EQ(d.pixels, expected);
  EXPECT_EQ(d.position, long(data.size()));
}

// Nothing an image leaves behind (a string cut at its last pixel, bits in
// the buffer, a grown table) reaches the next.
TEST(Decoder, EachImageStartsAfresh) {
  // A one-pixel image takes the 1; the codes after it (6 = 1 1, roots) are
  // passed over.
  const Bytes first = Frame(2, Pack({{4, 3}, {1, 3}, {6, 3}, {3, 3}, {2, 3}, {1, 3}}));
  const Bytes second = Frame(2, Pack({{4, 3}, {2, 3}, {3, 3}, {5, 3}}));
  Decode(first, 1, 1);
  const Decoded d = Decode(Concat(second, kBeyond), 2, 1);
  EXPECT_EQ(d.pixels, (Bytes{2, 3}));
  EXPECT_EQ(d.position, long(second.size()));
}

// ---- Interlaced row order -----------------------------------------------

// The rows in the order the four passes send them.
std::vector<uint32_t> PassOrder(uint32_t height) {
  std::vector<uint32_t> rows;
  const uint32_t start[] = {0, 4, 2, 1};
  const uint32_t step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

// Pixel (x, k-th row sent) is k * width + x, modulo 256; the image as read
// back row by row.
Bytes Sent(uint32_t width, uint32_t height) {
  Bytes out;
  for (uint32_t k = 0; k < width * height; ++k) out.push_back(uint8_t(k));
  return out;
}

Bytes Placed(uint32_t width, const std::vector<uint32_t> &order) {
  Bytes out(width * order.size());
  for (uint32_t k = 0; k < order.size(); ++k)
    for (uint32_t x = 0; x < width; ++x) out[order[k] * width + x] = uint8_t(k * width + x);
  return out;
}

struct InterlaceCase {
  uint16_t height;
  std::vector<uint32_t> rows;  // the rows in the order they are filled
  int8_t interlace = 1;
};

void PrintTo(const InterlaceCase &c, std::ostream *os) {
  *os << "height " << c.height << ", interlace " << int(c.interlace);
}

class Interlace : public testing::TestWithParam<InterlaceCase> {};

TEST_P(Interlace, SmallHeightsFillRowsInPassOrder) {
  const InterlaceCase &c = GetParam();
  ASSERT_EQ(PassOrder(c.height), c.rows);
  const Bytes data = Frame(8, Pack(RootCodes(8, Sent(3, c.height))));
  const Decoded d = Decode(Concat(data, kBeyond), 3, c.height, c.interlace);
  EXPECT_EQ(d.pixels, Placed(3, c.rows));
  EXPECT_EQ(d.position, long(data.size()));
}

INSTANTIATE_TEST_SUITE_P(Decoder, Interlace,
                         testing::Values(InterlaceCase{1, {0}}, InterlaceCase{2, {0, 1}},
                                         InterlaceCase{3, {0, 2, 1}},
                                         InterlaceCase{4, {0, 2, 1, 3}},
                                         InterlaceCase{5, {0, 4, 2, 1, 3}},
                                         // Any non-zero flag counts as interlaced.
                                         InterlaceCase{5, {0, 4, 2, 1, 3}, -1}));

// Rows go into the columns a block at a time, eight rows by eight columns
// where it can: every height up to a few blocks of eight, in order and
// interlaced, at widths below, at and past a multiple of eight, lands each
// row where its pass puts it.
TEST(Decoder, WideImagesOfManyHeightsFillEveryRowInPassOrder) {
  for (const uint16_t width : {7, 8, 19, 64, 70}) {
    for (uint16_t height = 1; height <= 40; ++height) {
      const Bytes data = Frame(8, Pack(RootCodes(8, Sent(width, height))));
      std::vector<uint32_t> in_order;
      for (uint32_t y = 0; y < height; ++y) in_order.push_back(y);
      for (const int8_t interlace : {0, 1}) {
        const Decoded d = Decode(Concat(data, kBeyond), width, height, interlace);
        EXPECT_EQ(d.pixels, Placed(width, interlace ? PassOrder(height) : in_order))
            << width << " x " << height << (interlace ? " interlaced" : "");
        EXPECT_EQ(d.position, long(data.size()));
      }
    }
  }
}

// Flat areas give blocks of eight equal rows, which reach the columns by a
// shorter way: each column, and each band of eight rows, keeps its own value.
TEST(Decoder, BandsOfEqualRowsFillEveryColumn) {
  constexpr uint16_t kWidth = 80;
  constexpr uint16_t kHeight = 48;
  Bytes pixels;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) pixels.push_back(uint8_t(3 * x + 37 * (y / 8)));
  const Bytes data = Frame(8, Pack(RootCodes(8, pixels)));
  const Decoded d = Decode(Concat(data, kBeyond), kWidth, kHeight);
  EXPECT_EQ(d.pixels, pixels);
  EXPECT_EQ(d.position, long(data.size()));
}

TEST(Decoder, PortraitSizedImageSequentialAndInterlaced) {
  const Bytes data = Frame(8, Pack(RootCodes(8, Sent(95, 95))), {254});
  std::vector<uint32_t> in_order;
  for (uint32_t y = 0; y < 95; ++y) in_order.push_back(y);

  Decoded d = Decode(Concat(data, kBeyond), 95, 95, 0);
  EXPECT_EQ(d.pixels, Placed(95, in_order));
  EXPECT_EQ(d.position, long(data.size()));
  d = Decode(Concat(data, kBeyond), 95, 95, 1);
  EXPECT_EQ(d.pixels, Placed(95, PassOrder(95)));
  EXPECT_EQ(d.position, long(data.size()));
}

// The tallest interlaced image: the last step of pass 0 (row 65528 + 8) goes
// past 65535 and must end the pass, not wrap back to row 0.
TEST(Decoder, TallestInterlacedImage) {
  const Bytes data = Frame(8, Pack(RootCodes(8, Sent(1, 65535))));
  const Decoded d = Decode(Concat(data, kBeyond), 1, 65535, 1);
  EXPECT_EQ(d.pixels, Placed(1, PassOrder(65535)));
  EXPECT_EQ(d.position, long(data.size()));
}

// ---- Faults that once survived every test ------------------------------

// Minimum code sizes 9 to 11 (roots wider than a pixel: the image keeps their
// low 8 bits) widen their codes exactly when the next entry reaches
// 1 << width, like every other size: enough root codes to pass each width
// up to 12 bits, and on at 12 bits.
TEST(Decoder, WideRootsWidenTheirCodesOnTime) {
  for (const uint8_t m : {9, 10, 11}) {
    const Bytes pixels = Scrambled(5000, 256);
    const std::vector<Code> codes = RootCodes(m, pixels);
    ASSERT_EQ(codes.back().width, 12);
    const Bytes data = Frame(m, Pack(codes));
    const Decoded d = Decode(Concat(data, kBeyond), 100, 50);
    EXPECT_EQ(d.pixels, pixels) << "minimum code size " << int(m);
    EXPECT_EQ(d.position, long(data.size())) << "minimum code size " << int(m);
  }
}

// A clear code after the codes have widened brings them back to m + 1 bits,
// for every minimum code size.
TEST(Decoder, ClearAfterGrowthRestoresTheFirstWidth) {
  for (uint8_t m = 0; m <= 11; ++m) {
    const uint32_t roots = 1u << std::min<uint8_t>(m, 8);
    const Bytes before = Scrambled(1100, roots);
    std::vector<Code> codes = RootCodes(m, before, false);
    ASSERT_TRUE(m == 11 || codes.back().width > m + 1) << int(m);
    // Then clear at the grown width, and roots from m + 1 bits again.
    codes.push_back({uint16_t(1 << m), codes.back().width});
    const Bytes after = Scrambled(40, roots);
    std::vector<Code> rest = RootCodes(m, after);
    codes.insert(codes.end(), rest.begin() + 1, rest.end());
    const Bytes data = Frame(m, Pack(codes));
    const Decoded d = Decode(Concat(data, kBeyond), uint16_t(before.size() + after.size()), 1);
    EXPECT_EQ(d.pixels, Concat(before, after)) << "minimum code size " << int(m);
    EXPECT_EQ(d.position, long(data.size())) << "minimum code size " << int(m);
  }
}

// Minimum code size 3: clear 8, end 9, first entry 10, 4-bit codes. 7 1
// define entry 10 = 7 1. After the clear, 10 is a first code above the roots:
// it arrives as its own low 8 bits, 10, and is no string of the table, so
// what follows it must walk its chain as the table finds it (pixel 0 after
// root 0, the clear having forgotten 7 1):
// - 10 again, now the entry about to be defined: 10's string plus the first
//   code itself, 0 0 10;
// - 11, past that entry: the same 0 0 10; then 1 defines 10 = (11's chain) 1,
//   which 10 gives as 0 0 1.
TEST(Decoder, FirstCodeAboveTheRootsIsNoStringOfTheTable) {
  struct {
    std::vector<Code> after;
    Bytes pixels;
  } const cases[] = {
      {{{10, 4}, {9, 4}}, {7, 1, 10, 0, 0, 10}},
      {{{11, 4}, {1, 4}, {9, 4}}, {7, 1, 10, 0, 0, 10, 1}},
  };
  for (const auto &c : cases) {
    std::vector<Code> codes = {{8, 4}, {7, 4}, {1, 4}, {8, 4}, {10, 4}};
    codes.insert(codes.end(), c.after.begin(), c.after.end());
    const Bytes data = Frame(3, Pack(codes));
    const Decoded d = Decode(Concat(data, kBeyond), uint16_t(c.pixels.size()), 1);
    EXPECT_EQ(d.pixels, c.pixels) << "then code " << c.after[0].value;
    EXPECT_EQ(d.position, long(data.size())) << "then code " << c.after[0].value;
  }
}

// A string that runs past the image's last pixel: the rest of it is dropped
// and the rest of the data read through its terminator, and not a byte more,
// whether the string's code ends the data or more sub-blocks follow.
TEST(Decoder, StringPastTheLastPixelLeavesTheStreamAfterTheTerminator) {
  // Minimum code size 2: 1 2 define 6 = 1 2; 6 gives 1 2, the fourth pixel
  // of a three-pixel image.
  const std::vector<Code> codes = {{4, 3}, {1, 3}, {2, 3}, {6, 3}};
  for (const bool more : {false, true}) {
    std::vector<Code> all = codes;
    if (more) all.insert(all.end(), 40, Code{1, 4});
    const Bytes data = Frame(2, Pack(all), {1});
    const Decoded d = Decode(Concat(data, kBeyond), 3, 1);
    EXPECT_EQ(d.pixels, (Bytes{1, 2, 1})) << (more ? "more data" : "last code");
    EXPECT_EQ(d.position, long(data.size())) << (more ? "more data" : "last code");
  }
}

// Image data holding a few codes more than its pixels, whose surplus bytes
// look like an Image Descriptor, then a trailer: the reader finds one image,
// and the stream stands just after that data's terminator.
TEST(Decoder, SurplusCodesHideNoFurtherImage) {
  // Screen 2 x 1 without a table, an image of 2 x 1 at code size 7 (8-bit
  // codes, clear 128): clear 1 1, then codes 0x2C (',') 0 0 0 0 0x10 0 0x10
  // 0 0 that read as a descriptor of 16 x 16, then the end code.
  Bytes file = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0};
  const Bytes data = Frame(7, Bytes{128, 1, 1, 0x2C, 0, 0, 0, 0, 0x10, 0, 0x10, 0, 0, 129});
  file = Concat(Concat(file, data), Bytes{0x3B});
  testutil::GlobalPtr global(AllocateGlobal());
  FILE *fp = testutil::OpenBytes(file);
  std::fseek(fp, 13, SEEK_SET);
  ImagePtr first(ReadImage(global.get(), fp));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(testutil::RowMajor(*first), (Bytes{1, 1}));
  EXPECT_EQ(std::ftell(fp), long(file.size()) - 1);
  ImagePtr second(ReadImage(global.get(), fp));
  EXPECT_EQ(second, nullptr);
  std::fclose(fp);
}

// ---- Against the reference decoder --------------------------------------
//
// The plain decoder of tests/reference_decoder.cpp, one pixel per call, on the
// same bytes: every pixel and the stream position must agree.

std::vector<std::string> GifsIn(const std::string &dir) {
  std::vector<std::string> files;
  std::error_code missing;  // a folder that is not there holds no files
  for (const auto &entry : std::filesystem::directory_iterator(dir, missing)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".gif")
      files.push_back(dir + "/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

const std::string kRegress = MORVPORT_REGRESS;
const std::vector<std::string> kFileDirs = {std::string(MORVPORT_CORPUS) + "/files",
                                            kRegress + "/crash", kRegress + "/slow",
                                            kRegress + "/decode", MORVPORT_SEEDS};

TEST(Reference, AgreesOnEveryFile) {
  size_t files = 0;
  for (const std::string &dir : kFileDirs) {
    for (const std::string &path : GifsIn(dir)) {
      const Bytes bytes = testutil::ReadFileBytes(path);
      EXPECT_EQ(decodecompare::CompareFile(bytes.data(), bytes.size(), uint64_t(1) << 25), "")
          << path;
      ++files;
    }
  }
  EXPECT_GT(files, 150u);
}

// Every truncation and every single bit flip of the small files.
TEST(Reference, AgreesOnEveryTruncationAndBitFlipOfSmallFiles) {
  constexpr size_t kSmall = 512;
  constexpr uint64_t kBudget = uint64_t(1) << 16;
  size_t files = 0;
  for (const std::string &dir : kFileDirs) {
    for (const std::string &path : GifsIn(dir)) {
      Bytes bytes = testutil::ReadFileBytes(path);
      if (bytes.size() > kSmall) continue;
      ++files;
      for (size_t n = 0; n < bytes.size(); ++n) {
        ASSERT_EQ(decodecompare::CompareFile(bytes.data(), n, kBudget), "")
            << path << " cut to " << n << " bytes";
      }
      for (size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        bytes[bit / 8] ^= uint8_t(1 << (bit % 8));
        const std::string diff = decodecompare::CompareFile(bytes.data(), bytes.size(), kBudget);
        bytes[bit / 8] ^= uint8_t(1 << (bit % 8));
        ASSERT_EQ(diff, "") << path << " with bit " << bit << " flipped";
      }
    }
  }
  EXPECT_GT(files, 90u);
}

// Code streams made for each minimum code size: an encoder's view of the
// table (its next entry and code width, the string length of each entry),
// with codes drawn at random among the roots, the entries defined and the
// entry about to be defined, and, where the stream is meant to be damaged,
// codes past it.
struct Stream {
  uint8_t m;
  std::vector<Code> codes;
  uint8_t width;
  uint32_t next;
  uint32_t max_size;
  bool first = true;
  uint64_t pixels = 0;           // decoded by the codes so far, when well-formed
  std::vector<uint32_t> length;  // of each entry
  uint32_t last_length = 0;

  explicit Stream(uint8_t min_code_size)
      : m(min_code_size), width(uint8_t(m + 1)), next(0), max_size(0), length(4096, 0) {
    Emit(Clear());
  }
  uint16_t Clear() const { return uint16_t(1 << m); }
  uint16_t End() const { return uint16_t(Clear() + 1); }

  void Emit(uint16_t code) {
    codes.push_back({code, width});
    if (code == Clear()) {
      width = uint8_t(m + 1);
      next = Clear() + 2u;
      max_size = 2u * Clear();
      first = true;
      for (uint32_t k = 0; k < Clear(); ++k) length[k] = 1;
      return;
    }
    if (code == End()) return;
    const uint32_t len = code < next ? length[code] : last_length + 1;
    pixels += len;
    if (!first && next < 4096) {
      length[next] = last_length + 1;
      ++next;
      if (next >= max_size && max_size < 4096) {
        max_size *= 2;
        ++width;
      }
    }
    last_length = len;
    first = false;
  }

  // A code a well-formed stream may hold here: a root, an entry defined, or
  // (after the first code) the entry about to be defined; never one the
  // width cannot carry (sizes 0 and 1 start with more entries than codes).
  template <typename Rng>
  uint16_t Valid(Rng &rng) {
    const uint32_t roots = Clear();
    const uint32_t root = rng() % roots;
    if (first || rng() % 3 == 0) return uint16_t(root);
    const uint32_t defined = next - (roots + 2);
    uint32_t code = defined == 0 || rng() % 8 == 0 ? next : roots + 2 + rng() % defined;
    if (code >= 4096 || code >> width != 0) code = root;
    return uint16_t(code);
  }
};

struct StreamCase {
  std::string name;
  Bytes data;
  uint64_t pixels;  // what a well-formed stream decodes to, else 0
};

std::vector<StreamCase> StreamsFor(uint8_t m) {
  std::mt19937 rng(1000u + m);
  std::vector<StreamCase> cases;
  const std::vector<std::vector<size_t>> blockings = {{255}, {1, 2, 254}, {7}};
  auto add = [&](const std::string &name, const Stream &s, bool valid) {
    cases.push_back({name, Frame(m, Pack(s.codes), blockings[cases.size() % blockings.size()]),
                     valid ? s.pixels : 0});
  };
  {
    // The table grows through every width to 4096 entries, goes on at 12
    // bits with no clear code, is cleared there, and starts again.
    Stream s(m);
    while (s.next < 4096) s.Emit(s.Valid(rng));
    for (int k = 0; k < 300; ++k) s.Emit(s.Valid(rng));
    s.Emit(s.Clear());
    for (int k = 0; k < 50; ++k) s.Emit(s.Valid(rng));
    s.Emit(s.End());
    add("FullTableThenDeferredClear", s, true);
  }
  {
    // Clear codes after each growth, and two in a row.
    Stream s(m);
    for (int round = 0; round < 4; ++round) {
      const uint8_t grown = uint8_t(s.width + 1 + round % 2);
      while (s.width < grown && s.width < 12) s.Emit(s.Valid(rng));
      for (int k = 0; k < 5; ++k) s.Emit(s.Valid(rng));
      s.Emit(s.Clear());
      if (round == 2) s.Emit(s.Clear());
    }
    for (int k = 0; k < 20; ++k) s.Emit(s.Valid(rng));
    s.Emit(s.End());
    add("ClearAfterGrowth", s, true);
  }
  {
    // Damaged: first codes above the roots after clear codes, and codes past
    // the entry about to be defined.
    Stream s(m);
    for (int round = 0; round < 6; ++round) {
      for (int k = 0; k < 30; ++k) s.Emit(s.Valid(rng));
      s.Emit(s.Clear());
      const uint32_t above = s.Clear() + 2u;
      s.Emit(uint16_t(std::min<uint32_t>(above + rng() % 16, (1u << s.width) - 1)));
      for (int k = 0; k < 30; ++k) {
        const uint32_t span = (1u << s.width) - std::min<uint32_t>(s.next, 1u << s.width);
        s.Emit(k % 5 == 0 && span > 0 ? uint16_t(s.next + rng() % span) : s.Valid(rng));
      }
    }
    s.Emit(s.End());
    add("FirstCodesAboveTheRootsAndCodesPastTheTable", s, false);
  }
  {
    // Random codes of the right widths, well-formed or not.
    Stream s(m);
    for (int k = 0; k < 3000; ++k) s.Emit(uint16_t(rng() & ((1u << s.width) - 1)));
    add("RandomCodes", s, false);
  }
  return cases;
}

class ReferenceStreams : public testing::TestWithParam<uint8_t> {};

// Each stream is decoded into images of several sizes: where it has a known
// length, exactly that many pixels, a few fewer (a string then runs past the
// image's end) and a few more; otherwise small and large images, each in
// order and interlaced.
TEST_P(ReferenceStreams, AgreeOnGeneratedCodeStreams) {
  for (const StreamCase &c : StreamsFor(GetParam())) {
    std::vector<std::pair<uint16_t, uint16_t>> sizes = {{1, 1}, {7, 3}, {64, 9}, {300, 300}};
    if (c.pixels > 0) {
      // The stream gives exactly c.pixels: an image two pixels longer keeps
      // its last two.
      ASSERT_LT(c.pixels + 2, 65535u) << c.name;
      const Decoded d = Decode(Concat(c.data, kBeyond), uint16_t(c.pixels + 2), 1);
      ASSERT_EQ(
          d.pixels[c.pixels - 1] == X || d.pixels[c.pixels] != X || d.pixels[c.pixels + 1] != X,
          false)
          << c.name;
      for (const uint64_t n : {c.pixels, c.pixels - 1, c.pixels - 3, c.pixels + 2}) {
        if (n % 3 == 0) sizes.push_back({uint16_t(n / 3), 3});
        sizes.push_back({uint16_t(n), 1});
      }
    }
    for (const auto &[width, height] : sizes) {
      for (const bool interlace : {false, true}) {
        const Bytes stream = Concat(c.data, kBeyond);
        EXPECT_EQ(
            decodecompare::CompareImageData(stream.data(), stream.size(), width, height, interlace),
            "")
            << c.name << ", " << width << " x " << height << (interlace ? " interlaced" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Decoder, ReferenceStreams, testing::Range<uint8_t>(0, 12),
                         [](const testing::TestParamInfo<uint8_t> &info) {
                           return "MinimumCodeSize" + std::to_string(int(info.param));
                         });

}  // namespace
