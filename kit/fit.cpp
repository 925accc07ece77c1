// A picture made into a portrait: the crop chosen, the square resampled
// (resample.cpp), and each pixel given the palette entry nearest to it in
// OKLab, plainly or with Floyd-Steinberg error diffusion. The error is
// carried in linear light, where a share of white among black is the light
// the eye averages over them; OKLab lightness is not, and carrying its error
// made a flat grey come out lighter than it is.
//
// The nearest entry is found by trying all of them: a portrait has 9025
// pixels and a palette at most 256 entries, some 2.3 million distances, a
// few milliseconds even in the web page.
#include "fit.h"

#include <algorithm>
#include <vector>

#include "colour_space.h"
#include "portrait_file.h"
#include "resample.h"

namespace {

// Below half coverage a pixel counts as transparent, as a one-bit mask
// would draw it.
constexpr double kOpaqueFrom = 128 / 255.0;

// Floyd and Steinberg's weights, in sixteenths: ahead on this row, then
// behind, below and ahead on the next.
constexpr double kAhead = 7 / 16.0, kBelowBehind = 3 / 16.0, kBelow = 5 / 16.0,
                 kBelowAhead = 1 / 16.0;
static_assert(7 + 3 + 5 + 1 == 16, "the whole error is passed on");

// The colour aimed at is the pixel's plus the error carried to it. The
// nearest entry is sought for that aim kept inside the sRGB cube (0..1 in
// each channel of linear light), where OKLab means something. What is
// passed on is the whole miss, so that the light is kept: had the miss been
// taken from the clamped aim, a dark grey on black and white would come out
// twice as light, each white's deficit cut off at 0. Where the palette does
// not span a colour (no entry as green as a green pixel) the miss would grow
// along the row without end, so the error a pixel takes in is held within
// one whole range either way: flat greys on black and white, where a miss
// is widest, take in at most 0.82.
constexpr double kCubeMax = 1.0;
constexpr double kCarriedMax = 1.0;

// Each entry in OKLab, where the nearest is chosen, and in linear light,
// where what it misses by is measured.
struct Entries {
  std::vector<Oklab> lab;
  std::vector<LinearRgb> linear;
};

Entries PaletteEntries(const gifpaltype &palette) {
  const int count =
      palette.totalcolors >= 1 && palette.totalcolors <= 256 ? palette.totalcolors : 256;
  Entries entries;
  for (int i = 0; i < count; ++i) {
    const RGBtype &c = palette.color[i];
    const LinearRgb linear{SrgbToLinear(c.red), SrgbToLinear(c.green), SrgbToLinear(c.blue)};
    entries.linear.push_back(linear);
    entries.lab.push_back(LinearToOklab(linear));
  }
  return entries;
}

// The entry nearest to `c`, the lowest index on ties.
uint8_t Nearest(const Entries &entries, const Oklab &c) {
  size_t best = 0;
  double best_d = OklabDistance2(entries.lab[0], c);
  for (size_t i = 1; i < entries.lab.size(); ++i) {
    const double d = OklabDistance2(entries.lab[i], c);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return uint8_t(best);
}

LinearRgb Clamped(LinearRgb c, double low, double high) {
  c.r = std::min(high, std::max(low, c.r));
  c.g = std::min(high, std::max(low, c.g));
  c.b = std::min(high, std::max(low, c.b));
  return c;
}

void MapPlain(const std::vector<CoveredPixel> &pixels, const Entries &entries,
              const FitOptions &options, gifimgtype *image) {
  for (uint32_t y = 0; y < kPortraitSide; ++y)
    for (uint32_t x = 0; x < kPortraitSide; ++x) {
      const CoveredPixel &p = pixels[size_t(y) * kPortraitSide + x];
      image->pixels[x][y] = p.alpha < kOpaqueFrom ? options.transparent_index
                                                  : Nearest(entries, LinearToOklab(p.colour));
    }
}

// Serpentine: each row runs the other way from the one above, so that the
// error does not drift to one side.
void MapDithered(const std::vector<CoveredPixel> &pixels, const Entries &entries,
                 const FitOptions &options, gifimgtype *image) {
  constexpr int kSide = kPortraitSide;
  // Error for this row and the next, one slot of margin at each end.
  std::vector<LinearRgb> here(kSide + 2, LinearRgb{0, 0, 0}), next(kSide + 2, LinearRgb{0, 0, 0});
  auto add = [](LinearRgb *to, const LinearRgb &e, double w) {
    to->r += e.r * w;
    to->g += e.g * w;
    to->b += e.b * w;
  };
  for (int y = 0; y < kSide; ++y) {
    const bool forward = y % 2 == 0;
    const int step = forward ? 1 : -1;
    for (int i = 0; i < kSide; ++i) {
      const int x = forward ? i : kSide - 1 - i;
      const CoveredPixel &p = pixels[size_t(y) * kSide + x];
      if (p.alpha < kOpaqueFrom) {
        image->pixels[x][y] = options.transparent_index;
        continue;
      }
      LinearRgb want = p.colour;
      add(&want, Clamped(here[x + 1], -kCarriedMax, kCarriedMax), 1);
      const uint8_t index = Nearest(entries, LinearToOklab(Clamped(want, 0, kCubeMax)));
      image->pixels[x][y] = index;
      const LinearRgb &got = entries.linear[index];
      const LinearRgb error{want.r - got.r, want.g - got.g, want.b - got.b};
      add(&here[x + 1 + step], error, kAhead);
      add(&next[x + 1 - step], error, kBelowBehind);
      add(&next[x + 1], error, kBelow);
      add(&next[x + 1 + step], error, kBelowAhead);
    }
    here.swap(next);
    std::fill(next.begin(), next.end(), LinearRgb{0, 0, 0});
  }
}

}  // namespace

FitCrop CropFor(const FitPicture &picture, const FitOptions &options) {
  const uint32_t shorter = std::min(picture.width, picture.height);
  FitCrop crop{0, 0, options.crop_size};
  if (crop.size == 0 || crop.size > shorter) crop.size = shorter;
  auto place = [&](int32_t wanted, uint32_t extent) -> uint32_t {
    const uint32_t room = extent - crop.size;
    if (wanted < 0) return room / 2;
    return std::min(uint32_t(wanted), room);
  };
  crop.x = place(options.crop_x, picture.width);
  crop.y = place(options.crop_y, picture.height);
  return crop;
}

gifimgtype *FitPortrait(const FitPicture &picture, const gifpaltype &palette,
                        const FitOptions &options) {
  if (picture.width == 0 || picture.height == 0 || picture.rgba == nullptr) return nullptr;
  const FitCrop crop = CropFor(picture, options);
  const std::vector<CoveredPixel> pixels = ResampleSquare(picture, crop, kPortraitSide);
  const Entries entries = PaletteEntries(palette);

  gifimgtype *image = NewImageOnPalette(kPortraitSide, kPortraitSide, palette);
  if (image == nullptr) return nullptr;
  if (options.dither)
    MapDithered(pixels, entries, options, image);
  else
    MapPlain(pixels, entries, options, image);
  return image;
}
