// The decoder's expander: codes into strings of pixels, written one after
// another into a window of the pixel stream.
//
// With clear = 1 << m (m the minimum code size, 0..11) the codes mean:
//
//   0 .. clear-1    roots: the pixel of that value (its low 8 bits)
//   clear           start afresh: table and code width back to their start
//   clear + 1       end of the image data
//   clear + 2 ...   strings, one defined per code read after the first
//
// Codes start m + 1 bits wide and widen by one bit each time the next entry
// to be defined reaches max_code_size, which then doubles, up to 12 bits.
//
// Entries from max_code up are not defined: their heads all have the top
// bit set, as the heads of every string the decoder's fast loop does not
// take have, so that a code's first look-up tells the common case apart from
// everything else. Each entry says how its string is found:
//
//   length 1..7     its head holds the whole string, first pixel lowest,
//                   and the length in the low bits of its top byte (with
//                   the top bit for length 7, whose next entry is longer)
//   length 8..      the string was last written at window position `at`;
//                   once that has slid out of the window it is rebuilt
//                   back along the prefix chain (last pixel, then `prefix`'s)
//   length 0        the clear and end codes, and entries defined after a
//                   string the table did not hold whole (damaged data
//                   only): the string is walked along the prefix chain as
//                   it stands at the time, back to an entry the table
//                   holds whole; an undefined entry on the way is pixel 0
//                   after root 0, as the start leaves it
// The heads of entries of length 0 or from 8 on have a top byte of 0x80,
// and for length 8 on their first pixels below it.
#ifndef MORVPORT_LZW_EXPANDER_H
#define MORVPORT_LZW_EXPANDER_H

#include <cstdint>
#include <cstdio>

#include "bitreader.h"

