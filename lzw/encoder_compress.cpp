// The encoder's compressor: rows of pixels into LZW codes.
//
//   clear code   first, and after the first new string once all 4096
//                codes are assigned (at 12 bits)
//   codes        the code of each longest known string, as wide as the next
//                code to assign needs (initial width .. 12 bits)
//   end code     last, after the code of the final string
//
// Most pixels go through one tight loop (walk, in stretches that code_span
// sets up); runs of at least 24 equal pixels through the run cache
// (lzw/encoder_runs.cpp); a pixel that asks for key 0 (pixel 0 after the
// string of a single pixel 0), and every pixel once the table is full, one
// at a time by the rules alone (code_pixel).
#include "encoder_compress.h"

#include <cstdio>

#include "encoder_codes.h"
#include "encoder_dictionary.h"
#include "encoder_gather.h"
#include "encoder_runs.h"
#include "encoder_state.h"

namespace gifcode::encoder {

void cl_block(EncoderState &st) {
  empty_dictionary(st);
  st.free_ent = st.ClearCode + 2;
  st.full = false;
  output(st, st.ClearCode, true);
}

namespace {

// ---- The main loop ----------------------------------------------------------------

// The pixels [p, stop), p < stop, all below the clear code, after the string
// `ent_io`, up to the first that would ask for key 0 (pixel 0 after the
// string of a single pixel 0), which is code_pixel's; returns where it
// stopped, with `ent_io` the string then being extended. New strings get the
// codes from `free_ent` on; the code of each string that ends is packed at
// `width` bits as it ends.
//
// Each step reads the next pixel before its own search is settled, and has
// the pair where the next search starts ready either way: the code found
// XOR the next pixel's scramble when the string goes on, this pixel's XOR
// the next's when it ends. Where the search's branch was mispredicted, the
// processor resumes with the next search's address at hand. Against working
// it out once the search is settled:
// measured: photo 1.07x, photo-dithered 1.07x, flat 0.98x (bench/codec_bench, encode/lzw)
inline const char_type *walk(EncoderState &st, uint32_t &ent_io, uint32_t &free_ent,
                             const char_type *p, const char_type *const stop, uint32_t width) {
  uint64_t accum = st.cur_accum;
  uint32_t bits = uint32_t(st.cur_bits);
  char_type *out = st.out;
  // The string in a register: through the reference, whose address the
  // by-the-rules paths take, each step stored it to the stack. Medians of
  // five alternating pinned runs (the fastest single runs were level):
  // measured: photo 1.03x, photo-dithered 1.03x, photo-fbm 1.04x, noise 1.05x, portrait 1.03x
  // (bench/codec_bench, encode/lzw)
  uint32_t ent = ent_io;
  uint32_t c = *p;
  uint32_t key = KeyBits(ent, c);
  Search s = start_search(st, ent, c);
  while (key != 0) {
    const uint32_t next = *++p;  // at the end of a row, its padding
    const uint32_t next_first = st.first_pair.of[next];
    const size_t fresh_pair = c ^ next_first;
    const uint32_t code = find(st, s, key);
    if (IsCode(code)) {
      ent = code;
      s = search_at(st, code ^ next_first);
    } else {
      insert(st, s.pair, uint32_t(s.both) != 0, key, code_int(free_ent++));
      pack(accum, bits, out, uint64_t(ent), width);
      ent = c;
      s = search_at(st, fresh_pair);
    }
    if (p == stop) break;
    c = next;
    key = KeyBits(ent, c);
  }
  ent_io = ent;
  st.cur_accum = accum;
  st.cur_bits = int32_t(bits);
  st.out = out;
  return p;
}

// The pixels [p, end), all below the clear code, in stretches that cannot
// reach the next change of width or the end of the output room, each
// walked; returns where it stopped, at `end` or at a pixel
// for code_pixel.
const char_type *code_span(EncoderState &st, uint32_t &ent, const char_type *p,
                           const char_type *const end) {
  while (p < end) {
    if (st.full) {
      code_pixel(st, ent, *p++);
      continue;
    }
    if (st.out >= st.stream + kStreamBytes - 2) write_sub_blocks(st, false);
    // After the assignment that takes free_ent past `limit` the width
    // changes or, at 12 bits, the table is full; a pixel assigns at most one
    // code, and a code takes at most two bytes.
    const uint32_t n_bits = uint32_t(st.n_bits);
    const uint32_t limit = n_bits == kMaxBits ? kMaxMaxCode - 1 : (1u << n_bits);
    const uint32_t first = uint32_t(st.free_ent);
    size_t count = size_t(end - p);
    if (count > limit + 1 - first) count = limit + 1 - first;
    const size_t room = size_t(st.stream + kStreamBytes - st.out) / 2;
    if (count > room) count = room;
    const char_type *const stop = p + count;
    uint32_t free_ent = first;
    p = walk(st, ent, free_ent, p, stop, n_bits);
    st.free_ent = code_int(free_ent);
    if (free_ent > limit) {
      if (free_ent == kMaxMaxCode) {
        st.full = true;
      } else {
        widen_after(st, code_int(free_ent - 1));
      }
    }
    if (p < stop) break;  // at a pixel that asks for key 0
  }
  return p;
}

// One row of pixels.
void code_row(EncoderState &st, uint32_t &ent, const char_type *p, const char_type *end) {
  // A row with a pixel value at or above the clear code (outside what the
  // encoder accepts) goes pixel by pixel, where output() cuts such values.
  if (st.ClearCode < 256) {
    uint32_t any = 0;
    for (const char_type *q = p; q < end; ++q) any |= *q;
    if (any >= uint32_t(st.ClearCode)) {
      while (p < end) code_pixel(st, ent, *p++);
      return;
    }
  }
  while (p < end) {
    const Run run = find_run(p, end);
    while ((p = code_span(st, ent, p, run.at)) < run.at) code_pixel(st, ent, *p++);
    if (run.at == end) return;
    code_run(st, ent, run.at, run.end);
    p = run.end;
  }
}

}  // namespace

// ---- Compression -----------------------------------------------------------

void compress(EncoderState &st, int32_t init_bits, FILE *outfile) {
  st.g_init_bits = init_bits;
  st.g_outfile = outfile;
  st.n_bits = st.g_init_bits;
  st.maxcode = (1 << st.n_bits) - 1;
  st.ClearCode = 1 << (init_bits - 1);
  st.EOFCode = st.ClearCode + 1;
  st.free_ent = st.ClearCode + 2;
  st.out = st.stream;

  empty_dictionary(st);
  output(st, st.ClearCode, false);

  const int32_t width = st.Width;
  const int32_t stride = width + kRowPad;

  // The string being extended; none until the first pixel has been taken.
  bool started = false;
  uint32_t ent = 0;
  int32_t rows;
  while (width != 0 && (rows = gather_rows(st, stride)) > 0) {
    for (int32_t r = 0; r < rows; ++r) {
      const char_type *p = st.pixbuf + r * stride;
      if (!started) {
        ent = *p++;
        started = true;
      }
      code_row(st, ent, p, st.pixbuf + r * stride + width);
    }
  }

  // An image without pixels has no first string: its code stream is the
  // clear code and the end code alone, which every decoder reads as empty.
  if (started) output(st, int32_t(ent), false);
  output(st, st.EOFCode, false);
}

}  // namespace gifcode::encoder
