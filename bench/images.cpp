// Deterministic test images for the benchmarks.
#include "images.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {
namespace {

// splitmix64: small, fast, and the same sequence on every machine.
struct Rng {
  // The whole state is this one word. Next() advances it by a constant, wrapping at 64 bits, and
  // mixes only a copy, so the seed and the number of draws alone fix what comes next.
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // lies in [0, 1) and never reaches 1.
  double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Gives 0 to n - 1 and takes one draw; n must not be zero, since it is the divisor.
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
};

// A screen with a 256-colour table and one image sharing it, filled from
// `rows` (row by row).
TestImage Build(const std::string &name, const std::string &what, uint16_t width, uint16_t height,
                bool interlaced, std::vector<uint8_t> rows) {
  TestImage t{name, what, AllocateGlobal(), AllocateImage(), std::move(rows)};
  if (t.global == nullptr || t.image == nullptr) std::abort();
  t.global->width = width;
  t.global->height = height;
  t.global->resolution = 7;
  t.global->palette = AllocatePalette();
  if (t.global->palette == nullptr) std::abort();
  t.global->palette->totalcolors = 256;
  for (int n = 0; n < 256; ++n) {
    // Any table will do; this one is a warm ramp.
    t.global->palette->color[n] = RGBtype{uint8_t(n), uint8_t(n * 3 / 4), uint8_t(n / 2)};
  }
  // Both structures point at the same table, so a colour changed later through t.global, as
  // FromFile does, changes for the image too.
  t.image->palette = t.global->palette;
  t.image->interlace = interlaced ? 1 : 0;
  SetImageWidth(t.image, width);
  SetImageHeight(t.image, height);
  // pixels is indexed by column first, rows by row: at width 95, pixel (3, 2) comes from rows[2 *
  // 95 + 3], which is rows[193].
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t y = 0; y < height; ++y) t.image->pixels[x][y] = t.rows[size_t(y) * width + x];
  return t;
}

}  // namespace

TestImage PhotoImage(uint16_t width, uint16_t height, const std::string &name) {
  Rng rng{0x5EED0001};
  // Soft shapes: wide bumps and dips on two gentle gradients, evaluated on a
  // coarse grid and interpolated, as a lens would blur them.
  struct Blob {
    double cx, cy, r, a;
  };
  std::vector<Blob> blobs;
  const double size = std::max(width, height);
  for (int k = 0; k < 28; ++k) {
    // A braced list is evaluated left to right, so the four draws always go to cx, cy, r and a in
    // that order. The radius is 3 to 23 percent of the longer side, and the height runs from -0.45
    // to 0.45.
    blobs.push_back({rng.Unit() * width, rng.Unit() * height, size * (0.03 + 0.2 * rng.Unit()),
                     (rng.Unit() - 0.5) * 0.9});
  }
  // At 4096 pixels the step is 32 and nx is 130; at 95 the division gives 0, so the maximum raises
  // the step to 1. The two extra grid points leave room for the right and lower neighbours read
  // below: the last column, 4095, lies in cell 127 and reads points 127 and 128.
  const uint32_t step = std::max<uint32_t>(1, uint32_t(size) / 128);
  const uint32_t nx = width / step + 2;
  const uint32_t ny = height / step + 2;
  std::vector<double> grid(size_t(nx) * ny);
  double lo = 1e9;
  double hi = -1e9;
  for (uint32_t j = 0; j < ny; ++j) {
    for (uint32_t i = 0; i < nx; ++i) {
      const double x = double(i) * step;
      const double y = double(j) * step;
      double f = 0.5 * x / width + 0.3 * y / height;
      for (const Blob &b : blobs) {
        const double d2 = ((x - b.cx) * (x - b.cx) + (y - b.cy) * (y - b.cy)) / (b.r * b.r);
        f += b.a * std::exp(-0.5 * d2);
      }
      grid[size_t(j) * nx + i] = f;
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
  }
  // Light sensor noise of about one colour step.
  constexpr double kNoise = 1.6;
  std::vector<uint8_t> rows(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t j = y / step;
    const double fy = double(y % step) / step;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t i = x / step;
      const double fx = double(x % step) / step;
      // g is the upper left corner of the pixel's cell, g[1] its right neighbour and g[nx] the
      // point below. Blending along x on both edges and then along y stays between the corner
      // values, so f stays within 0 to 1 apart from rounding.
      const double *g = &grid[size_t(j) * nx + i];
      const double top = g[0] + (g[1] - g[0]) * fx;
      const double bottom = g[nx] + (g[nx + 1] - g[nx]) * fx;
      const double f = (top + (bottom - top) * fy - lo) / (hi - lo);
      const double v = f * 255.0 + (rng.Unit() - 0.5) * kNoise;
      // Noise adds up to 0.8 either way, so v can round to -1 or 256. Without the clamp the
      // narrowing would wrap these to 255 and 0, putting bright specks in the darkest areas and
      // dark ones in the brightest.
      rows[size_t(y) * width + x] = uint8_t(std::clamp(std::lround(v), 0l, 255l));
    }
  }
  return Build(name, "photo-like: gradients, soft shapes, light noise", width, height, false,
               std::move(rows));
}

