// The encoder's run coder: runs of at least 24 equal pixels, found eight
// pixels at a time and coded through the run cache.
//
//   run_code[k][p]   for 0 < k < run_depth[p]: the code of k + 1 pixels p in
//                    a row, as the dictionary gave it since the clear
//   run_depth[p]     1 after a clear, and for p = 0 after key 0 dropped out
//
// Within a run the strings are runs of its pixel c too: from a single c the
// dictionary leads on through cc, ccc and so on, as far as such runs have
// been given codes. The run cache remembers that chain, so that a run is
// coded at the cost of its codes rather than its pixels; the dictionary stays
// the authority, asked at the top of the chain, and every code the cache
// holds is one the dictionary gave. Key 0 is the first step of the chain of
// 0s: drop_key_zero() (lzw/encoder_dictionary.cpp) cuts that chain when key 0
// drops out. Against coding runs pixel by pixel:
// measured: flat 9.31x, shapes 7.68x, photo 0.97x (bench/codec_bench, encode/lzw)
#include "encoder_runs.h"

#include <cstring>

#include "encoder_compress.h"
#include "encoder_dictionary.h"
#include "encoder_state.h"

namespace gifcode::encoder {
namespace {

// A run of at least this many equal pixels goes to the run cache.
constexpr int32_t kMinRun = 24;

// Extends the string `ent` over the pixels from `p` as far as the
// dictionary knows the longer strings, short of `end` and of a pixel that
// asks for key 0; returns the first pixel it did not take.
const char_type *extend_known(EncoderState &st, uint32_t &ent, const char_type *p,
                              const char_type *const end) {
  for (; p < end; ++p) {
    const uint32_t c = *p;
    const uint32_t key = KeyBits(ent, c);
    if (key == 0) break;
    Search s = start_search(st, ent, c);
    const uint32_t code = find(st, s, key);
    if (!IsCode(code)) break;
    ent = code;
  }
  return p;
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

// The string of `depth` pixels c, by the cache.
uint32_t cached(const EncoderState &st, uint32_t c, uint32_t depth) {
  return depth == 1 ? c : st.run_code[depth - 1][c];
}

}  // namespace

// Eight pixels are compared with their right neighbours at a time, and the
// end of a run is found eight at a time too. Against byte by byte:
// measured: flat 2.20x, photo 1.78x, noise 1.21x (bench/codec_bench, encode/lzw)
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

void code_run(EncoderState &st, uint32_t &ent, const char_type *p, const char_type *end) {
  const uint32_t c = *p;
  // Up to a new string, which starts with c alone: a picture that repeats
  // itself, as a chart or a diagram does, can have strings that reach far
  // into the run. Against taking those pixels by the rules alone:
  // measured: flat 1.21x, shapes 1.03x (bench/codec_bench, encode/lzw)
  p = extend_known(st, ent, p, end);
  while (p < end && !code_pixel(st, ent, *p++)) {
  }
  uint32_t remaining = uint32_t(end - p);
  uint32_t depth = 1;  // ent is depth pixels c
  while (remaining > 0) {
    if (c == 0) follow_key_zero(st);
    const uint32_t top = st.run_depth[c];
    if (depth + remaining <= top) {
      ent = cached(st, c, depth + remaining);
      return;
    }
    remaining -= top - depth + 1;
    ent = cached(st, c, top);
    const Found f = lookup(st, ent, c);
    // The run of top + 1 pixels c is the one found, or the one given the
    // next code.
    if (f.found || !st.full) {
      st.run_code[top][c] = uint16_t(f.found ? f.value : uint32_t(st.free_ent));
      st.run_depth[c] = uint16_t(top + 1);
    }
    if (f.found) {
      ent = f.value;
      depth = top + 1;
      continue;
    }
    end_string(st, ent, c, f);
    depth = 1;
  }
}

}  // namespace gifcode::encoder
