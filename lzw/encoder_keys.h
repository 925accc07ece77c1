// How the encoder keys a string: the code widths, the ids that stand for
// codes, the 32-bit slot of the dictionary and where a search for a string
// starts in it; and the first table's keying, whose placements decide when
// key 0 drops out (lzw/encoder_dictionary.cpp).
//
// One slot of the dictionary, 32 bits:
//
//   bits 24-31  pixel       bits 12-23  prefix id       bits 0-11  id
//
// A string is known here by its id, its code times kIdFactor modulo 4096,
// which spreads consecutive codes over the table. A slot is found and checked
// with one load: XOR with the string's pixel and prefix id leaves exactly its
// id, below 4096, and anything else (another string, or 0 for an empty slot,
// which only key 0 could be confused with) leaves a larger value. Slots come
// in pairs, one 64-bit load; a string's first pair is its prefix id XOR a
// scrambled pixel, one XOR on the path from one string to the next, and
// distinct prefixes under one pixel never share a first pair. A pair fills
// its first slot first, and a search goes on to the next pair only when both
// are taken. The string of key 0 never enters this table (it is kept in
// zero_code), so no slot is ever removed.
#ifndef MORVPORT_LZW_ENCODER_KEYS_H
#define MORVPORT_LZW_ENCODER_KEYS_H

#include <cstdint>

namespace gifcode::encoder {

using code_int = int32_t;  // a code, 0..4096
using char_type = uint8_t;

constexpr int32_t kMaxBits = 12;
constexpr code_int kMaxMaxCode = code_int(1) << kMaxBits;  // 4096 codes

// ---- Ids --------------------------------------------------------------------

constexpr uint32_t kIdFactor = 2531;  // odd, about 4096 / golden ratio
constexpr uint32_t kIdInverse = 971;  // kIdFactor * kIdInverse = 1 modulo 4096
static_assert((kIdFactor * kIdInverse) % kMaxMaxCode == 1, "ids must map back to codes");
constexpr uint32_t IdOf(uint32_t code) {
  return (code * kIdFactor) & (kMaxMaxCode - 1);
}
constexpr uint32_t CodeOf(uint32_t id) {
  return (id * kIdInverse) & (kMaxMaxCode - 1);
}
static_assert(IdOf(0) == 0, "key 0 is id 0 after pixel 0");

// The string `prefix_id` + `pixel` as a slot holds it, less its id.
inline uint32_t KeyBits(uint32_t prefix_id, uint32_t pixel) {
  return pixel << 24 | prefix_id << kMaxBits;
}
// Whether a slot XOR a key left an id: the slot holds that string.
inline bool IsId(uint32_t v) {
  return v < uint32_t(kMaxMaxCode);
}

// ---- The pairs ----------------------------------------------------------------
//
// 4096 strings in 8192 pairs (64 KiB).
constexpr int32_t kPairBits = 13;
constexpr int32_t kDictPairs = 1 << kPairBits;
constexpr int32_t kDictSlots = 2 * kDictPairs;
static_assert(kPairBits >= kMaxBits, "a prefix id must not reach past the pairs");

// Small images, whose strings are few and whose clears are cheap anyway, use
// the first 4096 pairs only, so that they neither clear nor touch the rest.
constexpr int32_t kSmallDictPairs = kMaxMaxCode;
constexpr uint32_t kSmallImagePixels = 1u << 16;
static_assert(kMaxMaxCode <= kSmallDictPairs, "the dictionary stays at most half full");
static_assert(kSmallDictPairs <= kDictPairs, "the small table is part of the large one");

constexpr uint32_t Scramble(uint32_t pixel) {
  return (pixel * 2654435761u) >> (32 - kPairBits);
}
struct PixelTables {
  uint16_t first_pair[256];  // Scramble(pixel), within the pairs in use
  uint16_t id[256];          // a single pixel's id
};
constexpr PixelTables MakePixelTables() {
  PixelTables t{};
  for (uint32_t p = 0; p < 256; ++p) {
    t.first_pair[p] = uint16_t(Scramble(p));
    t.id[p] = uint16_t(IdOf(p));
  }
  return t;
}
constexpr PixelTables kPixel = MakePixelTables();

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
  return int32_t((key >> 24) << 4) ^ int32_t(CodeOf((key >> kMaxBits) & (kMaxMaxCode - 1)));
}

}  // namespace gifcode::encoder

#endif