TestImage Interlaced(const TestImage &t, const std::string &name) {
  // The rows are copied and stay in top-to-bottom order; only the image's interlace flag differs.
  // Call this while t still holds its rows, before it is moved from.
  return Build(name, t.what + ", interlaced", t.image->width, t.image->height, true, t.rows);
}

TestImage NoiseImage(uint16_t width, uint16_t height, const std::string &name) {
  Rng rng{0x5EED0002};
  std::vector<uint8_t> rows(size_t(width) * height);
  for (uint8_t &p : rows) p = uint8_t(rng.Next() >> 56);
  return Build(name, "uniform random indices", width, height, false, std::move(rows));
}

namespace {

// Value noise: random values on a lattice of `cell`-pixel squares, blended
// smoothly in between, for the texture of a surface at one scale.
class BlurredNoise {
 public:
  BlurredNoise(Rng &rng, uint32_t width, uint32_t height, uint32_t cell)
      : cell_(cell), nx_(width / cell + 2), values_(size_t(nx_) * (height / cell + 2)) {
    for (double &v : values_) v = rng.Unit() - 0.5;
  }
  double At(uint32_t x, uint32_t y) const {
    const uint32_t i = x / cell_;
    const uint32_t j = y / cell_;
    const double fx = Smooth(double(x % cell_) / cell_);
    const double fy = Smooth(double(y % cell_) / cell_);
    const double *v = &values_[size_t(j) * nx_ + i];
    const double top = v[0] + (v[1] - v[0]) * fx;
    const double bottom = v[nx_] + (v[nx_ + 1] - v[nx_]) * fx;
    return top + (bottom - top) * fy;
  }

