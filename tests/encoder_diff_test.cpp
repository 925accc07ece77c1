// The encoder against the plain reference encoder (reference_encoder.cpp):
// byte for byte, over the benchmark's images and over images made to reach
// every path of the encoder: the string of key 0 found, lost to a probe and
// found again; long runs; table clears; every colour count; interlacing; odd
// sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agif.h"
#include "encode_compare.h"
#include "images.h"
#include "testutil.h"

using testutil::ImagePtr;
using testutil::PalettePtr;

namespace {

void ExpectSameAsReference(const gifimgtype &image) {
  EXPECT_EQ(encodecompare::CompareImageData(image), "");
}

PalettePtr Colours(int16_t totalcolors) {
  PalettePtr palette(AllocatePalette());
  palette->totalcolors = totalcolors;
  return palette;
}

// The largest pixel value plus one that a colour count's code size carries:
// at least 2 bits, and 2 again for a count above 256.
uint32_t PixelLimit(int16_t colours) {
  if (colours <= 4 || colours > 256) return 4;
  uint32_t bits = 2;
  while ((1 << bits) < colours) ++bits;
  return 1u << bits;
}

// Rows of runs: each run one value below `colours`, of a length from 1 to
// `longest`, and pixel 0 `zeros` percent of the time. Short runs give the
// dictionary its ordinary work, long ones the run cache, and many zeros give
// key 0 every chance to be placed. Key 0 is lost to a probe only when its
// first slot, 0, was taken before it, as by pixel k after the single pixel
// 16 k: with `primers` set, a run is that pair instead one time in ten.
ImagePtr Runs(uint16_t width, uint16_t height, uint32_t colours, uint32_t longest, uint32_t zeros,
              uint32_t seed, bool primers = false) {
  uint32_t state = seed;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  uint32_t left = 0, value = 0, primer = 0;
  return testutil::PatternImage(width, height, [&](uint32_t, uint32_t) {
    if (primer != 0) {
      const uint32_t k = primer;
      primer = 0;
      return k;
    }
    if (left == 0) {
      if (primers && colours == 256 && next() % 10 == 0) {
        primer = 1 + next() % 15;
        return 16 * primer;
      }
      left = 1 + next() % longest;
      value = next() % 100 < zeros ? 0 : next() % colours;
    }
    --left;
    return value;
  });
}

// ---- The benchmark's images ---------------------------------------------------

TEST(EncoderDiff, BenchmarkImages) {
  bench::TestImage photo = bench::PhotoImage(4096, 4096, "photo");
  bench::TestImage images[] = {
      bench::Interlaced(photo, "photo-interlaced"), bench::NoiseImage(4096, 4096, "noise"),
      bench::FlatImage(4096, 4096, "flat"), bench::ShapesImage(4096, 4096, "shapes"),
      bench::PhotoImage(95, 95, "portrait"),
      // The second generator's short, unforeseeable strings, at a size the
      // sanitizer build also codes quickly.
      bench::DitheredPhotoImage(1024, 1024, "photo-dithered")};
  SCOPED_TRACE(photo.name);
  ExpectSameAsReference(*photo.image);
  bench::Release(photo);
  for (bench::TestImage &t : images) {
    SCOPED_TRACE(t.name);
    ExpectSameAsReference(*t.image);
    bench::Release(t);
  }
}

// ---- Key 0 ---------------------------------------------------------------------

struct ZeroCase {
  const char *name;
  uint16_t width, height;
  int16_t colours;
  uint32_t zeros;  // percent of runs that are 0; 100: nothing but 0
  uint32_t longest;
  bool interlace;
};

class EncoderDiffZero : public testing::TestWithParam<ZeroCase> {};

TEST_P(EncoderDiffZero, SameAsReference) {
  const ZeroCase &c = GetParam();
  PalettePtr palette = Colours(c.colours);
  ImagePtr image = Runs(c.width, c.height, PixelLimit(c.colours), c.longest, c.zeros, 77, true);
  image->palette = palette.get();
  image->interlace = c.interlace ? 1 : 0;
  ExpectSameAsReference(*image);
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, EncoderDiffZero,
    testing::Values(ZeroCase{"AllZero", 1000, 700, 256, 100, 1, false},
                    ZeroCase{"AllZeroInterlaced", 333, 517, 2, 100, 1, true},
                    ZeroCase{"AllZeroOnePixelWide", 1, 3001, 16, 100, 1, true},
                    ZeroCase{"ZeroPairsAmongNoise", 640, 480, 256, 60, 2, false},
                    ZeroCase{"ZeroPairsFewColours", 777, 333, 4, 50, 3, true},
                    ZeroCase{"ZeroRunsAmongShortRuns", 1201, 401, 256, 40, 40, false},
                    ZeroCase{"LongZeroRuns", 2000, 300, 64, 70, 3000, false},
                    // Runs of 0 long enough for the run cache, between
                    // strings whose probes keep taking key 0's slot.
                    ZeroCase{"ZeroRunsAmongNoise", 1500, 400, 256, 50, 60, false},
                    ZeroCase{"ZeroRunsAmongNoiseInterlaced", 999, 501, 256, 50, 80, true}),
    [](const testing::TestParamInfo<ZeroCase> &info) { return info.param.name; });

// Key 0 dropping out while the run cache holds the chain of 0s that starts
// with it. The string 16 k + k takes slot 0, key 0's first slot, so key 0
// goes to the slot its probe reaches first, 5002; a long run of 0s then
// gives codes to 00, 000, ... and the run cache remembers them. The string
// 16 j + j, j another pixel, also starts at slot 0 and probes on to 5002,
// where it takes key 0's place: 00 has gone, and the next run of 0s must
// give it a new code rather than follow the remembered chain. A run of 3s
// before each run of 0s sends the 0s to the run cache as a run of their own
// rather than as pairs of 0s. Rows of `width` pixels cut the runs at other
// places.
TEST(EncoderDiff, RunCacheForgetsZeroRunsWhenKeyZeroDrops) {
  for (int16_t colours : {int16_t(256), int16_t(64)}) {
    std::vector<uint8_t> pixels;
    for (uint32_t k = 1; 16 * (k + 1) < uint32_t(colours); ++k) {
      const uint32_t j = k + 1;
      pixels.insert(pixels.end(), {uint8_t(16 * k), uint8_t(k)});
      pixels.insert(pixels.end(), 30, 3);
      pixels.insert(pixels.end(), 40 + 20 * k, 0);
      pixels.insert(pixels.end(), {uint8_t(16 * j), uint8_t(j)});
      pixels.insert(pixels.end(), 30, 3);
      pixels.insert(pixels.end(), 300, 0);
    }
    for (uint32_t width : {uint32_t(pixels.size()), 37u, 331u}) {
      SCOPED_TRACE(std::to_string(colours) + " colours, rows of " + std::to_string(width));
      const uint32_t height = uint32_t(pixels.size() + width - 1) / width;
      PalettePtr palette = Colours(colours);
      ImagePtr image =
          testutil::PatternImage(uint16_t(width), uint16_t(height), [&](uint32_t x, uint32_t y) {
            const size_t at = size_t(y) * width + x;
            return at < pixels.size() ? pixels[at] : uint8_t(0);
          });
      image->palette = palette.get();
      ExpectSameAsReference(*image);
    }
  }
}

// ---- Every colour count ---------------------------------------------------------

class EncoderDiffColours : public testing::TestWithParam<int16_t> {};

// Odd sizes that change with the count, short runs, long runs and zeros,
// interlaced and not; the larger images fill the table several times.
TEST_P(EncoderDiffColours, SameAsReference) {
  const int16_t colours = GetParam();
  PalettePtr palette = Colours(colours);
  const uint32_t limit = PixelLimit(colours);
  const uint32_t n = uint32_t(colours < 0 ? -colours : colours);
  const uint16_t width = uint16_t(1 + (n * 37) % 301);
  const uint16_t height = uint16_t(1 + (n * 53) % 211);
  for (bool interlace : {false, true}) {
    for (uint32_t longest : {1u, 6u, 90u}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                   (interlace ? " interlaced" : "") + ", runs up to " + std::to_string(longest));
      ImagePtr image = Runs(width, height, limit, longest, 10, n * 31 + longest, true);
      image->palette = palette.get();
      image->interlace = interlace ? 1 : 0;
      ExpectSameAsReference(*image);
    }
  }
}

