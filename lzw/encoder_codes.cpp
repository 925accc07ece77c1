// The encoder's bit packer: codes packed into bytes, and the bytes framed as
// data sub-blocks (the layout is in lzw/encoder_codes.h).
//
// Codes go into `stream`, eight bytes stored at a time; once 1,024 sub-blocks'
// worth have gathered they are framed into `framed` and written with one
// fwrite. The framing is that of a block written the moment its 254th byte
// arrived.
#include "encoder_codes.h"

#include <cstdio>
#include <cstring>

#include "encoder_state.h"

namespace gifcode::encoder {

// ---- Sub-blocks ------------------------------------------------------------

// Never writes an empty sub-block: a block of zero length would read as the
// terminator. The bytes land in the stream in the same order and framing as
// if each block had gone out the moment its 254th byte arrived.
void write_sub_blocks(EncoderState &st, bool partial) {
  const char_type *p = st.stream;
  int32_t n = int32_t(st.out - st.stream);
  char_type *to = st.framed;
  while (n >= kBlockBytes || (partial && n > 0)) {
    const int32_t len = n < kBlockBytes ? n : kBlockBytes;
    *to++ = char_type(len);
    std::memcpy(to, p, size_t(len));
    to += len;
    p += len;
    n -= len;
  }
  if (to != st.framed) std::fwrite(st.framed, 1, size_t(to - st.framed), st.g_outfile);
  std::memmove(st.stream, p, size_t(n));
  st.out = st.stream + n;
}

// ---- Codes -----------------------------------------------------------------

// In step with a decoder, which widens once the table it rebuilds has
// outgrown the current width. At 12 bits the limit becomes the code count
// itself, which free_ent never passes: no code is ever wider than 12 bits.
void widen_after(EncoderState &st, code_int next) {
  if (next > st.maxcode) {
    ++st.n_bits;
    st.maxcode = st.n_bits == kMaxBits ? kMaxMaxCode : (1 << st.n_bits) - 1;
  }
}

namespace {

// The end code closes the image, but a pixel value equal to it (outside what
// the encoder accepts) arrives here mid-image and does the same: the waiting
// bits are padded to a byte and the short sub-block goes out.
void end_codes(EncoderState &st) {
  if (st.cur_bits > 0) *st.out++ = char_type(st.cur_accum & 0xFF);
  st.cur_accum = 0;
  st.cur_bits = 0;
  write_sub_blocks(st, true);
  std::fflush(st.g_outfile);
}

}  // namespace

// A pixel value wider than the code width (outside what the encoder
// accepts) is cut to the width.
void output(EncoderState &st, int32_t code, bool clear) {
  pack(st.cur_accum, st.cur_bits, st.out, uint32_t(code) & ((1u << st.n_bits) - 1), st.n_bits);
  if (clear) {
    st.n_bits = st.g_init_bits;
    st.maxcode = (1 << st.n_bits) - 1;
  } else {
    widen_after(st, st.free_ent);
  }
  if (st.out >= st.stream + kStreamBytes) write_sub_blocks(st, false);
  if (code == st.EOFCode) end_codes(st);
}

}  // namespace gifcode::encoder
