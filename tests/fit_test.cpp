// The fitted portrait's error diffusion: the light it keeps on flat greys,
// and every pixel's choice against a plain Floyd-Steinberg written out
// here in linear light.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "agif.h"
#include "colour_space.h"
#include "fit.h"
#include "resample.h"
#include "testutil.h"

using testutil::ImagePtr;
using testutil::PalettePtr;

namespace {

constexpr int kSide = kPortraitSide;

PalettePtr PaletteOf(const std::vector<RGBtype> &colours) {
  PalettePtr palette(AllocatePalette());
  palette->totalcolors = int16_t(colours.size());
  std::copy(colours.begin(), colours.end(), palette->color);
  return palette;
}

LinearRgb LinearOf(const RGBtype &c) {
  return {SrgbToLinear(c.red), SrgbToLinear(c.green), SrgbToLinear(c.blue)};
}

// The plain reference: rows top to bottom, even rows left to right and odd
// rows right to left; each pixel aims at its colour plus the error carried
// to it, that error held within -1..1 per channel, takes the entry nearest
// in OKLab to the aim clamped to 0..1 per channel (the lowest index on
// ties), and passes what the unclamped aim missed by, in linear light, 7/16
// ahead, 3/16 below behind, 5/16 below and 1/16 below ahead. Error that
// falls outside the square is dropped.
std::vector<uint8_t> ReferenceDither(const std::vector<CoveredPixel> &pixels,
                                     const gifpaltype &palette) {
  std::vector<LinearRgb> error(pixels.size(), LinearRgb{0, 0, 0});
  std::vector<uint8_t> chosen(pixels.size());
  auto pass = [&](int x, int y, const LinearRgb &e, double share) {
    if (x < 0 || x >= kSide || y >= kSide) return;
    LinearRgb &to = error[size_t(y) * kSide + x];
    to.r += e.r * share;
    to.g += e.g * share;
    to.b += e.b * share;
  };
  for (int y = 0; y < kSide; ++y) {
    const int ahead = y % 2 == 0 ? 1 : -1;
    for (int i = 0; i < kSide; ++i) {
      const int x = ahead == 1 ? i : kSide - 1 - i;
      const size_t at = size_t(y) * kSide + x;
      const LinearRgb &c = pixels[at].colour;
      LinearRgb want{c.r, c.g, c.b};
      want.r += std::clamp(error[at].r, -1.0, 1.0);
      want.g += std::clamp(error[at].g, -1.0, 1.0);
      want.b += std::clamp(error[at].b, -1.0, 1.0);
      const Oklab lab = LinearToOklab({std::clamp(want.r, 0.0, 1.0), std::clamp(want.g, 0.0, 1.0),
                                       std::clamp(want.b, 0.0, 1.0)});
      int best = 0;
      for (int k = 1; k < palette.totalcolors; ++k)
        if (OklabDistance2(LinearToOklab(LinearOf(palette.color[k])), lab) <
            OklabDistance2(LinearToOklab(LinearOf(palette.color[best])), lab))
          best = k;
      chosen[at] = uint8_t(best);
      const LinearRgb got = LinearOf(palette.color[best]);
      const LinearRgb e{want.r - got.r, want.g - got.g, want.b - got.b};
      pass(x + ahead, y, e, 7 / 16.0);
      pass(x - ahead, y + 1, e, 3 / 16.0);
      pass(x, y + 1, e, 5 / 16.0);
      pass(x + ahead, y + 1, e, 1 / 16.0);
    }
  }
  return chosen;
}

TEST(FitDither, FlatGreysKeepTheirLight) {
  // The left tenth of each picture is transparent and must take the
  // transparent index, error or no error around it; the rest is one grey,
  // whose light the dithered portrait must keep on average.
  std::vector<RGBtype> black_white = {{0, 0, 0}, {255, 255, 255}};
  std::vector<RGBtype> sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.push_back({uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i)});
  const uint8_t kTransparent = 200;
  // Within 0.02 of the grey's light: absolute as a share of white, relative
  // as a mean over sixteen greys.
  constexpr double kTolerance = 0.02;
  struct Row {
    const char *palette_name;
    const std::vector<RGBtype> &palette;
    uint8_t grey;
  } rows[] = {
      {"black and white", black_white, 64},
      {"black and white", black_white, 128},
      {"black and white", black_white, 192},
      {"16 greys", sixteen, 64},
      {"16 greys", sixteen, 100},
      {"16 greys", sixteen, 128},
      {"16 greys", sixteen, 192},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.palette_name << ", grey " << int(row.grey));
    PalettePtr palette = PaletteOf(row.palette);
    std::vector<uint8_t> rgba(size_t(kSide) * kSide * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = rgba[i + 1] = rgba[i + 2] = row.grey;
      rgba[i + 3] = (i / 4) % kSide < kSide / 10 ? 0 : 255;
    }
    FitOptions options;
    options.dither = true;
    options.transparent_index = kTransparent;
    ImagePtr portrait(FitPortrait({kSide, kSide, rgba.data()}, *palette, options));
    ASSERT_NE(portrait, nullptr);
    PalettePtr copy(portrait->palette);
    double light = 0;
    int opaque = 0;
    for (int x = 0; x < kSide; ++x)
      for (int y = 0; y < kSide; ++y) {
        const uint8_t index = portrait->pixels[x][y];
        ASSERT_EQ(index == kTransparent, x < kSide / 10) << x << "," << y;
        if (index == kTransparent) continue;
        ASSERT_LT(index, row.palette.size());
        light += SrgbToLinear(row.palette[index].red);
        ++opaque;
      }
    const double want = SrgbToLinear(row.grey), mean = light / opaque;
    if (row.palette.size() == 2)
      EXPECT_NEAR(mean, want, kTolerance) << "the share of white";
    else
      EXPECT_NEAR(mean / want, 1.0, kTolerance) << "the mean light";
  }
}

TEST(FitDither, EveryPixelAsThePlainReferenceChoosesIt) {
  // A 7 x 7 picture of strong colours, each pixel a 95 / 7 block of the
  // portrait, on four entries that reach none of them: the error carried is
  // large, so a share sent the wrong way, a row walked the wrong way or an
  // aim left unclamped changes many choices.
  const PalettePtr palette = PaletteOf({{0, 0, 0}, {255, 255, 255}, {180, 40, 30}, {30, 60, 160}});
  constexpr uint32_t kPicture = 7;
  std::mt19937 random(7);
  const uint8_t strong[] = {0, 255, 128, 230};
  std::vector<uint8_t> rgba(kPicture * kPicture * 4, 255);
  for (size_t i = 0; i < rgba.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) rgba[i + c] = strong[random() % 4];
  const FitPicture picture{kPicture, kPicture, rgba.data()};
  FitOptions options;
  options.dither = true;
  ImagePtr portrait(FitPortrait(picture, *palette, options));
  ASSERT_NE(portrait, nullptr);
  PalettePtr copy(portrait->palette);

  const std::vector<uint8_t> want =
      ReferenceDither(ResampleSquare(picture, CropFor(picture, options), kSide), *palette);
  int differ = 0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) differ += portrait->pixels[x][y] != want[size_t(y) * kSide + x];
  EXPECT_EQ(differ, 0) << "of " << kSide * kSide << " pixels";
}

}  // namespace
