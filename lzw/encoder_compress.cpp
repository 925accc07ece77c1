// The encoder's compressor: rows of pixels into LZW codes.
//
//   clear code   first, and after the first new string once all 4096
//                codes are assigned (at 12 bits)
//   codes        the code of each longest known string, as wide as the next
//                code to assign needs (initial width .. 12 bits)
//   end code     last, after the code of the final string
//
// Most pixels go through one tight loop (code_span); runs of at least 24
// equal pixels through the run cache (code_run); a pixel that asks for key 0
// (pixel 0 after the string of a single pixel 0), and every pixel once the
// table is full, one at a time by the rules alone (code_pixel).
#include <cstring>

#include "encoder_state.h"

namespace gifcode::encoder {
namespace {

void cl_block(EncoderState &st) {
  empty_dictionary(st);
  st.free_ent = st.ClearCode + 2;
  st.full = false;
  output(st, st.ClearCode, true);
}

// ---- The compressor ---------------------------------------------------------

// One pixel, by the rules alone: extends the current string `ent` or writes
// it and starts a new one. Returns true when a new string began.
bool code_pixel(EncoderState &st, uint32_t &ent, uint32_t c) {
  const Found f = lookup(st, ent, c);
  if (f.found) {
    ent = f.value;
    return false;
  }
  output(st, int32_t(ent), false);
  if (!st.full) {
    add_string(st, ent, c, f.value);
  } else {
    cl_block(st);
  }
  ent = c;
  return true;
}

// The pair `pair` of the dictionary. Addressed by bytes, so that the address
// is one scaled index off the state, a cycle or two less on the path from
// one pixel's look-up to the next.
inline char *pair_at(EncoderState &st, size_t pair) {
  return reinterpret_cast<char *>(st.dict) + 8 * pair;
}

// The id of the string `key` when one of the two slots of the pair `both`
// holds it, else a value above every id: XOR leaves the id in the slot that
// holds the string and a larger value in the other, empty or not.
inline uint32_t match_in_pair(uint64_t both, uint32_t key) {
  const uint32_t in_first = uint32_t(both) ^ key;
  const uint32_t in_second = uint32_t(both >> 32) ^ key;
  return in_first < in_second ? in_first : in_second;
}

// On along the pairs from `pair`, whose slots `both` holds and which did not
// hold the string `key` (`id` is what match_in_pair left), to the string or
// to the first pair with a free slot; returns the string's id, or a value
// above every id with `pair` and `both` at that pair.
inline uint32_t probe_on(EncoderState &st, size_t &pair, uint64_t &both, uint32_t key,
                         uint32_t id) {
  while (!IsId(id) && (both >> 32) != 0) {
    pair = (pair + 1) & st.pair_mask;
    std::memcpy(&both, pair_at(st, pair), sizeof both);
    id = match_in_pair(both, key);
  }
  return id;
}

// The pixels [p, end) of a row, all below the clear code, up to the first
// that would ask for key 0 (pixel 0 after the string of a single pixel 0),
// which is code_pixel's; returns where it stopped. The loop branches on where
// the string was found, the first slot of its pair being by far the
// likeliest: a predicted branch lets the processor start on the next pixel's
// look-up before this one's is checked, which weighs more than the
// mispredictions (selects instead were measured slower on every benchmark
// image and on photographs). The loop writes no code: the code of a string
// that ends is the prefix of the new string, which key_of records anyway, so
// the codes are packed afterwards, once per stretch of pixels that cannot
// reach the next change of width or the end of the output room.
const char_type *code_span(EncoderState &st, uint32_t &ent_io, const char_type *p,
                           const char_type *const end) {
  uint32_t ent = ent_io;
  EncoderState &s = st;

  while (p < end) {
    if (s.full) {
      code_pixel(st, ent, *p++);
      continue;
    }
    if (s.out >= s.stream + kStreamBytes - 2) write_sub_blocks(st, false);
    // After the assignment that takes free_ent past `limit` the width
    // changes or, at 12 bits, the table is full; a pixel assigns at most one
    // code, and a code takes at most two bytes.
    const uint32_t n_bits = uint32_t(s.n_bits);
    const uint32_t limit = n_bits == kMaxBits ? kMaxMaxCode - 1 : (1u << n_bits);
    const uint32_t first = uint32_t(s.free_ent);
    size_t count = size_t(end - p);
    if (count > limit + 1 - first) count = limit + 1 - first;
    const size_t room = size_t(s.stream + kStreamBytes - s.out) / 2;
    if (count > room) count = room;
    const char_type *const stop = p + count;
    uint32_t free_ent = first;
    uint32_t ent_id = IdOf(ent);
    while (p < stop) {
      const uint32_t c = *p;
      const uint32_t key = KeyBits(ent_id, c);
      if (key == 0) break;
      ++p;
      size_t pair = ent_id ^ s.pixel.first_pair[c];
      uint64_t both;
      std::memcpy(&both, pair_at(st, pair), sizeof both);
      const uint32_t in_first = uint32_t(both) ^ key;
      if (IsId(in_first)) {
        ent_id = in_first;
        continue;
      }
      const uint32_t in_second = uint32_t(both >> 32) ^ key;
      if (IsId(in_second)) {
        ent_id = in_second;
        continue;
      }
      // Both slots taken by other strings.
      const uint32_t id = probe_on(st, pair, both, key, in_second);
      if (IsId(id)) {
        ent_id = id;
        continue;
      }
      s.key_of[free_ent] = key;
      const uint32_t entry = key | IdOf(free_ent);
      std::memcpy(pair_at(st, pair) + (uint32_t(both) != 0 ? 4 : 0), &entry, sizeof entry);
      ++free_ent;
      ent_id = s.pixel.id[c];
    }
    const bool at_key_zero = p < stop;
    ent = CodeOf(ent_id);
    pack_codes(st, code_int(first), code_int(free_ent));
    s.free_ent = code_int(free_ent);
    if (free_ent > limit) {
      if (free_ent == kMaxMaxCode) {
        s.full = true;
      } else {
        widen_after(st, code_int(free_ent - 1));
      }
    }
    if (at_key_zero) break;
  }
  ent_io = ent;
  return p;
}

// Extends the string `ent` over the pixels from `p` as far as the
// dictionary knows the longer strings, short of `end` and of a pixel that
// asks for key 0; returns the first pixel it did not take.
const char_type *extend_known(EncoderState &st, uint32_t &ent, const char_type *p,
                              const char_type *const end) {
  uint32_t ent_id = IdOf(ent);
  for (; p < end; ++p) {
    const uint32_t c = *p;
    const uint32_t key = KeyBits(ent_id, c);
    if (key == 0) break;
    size_t pair = ent_id ^ st.pixel.first_pair[c];
    uint64_t both;
    std::memcpy(&both, pair_at(st, pair), sizeof both);
    const uint32_t id = probe_on(st, pair, both, key, match_in_pair(both, key));
    if (!IsId(id)) break;
    ent_id = id;
  }
  ent = CodeOf(ent_id);
  return p;
}

// A run [p, end) of one pixel value c. Within a run the strings are runs of c
// too: from a single c the dictionary leads on through cc, ccc and so on, as
// far as such runs have been given codes. The run cache remembers that chain,
// so that a run is coded at the cost of its codes rather than its pixels; the
// dictionary stays the authority, asked at the top of the chain, and every
// code the cache holds is one the dictionary gave. Key 0 is the first step of
// the chain of 0s: place() cuts that chain when key 0 drops out.
void code_run(EncoderState &st, uint32_t &ent, const char_type *p, const char_type *end) {
  const uint32_t c = *p;
  // Up to a new string, which starts with c alone: a picture that repeats
  // itself, as a chart or a diagram does, can have strings that reach far
  // into the run.
  p = extend_known(st, ent, p, end);
  while (p < end && !code_pixel(st, ent, *p++)) {
  }
  uint32_t remaining = uint32_t(end - p);
  uint32_t depth = 1;  // ent is depth pixels c
  while (remaining > 0) {
    if (c == 0) follow_key_zero(st);
    const uint32_t top = st.run_depth[c];
    if (depth + remaining <= top) {
      depth += remaining;
      ent = depth == 1 ? c : st.run_code[depth - 1][c];
      return;
    }
    remaining -= top - depth + 1;
    ent = top == 1 ? c : st.run_code[top - 1][c];
    const Found f = lookup(st, ent, c);
    if (f.found) {
      st.run_code[top][c] = uint16_t(f.value);
      st.run_depth[c] = uint16_t(top + 1);
      ent = f.value;
      depth = top + 1;
      continue;
    }
    output(st, int32_t(ent), false);
    if (!st.full) {
      st.run_code[top][c] = uint16_t(st.free_ent);
      st.run_depth[c] = uint16_t(top + 1);
      add_string(st, ent, c, f.value);
    } else {
      cl_block(st);
    }
    ent = c;
    depth = 1;
  }
}

// The end of the run of pixels c that goes on at `p`: eight pixels are
// compared at a time, as the runs this looks at are long.
const char_type *run_end(const char_type *p, const char_type *const end, char_type c) {
  const uint64_t run = 0x0101010101010101ull * c;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t differ = v ^ run;
    if (differ != 0) return p + __builtin_ctzll(differ) / 8;
    p += 8;
  }
  while (p < end && *p == c) ++p;
  return p;
}

// The first run of at least kMinRun equal pixels in [p, end), for code_run;
// {end, end} when there is none. Eight pixels are compared with their right
// neighbours at a time.
struct Run {
  const char_type *at;
  const char_type *end;
};

Run find_run(const char_type *p, const char_type *const end) {
  const char_type *x = p;
  while (end - x >= 9) {
    uint64_t a, b;
    std::memcpy(&a, x, 8);
    std::memcpy(&b, x + 1, 8);
    if (a != b) {
      x += 8;
      continue;
    }
    const char_type c = *x;
    const char_type *from = x;
    while (from > p && from[-1] == c) --from;
    const char_type *const to = run_end(x + 9, end, c);
    if (to - from >= kMinRun) return Run{from, to};
    x = to - 1;
  }
  return Run{end, end};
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
