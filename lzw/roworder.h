// The order in which GIF image data gives an image's rows: top to bottom, or
// for an interlaced image in four passes (every 8th row from 0, every 8th
// from 4, every 4th from 2, every 2nd from 1). The decoder stores rows and the
// encoder gathers them in this one order.
#ifndef MORVPORT_ROWORDER_H
#define MORVPORT_ROWORDER_H

#include <cstdint>

namespace gifcode {

constexpr int kInterlacePasses = 4;
constexpr uint32_t kPassStart[kInterlacePasses] = {0, 4, 2, 1};
constexpr uint32_t kPassStep[kInterlacePasses] = {8, 8, 4, 2};

// The row the next pixels go to (or come from). Rows are counted in 32 bits:
// a pass's last step may go past 65535 and must end the pass rather than wrap
// to the top. Once every row has been given, `row` is at or past `height`.
struct RowOrder {
  uint32_t height;
  bool interlaced;
  uint32_t row;
  int pass;
};

constexpr RowOrder FirstRow(uint32_t height, bool interlaced) {
  return RowOrder{height, interlaced, 0, 0};
}

// Moves to the row after `order.row`. A pass whose start row lies past the
// bottom has no rows and is passed over.
constexpr void NextRow(RowOrder &order) {
  if (!order.interlaced) {
    ++order.row;
    return;
  }
  order.row += kPassStep[order.pass];
  while (order.row >= order.height && order.pass + 1 < kInterlacePasses) {
    ++order.pass;
    order.row = kPassStart[order.pass];
  }
}

}  // namespace gifcode

#endif
