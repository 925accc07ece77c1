// The chart of the colour groups, drawn on any palette.
//
// The 256 palette entries as a 16 x 16 grid, index 16 * row + column, the
// first index of each row written at its left and the column above it. Every
// colour group is a run of indices within one grid row; each is outlined and
// numbered, above its first index, with its row of mpalgroups; the frame of
// index 50 (row 1) lies inside that of 48..55 (row 6).
#include "group_chart.h"

#include <algorithm>
#include <string>

#include "morvpal.h"
#include "portrait_file.h"

namespace {

constexpr int kSwatch = 20;  // side of one colour's square
constexpr int kPitch = 26;   // from one square to the next
constexpr int kInset = (kPitch - kSwatch) / 2;
constexpr int kScale = 2;  // of the 3 x 5 digits
constexpr int kGlyphW = 3 * kScale, kGlyphH = 5 * kScale;
constexpr int kLabel = kGlyphH + 5;  // the strip above a grid row for its numbers
constexpr int kRowPitch = kLabel + kPitch;
constexpr int kLeft = 4 * (kGlyphW + kScale), kTop = kGlyphH + 8;
constexpr int kChartW = kLeft + 16 * kPitch + 4, kChartH = kTop + 16 * kRowPitch + 4;
static_assert(kChartW == 452 && kChartH == 678, "group_chart.h states the chart's size");

// The ink and the paper are entries outside every group, so that no
// outline or digit is taken for a colour of the chart; the samples' palette
// has black at 0 and a light grey at 207 there.
constexpr RGBtype kInkColour{0, 0, 0};
constexpr RGBtype kPaperColour{207, 207, 207};

// Rows of the digits 0..9, three bits each, the top row first.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// The index outside every colour group nearest to `want` by squared
// distance, the lowest on ties.
uint8_t NearestOutsideGroups(const gifpaltype &palette, const RGBtype &want) {
  int best = -1;
  long best_d = 0;
  for (int i = 0; i < 256; ++i) {
    if (mpalmatch(uint8_t(i)) >= 0) continue;
    const RGBtype &c = palette.color[i];
    const long dr = c.red - want.red, dg = c.green - want.green, db = c.blue - want.blue;
    const long d = dr * dr + dg * dg + db * db;
    if (best < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return uint8_t(best);
}

class Chart {
 public:
  Chart(gifimgtype *image, uint8_t ink) : image_(image), ink_(ink) {}

  void Fill(int x0, int y0, int x1, int y1, uint8_t index) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y) image_->pixels[x][y] = index;
  }

  void Frame(int x0, int y0, int x1, int y1) {
    Fill(x0, y0, x1, y0, ink_);
    Fill(x0, y1, x1, y1, ink_);
    Fill(x0, y0, x0, y1, ink_);
    Fill(x1, y0, x1, y1, ink_);
  }

  // Writes `number` with its top left corner at (x, y).
  void Number(int x, int y, int number) {
    for (char c : std::to_string(number)) {
      for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 3; ++col)
          if (kDigits[c - '0'][row] & (4 >> col))
            Fill(x + col * kScale, y + row * kScale, x + col * kScale + kScale - 1,
                 y + row * kScale + kScale - 1, ink_);
      x += kGlyphW + kScale;
    }
  }

 private:
  gifimgtype *image_;
  uint8_t ink_;
};

int SwatchX(int column) {
  return kLeft + column * kPitch + kInset;
}
int SwatchY(int row) {
  return kTop + row * kRowPitch + kLabel + kInset;
}

}  // namespace

gifimgtype *DrawGroupChart(const gifpaltype &palette) {
  gifimgtype *image = NewImageOnPalette(kChartW, kChartH, palette);
  if (image == nullptr) return nullptr;

  Chart chart(image, NearestOutsideGroups(palette, kInkColour));
  chart.Fill(0, 0, kChartW - 1, kChartH - 1, NearestOutsideGroups(palette, kPaperColour));
  for (int column = 0; column < 16; ++column) chart.Number(SwatchX(column) + 1, 2, column);
  for (int row = 0; row < 16; ++row) {
    chart.Number(2, SwatchY(row) + (kSwatch - kGlyphH) / 2, row * 16);
    for (int column = 0; column < 16; ++column)
      chart.Fill(SwatchX(column), SwatchY(row), SwatchX(column) + kSwatch - 1,
                 SwatchY(row) + kSwatch - 1, uint8_t(row * 16 + column));
  }
  for (int group = 0; group < mpalcnt; ++group) {
    const int first = mpalgroups[group][0], last = mpalgroups[group][1];
    const int row = first / 16;
    const int x0 = SwatchX(first % 16), x1 = SwatchX(last % 16) + kSwatch - 1;
    const int y0 = SwatchY(row), y1 = y0 + kSwatch - 1;
    for (int gap = 1; gap <= 2; ++gap) chart.Frame(x0 - gap, y0 - gap, x1 + gap, y1 + gap);
    chart.Number(x0, y0 - kInset - kGlyphH - 2, group);
  }
  return image;
}