 private:
  static double Smooth(double t) { return t * t * (3 - 2 * t); }
  uint32_t cell_;
  uint32_t nx_;
  std::vector<double> values_;
};

// A smooth RGB picture, three bytes a pixel, row by row: a few broad waves
// of light across the frame, blurred noise at three scales (large patches,
// then surface texture), each moving the three channels' light together and
// their colour a little apart, as a photograph's light and colour vary, and
// a little grain.
std::vector<uint8_t> SmoothPicture(Rng &rng, uint32_t width, uint32_t height) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr int kWaves = 8;
  struct Wave {
    double fx, fy, phase, amp[3];
  };
  Wave waves[kWaves];
  for (Wave &w : waves) {
    const double cycles = 0.5 + 5.5 * rng.Unit();
    const double angle = 2 * kPi * rng.Unit();
    w.fx = 2 * kPi * cycles * std::cos(angle) / width;
    w.fy = 2 * kPi * cycles * std::sin(angle) / height;
    w.phase = 2 * kPi * rng.Unit();
    const double light = 24 * rng.Unit();
    for (double &a : w.amp) a = light + 8 * (rng.Unit() - 0.5);
  }
  constexpr int kScales = 3;
  constexpr uint32_t kCell[kScales] = {180, 40, 8};
  constexpr double kLight[kScales] = {110, 40, 18};
  constexpr double kColour[kScales] = {40, 14, 6};
  std::vector<BlurredNoise> noise;  // per scale: the light, then each channel's colour
  for (uint32_t cell : kCell)
    for (int k = 0; k < 4; ++k) noise.emplace_back(rng, width, height, cell);
  const double base[3] = {110 + 30 * rng.Unit(), 100 + 30 * rng.Unit(), 90 + 30 * rng.Unit()};

  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double v[3] = {base[0], base[1], base[2]};
      for (const Wave &w : waves) {
        const double s = std::sin(w.fx * x + w.fy * y + w.phase);
        for (int ch = 0; ch < 3; ++ch) v[ch] += w.amp[ch] * s;
      }
      for (int k = 0; k < kScales; ++k) {
        const double light = kLight[k] * noise[4 * k].At(x, y);
        for (int ch = 0; ch < 3; ++ch) v[ch] += light + kColour[k] * noise[4 * k + 1 + ch].At(x, y);
      }
      uint8_t *to = &rgb[(size_t(y) * width + x) * 3];
      for (int ch = 0; ch < 3; ++ch) {
        const double grain = 6 * (rng.Unit() - 0.5);
        to[ch] = uint8_t(std::clamp(std::lround(v[ch] + grain), 0l, 255l));
      }
    }
  }
  return rgb;
}

// Median cut: the colours, counted in a 32 x 32 x 32 histogram, split again
// and again at the median of the most populous box's longest side, until
// there are 256 boxes; each box's colour is the mean of what fell in it.
struct Histogram {
  static constexpr int kSide = 32;
  std::vector<uint32_t> count = std::vector<uint32_t>(kSide * kSide * kSide);
  uint32_t At(const int c[3]) const { return count[(c[0] * kSide + c[1]) * kSide + c[2]]; }
};

struct Box {
  int lo[3], hi[3];  // inclusive
  uint64_t pixels;
  bool Splits() const { return hi[0] > lo[0] || hi[1] > lo[1] || hi[2] > lo[2]; }
};

// Calls f(cell, count) for every cell of `box` that holds colours.
template <typename F>
void ForEachCell(const Histogram &h, const Box &box, F f) {
  int c[3];
  for (c[0] = box.lo[0]; c[0] <= box.hi[0]; ++c[0])
    for (c[1] = box.lo[1]; c[1] <= box.hi[1]; ++c[1])
      for (c[2] = box.lo[2]; c[2] <= box.hi[2]; ++c[2])
        if (h.At(c) != 0) f(c, h.At(c));
}

// Shrinks `box` to the cells that hold colours and counts them.
void Tighten(const Histogram &h, Box &box) {
  Box tight{{Histogram::kSide, Histogram::kSide, Histogram::kSide}, {-1, -1, -1}, 0};
  ForEachCell(h, box, [&](const int c[3], uint32_t n) {
    tight.pixels += n;
    for (int k = 0; k < 3; ++k) tight.lo[k] = std::min(tight.lo[k], c[k]);
    for (int k = 0; k < 3; ++k) tight.hi[k] = std::max(tight.hi[k], c[k]);
  });
  box = tight;
}

// Cuts `box` across its longest side at the first plane below which half
// its pixels lie, short of the last, so that both halves keep pixels;
// leaves the lower half in `box` and returns the upper.
Box Split(const Histogram &h, Box &box) {
  int axis = 0;
  for (int k = 1; k < 3; ++k)
    if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
  uint64_t below = 0;
  int cut = box.lo[axis];
  for (; cut + 1 < box.hi[axis]; ++cut) {
    Box plane = box;
    plane.lo[axis] = plane.hi[axis] = cut;
    Tighten(h, plane);
    below += plane.pixels;
    if (2 * below >= box.pixels) break;
  }
  Box high = box;
  box.hi[axis] = cut;
  high.lo[axis] = cut + 1;
  Tighten(h, box);
  Tighten(h, high);
  return high;
}

