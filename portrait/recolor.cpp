// The recolouring of a portrait under a template: each template index copied,
// kept from the input, or turned into the shade of its colour group that
// matches the input pixel's brightness.
#include <algorithm>

#include "morvpal.h"
#include "recolor.h"

namespace {

int16_t Brightness(const RGBtype &c) {
  return int16_t(c.red + c.green + c.blue);
}

// 768 rather than the maximal brightness 765 keeps the quotient below the
// group size, so the brightest input still lands inside the group.
constexpr int16_t kShadeDivisor = 768;
static_assert(765 < kShadeDivisor, "brightness must stay below the divisor");
static_assert(765 * 16 <= INT16_MAX, "shade product must fit 16 bits");

// The template's brightest and darkest colours, lowest index on ties.
struct Extremes {
  uint8_t white = 0;
  uint8_t black = 0;
};

Extremes FindExtremes(const gifpaltype &palette) {
  Extremes e;
  // A table claiming more than its 256 entries is read as 256.
  const int16_t count = std::min<int16_t>(palette.totalcolors, 256);
  for (int16_t x = 0; x < count; ++x) {
    const int16_t b = Brightness(palette.color[x]);
    if (b > Brightness(palette.color[e.white])) e.white = uint8_t(x);
    if (b < Brightness(palette.color[e.black])) e.black = uint8_t(x);
  }
  return e;
}

}  // namespace

void RecolorPortrait(gifimgtype *addimg, const gifimgtype *timg) {
  // The driver never breaks these; a library caller that does gets no
  // change instead of a read through a missing table or column.
  if (addimg == nullptr || timg == nullptr) return;
  if (addimg->palette == nullptr || timg->palette == nullptr) return;
  if (addimg->pixels == nullptr || timg->pixels == nullptr) return;

  const Extremes e = FindExtremes(*timg->palette);
  const RGBtype *incolors = addimg->palette->color;
  // Only the area both images have is visited: an input smaller than the
  // template is recoloured where it overlaps and never written beyond.
  const uint16_t width = std::min(addimg->width, timg->width);
  const uint16_t height = std::min(addimg->height, timg->height);
  // The group of each of the 256 template indices, found once rather than
  // searched for at every pixel.
  int16_t group_of[256];
  for (int16_t i = 0; i < 256; ++i) group_of[i] = mpalmatch(uint8_t(i));

  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t *tcol = timg->pixels[x];
    uint8_t *icol = addimg->pixels[x];
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t t = tcol[y];
      if (t == e.black) {
        icol[y] = e.black;
        continue;
      }
      if (t == e.white) continue;  // the input shows through

      const int16_t pal = group_of[t];
      if (pal < 0 || mpalgroups[pal][0] == mpalgroups[pal][1]) {
        icol[y] = t;
        continue;
      }
      const int16_t first = mpalgroups[pal][0];
      const int16_t last = mpalgroups[pal][1];
      const int16_t s = Brightness(incolors[icol[y]]);
      const int16_t q = int16_t(s * (last - first + 1) / kShadeDivisor);
      icol[y] = mpalapprove(uint8_t(last - q));
    }
  }
}