namespace gifcode {

constexpr int32_t kTableSize = 1 << kMaxCodeBits;  // 4096 codes
// Above 11 the clear and end codes would not fit in 12 bits.
constexpr int32_t kMaxMinCodeSize = kMaxCodeBits - 1;
// A chain walk holds its pixels here; one longer than this ends the data
// (only a chain that never reaches a root is).
constexpr int32_t kStackSize = 2 * kTableSize;  // 8192 pixel values
constexpr uint32_t kHead = 7;                   // pixels of a string kept in its head
// The longest string one code writes into the window: a walk's stack.
constexpr uint32_t kMaxString = kStackSize;
// Longer strings are copied in chunks of this many bytes, which may carry
// past the string's end.
constexpr uint32_t kChunk = 16;
// Beyond its string, a code may write this many bytes of no meaning.
constexpr uint32_t kOvershoot = kChunk;

// The window: a block of rows being decoded, the pixels before it that are
// not stored yet (less than a row), and kHistory pixels behind the write
// position when it slides, so that a long string lies in it while it is
// likely to be asked for again; one that has slid out is rebuilt from the
// table.
constexpr uint32_t kMaxWidth = 65535;
constexpr uint32_t kRowBlockBytes = 262144;
constexpr uint32_t kMinBlockRows = 8;  // and a multiple of 8
constexpr uint32_t kWidestBlock = kMinBlockRows * kMaxWidth;
constexpr uint32_t kMaxBlock = kRowBlockBytes > kWidestBlock ? kRowBlockBytes : kWidestBlock;
constexpr uint32_t kHistory = 32768;
constexpr uint32_t kSlideAt = kRowBlockBytes;  // window bytes in use that make it slide
constexpr uint32_t kKept = kHistory > kMaxWidth ? kHistory : kMaxWidth;
constexpr uint32_t kWindowSize = kKept + kMaxBlock + kMaxString + kOvershoot;

static_assert(kHistory >= kTableSize, "the previous string never slides out");
static_assert(uint64_t(kMaxWidth) * kMaxWidth + kMaxString + kOvershoot < (uint64_t(1) << 32),
              "stream positions fit 32 bits");

static_assert((1 << kMaxMinCodeSize) + 2 <= kTableSize,
              "roots, clear and end code of the largest minimum code size fit the table");
static_assert(kTableSize < kStackSize, "a string whose chain reaches a root fits the stack");
// A head: up to kHead pixels and, in the top byte, their count.
constexpr int32_t kLengthShift = 8 * kHead;
constexpr uint64_t kOneLonger = uint64_t(1) << kLengthShift;
constexpr uint64_t kPixels = kOneLonger - 1;
constexpr uint64_t kNotFast = uint64_t(0x80) << kLengthShift;
constexpr uint8_t kNotFastByte = 0x80;  // every byte of an undefined head
static_assert(kLengthShift + 8 == 64, "a head, pixels and length, is one 64-bit value");
static_assert(kMaxString < 0xFFFF, "a string's length fits 16 bits");

// What a string of length 0 or from 8 on needs beyond its head; its last
// pixel is kept beside the table.
struct Entry {
  uint32_t at;      // stream position of its last copy (length from 8 on)
  uint16_t length;  // 0: walked along the chain (see above)
  uint16_t prefix;  // the code of the string less its last pixel
};

static_assert(sizeof(Entry) == 8, "an entry is an eighth of a cache line");

struct DecoderStorage;

// One image's decoding: where the codes stand, the table's sizes, the
// previous string, and where the next pixels go. It is passed and returned
// by value, so that the expander's loop keeps it in registers.
struct Expander {
  BitReader bits;
  // The table, each entry's last pixel and the window, behind one pointer,
  // so that the loops address all three off one register.
  DecoderStorage *storage;
  uint8_t *window;  // the pixel stream from position `base` on (storage's)
  uint32_t base;    // stream position of window[0]
  uint8_t *w;       // where the next string goes
  int32_t min_code_size;
  int32_t clear_code;
  int32_t code_size;      // width of the next code
  int32_t max_code;       // the next entry to be defined
  int32_t max_code_size;  // when max_code reaches it, codes widen...
  int32_t grow_at;        // ...unless the width is at 12 bits: then never
  int32_t oldcode;        // the code read before the current one
  // The string decoded last, which ends at w and which the next entry
  // extends by one pixel: its head (whose lowest byte is its first pixel,
  // also for one that was walked, and whose top byte is its length when it
  // is short) and its length as its entry gives it (0 when it must be
  // walked).
  uint64_t prev_head;
  uint32_t prev_length;
  bool ended;  // the data has ended (end code, terminator, damage)
};

// Everything the decoder keeps between images: storage only, one per thread
// (thread_workspace.h). Each image starts from StartExpander and StartBits,
// which reset what it will read, so nothing of one image reaches the next.
// Cache-line aligned, as a static table would be, wherever it is allocated.
struct alignas(64) DecoderStorage {
  // A code's head is all most codes need: one load, and one store to
  // define the next entry.
  uint64_t head[kTableSize];
  Entry table[kTableSize];
  // The last pixel of each entry: only entries that are walked or rebuilt
  // need it.
  uint8_t last[kTableSize];
  uint8_t bit_buf[kBitBufSize];
  uint8_t window[kWindowSize];
};

// Starts an image's data of minimum code size `min_code_size` (at most
// kMaxMinCodeSize) in `storage`.
Expander StartExpander(int32_t min_code_size, DecoderStorage &storage);

// The data's first code, a pixel of its own, at window[0].
Expander BeginData(Expander e, FILE *fd);

// Decodes whole strings into the window until they reach `limit` or the
// data ends. The last string may run past `limit` by up to kMaxString
// pixels, and kOvershoot bytes more may be written beyond it.
Expander ExpandUntil(Expander e, FILE *fd, const uint8_t *limit);

// The window slides down by `shift` bytes.
Expander SlideWindow(Expander e, uint32_t shift);

}  // namespace gifcode

#endif
