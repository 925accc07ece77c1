// How the encoder keys a string: the code widths, the 32-bit slot of the
// dictionary and where a search for a string starts in it; and the first
// table's keying, whose placements decide when key 0 drops out
// (lzw/encoder_dictionary.cpp).
//
// One slot of the dictionary, 32 bits:
//
//   bits 24-31  pixel       bits 12-23  prefix code       bits 0-11  code
//
// A slot is found and checked with one load: XOR with the string's pixel
// and prefix code leaves exactly its code, below 4096, and anything else
// (another string, or 0 for an empty slot, which only key 0 could be
// confused with) leaves a larger value. Slots come in pairs, one 64-bit
// load; a string's first pair is its prefix code XOR a scrambled pixel, one
// XOR on the path from one string to the next, and distinct prefixes under
// one pixel never share a first pair. A pair fills its first slot first, and
// a search goes on to the next pair only when both are taken. The string of
// key 0 never enters this table (it is kept in zero_code), so no slot is
// ever removed.
#ifndef MORVPORT_LZW_ENCODER_KEYS_H
#define MORVPORT_LZW_ENCODER_KEYS_H

#include <cstdint>

namespace gifcode::encoder {

using code_int = int32_t;  // a code, 0..4096
using char_type = uint8_t;

constexpr int32_t kMaxBits = 12;
constexpr code_int kMaxMaxCode = code_int(1) << kMaxBits;  // 4096 codes

// The string `prefix` + `pixel` as a slot holds it, less its code.
inline uint32_t KeyBits(uint32_t prefix, uint32_t pixel) {
  return pixel << 24 | prefix << kMaxBits;
}
// Whether a slot XOR a key left a code: the slot holds that string.
inline bool IsCode(uint32_t v) {
  return v < uint32_t(kMaxMaxCode);
}

// ---- The pairs ----------------------------------------------------------------
//
// 4096 strings in 16,384 pairs (128 KiB): a string found in the first slot
// of its first pair is a predicted branch, a search that goes on is not, and
// at this size few do. Against 8192 pairs:
// measured: photo 1.08x, photo-dithered 1.04x, flat 1.03x (bench/codec_bench, encode/lzw)
constexpr int32_t kPairBits = 14;
constexpr int32_t kDictPairs = 1 << kPairBits;
constexpr int32_t kDictSlots = 2 * kDictPairs;
static_assert(kPairBits >= kMaxBits, "a prefix code must not reach past the pairs");

// Small images, whose strings are few and whose clears are cheap anyway, use
// the first 4096 pairs only, so that they neither clear nor touch the rest.
// measured: portrait 1.12x (bench/codec_bench, encode/lzw)
constexpr int32_t kSmallDictPairs = kMaxMaxCode;
constexpr uint32_t kSmallImagePixels = 1u << 16;
static_assert(kMaxMaxCode <= kSmallDictPairs, "the dictionary stays at most half full");
static_assert(kSmallDictPairs <= kDictPairs, "the small table is part of the large one");

constexpr uint32_t Scramble(uint32_t pixel) {
  return (pixel * 2654435761u) >> (32 - kPairBits);
}
struct FirstPairs {
  uint16_t of[256];  // Scramble(pixel), within the pairs in use
};
constexpr FirstPairs MakeFirstPairs() {
  FirstPairs t{};
  for (uint32_t p = 0; p < 256; ++p) t.of[p] = uint16_t(Scramble(p));
  return t;
}
constexpr FirstPairs kFirstPairs = MakeFirstPairs();

// ---- The first table ------------------------------------------------------------
//
// Which strings the encoder finds is fixed by the table it was first written
// with: 5003 slots, first slot (pixel << 4) ^ prefix code, probing backwards
// by a step taken from the first slot.
constexpr int32_t kHashSize = 5003;  // prime, > 4096
static_assert(kMaxMaxCode < kHashSize, "a free slot must always exist for the next string");
// The first slot is inside the table for any 8-bit pixel and any prefix
// below 4096.
static_assert(((255 << 4) | (kMaxMaxCode - 1)) < kHashSize, "first slot out of the table");

constexpr int32_t FirstSlot(uint32_t key) {
  return int32_t((key >> 24) << 4) ^ int32_t((key >> kMaxBits) & (kMaxMaxCode - 1));
}

}  // namespace gifcode::encoder

#endif
