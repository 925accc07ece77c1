// Area averaging, done separably and in one pass over the square's rows:
// each source row is first reduced to `side` sums (the horizontal weights),
// then added to the one or few output rows it overlaps (the vertical
// weights), so that a photograph of millions of pixels costs two small rows
// of sums, not a copy of itself.
#include "resample.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The pieces of the source interval [0, n) that each of `side` equal parts
// covers: part k covers [k n / side, (k + 1) n / side). Every weight is the
// covered length over the part's length, so each part's weights add up to 1.
struct Span {
  uint32_t first;              // the first source pixel the part touches
  std::vector<double> weight;  // one per source pixel from `first` on
};

std::vector<Span> Spans(uint32_t n, uint32_t side) {
  std::vector<Span> spans(side);
  const double scale = double(n) / side;
  for (uint32_t k = 0; k < side; ++k) {
    const double begin = k * scale, end = (k + 1) * scale;
    Span &span = spans[k];
    span.first = uint32_t(begin);
    // `end` may round a hair past n; no source pixel lies there.
    const uint32_t last = std::min(n - 1, uint32_t(std::ceil(end)) - 1);
    for (uint32_t i = span.first; i <= last; ++i) {
      const double covered = std::min(end, i + 1.0) - std::max(begin, double(i));
      span.weight.push_back(std::max(0.0, covered) / scale);
    }
  }
  return spans;
}

// Alpha-weighted linear colour and alpha, summed.
using Sums = std::array<double, 4>;

}  // namespace

std::vector<CoveredPixel> ResampleSquare(const FitPicture &picture, const FitCrop &crop,
                                         uint32_t side) {
  double linear[256];
  for (int c = 0; c < 256; ++c) linear[c] = SrgbToLinear(uint8_t(c));
  const std::vector<Span> columns = Spans(crop.size, side);
  const std::vector<Span> rows = Spans(crop.size, side);

  // Which output rows each source row of the square adds to, with what
  // weight: inverted from `rows` so that the source is read once, in order.
  std::vector<std::vector<std::pair<uint32_t, double>>> targets(crop.size);
  for (uint32_t k = 0; k < side; ++k)
    for (size_t i = 0; i < rows[k].weight.size(); ++i)
      targets[rows[k].first + i].push_back({k, rows[k].weight[i]});

  std::vector<Sums> out(size_t(side) * side, Sums{});
  std::vector<Sums> row_sums(side);
  for (uint32_t sy = 0; sy < crop.size; ++sy) {
    const uint8_t *row =
        picture.rgba + (size_t(crop.y) + sy) * picture.width * 4 + size_t(crop.x) * 4;
    for (uint32_t k = 0; k < side; ++k) {
      Sums sum{};
      const Span &span = columns[k];
      for (size_t i = 0; i < span.weight.size(); ++i) {
        const uint8_t *p = row + (span.first + i) * 4;
        const double wa = span.weight[i] * (p[3] / 255.0);
        sum[0] += wa * linear[p[0]];
        sum[1] += wa * linear[p[1]];
        sum[2] += wa * linear[p[2]];
        sum[3] += wa;
      }
      row_sums[k] = sum;
    }
    for (const auto &target : targets[sy]) {
      Sums *dest = &out[size_t(target.first) * side];
      for (uint32_t k = 0; k < side; ++k)
        for (int c = 0; c < 4; ++c) dest[k][c] += target.second * row_sums[k][c];
    }
  }

  std::vector<CoveredPixel> pixels(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const Sums &s = out[i];
    pixels[i].alpha = s[3];
    if (s[3] > 0)
      pixels[i].colour = {s[0] / s[3], s[1] / s[3], s[2] / s[3]};
    else
      pixels[i].colour = {0, 0, 0};
  }
  return pixels;
}
