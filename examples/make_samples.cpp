// Draws the sample pictures in examples/: a shaded face (the input), a
// template that paints its skin, hair and clothing with other colour groups,
// and a chart of the palette's colour groups.
//
//   make_samples <input.gif> <template.gif> <colour-groups.gif>
//
// All three share one example palette, laid out as the game's colour groups
// are: index 0 black, 255 white, each colour group a ramp from its brightest
// shade (first index) to its darkest (last index), and greys on the indices
// outside every group. The game's own colours are in its own portraits.
// Running morvport on the two portraits gives the same face in the
// template's colours, keeping the input's light and shade.
#include <cmath>
#include <cstdio>
#include <functional>

#include "agif.h"
#include "group_chart.h"
#include "morvpal.h"

namespace {

constexpr int kSize = 95;

struct Hue {
  double r, g, b;
};

// One hue per colour-group row; single-index rows get a plain colour.
const Hue kHues[mpalcnt] = {
    {0.9, 0.2, 0.2},    {0.8, 0.1, 0.3},    {1.0, 0.80, 0.65},  {0.75, 0.52, 0.38},
    {0.55, 0.36, 0.25}, {0.95, 0.7, 0.7},   {0.8, 0.3, 0.3},    {0.45, 0.28, 0.15},
    {0.6, 0.4, 0.2},    {0.85, 0.35, 0.15}, {0.3, 0.3, 0.3},    {1.0, 0.85, 0.4},
    {0.2, 0.5, 0.9},    {0.3, 0.7, 0.3},    {0.6, 0.3, 0.7},    {0.9, 0.9, 0.3},
    {0.3, 0.8, 0.8},    {0.7, 0.7, 0.75},   {0.25, 0.35, 0.85}, {0.2, 0.65, 0.35},
    {0.55, 0.25, 0.65}, {0.8, 0.6, 0.2},    {0.9, 0.5, 0.6},    {0.4, 0.6, 0.9},
    {0.5, 0.5, 0.2},
};

gifpaltype *SamplePalette() {
  gifpaltype *p = AllocatePalette();
  p->totalcolors = 256;
  for (int i = 0; i < 256; ++i) {
    p->color[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
  }
  for (int row = 0; row < mpalcnt; ++row) {
    const int first = mpalgroups[row][0], last = mpalgroups[row][1];
    for (int i = first; i <= last; ++i) {
      // Brightest at the first index, a quarter of it at the last.
      const double shade = last == first ? 1.0 : 1.0 - 0.75 * (i - first) / (last - first);
      const Hue &h = kHues[row];
      p->color[i] = {uint8_t(255 * h.r * shade), uint8_t(255 * h.g * shade),
                     uint8_t(255 * h.b * shade)};
    }
  }
  p->color[0] = {0, 0, 0};
  p->color[255] = {255, 255, 255};
  return p;
}

enum class Region { kBackground, kFace, kHair, kShirt, kEye, kMouth, kJewel };

Region RegionAt(int x, int y) {
  const double fx = (x - 47) / 24.0, fy = (y - 42) / 30.0;
  const bool face = fx * fx + fy * fy <= 1.0;
  const double hx = (x - 47) / 29.0, hy = (y - 36) / 32.0;
  const bool hair_oval = hx * hx + hy * hy <= 1.0;
  const double ex = std::abs(x - 47) - 10, ey = y - 38;
  if (y >= 78 && std::abs(x - 47) <= 38 - (94 - y) / 3) {
    if (std::abs(x - 47) <= 2 && y >= 82 && y <= 86) return Region::kJewel;
    return Region::kShirt;
  }
  if (face) {
    if (ex * ex / 9.0 + ey * ey / 4.0 <= 1.0) return Region::kEye;
    if (y >= 56 && y <= 59 && std::abs(x - 47) <= 8 - (y - 56)) return Region::kMouth;
    if (y < 22 + std::abs(x - 47) / 3) return Region::kHair;  // the fringe
    return Region::kFace;
  }
  if (hair_oval && y < 62) return Region::kHair;
  if (y >= 70 && y < 78 && std::abs(x - 47) <= 7) return Region::kFace;  // neck
  return Region::kBackground;
}

// Light from the upper left, in 0..1.
double Light(int x, int y) {
  const double d = std::hypot(x - 30.0, y - 20.0) / 110.0;
  const double ripple = 0.04 * std::sin(x * 0.35) * std::sin(y * 0.35);
  return std::max(0.0, std::min(1.0, 1.1 - d + ripple));
}

// The index of `row` whose shade matches light level `l`.
uint8_t ShadeOf(int row, double l) {
  const int first = mpalgroups[row][0], last = mpalgroups[row][1];
  return uint8_t(last - int(std::lround(l * (last - first))));
}

uint8_t InputPixel(int x, int y) {
  const double l = Light(x, y);
  switch (RegionAt(x, y)) {
    case Region::kFace:
      return ShadeOf(2, l);  // skin, 16..23
    case Region::kHair:
      return ShadeOf(7, l * 0.8);  // brown, 56..63
    case Region::kShirt:
      return ShadeOf(18, l);  // blue, 144..159
    case Region::kEye:
      return 0;
    case Region::kMouth:
      return ShadeOf(6, l);  // rose, 48..55
    case Region::kJewel:
      return 207;
    case Region::kBackground:
      break;
  }
  return uint8_t(240 + (y * 14) / kSize);  // a grey ramp outside every group
}

uint8_t TemplatePixel(int x, int y) {
  switch (RegionAt(x, y)) {
    case Region::kFace:
      return 24;  // another skin, 24..31
    case Region::kHair:
      return 88;  // golden hair, 88..95
    case Region::kShirt:
      return 160;  // green, 160..175
    case Region::kEye:
      return 0;  // the darkest colour: copied
    case Region::kMouth:
      return 50;  // a single-index group: copied
    case Region::kJewel:
      return 199;  // a small group: shaded
    case Region::kBackground:
      break;
  }
  return 255;  // the brightest colour: the input shows through
}

// Fills the pixels of a portrait, one call per pixel.
std::function<void(gifimgtype *)> PortraitPainter(uint8_t (*pick)(int, int)) {
  return [pick](gifimgtype *image) {
    for (int x = 0; x < kSize; ++x)
      for (int y = 0; y < kSize; ++y) image->pixels[x][y] = pick(x, y);
  };
}

bool Write(const char *name, gifglbltype *global, uint16_t width, uint16_t height,
           const std::function<void(gifimgtype *)> &paint) {
  gifimgtype *image = AllocateImage();
  SetImageWidth(image, width);
  SetImageHeight(image, height);
  paint(image);
  image->palette = global->palette;
  image->delay = 0;
  FILE *fp = std::fopen(name, "wb");
  bool ok = false;
  if (fp != nullptr) {
    WriteGlobal(global, fp);
    WriteImage(global, image, fp);
    ok = EndGIF(fp);
  }
  DeallocateImage(image);
  return ok;
}

// The chart of the palette's colour groups, on the screen's own table.
bool WriteChart(const char *name, gifglbltype *global) {
  gifimgtype *chart = DrawGroupChart(*global->palette);
  if (chart == nullptr) return false;
  DeallocatePalette(chart->palette);
  chart->palette = global->palette;
  global->width = chart->width;
  global->height = chart->height;
  FILE *fp = std::fopen(name, "wb");
  bool ok = false;
  if (fp != nullptr) {
    WriteGlobal(global, fp);
    WriteImage(global, chart, fp);
    ok = EndGIF(fp);
  }
  DeallocateImage(chart);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::printf("make_samples <input.gif> <template.gif> <colour-groups.gif>\n");
    return 2;
  }
  gifglbltype *global = AllocateGlobal();
  global->width = kSize;
  global->height = kSize;
  global->resolution = 7;
  global->palette = SamplePalette();
  bool ok = Write(argv[1], global, kSize, kSize, PortraitPainter(InputPixel)) &&
            Write(argv[2], global, kSize, kSize, PortraitPainter(TemplatePixel));
  ok = ok && WriteChart(argv[3], global);
  DeallocateGlobal(global);
  if (!ok) std::printf("cannot write the samples\n");
  return ok ? 0 : 1;
}
