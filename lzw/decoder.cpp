// The LZW decoder's driver: ReadLWZImage, from the code size byte to the
// last pixel and where the stream is left (the table in gifcode.h).
//
// Image data, as it follows the Image Descriptor (and any local colour table):
//
//   size  field
//   1     LZW minimum code size m (2..8 in common files; 0..11 decoded here)
//   ...   data sub-blocks and the block terminator (bitreader.h)
//
// The codes (expander.h) give pixels row by row, left to right, the rows in
// the order of roworder.h. They are written into the expander's window, and
// from there a block of rows at a time into the columns (columns.h). The
// driver owns that rhythm: how many rows a block holds, when the window
// slides, and what is stored of a row the data ends inside.
//
// Damaged data never makes the decoder fail loudly: it ends the data and
// leaves the pixels it did not reach as they were, or, for the reader's
// columns that came holding an earlier image's pixels, makes them 0.
#include "decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitreader.h"
#include "columns.h"
#include "expander.h"
#include "gifcode.h"
#include "thread_workspace.h"

namespace gifcode {
namespace {

static_assert(kMinBlockRows == kTransposeRows, "blocks are whole squares of rows");
static_assert(kMaxBlockRows * kMinBlockRows <= kRowBlockBytes, "block sizes are consistent");

// The pixels the data did not reach, as 0: the rest of the row it ended
// inside, at `row` with its first `part` pixels, then the `rows_left` rows
// after it, stored as rows of zeros from `room` (a block of `block_rows`).
void ClearRest(ColumnStore &store, uint8_t *row, uint32_t part, uint32_t rows_left, uint8_t *room,
               uint32_t block_rows) {
  const uint32_t width = store.width;
  std::memset(row + part, 0, width - part);
  StoreRows(store, row, 1);
  const uint32_t rows = rows_left < block_rows ? rows_left : block_rows;
  std::memset(room, 0, size_t(rows) * width);
  for (uint32_t n = rows; rows_left > 0; rows_left -= n) {
    n = rows_left < rows ? rows_left : rows;
    StoreRows(store, room, n);
  }
}

void ClearColumns(const gifimgtype *image) {
  for (uint32_t x = 0; x < image->width; ++x) std::memset(image->pixels[x], 0, image->height);
}

// The image data from its first code on, into an expander just started.
// True when the data reached every pixel.
bool Decode(gifimgtype *image, FILE *fd, bool unset, Expander e) {
  ColumnStore store{image->pixels, image->width, FirstRow(image->height, image->interlace != 0)};
  const uint32_t width = image->width;
  const uint32_t total = width * image->height;  // 65535 x 65535 still fits
  uint32_t block_rows = kRowBlockBytes / width / kTransposeRows * kTransposeRows;
  if (block_rows < kMinBlockRows) block_rows = kMinBlockRows;
  if (block_rows > kMaxBlockRows) block_rows = kMaxBlockRows;
  const uint32_t block = block_rows * width;

  e = BeginData(e, fd);
  uint8_t *const window = e.window;
  uint8_t *stored = window;  // the first pixel not in the columns yet; starts a row
  for (;;) {
    const uint32_t stored_at = e.base + uint32_t(stored - window);
    const uint32_t decoded = e.base + uint32_t(e.w - window);
    const uint32_t rows = ((decoded < total ? decoded : total) - stored_at) / width;
    StoreRows(store, stored, rows);
    stored += rows * width;
    if (e.ended || decoded >= total) break;
    // Room for a block of rows and a string running past it. Only the
    // pixels not yet stored and the history must stay.
    const uint32_t next =
        total - (stored_at + rows * width) < block ? total - (stored_at + rows * width) : block;
    if (uint32_t(e.w - window) > kSlideAt ||
        uint32_t(window + kWindowSize - stored) < next + kMaxString + kOvershoot) {
      uint8_t *keep = uint32_t(e.w - window) > kHistory ? e.w - kHistory : window;
      if (stored < keep) keep = stored;
      const uint32_t shift = uint32_t(keep - window);
      e = SlideWindow(e, shift);
      stored -= shift;
    }
    e = ExpandUntil(e, fd, stored + next);
  }
  // What the data gave of the row after the complete ones.
  const uint32_t decoded = e.base + uint32_t(e.w - window);
  if (decoded < total) {
    const uint32_t part = uint32_t(window + (decoded - e.base) - stored);
    const uint32_t rows_done = (e.base + uint32_t(stored - window)) / width;
    if (unset) {
      ClearRest(store, stored, part, image->height - rows_done - 1, window, block_rows);
    } else {
      StorePartRow(store, stored, part);
    }
  }
  EndStores();
  // After the last pixel, the rest of the data is passed over as after an
  // end code: a few codes more than the image holds are no start of a block.
  if (!e.ended) SkipRestOfData(e.bits, fd);
  return decoded >= total;
}

// The one way the code size byte comes in.
bool ReadByte(FILE *fd, uint8_t *byte) {
  return std::fread(byte, 1, 1, fd) == 1;
}

}  // namespace
}  // namespace gifcode

bool ReadImageData(gifimgtype *image, FILE *fd, bool unset) {
  using namespace gifcode;
  uint8_t min_code_size = 0;
  const bool sized = image->width != 0 && image->height != 0;
  if (!ReadByte(fd, &min_code_size)) {
    if (unset && sized) ClearColumns(image);
    return false;
  }
  // No pixel to receive anything, or codes the 12-bit table cannot hold: the
  // data is passed over so that the stream stands after it all the same.
  if (!sized || min_code_size > kMaxMinCodeSize) {
    DiscardSubBlocks(fd);
    if (unset && sized) ClearColumns(image);
    return false;
  }
  ThreadWorkspace<DecoderStorage>::Hold storage;
  return Decode(image, fd, unset, StartExpander(min_code_size, storage.get()));
}

void ReadLWZImage(gifimgtype *image, FILE *fd) {
  ReadImageData(image, fd, false);
}
