// The decoder's bit reader: sub-blocks in, codes out. See bitreader.h for
// the byte and bit layout.
#include "bitreader.h"

#include <cstddef>
#include <cstring>

namespace gifcode {
namespace {

static_assert(8 * (kCarry + kMaxSubBlock) + kMaxCodeBits <= INT16_MAX,
              "bit positions in the buffer stay small");

// The one way bytes come in: true when all `count` bytes were read.
bool ReadAllBytes(FILE *fd, uint8_t *dst, size_t count) {
  return std::fread(dst, 1, count, fd) == count;
}

// One sub-block into `dst`: its length 0..255, or -1 when the length byte or
// the data bytes cannot all be read. `*zero_block` tells, after every length
// byte that could be read, whether it was the terminator's.
int32_t ReadSubBlock(FILE *fd, uint8_t *dst, bool *zero_block) {
  const int length = std::getc(fd);
  if (length == EOF) return -1;
  const uint8_t count = uint8_t(length);
  *zero_block = count == 0;
  if (count != 0 && !ReadAllBytes(fd, dst, count)) return -1;
  return count;
}

// Moves the unread bits to the front and reads the next sub-block behind
// them. A sub-block that cannot be read counts as the terminator; what a
// short read did deliver lies beyond lastbit and is never decoded.
void Refill(BitReader &bits, FILE *fd) {
  if (bits.last_byte >= kCarry) {
    bits.buf[0] = bits.buf[bits.last_byte - 2];
    bits.buf[1] = bits.buf[bits.last_byte - 1];
  }
  int32_t count = ReadSubBlock(fd, bits.buf + kCarry, &bits.zero_block);
  if (count < 0) count = 0;
  if (count == 0) bits.done = true;
  bits.last_byte = kCarry + count;
  // The first refill after the start finds curbit and lastbit 0 and so
  // starts at the sub-block's first bit, never reading the carry.
  bits.curbit = bits.curbit - bits.lastbit + 8 * kCarry;
  bits.lastbit = 8 * bits.last_byte;
}

}  // namespace

BitReader StartBits(uint8_t *buf) {
  std::memset(buf, 0, kBitBufSize);
  return BitReader{buf, 0, 0, 0, false, false};
}

int32_t ReadCode(BitReader &bits, FILE *fd, int32_t code_size) {
  if (!CodeInBuffer(bits, code_size)) {
    // One sub-block per refill brings at least 8 bits. Only a 1-byte
    // sub-block can leave a code of 9 or more bits incomplete; it is then
    // completed from the sub-blocks that follow, up to the terminator.
    do {
      if (bits.done) return -1;
      Refill(bits, fd);
    } while (bits.curbit + code_size > bits.lastbit);
  }
  // The code's bits lie in at most three bytes, all valid.
  const int32_t first = bits.curbit >> 3;
  const int32_t last = (bits.curbit + code_size - 1) >> 3;
  uint32_t word = 0;
  for (int32_t k = last; k >= first; --k) word = (word << 8) | bits.buf[k];
  const int32_t code = int32_t((word >> (bits.curbit & 7)) & ((1u << code_size) - 1));
  bits.curbit += code_size;
  return code;
}

void DiscardSubBlocks(FILE *fd) {
  // Each turn takes at least one byte, so the stream bounds the loop.
  uint8_t skip[kMaxSubBlock];
  bool zero_block = false;
  while (ReadSubBlock(fd, skip, &zero_block) > 0) {
  }
}

void SkipRestOfData(const BitReader &bits, FILE *fd) {
  if (!bits.zero_block) DiscardSubBlocks(fd);
}

}  // namespace gifcode
