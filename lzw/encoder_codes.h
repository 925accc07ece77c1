// The encoder's bit packer: codes into bytes, bytes into sub-blocks.
//
//   code stream   codes least significant bit first: bit 0 of a code lands
//                 in the lowest free bit of the current byte and the code
//                 runs on into the following bytes; the bits above the end
//                 code are 0
//   sub-block     1 byte n (254, or 1..254 in the last), then n bytes of the
//                 code stream
//
// The parts are in lzw/encoder_codes.cpp; pack() is here, for the loops that
// pack codes of their own.
#ifndef MORVPORT_LZW_ENCODER_CODES_H
#define MORVPORT_LZW_ENCODER_CODES_H

#include <cstdint>
#include <cstring>

#include "encoder_keys.h"

namespace gifcode::encoder {

struct EncoderState;

constexpr int32_t kBlockBytes = 254;  // a sub-block's payload

// Bytes of the code stream wait in the state's `stream` before they are
// framed as sub-blocks and written out together, a quarter of a megabyte at
// a time: a file system's cost per write call is what a large image's output
// pays most for once the codes are fast. An image touches only as much of
// the buffers as its output fills. The packer stores eight bytes at a time
// at the next free byte, which may be the first past kStreamBytes (a run of
// codes ends there before the next check), hence the slack.
// Against 16 KiB:
// measured: noise 1.25x, photo 1.06x, flat 1.03x (bench/codec_bench, encode/file)
constexpr int32_t kStreamBlocks = 1024;
constexpr int32_t kStreamBytes = kBlockBytes * kStreamBlocks;
constexpr int32_t kStreamSlack = 16;

// Appends `code`, `width` bits of it, to the waiting bits; whole bytes go
// to the stream, eight at a time.
template <typename Bits>
inline void pack(uint64_t &accum, Bits &bits, char_type *&out, uint64_t code, Bits width) {
  accum |= code << bits;
  bits += width;
  std::memcpy(out, &accum, sizeof accum);
  out += bits >> 3;
  accum >>= bits & ~7;
  bits &= 7;
}

// Frames the waiting bytes as sub-blocks and writes them with one call: every
// full 254 bytes, and with `partial` also the short rest.
void write_sub_blocks(EncoderState &st, bool partial);

// Writes `code` at the width in force, then sets the width for the codes
// that follow; after a table clear (`clear`) the width returns to the
// initial one.
void output(EncoderState &st, int32_t code, bool clear);

// The width for the codes after one written while free_ent was `next`.
void widen_after(EncoderState &st, code_int next);

}  // namespace gifcode::encoder

#endif