std::vector<RGBtype> MedianCut(const std::vector<uint8_t> &rgb) {
  Histogram h;
  for (size_t at = 0; at < rgb.size(); at += 3) {
    const int c[3] = {rgb[at] >> 3, rgb[at + 1] >> 3, rgb[at + 2] >> 3};
    ++h.count[(c[0] * Histogram::kSide + c[1]) * Histogram::kSide + c[2]];
  }
  std::vector<Box> boxes{{{0, 0, 0}, {31, 31, 31}, 0}};
  Tighten(h, boxes[0]);
  while (boxes.size() < 256) {
    Box *pick = nullptr;
    for (Box &b : boxes)
      if (b.Splits() && (pick == nullptr || b.pixels > pick->pixels)) pick = &b;
    if (pick == nullptr) break;
    const Box high = Split(h, *pick);
    boxes.push_back(high);
  }
  std::vector<RGBtype> palette;
  for (const Box &box : boxes) {
    double sum[3] = {0, 0, 0};
    ForEachCell(h, box, [&](const int c[3], uint32_t n) {
      for (int k = 0; k < 3; ++k) sum[k] += double(n) * (8 * c[k] + 4);
    });
    auto mean = [&](int k) { return uint8_t(std::lround(sum[k] / double(box.pixels))); };
    palette.push_back(RGBtype{mean(0), mean(1), mean(2)});
  }
  return palette;
}

// The palette colour nearest to a colour, looked up in a 64 x 64 x 64 map of
// the colour cube, filled as it is asked.
class NearestColour {
 public:
  explicit NearestColour(const std::vector<RGBtype> &palette) : palette_(palette) {}
  int16_t operator()(const int c[3]) {
    int16_t &n = nearest_[((c[0] >> 2) * 64 + (c[1] >> 2)) * 64 + (c[2] >> 2)];
    if (n >= 0) return n;
    int best = INT32_MAX;
    for (size_t k = 0; k < palette_.size(); ++k) {
      const int dr = palette_[k].red - ((c[0] & ~3) + 2);
      const int dg = palette_[k].green - ((c[1] & ~3) + 2);
      const int db = palette_[k].blue - ((c[2] & ~3) + 2);
      const int d = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
      if (d < best) best = d, n = int16_t(k);
    }
    return n;
  }

 private:
  const std::vector<RGBtype> &palette_;
  std::vector<int16_t> nearest_ = std::vector<int16_t>(64 * 64 * 64, -1);
};

// Floyd-Steinberg: each pixel takes the palette colour nearest to it plus
// the error its neighbours passed on, and passes its own error on, 7/16 to
// the right and 3/16, 5/16 and 1/16 to the row below; the error passed on is
// from the colour wanted within the cube, so that it cannot pile up where the
// palette does not reach.
std::vector<uint8_t> Diffuse(const std::vector<uint8_t> &rgb, uint32_t width, uint32_t height,
                             const std::vector<RGBtype> &palette) {
  NearestColour pick(palette);
  std::vector<uint8_t> rows(size_t(width) * height);
  // The error owed to this row and the next, three channels a pixel, with a
  // pixel of margin at either end.
  std::vector<double> here(3 * (size_t(width) + 2)), below(here.size());
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(below.begin(), below.end(), 0.0);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t *from = &rgb[(size_t(y) * width + x) * 3];
      double *e = &here[3 * (size_t(x) + 1)];
      int want[3];
      for (int ch = 0; ch < 3; ++ch)
        want[ch] = int(std::clamp(std::lround(from[ch] + e[ch]), 0l, 255l));
      const int16_t k = pick(want);
      rows[size_t(y) * width + x] = uint8_t(k);
      const int got[3] = {palette[size_t(k)].red, palette[size_t(k)].green,
                          palette[size_t(k)].blue};
      double *d = &below[3 * (size_t(x) + 1)];
      for (int ch = 0; ch < 3; ++ch) {
        const double err = want[ch] - got[ch];
        e[3 + ch] += err * 7 / 16;
        d[ch - 3] += err * 3 / 16;
        d[ch] += err * 5 / 16;
        d[ch + 3] += err * 1 / 16;
      }
    }
    std::swap(here, below);
  }
  return rows;
}

