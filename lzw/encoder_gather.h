// The encoder's scan: the image's pixel columns gathered into rows
// (lzw/encoder_gather.cpp), in the order GIF image data gives them.
#ifndef MORVPORT_LZW_ENCODER_GATHER_H
#define MORVPORT_LZW_ENCODER_GATHER_H

#include <cstdint>

namespace gifcode::encoder {

struct EncoderState;

// Pixel rows are gathered from the columns into this many bytes at a time, so
// that each column is visited once per block of rows rather than once per
// pixel, and the compressor runs over plain byte rows. The buffer holds a
// whole block of 64 rows up to 4096 pixels wide: a column's 64 rows are one
// cache line, read once.
constexpr int32_t kGatherRows = 64;
// Each row is followed by padding, so that the rows of one block do not all
// fall into the same cache sets, and whose first byte is 0: the compressor
// reads one pixel past the end of a row. Against a single byte:
// measured: flat 2.57x, noise 1.14x, photo 1.07x (bench/codec_bench, encode/lzw)
constexpr int32_t kRowPad = 64;
constexpr int32_t kPixelBufferBytes = kGatherRows * (4096 + kRowPad);
static_assert(kPixelBufferBytes >= 65535 + kRowPad, "one row of the widest image must fit");

// The next rows in scan order, as many as the buffer holds (64 at most), row
// r at st.pixbuf + r * stride, stride = width + kRowPad. Returns how many; 0
// once every row has been given.
int32_t gather_rows(EncoderState &st, int32_t stride);

}  // namespace gifcode::encoder

#endif