std::vector<int16_t> AllColourCounts() {
  // 0, 1 and counts above 256 take code size 2, like 2 to 4.
  std::vector<int16_t> counts = {-1, 0, 1, 300};
  for (int16_t n = 2; n <= 256; ++n) counts.push_back(n);
  return counts;
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncoderDiffColours, testing::ValuesIn(AllColourCounts()),
                         [](const testing::TestParamInfo<int16_t> &info) {
                           const int16_t n = info.param;
                           return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n);
                         });

// ---- Sizes ------------------------------------------------------------------------

struct SizeCase {
  uint16_t width, height;
  bool interlace;
};

class EncoderDiffSize : public testing::TestWithParam<SizeCase> {};

TEST_P(EncoderDiffSize, SameAsReference) {
  const SizeCase &c = GetParam();
  PalettePtr palette = Colours(256);
  ImagePtr image = Runs(c.width, c.height, 256, 30, 20, c.width * 65537u + c.height);
  image->palette = palette.get();
  image->interlace = c.interlace ? 1 : 0;
  ExpectSameAsReference(*image);
  // Without a colour table the code size is 8.
  image->palette = nullptr;
  ExpectSameAsReference(*image);
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncoderDiffSize,
                         testing::Values(SizeCase{0, 0, false}, SizeCase{7, 0, false},
                                         SizeCase{5, 0, true}, SizeCase{1, 1, false},
                                         SizeCase{1, 1, true}, SizeCase{2, 7, true},
                                         SizeCase{9, 1, false}, SizeCase{255, 257, true},
                                         SizeCase{65535, 3, false}, SizeCase{3, 65535, true},
                                         SizeCase{4097, 17, false}));

// Large interlaced images in turn, each pass gathered from the columns
// while the gather's buffer and the state still hold the image before: one
// of odd sizes; a larger one; one wider than the gather's buffer holds 64
// rows of; one 65535 wide; and a smaller one after it.
TEST(EncoderDiff, LargeInterlacedImagesOneAfterAnother) {
  const SizeCase images[] = {{2049, 2047, true},
                             {2600, 2600, true},
                             {9001, 601, true},
                             {65535, 520, true},
                             {2000, 2000, true}};
  PalettePtr palette = Colours(256);
  for (const SizeCase &c : images) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ImagePtr image = Runs(c.width, c.height, 256, 12, 10, c.width * 31u + c.height);
    image->palette = palette.get();
    image->interlace = c.interlace ? 1 : 0;
    ExpectSameAsReference(*image);
  }
}

}  // namespace
