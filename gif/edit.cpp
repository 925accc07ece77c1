// The editing operations: colour tables copied and searched, pixel values
// rewritten, and one image's pixels copied or drawn into another. None of
// them allocates, reports a failure or touches an image's palette.
//
// Coordinates are 16-bit, but every counter and every sum of an offset and a
// coordinate below is 32-bit: an offset of 65535 plus one column must be
// 65536, past any edge, not 0, and a bound of 65535 must end a loop.
#include "agif.h"

namespace {

constexpr int32_t kEntries = 256;  // every table holds this many, in use or not

// The greatest squared distance between two colours, 3 x 255 x 255. Starting
// the search here, with strict improvement only, means a table with nothing
// nearer than that answers 0, whichever entry `ignore` names.
constexpr int32_t kFarthest = 3 * 255 * 255;
static_assert(kFarthest == 195075, "the distance must be held wider than 16 bits");

// Callers keep totalcolors in 0..256; a stray value must still not take a
// loop past the 256 entries that exist, so it is clamped wherever it bounds
// one. The field itself is copied and kept as it is.
int32_t EntriesInUse(const gifpaltype *palette) {
  const int32_t total = palette->totalcolors;
  if (total < 0) return 0;
  return total < kEntries ? total : kEntries;
}

// A value outside 0..255 is no pixel value: it matches no pixel, and no pixel
// is turned into it, since storing it would alias an unrelated index.
bool IsPixelValue(int16_t value) {
  return value >= 0 && value <= 255;
}

// How many steps from `start` stay below `limit`, never negative.
uint32_t Room(uint32_t start, uint32_t limit) {
  return start < limit ? limit - start : 0;
}

uint32_t Least(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}

}  // namespace

void CopyPalette(gifpaltype *dest, const gifpaltype *src) {
  dest->totalcolors = src->totalcolors;
  dest->sorted = src->sorted;
  const int32_t count = EntriesInUse(src);
  for (int32_t n = 0; n < count; ++n) dest->color[n] = src->color[n];
}

int16_t ExactColor(const gifpaltype *palette, uint8_t red, uint8_t green, uint8_t blue) {
  const int32_t count = EntriesInUse(palette);
  for (int32_t n = 0; n < count; ++n) {
    const RGBtype &c = palette->color[n];
    if (c.red == red && c.green == green && c.blue == blue) return int16_t(n);
  }
  return -1;
}

int16_t ClosestColor(const gifpaltype *palette, uint8_t red, uint8_t green, uint8_t blue,
                     int16_t ignore) {
  int16_t best = 0;
  int32_t least = kFarthest;
  // Unlike ExactColor, all 256 entries: the unused ones are real colours too.
  for (int32_t n = 0; n < kEntries; ++n) {
    if (n == ignore) continue;
    const RGBtype &c = palette->color[n];
    const int32_t dr = int32_t(red) - c.red;
    const int32_t dg = int32_t(green) - c.green;
    const int32_t db = int32_t(blue) - c.blue;
    const int32_t distance = dr * dr + dg * dg + db * db;
    if (distance == 0) return int16_t(n);
    if (distance < least) {  // an equal distance keeps the lower index
      best = int16_t(n);
      least = distance;
    }
  }
  return best;
}

void SwapColors(gifimgtype *image, int16_t first, int16_t second) {
  if (!IsPixelValue(first) || !IsPixelValue(second)) return;
  const uint8_t a = uint8_t(first);
  const uint8_t b = uint8_t(second);
  for (uint32_t x = 0; x < image->width; ++x) {
    uint8_t *column = image->pixels[x];
    for (uint32_t y = 0; y < image->height; ++y) {
      if (column[y] == a)
        column[y] = b;
      else if (column[y] == b)
        column[y] = a;
    }
  }
}

void RemapColors(gifimgtype *image, int16_t oldc, int16_t newc) {
  if (!IsPixelValue(oldc) || !IsPixelValue(newc)) return;
  const uint8_t from = uint8_t(oldc);
  const uint8_t to = uint8_t(newc);
  for (uint32_t x = 0; x < image->width; ++x) {
    uint8_t *column = image->pixels[x];
    for (uint32_t y = 0; y < image->height; ++y) {
      if (column[y] == from) column[y] = to;
    }
  }
}

void CopyImage(gifimgtype *dest, const gifimgtype *src, uint16_t xoff, uint16_t yoff, uint16_t xlow,
               uint16_t ylow, uint16_t xhigh, uint16_t yhigh) {
  if (xlow > xhigh || ylow > yhigh) return;
  // Cut at src's edges as well as dest's: a rectangle reaching past src must
  // not read beyond its columns, whatever the caller asked for.
  const uint32_t columns =
      Least(uint32_t(xhigh) - xlow + 1, Least(Room(xlow, src->width), Room(xoff, dest->width)));
  const uint32_t rows =
      Least(uint32_t(yhigh) - ylow + 1, Least(Room(ylow, src->height), Room(yoff, dest->height)));
  for (uint32_t i = 0; i < columns; ++i) {
    const uint8_t *from = src->pixels[xlow + i];
    uint8_t *to = dest->pixels[xoff + i];
    for (uint32_t j = 0; j < rows; ++j) to[yoff + j] = from[ylow + j];
  }
}

void DrawImage(gifimgtype *dest, const gifimgtype *src) {
  const uint32_t columns = Least(src->width, Room(src->xoff, dest->width));
  const uint32_t rows = Least(src->height, Room(src->yoff, dest->height));
  // Compared as 16-bit values, so -1 (or anything outside 0..255) leaves out
  // no pixel; narrowing it to a pixel value would leave out index 255.
  const int16_t transparent = src->transparent;
  for (uint32_t x = 0; x < columns; ++x) {
    const uint8_t *from = src->pixels[x];
    uint8_t *to = dest->pixels[src->xoff + x];
    for (uint32_t y = 0; y < rows; ++y) {
      if (int16_t(from[y]) != transparent) to[src->yoff + y] = from[y];
    }
  }
}
