// The encoder's dictionary: the one search and the one insert that every
// path through the pixels uses (the main loop, the walk into a run, the
// look-up by the rules), inline so that each compiles into its loop; and
// the parts that keep key 0 in step with the first table
// (lzw/encoder_dictionary.cpp). The slot layout is lzw/encoder_keys.h's.
#ifndef MORVPORT_LZW_ENCODER_DICTIONARY_H
#define MORVPORT_LZW_ENCODER_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoder_keys.h"
#include "encoder_state.h"

namespace gifcode::encoder {

// ---- Searching and inserting --------------------------------------------------

// Where a search stands: a pair and the two slots it holds.
struct Search {
  size_t pair;
  uint64_t both;
};

// The pair `pair`, as bytes: its two slots are read with one 64-bit load.
inline char *pair_at(EncoderState &st, size_t pair) {
  return reinterpret_cast<char *>(st.dict) + 8 * pair;
}

inline Search search_at(EncoderState &st, size_t pair) {
  Search s{pair, 0};
  std::memcpy(&s.both, pair_at(st, pair), sizeof s.both);
  return s;
}

// The search for a string with prefix `prefix` and last pixel `pixel` begins
// at its first pair.
inline Search start_search(EncoderState &st, uint32_t prefix, uint32_t pixel) {
  return search_at(st, prefix ^ st.first_pair.of[pixel]);
}

// The code of the string `key` (KeyBits, not key 0), or a value above every
// code when the dictionary does not hold it; `s` is then at the pair with the
// free slot the string would take. The first slot of the first pair is by
// far the likeliest place, and is tested on its own: a predicted branch
// there lets the processor start on the next pixel's search before this one
// is checked.
// measured: flat 1.11x, noise 1.08x, photo 1.03x (bench/codec_bench, encode/lzw)
inline uint32_t find(EncoderState &st, Search &s, uint32_t key) {
  const uint32_t in_first = uint32_t(s.both) ^ key;
  if (IsCode(in_first)) return in_first;
  uint32_t code = uint32_t(s.both >> 32) ^ key;
  while (!IsCode(code) && (s.both >> 32) != 0) {
    s = search_at(st, (s.pair + 1) & st.pair_mask);
    const uint32_t in_this = uint32_t(s.both) ^ key;
    const uint32_t in_next = uint32_t(s.both >> 32) ^ key;
    code = in_this < in_next ? in_this : in_next;
  }
  return code;
}

// Gives the string `key`, which find() did not find, the code `code`: the
// free slot of `pair`, the pair where the search ended (the second slot when
// `first_taken`), and key_of, from which the first table's occupancy is
// rebuilt where key 0 appears.
inline void insert(EncoderState &st, size_t pair, bool first_taken, uint32_t key, code_int code) {
  st.key_of[code] = key;
  const uint32_t entry = key | uint32_t(code);
  std::memcpy(pair_at(st, pair) + (first_taken ? 4 : 0), &entry, sizeof entry);
}

// ---- By the rules ----------------------------------------------------------------

// A string looked up by its prefix code and pixel, key 0 included.
struct Found {
  bool found;
  uint32_t value;  // the code when found, else the pair where it would go
};
Found lookup(EncoderState &st, uint32_t prefix, uint32_t pixel);

// Gives the string `prefix` + `pixel`, which lookup() did not find at `f`,
// the next code.
void add_string(EncoderState &st, uint32_t prefix, uint32_t pixel, const Found &f);

// Empties the dictionary: every slot, the string of key 0, the run cache and
// the first table's placements.
void empty_dictionary(EncoderState &st);

// Before key 0 is asked for: brings the first table's placements up to date
// wherever a new string may have taken key 0's slot.
void follow_key_zero(EncoderState &st);

}  // namespace gifcode::encoder

#endif
