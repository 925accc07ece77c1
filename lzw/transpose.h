// Pixels between columns and rows, eight by eight: the codec's rows of GIF
// image data against the model's pixel columns. Stateless helpers shared by
// the decoder and the encoder.
#ifndef MORVPORT_LZW_TRANSPOSE_H
#define MORVPORT_LZW_TRANSPOSE_H

#include <cstdint>

namespace transpose {

// Eight bytes as one value, the first byte lowest, on any host.
inline uint64_t Load64(const uint8_t *p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

inline void Store64(uint8_t *p, uint64_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  p[4] = uint8_t(v >> 32);
  p[5] = uint8_t(v >> 40);
  p[6] = uint8_t(v >> 48);
  p[7] = uint8_t(v >> 56);
}

// Swaps the bytes that `mask` does not select in `a` with those it selects
// in `b` shifted down by `shift`: one step of a transposition.
inline void SwapAcross(uint64_t &a, uint64_t &b, int shift, uint64_t mask) {
  const uint64_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// Byte j of a[i] becomes byte i of a[j]: 2 x 2 blocks of bytes, then of
// byte pairs, then of quads, each swapped across the diagonal.
inline void Transpose8x8(uint64_t &a0, uint64_t &a1, uint64_t &a2, uint64_t &a3, uint64_t &a4,
                         uint64_t &a5, uint64_t &a6, uint64_t &a7) {
  constexpr uint64_t kBytes = 0x00FF00FF00FF00FFull;
  constexpr uint64_t kPairs = 0x0000FFFF0000FFFFull;
  constexpr uint64_t kQuads = 0x00000000FFFFFFFFull;
  SwapAcross(a0, a1, 8, kBytes);
  SwapAcross(a2, a3, 8, kBytes);
  SwapAcross(a4, a5, 8, kBytes);
  SwapAcross(a6, a7, 8, kBytes);
  SwapAcross(a0, a2, 16, kPairs);
  SwapAcross(a1, a3, 16, kPairs);
  SwapAcross(a4, a6, 16, kPairs);
  SwapAcross(a5, a7, 16, kPairs);
  SwapAcross(a0, a4, 32, kQuads);
  SwapAcross(a1, a5, 32, kQuads);
  SwapAcross(a2, a6, 32, kQuads);
  SwapAcross(a3, a7, 32, kQuads);
}

}  // namespace transpose

#endif
