// The editing operations: palette copy and search, pixel rewrites, copy and
// draw between images.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "agif.h"
#include "testutil.h"

using testutil::ImagePtr;
using testutil::PalettePtr;
using testutil::PatternImage;
using testutil::RowMajor;

namespace {

struct Entry {
  int index;
  RGBtype color;
};

constexpr RGBtype kBlack{0, 0, 0};
constexpr RGBtype kWhite{255, 255, 255};
constexpr RGBtype kTeal{10, 120, 130};

// A new table, every entry `fill`, then `entries` set on top.
PalettePtr MakePalette(int16_t totalcolors, RGBtype fill, const std::vector<Entry> &entries) {
  PalettePtr palette(AllocatePalette());
  for (RGBtype &c : palette->color) c = fill;
  for (const Entry &e : entries) palette->color[e.index] = e.color;
  palette->totalcolors = totalcolors;
  return palette;
}

// The shape ReadPalette gives a 16-colour table from a file: totalcolors 16,
// grey levels in entries 0..15 and entries 16..255 still black.
PalettePtr SixteenColourFileTable() {
  PalettePtr palette(AllocatePalette());
  for (int n = 0; n < 16; ++n) {
    const uint8_t level = uint8_t(16 * (n + 1) - 1);
    palette->color[n] = RGBtype{level, level, level};
  }
  palette->totalcolors = 16;
  return palette;
}

bool SameColor(const RGBtype &a, const RGBtype &b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// ---- CopyPalette ---------------------------------------------------------

TEST(CopyPalette, FourColoursIntoNewTable) {
  PalettePtr src = MakePalette(
      4, kWhite, {{0, {1, 2, 3}}, {1, {4, 5, 6}}, {2, {7, 8, 9}}, {3, {250, 251, 252}}});
  src->sorted = 1;
  PalettePtr dest(AllocatePalette());
  CopyPalette(dest.get(), src.get());
  EXPECT_EQ(dest->totalcolors, 4);
  EXPECT_EQ(dest->sorted, 1);
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(SameColor(dest->color[n], src->color[n])) << n;
  // src's entries 4..255 are white: none of them may come across.
  for (int n = 4; n < 256; ++n) EXPECT_TRUE(SameColor(dest->color[n], kBlack)) << n;
}

TEST(CopyPalette, LeavesEntriesFromTotalcolorsOnAlone) {
  PalettePtr src = MakePalette(2, kWhite, {});
  PalettePtr dest = MakePalette(256, kTeal, {});
  dest->sorted = 1;
  CopyPalette(dest.get(), src.get());
  EXPECT_EQ(dest->totalcolors, 2);
  EXPECT_EQ(dest->sorted, 0);
  EXPECT_TRUE(SameColor(dest->color[1], kWhite));
  EXPECT_TRUE(SameColor(dest->color[2], kTeal));
  EXPECT_TRUE(SameColor(dest->color[255], kTeal));
}

// Out-of-range counts are copied as they are, but the copy stays within the
// 256 entries; the sanitizer build reports any access past them.
TEST(CopyPalette, StrayTotalcolorsStaysInsideTheTable) {
  for (int16_t total : {int16_t(300), int16_t(-5)}) {
    PalettePtr src = MakePalette(total, kWhite, {});
    PalettePtr dest(AllocatePalette());
    CopyPalette(dest.get(), src.get());
    EXPECT_EQ(dest->totalcolors, total);
    const RGBtype expected = total > 0 ? kWhite : kBlack;
    EXPECT_TRUE(SameColor(dest->color[0], expected)) << total;
    EXPECT_TRUE(SameColor(dest->color[255], expected)) << total;
  }
}

// ---- ExactColor ----------------------------------------------------------

struct ExactCase {
  const char *name;
  int16_t totalcolors;
  std::vector<Entry> entries;  // on a black table
  RGBtype query;
  int16_t expected;
};

void PrintTo(const ExactCase &c, std::ostream *os) {
  *os << c.name;
}

class Exact : public testing::TestWithParam<ExactCase> {};

TEST_P(Exact, FirstMatchBelowTotalcolors) {
  const ExactCase &c = GetParam();
  PalettePtr palette = MakePalette(c.totalcolors, kBlack, c.entries);
  EXPECT_EQ(ExactColor(palette.get(), c.query.red, c.query.green, c.query.blue), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edit, Exact,
    testing::Values(ExactCase{"EmptyTable", 0, {}, kBlack, -1},
                    ExactCase{"FirstEntryOnceInUse", 1, {}, kBlack, 0},
                    ExactCase{"DuplicatesGiveTheLower", 16, {{3, kTeal}, {7, kTeal}}, kTeal, 3},
                    ExactCase{"LastEntryInUse", 8, {{7, kTeal}}, kTeal, 7},
                    ExactCase{"EntryAtTotalcolors", 8, {{8, kTeal}}, kTeal, -1},
                    ExactCase{"EntryPastTotalcolors", 16, {{200, kTeal}}, kTeal, -1},
                    ExactCase{"OneComponentOff", 16, {{2, {10, 120, 131}}}, kTeal, -1},
                    ExactCase{"Entry255OfAFullTable", 256, {{255, kTeal}}, kTeal, 255},
                    // Past 256 the search stops at the last entry that exists.
                    ExactCase{"TotalcolorsAbove256", 300, {{255, kTeal}}, kTeal, 255},
                    ExactCase{"NegativeTotalcolors", -1, {}, kBlack, -1}),
    [](const testing::TestParamInfo<ExactCase> &info) { return info.param.name; });

// ---- ClosestColor --------------------------------------------------------

struct ClosestCase {
  const char *name;
  RGBtype fill;
  std::vector<Entry> entries;
  RGBtype query;
  int16_t ignore;
  int16_t expected;
};

void PrintTo(const ClosestCase &c, std::ostream *os) {
  *os << c.name;
}

class Closest : public testing::TestWithParam<ClosestCase> {};

TEST_P(Closest, NearestOverAllEntries) {
  const ClosestCase &c = GetParam();
  // totalcolors 2 throughout: the search must not care.
  PalettePtr palette = MakePalette(2, c.fill, c.entries);
  EXPECT_EQ(ClosestColor(palette.get(), c.query.red, c.query.green, c.query.blue, c.ignore),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edit, Closest,
    testing::Values(
        ClosestCase{"ExactAtIgnoreAndHigher", kBlack, {{5, kTeal}, {9, kTeal}}, kTeal, 5, 9},
        ClosestCase{"FirstOfTwoExact", kBlack, {{5, kTeal}, {9, kTeal}}, kTeal, -1, 5},
        ClosestCase{"ExactOnlyAtIgnore",
                    kBlack,
                    {{5, kTeal}, {9, {12, 120, 130}}, {11, {11, 120, 130}}},
                    kTeal,
                    5,
                    11},
        // Entries 3 and 7 both lie at distance 1; everything else is black.
        ClosestCase{"TieGoesToLowerIndex",
                    kBlack,
                    {{3, {101, 100, 100}}, {7, {100, 99, 100}}},
                    {100, 100, 100},
                    -1,
                    3},
        ClosestCase{"TieAfterIgnoredNearer",
                    kBlack,
                    {{2, {100, 100, 100}}, {3, {101, 100, 100}}, {7, {100, 99, 100}}},
                    {100, 100, 100},
                    2,
                    3},
        ClosestCase{"EntryPastTotalcolors", kWhite, {{200, kTeal}}, kTeal, -1, 200},
        ClosestCase{"Entry255", kWhite, {{255, {1, 1, 1}}}, kBlack, -1, 255},
        // 181² x 3 = 98283 wraps to 32747 in 16 bits and would beat 255² = 65025.
        ClosestCase{
            "DistancesPast16Bits", kWhite, {{3, {181, 181, 181}}, {7, {0, 0, 255}}}, kBlack, -1, 7},
        // Nothing lies nearer than the starting distance, so entry 0 stands.
        ClosestCase{"AllWhiteAskedForBlack", kWhite, {}, kBlack, -1, 0},
        ClosestCase{"AllWhiteAskedForBlackIgnoring0", kWhite, {}, kBlack, 0, 0}),
    [](const testing::TestParamInfo<ClosestCase> &info) { return info.param.name; });

TEST(ClosestColor, BlackFromSixteenColourFileTableIsFirstUnusedEntry) {
  PalettePtr palette = SixteenColourFileTable();
  EXPECT_EQ(ExactColor(palette.get(), 0, 0, 0), -1);
  EXPECT_EQ(ClosestColor(palette.get(), 0, 0, 0, -1), 16);
  EXPECT_EQ(ClosestColor(palette.get(), 0, 0, 0, 16), 17);
}

// ---- SwapColors and RemapColors ------------------------------------------

// Every value 0..255 at least once, each column different.
ImagePtr AllValues() {
  return PatternImage(17, 16, [](uint32_t x, uint32_t y) { return (16 * x + y) % 256; });
}

struct Change {
  uint8_t from, to;
};

struct RewriteCase {
  const char *name;
  bool swap;  // SwapColors, else RemapColors
  int16_t a, b;
  std::vector<Change> changes;  // every other value stays
};

void PrintTo(const RewriteCase &c, std::ostream *os) {
  *os << c.name;
}

class Rewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, ChangesOnlyTheNamedValues) {
  const RewriteCase &c = GetParam();
  ImagePtr image = AllValues();
  const testutil::Bytes before = RowMajor(*image);
  if (c.swap)
    SwapColors(image.get(), c.a, c.b);
  else
    RemapColors(image.get(), c.a, c.b);

  testutil::Bytes expected = before;
  for (uint8_t &v : expected) {
    for (const Change &change : c.changes) {
      if (v == change.from) {
        v = change.to;
        break;
      }
    }
  }
  EXPECT_EQ(RowMajor(*image), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edit, Rewrite,
    testing::Values(RewriteCase{"Swap", true, 3, 250, {{3, 250}, {250, 3}}},
                    RewriteCase{"SwapEnds", true, 0, 255, {{0, 255}, {255, 0}}},
                    RewriteCase{"SwapSame", true, 7, 7, {}},
                    RewriteCase{"Remap", false, 3, 250, {{3, 250}}},
                    RewriteCase{"RemapSame", false, 7, 7, {}},
                    // -1 is no pixel value: it must not be taken for 255.
                    RewriteCase{"SwapMinusOne", true, -1, 9, {}},
                    RewriteCase{"RemapMinusOne", false, -1, 9, {}},
                    // 300 would alias 44 if narrowed.
                    RewriteCase{"SwapOutOfRange", true, 5, 300, {}},
                    RewriteCase{"RemapToOutOfRange", false, 5, 300, {}},
                    RewriteCase{"RemapFromOutOfRange", false, 300, 5, {}}),
    [](const testing::TestParamInfo<RewriteCase> &info) { return info.param.name; });

TEST(SwapColors, TwiceRestores) {
  ImagePtr image = AllValues();
  const testutil::Bytes before = RowMajor(*image);
  SwapColors(image.get(), 12, 200);
  ASSERT_NE(RowMajor(*image), before);
  SwapColors(image.get(), 12, 200);
  EXPECT_EQ(RowMajor(*image), before);
}

// ---- CopyImage and DrawImage ---------------------------------------------

// Where the source lands: dest columns x..x+w-1, rows y..y+h-1 take src's
// pixels from (sx, sy) on. Pixels of src equal to `kept` leave dest alone.
struct Landing {
  uint32_t x, y, w, h;
  uint32_t sx, sy;
};

testutil::Bytes Expected(const gifimgtype &dest_before, const gifimgtype &src, const Landing &l,
                         int kept) {
  testutil::Bytes out;
  for (uint32_t y = 0; y < dest_before.height; ++y) {
    for (uint32_t x = 0; x < dest_before.width; ++x) {
      uint8_t v = dest_before.pixels[x][y];
      if (x >= l.x && x < l.x + l.w && y >= l.y && y < l.y + l.h) {
        const uint8_t s = src.pixels[l.sx + x - l.x][l.sy + y - l.y];
        if (s != kept) v = s;
      }
      out.push_back(v);
    }
  }
  return out;
}

// Source pixels 1..99 that tell their column and row; dest pixels 200 and up.
ImagePtr CopySource() {
  return PatternImage(6, 5, [](uint32_t x, uint32_t y) { return 10 * x + y + 1; });
}
ImagePtr CopyDest() {
  return PatternImage(8, 7, [](uint32_t x, uint32_t y) { return 200 + x + 7 * y; });
}

struct CopyCase {
  const char *name;
  uint16_t xoff, yoff, xlow, ylow, xhigh, yhigh;
  Landing landing;  // w or h 0: nothing copied
};

void PrintTo(const CopyCase &c, std::ostream *os) {
  *os << c.name;
}

class Copy : public testing::TestWithParam<CopyCase> {};

TEST_P(Copy, RectangleCutAtBothImages) {
  const CopyCase &c = GetParam();
  ImagePtr src = CopySource();
  ImagePtr dest = CopyDest();
  const ImagePtr before = CopyDest();
  // Neither the transparent index nor the images' own positions take part.
  src->transparent = 23;
  src->xoff = 2;
  src->yoff = 1;
  dest->xoff = 3;
  CopyImage(dest.get(), src.get(), c.xoff, c.yoff, c.xlow, c.ylow, c.xhigh, c.yhigh);
  EXPECT_EQ(RowMajor(*dest), Expected(*before, *src, c.landing, -1));
}

// src is 6 x 5, dest 8 x 7.
INSTANTIATE_TEST_SUITE_P(
    Edit, Copy,
    testing::Values(CopyCase{"Whole", 0, 0, 0, 0, 5, 4, {0, 0, 6, 5, 0, 0}},
                    CopyCase{"Inner", 3, 1, 1, 2, 3, 3, {3, 1, 3, 2, 1, 2}},
                    CopyCase{"SinglePixel", 4, 6, 2, 3, 2, 3, {4, 6, 1, 1, 2, 3}},
                    CopyCase{"XlowAboveXhigh", 0, 0, 3, 0, 2, 4, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"YlowAboveYhigh", 0, 0, 0, 3, 5, 2, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"XoffAtDestWidth", 8, 0, 0, 0, 5, 4, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"YoffAtDestHeight", 0, 7, 0, 0, 5, 4, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"LastDestColumn", 7, 0, 0, 0, 5, 4, {7, 0, 1, 5, 0, 0}},
                    CopyCase{"PastDestRight", 5, 0, 0, 0, 5, 4, {5, 0, 3, 5, 0, 0}},
                    CopyCase{"PastDestBottom", 0, 4, 0, 0, 5, 4, {0, 4, 6, 3, 0, 0}},
                    CopyCase{"PastSrcRight", 0, 0, 4, 0, 20, 4, {0, 0, 2, 5, 4, 0}},
                    CopyCase{"PastSrcBottom", 0, 0, 0, 3, 5, 9, {0, 0, 6, 2, 0, 3}},
                    // Cut by dest in x and by src in y at the same time.
                    CopyCase{"PastBothEdges", 6, 1, 1, 2, 5, 65535, {6, 1, 2, 3, 1, 2}},
                    CopyCase{"RectangleStartsPastSrc", 0, 0, 6, 5, 9, 9, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"BoundsOf65535", 1, 1, 0, 0, 65535, 65535, {1, 1, 6, 5, 0, 0}},
                    CopyCase{
                        "LowBoundsOf65535", 0, 0, 65535, 65535, 65535, 65535, {0, 0, 0, 0, 0, 0}},
                    CopyCase{"OffsetsOf65535", 65535, 65535, 0, 0, 5, 4, {0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<CopyCase> &info) { return info.param.name; });

// The 16x16 source holds every value 0..255 once, at column v / 16, row v % 16;
// dest is a 95 x 95 portrait-sized image.
ImagePtr DrawSource() {
  return PatternImage(16, 16, [](uint32_t x, uint32_t y) { return 16 * x + y; });
}
ImagePtr DrawDest() {
  return PatternImage(95, 95, [](uint32_t x, uint32_t y) { return (x + 3 * y) % 256; });
}

struct DrawCase {
  const char *name;
  uint16_t xoff, yoff;
  int16_t transparent;
  int kept;  // the src value left out, or -1
  Landing landing;
};

void PrintTo(const DrawCase &c, std::ostream *os) {
  *os << c.name;
}

class Draw : public testing::TestWithParam<DrawCase> {};

TEST_P(Draw, AtSrcPositionWithoutTransparentPixels) {
  const DrawCase &c = GetParam();
  ImagePtr src = DrawSource();
  src->xoff = c.xoff;
  src->yoff = c.yoff;
  src->transparent = c.transparent;
  ImagePtr dest = DrawDest();
  const ImagePtr before = DrawDest();
  dest->xoff = 40;  // places dest on its screen, not src on dest
  dest->yoff = 40;
  DrawImage(dest.get(), src.get());
  EXPECT_EQ(RowMajor(*dest), Expected(*before, *src, c.landing, c.kept));
}

INSTANTIATE_TEST_SUITE_P(
    Edit, Draw,
    testing::Values(DrawCase{"Inside", 10, 20, -1, -1, {10, 20, 16, 16, 0, 0}},
                    // -1 must not be taken for 255, which sits at column 15, row 15.
                    DrawCase{"MinusOneDrawsEverything", 0, 0, -1, -1, {0, 0, 16, 16, 0, 0}},
                    DrawCase{"TransparentKeepsDest", 0, 0, 255, 255, {0, 0, 16, 16, 0, 0}},
                    DrawCase{"TransparentZero", 30, 30, 0, 0, {30, 30, 16, 16, 0, 0}},
                    // 300 is no pixel value; narrowed it would leave out 44.
                    DrawCase{"OutOfRangeTransparent", 0, 0, 300, -1, {0, 0, 16, 16, 0, 0}},
                    DrawCase{"Xoff90On95Wide", 90, 0, 33, 33, {90, 0, 5, 16, 0, 0}},
                    DrawCase{"Yoff90On95High", 0, 90, -1, -1, {0, 90, 16, 5, 0, 0}},
                    DrawCase{"LastColumnAndRow", 94, 94, -1, -1, {94, 94, 1, 1, 0, 0}},
                    DrawCase{"XoffAtDestWidth", 95, 0, -1, -1, {0, 0, 0, 0, 0, 0}},
                    DrawCase{"Offsets65535", 65535, 65535, -1, -1, {0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<DrawCase> &info) { return info.param.name; });

// A source as wide as an image can be, drawn at the far end of a dest of the
// same width: only its first column fits, and the sum of offset and column
// must not wrap back to column 0.
TEST(CopyAndDraw, WidestImagesDoNotWrap) {
  ImagePtr src = PatternImage(65535, 1, [](uint32_t x, uint32_t) { return x == 0 ? 7 : 9; });
  ImagePtr dest = testutil::MakeImage(65535, 1, 1);
  src->xoff = 65534;
  DrawImage(dest.get(), src.get());
  EXPECT_EQ(dest->pixels[65534][0], 7);
  EXPECT_EQ(dest->pixels[0][0], 1);
  EXPECT_EQ(dest->pixels[1][0], 1);

  CopyImage(dest.get(), src.get(), 65533, 0, 1, 0, 65535, 65535);
  EXPECT_EQ(dest->pixels[65533][0], 9);
  EXPECT_EQ(dest->pixels[65534][0], 9);
  EXPECT_EQ(dest->pixels[0][0], 1);
}

// A source taller than the rows left below its offset by more than the
// guard behind a column: cut at dest's last row, it must not run on into the
// next column's pixels, which a plain build would never notice otherwise.
TEST(CopyAndDraw, TallSourceStopsAtDestsLastRow) {
  ImagePtr src = testutil::MakeImage(1, 40, 7);
  ImagePtr dest = testutil::MakeImage(3, 95, 1);
  src->yoff = 90;
  DrawImage(dest.get(), src.get());
  for (uint32_t y = 0; y < 95; ++y) {
    EXPECT_EQ(dest->pixels[0][y], y < 90 ? 1 : 7) << "row " << y;
    EXPECT_EQ(dest->pixels[1][y], 1) << "the next column, row " << y;
    EXPECT_EQ(dest->pixels[2][y], 1) << "the column after, row " << y;
  }
}

// A dest whose columns are the test's own, each between guard bytes, so that
// a write past a column's rows shows in every build, not only where a
// sanitizer guards the library's storage.
class GuardedDest {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xEE;

  GuardedDest(uint16_t width, uint16_t height, uint8_t fill)
      : stride_(height + 2 * kGuard), bytes_(width * stride_, kGuardByte), columns_(width) {
    for (uint32_t x = 0; x < width; ++x) {
      columns_[x] = bytes_.data() + x * stride_ + kGuard;
      std::fill(columns_[x], columns_[x] + height, fill);
    }
    image_.width = width;
    image_.height = height;
    image_.pixels = columns_.data();
  }
  gifimgtype *get() { return &image_; }
  // The first guard byte written, as a column and an offset from its row 0,
  // or "" when every one is as it was.
  std::string GuardWritten() const {
    for (size_t at = 0; at < bytes_.size(); ++at) {
      const size_t row = at % stride_;
      if ((row < kGuard || row >= kGuard + image_.height) && bytes_[at] != kGuardByte)
        return "column " + std::to_string(at / stride_) + ", row " +
               std::to_string(int64_t(row) - int64_t(kGuard));
    }
    return "";
  }

 private:
  size_t stride_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t *> columns_;
  gifimgtype image_{};
};

// A source 40 rows tall placed at row 90 of a 95-row dest, by either call:
// rows 90 to 94 of the first column take it, and nothing past row 94 nor in
// the next columns is written.
TEST(CopyAndDraw, TallSourceWritesNothingPastDestsRows) {
  ImagePtr src = testutil::MakeImage(1, 40, 7);
  src->yoff = 90;
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "CopyImage" : "DrawImage");
    GuardedDest dest(3, 95, 1);
    if (copy)
      CopyImage(dest.get(), src.get(), 0, 90, 0, 0, 0, 39);
    else
      DrawImage(dest.get(), src.get());
    EXPECT_EQ(dest.GuardWritten(), "");
    for (uint32_t y = 0; y < 95; ++y) {
      EXPECT_EQ(dest.get()->pixels[0][y], y < 90 ? 1 : 7) << "row " << y;
      EXPECT_EQ(dest.get()->pixels[1][y], 1) << "the next column, row " << y;
    }
  }
}

}  // namespace