// Each pixel as its nearest entry of `palette`.
std::vector<uint8_t> Nearest(const std::vector<uint8_t> &rgb, const std::vector<RGBtype> &palette) {
  NearestColour pick(palette);
  std::vector<uint8_t> rows(rgb.size() / 3);
  for (size_t n = 0; n < rows.size(); ++n) {
    const int c[3] = {rgb[3 * n], rgb[3 * n + 1], rgb[3 * n + 2]};
    rows[n] = uint8_t(pick(c));
  }
  return rows;
}

// A picture on its median-cut palette, dithered or by nearest colour.
TestImage Quantised(const std::string &name, const std::string &what, uint16_t width,
                    uint16_t height, const std::vector<uint8_t> &rgb, bool dither) {
  const std::vector<RGBtype> palette = MedianCut(rgb);
  TestImage t = Build(name, what, width, height, false,
                      dither ? Diffuse(rgb, width, height, palette) : Nearest(rgb, palette));
  for (size_t n = 0; n < palette.size(); ++n) t.global->palette->color[n] = palette[n];
  return t;
}

}  // namespace

TestImage DitheredPhotoImage(uint16_t width, uint16_t height, const std::string &name) {
  Rng rng{0x5EED0005};
  return Quantised(name, "photo-like, median cut, Floyd-Steinberg", width, height,
                   SmoothPicture(rng, width, height), true);
}

namespace {

// Fractal noise: value noise at eight scales from 1,024 pixels down to 8,
// each half the one before and weighted by its scale, so that detail falls
// off with size as it does in photographs of natural scenes (power falling
// as about 1 / f^2 with frequency f). The light varies at every scale, the colour
// apart from it at the four largest; grain of +-8 tops it, as a camera's
// sensor leaves.
std::vector<uint8_t> FractalPicture(Rng &rng, uint32_t width, uint32_t height) {
  constexpr int kScales = 8;
  constexpr int kColourScales = 4;
  std::vector<BlurredNoise> light, colour;
  for (int k = 0; k < kScales; ++k) light.emplace_back(rng, width, height, 1024u >> k);
  for (int k = 0; k < 3 * kColourScales; ++k)
    colour.emplace_back(rng, width, height, 1024u >> (k / 3));
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double l = 120;
      for (int k = 0; k < kScales; ++k) l += (180.0 / (1 << k)) * light[size_t(k)].At(x, y);
      uint8_t *to = &rgb[(size_t(y) * width + x) * 3];
      for (int ch = 0; ch < 3; ++ch) {
        double v = l + 16 * (rng.Unit() - 0.5);
        for (int k = 0; k < kColourScales; ++k)
          v += (70.0 / (1 << k)) * colour[size_t(3 * k + ch)].At(x, y);
        to[ch] = uint8_t(std::clamp(std::lround(v), 0l, 255l));
      }
    }
  }
  return rgb;
}

}  // namespace

TestImage FractalPhotoImage(uint16_t width, uint16_t height, const std::string &name) {
  Rng rng{0x5EED0007};
  return Quantised(name, "photo-like: fractal noise, median cut, nearest colour", width, height,
                   FractalPicture(rng, width, height), false);
}

