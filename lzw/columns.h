// The decoder's row-to-column store: whole rows of pixels, as the image data
// gives them, into an image's pixel columns (pixels[x][y]), in the row order
// of roworder.h.
#ifndef MORVPORT_LZW_COLUMNS_H
#define MORVPORT_LZW_COLUMNS_H

#include <cstdint>

#include "roworder.h"

namespace gifcode {

// The columns and the row the next stored row goes to.
struct ColumnStore {
  uint8_t **columns;
  uint32_t width;
  RowOrder order;
};

// Rows go into the columns at most this many at a time: a block of them is
// transposed in squares of kTransposeRows rows by kTransposeRows columns.
constexpr uint32_t kMaxBlockRows = 64;
constexpr uint32_t kTransposeRows = 8;
static_assert(kMaxBlockRows % kTransposeRows == 0, "a block is whole squares of rows");

// `n` complete rows, one after another `width` apart at `src`, into the
// columns, moving the store's row on by `n`.
void StoreRows(ColumnStore &store, const uint8_t *src, uint32_t n);

// The first `n` pixels of the next row, when the data ends inside it.
void StorePartRow(const ColumnStore &store, const uint8_t *src, uint32_t n);

// After an image's last row: every store above is complete and ordered
// before whatever the caller stores next.
void EndStores();

}  // namespace gifcode

#endif
