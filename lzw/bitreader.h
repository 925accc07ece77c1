// The decoder's bit reader: the data sub-blocks of one image as a string of
// codes.
//
//   size  field
//   1     sub-block length n, 1..255 (0: the block terminator)
//   n     data bytes
//
// The data bytes of all sub-blocks form one bit string, codes packed back to
// back least significant bit first: for 3-bit codes a, b, c
//
//   byte 0: c1 c0 b2 b1 b0 a2 a1 a0   (bit 7 ... bit 0)
//   byte 1: .  .  .  .  .  .  .  c2
//
// One sub-block is held at a time, behind the last two bytes of the one
// before, which hold the unread bits of a code that straddles them. The
// reader takes each length byte and then that many bytes, so it never takes
// a byte past the data.
#ifndef MORVPORT_LZW_BITREADER_H
#define MORVPORT_LZW_BITREADER_H

#include <cstdint>
#include <cstdio>

namespace gifcode {

constexpr int32_t kMaxCodeBits = 12;
constexpr int32_t kMaxSubBlock = 255;
constexpr int32_t kCarry = 2;  // bytes of the previous sub-block kept in front
// Room for the carry and one sub-block, and for the seven bytes past the
// last valid one that PeekWord's eight-byte load may touch. Holding four
// sub-blocks at a time, for fewer stops of the decoder's fast loop, gained
// 5% before that loop took codes in groups and nothing since (decode/file
// noise 0.99x, photo 1.00x; decode/lzw noise 1.03x, photo 1.02x;
// bench/codec_bench, paired builds taken in turn), so its 768 bytes of each
// thread's storage are not spent.
constexpr int32_t kPeekSlack = 7;
constexpr int32_t kBitBufSize = kCarry + kMaxSubBlock + kPeekSlack;

static_assert(8 * kCarry >= kMaxCodeBits,
              "the unread bits of a pending code lie within the carried bytes");

// The bit reader's position. The bytes live in the decoder's storage; this
// small record is what one image's decoding carries along.
struct BitReader {
  uint8_t *buf;       // kBitBufSize bytes: kCarry carried bytes, then the sub-block
  int32_t curbit;     // first bit of the next code, from bit 0 of buf[0]
  int32_t lastbit;    // number of valid bits in buf
  int32_t last_byte;  // number of valid bytes in buf
  bool done;          // the terminator, or an unreadable sub-block, was met
  bool zero_block;    // the last length byte read was 0: the terminator is consumed
};

// A reader with no bits yet, over `buf` (cleared, so that nothing of an
// earlier image can be read from it).
BitReader StartBits(uint8_t *buf);

// The next code of `code_size` bits, refilling from `fd` as needed, or -1
// once the data has ended.
int32_t ReadCode(BitReader &bits, FILE *fd, int32_t code_size);

// Whether a code of `code_size` bits can be taken at `curbit` without a
// refill. A code that would end exactly on the last valid bit refills first,
// so that an end code in the last bits of the data finds the terminator read.
inline bool CodeInBuffer(const BitReader &bits, int32_t code_size) {
  return bits.curbit + code_size < bits.lastbit;
}

// The code of `mask` bits at bit `curbit` of `buf`, when CodeInBuffer says
// it is there. Four bytes cover a 12-bit code at any bit offset.
inline uint32_t PeekCode(const uint8_t *buf, uint32_t curbit, uint32_t mask) {
  const uint8_t *p = buf + (curbit >> 3);
  const uint32_t word =
      uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return (word >> (curbit & 7)) & mask;
}

// The 57 bits or more from bit `curbit` of `buf` on, lowest first, when a
// code ends at or before the last valid bit there: a few codes of one width
// at once.
inline uint64_t PeekWord(const uint8_t *buf, uint32_t curbit) {
  const uint8_t *p = buf + (curbit >> 3);
  const uint64_t word = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 |
                        uint64_t(p[3]) << 24 | uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 |
                        uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
  return word >> (curbit & 7);
}

// The codes of `size` bits that one PeekWord gives whole, 8 at most.
constexpr uint32_t CodesInWord(uint32_t size) {
  return 57 / size < 8 ? 57 / size : 8;
}

// The rest of the image data, through its terminator, read and discarded,
// unless the terminator has been read already.
void SkipRestOfData(const BitReader &bits, FILE *fd);

// Sub-blocks up to and including the terminator (or the end of the stream),
// read without looking at them.
void DiscardSubBlocks(FILE *fd);

}  // namespace gifcode

#endif