namespace {

// Paints a w x h rectangle, or the ellipse inside it, from (x0, y0); what
// falls off the canvas is cut away.
void Paint(std::vector<uint8_t> &rows, uint32_t width, uint32_t height, uint32_t x0, uint32_t y0,
           uint32_t w, uint32_t h, uint8_t colour, bool ellipse) {
  // x0 and y0 are unsigned, so a shape can only overhang the right and bottom edges, and these two
  // limits are all the clipping needed.
  for (uint32_t y = y0; y < std::min<uint32_t>(height, y0 + h); ++y) {
    for (uint32_t x = x0; x < std::min<uint32_t>(width, x0 + w); ++x) {
      if (ellipse) {
        // Scales the offset from the centre so that the ellipse's edge lies at 1: with w = 20, the
        // first column gives -1 and the last 0.9.
        const double dx = (x - x0 - w / 2.0) / (w / 2.0);
        const double dy = (y - y0 - h / 2.0) / (h / 2.0);
        if (dx * dx + dy * dy > 1.0) continue;
      }
      rows[size_t(y) * width + x] = colour;
    }
  }
}

}  // namespace

TestImage FlatImage(uint16_t width, uint16_t height, const std::string &name) {
  Rng rng{0x5EED0003};
  std::vector<uint8_t> rows(size_t(width) * height, 17);
  for (int k = 0; k < 40; ++k) {
    // At width 4096 this gives 256 to 1620. A side below 3 would make the argument of Below zero.
    const uint32_t w = width / 16 + rng.Below(width / 3);
    const uint32_t h = height / 16 + rng.Below(height / 3);
    const uint32_t x0 = rng.Below(width);
    const uint32_t y0 = rng.Below(height);
    const uint8_t colour = uint8_t(rng.Below(256));
    const bool ellipse = rng.Below(2) == 0;
    Paint(rows, width, height, x0, y0, w, h, colour, ellipse);
  }
  return Build(name, "large flat shapes", width, height, false, std::move(rows));
}

TestImage ShapesImage(uint16_t width, uint16_t height, const std::string &name) {
  constexpr uint32_t kShapes = 300;
  constexpr uint32_t kColours = 80;
  constexpr uint32_t kSmallest = 20;
  constexpr uint32_t kLargest = 1000;
  Rng rng{0x5EED0004};
  std::vector<uint8_t> rows(size_t(width) * height, 0);
  for (uint32_t k = 0; k < kShapes; ++k) {
    // The + 1 lets the largest size occur: 20 + Below(981) gives 20 to 1000.
    const uint32_t w = kSmallest + rng.Below(kLargest - kSmallest + 1);
    const uint32_t h = kSmallest + rng.Below(kLargest - kSmallest + 1);
    // Shapes may stand partly off the canvas, as cut-outs do.
    const uint32_t x0 = rng.Below(width);
    const uint32_t y0 = rng.Below(height);
    // Gives 1 to 79; index 0 is left to the background, which makes up the 80 colours.
    const uint8_t colour = uint8_t(1 + rng.Below(kColours - 1));
    const bool ellipse = rng.Below(2) == 0;
    Paint(rows, width, height, x0, y0, w, h, colour, ellipse);
  }
  return Build(name, "300 rectangles and ellipses, 20-1000 px, 80 colours", width, height, false,
               std::move(rows));
}

