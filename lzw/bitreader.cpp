// The decoder's bit reader: sub-blocks in, codes out. See bitreader.h for
// the byte and bit layout.
#include "bitreader.h"

#include <cstddef>
#include <cstring>

namespace gifcode {
namespace {

static_assert(8 * kBitBufSize + kMaxCodeBits <= INT16_MAX,
              "bit positions in the buffer stay small");

// One sub-block into `dst`: its length 0..255, or -1 when the length byte or
// the data bytes cannot all be read. `*zero_block` tells, after every length
// byte that could be read, whether it was the terminator's. Taking the next
// length byte with the data, one read where two would do the same, gained
// 5% before the decoder's fast loop took codes in groups, and nothing since
// (decode/file photo 0.99x, noise 1.00x; decode/lzw photo 1.00x, noise
// 0.99x; bench/codec_bench, paired builds taken in turn), so it is not done.
int32_t ReadSubBlock(FILE *fd, uint8_t *dst, bool *zero_block) {
  const int length = std::getc(fd);
  if (length == EOF) return -1;
  *zero_block = length == 0;
  const uint8_t count = uint8_t(length);
  if (count == 0) return 0;
  if (std::fread(dst, 1, count, fd) < count) return -1;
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
  const int32_t count = ReadSubBlock(fd, bits.buf + kCarry, &bits.zero_block);
  if (count <= 0) bits.done = true;
  const int32_t end = kCarry + (count > 0 ? count : 0);
  bits.last_byte = end;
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
      if (bits.done) {
        if (bits.curbit + code_size <= bits.lastbit) break;
        return -1;
      }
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

// Each turn takes at least one byte, so the stream bounds the loop.
void DiscardSubBlocks(FILE *fd) {
  uint8_t skip[kMaxSubBlock];
  bool zero_block = false;
  while (ReadSubBlock(fd, skip, &zero_block) > 0) {
  }
}

void SkipRestOfData(const BitReader &bits, FILE *fd) {
  if (!bits.zero_block) DiscardSubBlocks(fd);
}

}  // namespace gifcode
