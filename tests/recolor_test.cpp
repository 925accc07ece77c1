// The colour groups and the recolouring of a portrait under a template.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "morvpal.h"
#include "recolor.h"
#include "testutil.h"

using testutil::ImagePtr;
using testutil::PalettePtr;

namespace {

RGBtype OfBrightness(int b) {
  // Spreads b over the three components, each at most 255.
  RGBtype c{};
  c.red = uint8_t(std::min(b, 255));
  c.green = uint8_t(std::min(std::max(b - 255, 0), 255));
  c.blue = uint8_t(std::max(b - 510, 0));
  return c;
}

PalettePtr Palette(std::initializer_list<std::pair<int, RGBtype>> entries, RGBtype rest,
                   int16_t totalcolors = 256) {
  PalettePtr p(AllocatePalette());
  p->totalcolors = totalcolors;
  for (RGBtype &c : p->color) c = rest;
  for (const auto &e : entries) p->color[e.first] = e.second;
  return p;
}

const RGBtype kBlack{0, 0, 0};
const RGBtype kWhite{255, 255, 255};
const RGBtype kGrey{128, 128, 128};

// Template colours: 0 is the darkest, 1 the brightest, everything else grey.
PalettePtr PlainTemplatePalette() {
  return Palette({{0, kBlack}, {1, kWhite}}, kGrey);
}

TEST(ColourGroups, LookupAndApproval) {
  struct Row {
    int index;
    int16_t match;
    uint8_t approve;
  };
  const Row rows[] = {
      {11, 0, 12},    {50, 1, 51},    {48, 6, 48},    {49, 6, 49},    {16, 2, 16},
      {191, 20, 191}, {192, -1, 192}, {207, -1, 207}, {239, 24, 239}, {240, -1, 240},
      {0, -1, 0},     {255, -1, 255}, {12, -1, 12},   {199, 21, 199}, {232, -1, 232},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(mpalmatch(uint8_t(r.index)), r.match) << r.index;
    EXPECT_EQ(mpalapprove(uint8_t(r.index)), r.approve) << r.index;
  }
}

TEST(ColourGroups, TableCoversExactlyTheDocumentedIndices) {
  // The indices in no group: 0-10, 12-15, 192-198, 207, 232, 233, 240-255.
  for (int i = 0; i < 256; ++i) {
    const bool outside = i <= 10 || (i >= 12 && i <= 15) || (i >= 192 && i <= 198) || i == 207 ||
                         i == 232 || i == 233 || i >= 240;
    EXPECT_EQ(mpalmatch(uint8_t(i)) == -1, outside) << i;
  }
  EXPECT_EQ(mpalcnt, 25);
}

// One pixel: the template shows index t, the input shows a colour of the
// given brightness.
uint8_t RecolorOne(const gifpaltype &template_palette, uint8_t t, RGBtype input_colour,
                   uint8_t input_index = 7) {
  PalettePtr in_palette = Palette({{input_index, input_colour}}, kGrey);
  ImagePtr input = testutil::MakeImage(1, 1, input_index);
  input->palette = in_palette.get();
  ImagePtr tmpl = testutil::MakeImage(1, 1, t);
  tmpl->palette = const_cast<gifpaltype *>(&template_palette);
  RecolorPortrait(input.get(), tmpl.get());
  return input->pixels[0][0];
}

struct ShadeCase {
  int template_index;
  int brightness;
  int expected;
};

void PrintTo(const ShadeCase &c, std::ostream *os) {
  *os << "template " << c.template_index << ", brightness " << c.brightness;
}

class Shade : public testing::TestWithParam<ShadeCase> {};

TEST_P(Shade, BandEdges) {
  const ShadeCase &c = GetParam();
  PalettePtr tp = PlainTemplatePalette();
  EXPECT_EQ(RecolorOne(*tp, uint8_t(c.template_index), OfBrightness(c.brightness)), c.expected)
      << "template " << c.template_index << ", brightness " << c.brightness;
}

INSTANTIATE_TEST_SUITE_P(Recolor, Shade,
                         testing::Values(
                             // 8 indices: bands of 96 brightness values, darkest first.
                             ShadeCase{16, 0, 23}, ShadeCase{16, 95, 23}, ShadeCase{16, 96, 22},
                             ShadeCase{20, 671, 17}, ShadeCase{20, 672, 16}, ShadeCase{23, 765, 16},
                             // 48-55 hands both shades 51 and 50 to 51; 50 is never a shade.
                             ShadeCase{48, 383, 52}, ShadeCase{48, 384, 51}, ShadeCase{52, 575, 51},
                             ShadeCase{55, 576, 49},
                             // 16 indices: bands of 48.
                             ShadeCase{144, 47, 159}, ShadeCase{144, 48, 158},
                             ShadeCase{150, 720, 144}, ShadeCase{159, 719, 145},
                             // 6 indices: bands of 128.
                             ShadeCase{234, 0, 239}, ShadeCase{234, 127, 239},
                             ShadeCase{234, 128, 238}, ShadeCase{239, 639, 235},
                             ShadeCase{239, 640, 234}, ShadeCase{236, 765, 234},
                             // Single-index groups and indices in no group are copied.
                             ShadeCase{50, 0, 50}, ShadeCase{50, 765, 50}, ShadeCase{11, 400, 11},
                             ShadeCase{207, 400, 207}, ShadeCase{2, 765, 2}));

TEST(Recolor, InputBrightnessAloneChoosesTheShade) {
  PalettePtr tp = PlainTemplatePalette();
  // 300 as red and green, or spread evenly: the same shade.
  const RGBtype a{255, 45, 0};
  const RGBtype b{100, 100, 100};
  EXPECT_EQ(RecolorOne(*tp, 100, a), RecolorOne(*tp, 100, b));
  EXPECT_EQ(RecolorOne(*tp, 100, a), 103 - 300 * 8 / 768);
}

TEST(Recolor, DarkestAndBrightestTiesGoToTheLowestIndex) {
  // 20 and 30 are equally darkest, 5 and 200 equally brightest.
  PalettePtr tp = Palette({{20, kBlack}, {30, kBlack}, {5, kWhite}, {200, kWhite}}, kGrey);
  const RGBtype bright = OfBrightness(765);
  EXPECT_EQ(RecolorOne(*tp, 20, bright), 20);    // black: written as is
  EXPECT_EQ(RecolorOne(*tp, 30, bright), 24);    // only a dark colour: shaded
  EXPECT_EQ(RecolorOne(*tp, 5, bright, 9), 9);   // white: input kept
  EXPECT_EQ(RecolorOne(*tp, 200, bright), 199);  // only a bright colour: shaded
}

TEST(Recolor, OnlyEntriesBelowTotalcolorsCanBeBlackOrWhite) {
  // Entry 30 is black but lies past the 16 colours in use.
  PalettePtr tp = Palette({{3, kBlack}, {4, kWhite}, {30, kBlack}}, kGrey, 16);
  EXPECT_EQ(RecolorOne(*tp, 30, OfBrightness(765)), 24);
  EXPECT_EQ(RecolorOne(*tp, 3, OfBrightness(765)), 3);
}

TEST(Recolor, EntriesPastTotalcolorsNeverWinEvenWhenMoreExtreme) {
  // Of the 16 colours in use, 3 is the darkest and 4 the brightest; entries
  // 30 and 31, past them, are darker and brighter still.
  PalettePtr tp =
      Palette({{3, OfBrightness(50)}, {4, OfBrightness(600)}, {30, kBlack}, {31, kWhite}},
              OfBrightness(300), 16);
  const RGBtype bright = OfBrightness(765);
  EXPECT_EQ(RecolorOne(*tp, 3, bright), 3);      // black: written as is
  EXPECT_EQ(RecolorOne(*tp, 4, bright, 9), 9);   // white: input kept
  EXPECT_EQ(RecolorOne(*tp, 30, bright), 24);    // neither: shaded in its group
  EXPECT_EQ(RecolorOne(*tp, 31, bright), 24);
}

TEST(Recolor, AllColoursEquallyBrightMakeIndexZeroBlack) {
  PalettePtr tp = Palette({}, kGrey);
  // Index 0 is both black and white; black wins and is written.
  EXPECT_EQ(RecolorOne(*tp, 0, OfBrightness(400), 9), 0);
  EXPECT_EQ(RecolorOne(*tp, 17, OfBrightness(0)), 23);
}

TEST(Recolor, WhiteInsideAGroupKeepsTheInput) {
  PalettePtr tp = Palette({{0, kBlack}, {20, kWhite}}, kGrey);
  for (int b : {0, 400, 765}) EXPECT_EQ(RecolorOne(*tp, 20, OfBrightness(b), 9), 9) << b;
}

TEST(Recolor, WorksPixelByPixelInPlace) {
  // Column x, row y of the template holds a different rule at each place;
  // a swap of x and y or a read after the write would show.
  PalettePtr tp = PlainTemplatePalette();
  PalettePtr ip = Palette({{40, OfBrightness(0)}, {41, OfBrightness(765)}}, kGrey);
  const uint8_t tmpl_pixels[3][2] = {{0, 1}, {16, 16}, {207, 50}};  // [x][y]
  const uint8_t input_pixels[3][2] = {{41, 41}, {40, 41}, {40, 40}};
  ImagePtr tmpl =
      testutil::PatternImage(3, 2, [&](uint32_t x, uint32_t y) { return tmpl_pixels[x][y]; });
  ImagePtr input =
      testutil::PatternImage(3, 2, [&](uint32_t x, uint32_t y) { return input_pixels[x][y]; });
  tmpl->palette = tp.get();
  input->palette = ip.get();
  RecolorPortrait(input.get(), tmpl.get());

  const uint8_t expected[3][2] = {{0, 41}, {23, 16}, {207, 50}};
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 2; ++y) EXPECT_EQ(input->pixels[x][y], expected[x][y]) << x << "," << y;
  // The template is only read.
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 2; ++y) EXPECT_EQ(tmpl->pixels[x][y], tmpl_pixels[x][y]);
}

TEST(Recolor, BrokenGuaranteesChangeNothingOutsideTheOverlap) {
  PalettePtr tp = PlainTemplatePalette();
  PalettePtr ip = Palette({}, kGrey);
  ImagePtr tmpl = testutil::MakeImage(5, 5, 207);
  tmpl->palette = tp.get();

  // A smaller input is recoloured where both images have pixels; the
  // sanitizer build catches any access beyond it.
  ImagePtr small = testutil::MakeImage(2, 3, 9);
  small->palette = ip.get();
  RecolorPortrait(small.get(), tmpl.get());
  EXPECT_EQ(testutil::RowMajor(*small), testutil::Bytes(6, 207));

  // Without a colour table nothing is touched.
  ImagePtr no_table = testutil::MakeImage(5, 5, 9);
  RecolorPortrait(no_table.get(), tmpl.get());
  EXPECT_EQ(testutil::RowMajor(*no_table), testutil::Bytes(25, 9));
  tmpl->palette = nullptr;
  no_table->palette = ip.get();
  RecolorPortrait(no_table.get(), tmpl.get());
  EXPECT_EQ(testutil::RowMajor(*no_table), testutil::Bytes(25, 9));
}

}  // namespace