TestImage FromFile(const std::string &path) {
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path.c_str());
  gifimgtype *image = fp != nullptr ? ReadImage(global, fp) : nullptr;
  if (fp != nullptr) std::fclose(fp);
  if (image == nullptr || image->width == 0 || image->height == 0) {
    std::fprintf(stderr, "codec_bench: %s: no image to measure\n", path.c_str());
    std::exit(1);
  }
  const uint32_t w = image->width;
  const uint32_t h = image->height;
  std::vector<uint8_t> rows(size_t(w) * h);
  for (uint32_t x = 0; x < w; ++x)
    for (uint32_t y = 0; y < h; ++y) rows[size_t(y) * w + x] = image->pixels[x][y];
  const std::string name = std::filesystem::path(path).stem().string();
  // The new screen is exactly as large as the image, so the source file's own screen size and the
  // image's position on it are not kept.
  TestImage t = Build(name, "from " + std::filesystem::path(path).filename().string(), uint16_t(w),
                      uint16_t(h), image->interlace != 0, std::move(rows));
  // The image's own table takes precedence over the screen's. Entries beyond totalcolors, or all
  // of them when there is no table, keep the ramp set by Build.
  const gifpaltype *colours = image->palette != nullptr ? image->palette : global->palette;
  for (int n = 0; colours != nullptr && n < colours->totalcolors && n < 256; ++n)
    t.global->palette->color[n] = colours->color[n];
  // Only a table of the image's own is released here, while image can still be read for the
  // pointer; a shared one belongs to global.
  if (image->palette != nullptr && image->palette != global->palette)
    DeallocatePalette(image->palette);
  DeallocateImage(image);
  DeallocateGlobal(global);
  return t;
}

void Release(TestImage &t) {
  DeallocateImage(t.image);
  DeallocateGlobal(t.global);
  t.image = nullptr;
  t.global = nullptr;
}

const Generated kGenerated[] = {
    {"photo", [](const char *n) { return PhotoImage(4096, 4096, n); }},
    {"photo-interlaced", [](const char *n) { return Interlaced(PhotoImage(4096, 4096, n), n); }},
    {"photo-dithered", [](const char *n) { return DitheredPhotoImage(4096, 4096, n); }},
    {"photo-fbm", [](const char *n) { return FractalPhotoImage(4096, 4096, n); }},
    {"noise", [](const char *n) { return NoiseImage(4096, 4096, n); }},
    {"flat", [](const char *n) { return FlatImage(4096, 4096, n); }},
    {"flat-interlaced", [](const char *n) { return Interlaced(FlatImage(4096, 4096, n), n); }},
    {"shapes", [](const char *n) { return ShapesImage(4096, 4096, n); }},
    {"portrait", [](const char *n) { return PhotoImage(95, 95, n); }},
};
const size_t kGeneratedCount = sizeof kGenerated / sizeof kGenerated[0];

uint64_t CountCodes(const std::vector<uint8_t> &data) {
  if (data.empty()) return 0;
  const uint32_t m = data[0];
  std::vector<uint8_t> bytes;
  // Each sub-block is a length byte and that many data bytes, and a zero length ends the chain.
  // With a length of 3 at position 1, the next length is at 5. The blocks are joined because a
  // code may straddle two of them.
  for (size_t at = 1; at < data.size() && data[at] != 0; at += 1 + data[at])
    bytes.insert(bytes.end(), data.begin() + long(at) + 1, data.begin() + long(at) + 1 + data[at]);

  const uint32_t clear = 1u << m;
  uint32_t width = m + 1;
  // For m = 8, clear is 256, the end code 257 and the first free entry 258, read at 9 bits.
  uint32_t next = clear + 2;
  bool first = true;
  uint64_t codes = 0;
  // Stops when fewer bits remain than a whole code needs, so data without an end code cannot be
  // read past its end.
  for (uint64_t bit = 0; bit + width <= 8 * uint64_t(bytes.size());) {
    uint32_t code = 0;
    for (uint32_t j = 0; j < width; ++j)
      code |= uint32_t((bytes[(bit + j) / 8] >> ((bit + j) % 8)) & 1) << j;
    bit += width;  // the width this code was sent in, before it changes
    ++codes;
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (code == clear + 1) break;
    // The first code after a clear adds no entry, and each later one adds one until the table is
    // full at 4096. From 258, 254 additions reach 512, so 255 codes are read at 9 bits before the
    // width becomes 10. At 12 bits it stays until the next clear.
    if (!first && next < 4096) {
      ++next;
      if (next >= (1u << width) && width < 12) ++width;
    }
    first = false;
  }
  return codes;
}

}  // namespace bench
