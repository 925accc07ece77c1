// The LZW decoder: the image data of one GIF image into its pixel columns.
//
// Image data, as it follows the Image Descriptor (and any local colour table):
//
//   size  field
//   1     LZW minimum code size m (2..8 in common files; 0..11 decoded here)
//   1     sub-block length n, 1..255
//   n     data bytes
//   ...   further sub-blocks
//   1     block terminator: a length of 0
//
// The data bytes of all sub-blocks form one bit string. Codes are packed into
// it back to back, least significant bit first: the first code takes bit 0
// upwards of the first byte and runs on into the next byte, e.g. for 3-bit
// codes a, b, c:
//
//   byte 0: c1 c0 b2 b1 b0 a2 a1 a0   (bit 7 ... bit 0)
//   byte 1: .  .  .  .  .  .  .  c2
//
// With clear = 1 << m the codes mean:
//
//   0 .. clear-1    roots: the pixel of that value
//   clear           start afresh: table and code width back to their start
//   clear + 1       end of the image data
//   clear + 2 ...   strings, one defined per code read after the first
//
// Codes start m + 1 bits wide and widen by one bit as soon as the next entry
// to be defined reaches 1 << width, up to 12 bits.
//
// Pixels arrive row by row, left to right; the rows either in order or, for
// an interlaced image, in four passes (rows 0, 8, 16, ...; 4, 12, ...;
// 2, 6, ...; 1, 3, ...).
//
// Damaged data never makes the decoder fail loudly: it ends the data, leaves
// the pixels it did not reach as they were and leaves the stream where the
// table at ReadLWZImage says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gifcode.h"

namespace {

constexpr int16_t kMaxCodeBits = 12;
constexpr int16_t kTableSize = 1 << kMaxCodeBits;  // 4096 codes
// Above 11 the clear and end codes would not fit in 12 bits.
constexpr int16_t kMaxMinCodeSize = kMaxCodeBits - 1;
constexpr int16_t kStackSize = 2 * kTableSize;  // 8192 pixel values
constexpr int16_t kMaxSubBlock = 255;
constexpr int16_t kCarry = 2;  // bytes of the previous sub-block kept in front
constexpr int16_t kBufSize = 280;
constexpr int16_t kSkipBufSize = 260;  // for sub-blocks discarded unread

static_assert((1 << kMaxMinCodeSize) + 2 <= kTableSize,
              "roots, clear and end code of the largest minimum code size fit the table");
static_assert(kTableSize < kStackSize, "a string whose chain reaches a root fits on the stack");
static_assert(8 * kCarry >= kMaxCodeBits,
              "the unread bits of a pending code lie within the carried bytes");
static_assert(kCarry + kMaxSubBlock <= kBufSize, "a whole sub-block fits behind the carry");
static_assert(kMaxSubBlock <= kSkipBufSize, "a whole sub-block fits the skip buffer");
static_assert(8 * (kCarry + kMaxSubBlock) + kMaxCodeBits <= INT16_MAX,
              "bit positions in the buffer fit a 16-bit int");

// The fast driver (below LWZReadByte) writes whole strings into a window of
// the pixel stream and stores it into the columns a block of rows at a time.
//
// Roots up to this many bits are pixels as they stand; wider ones (minimum
// code sizes 9 to 11) leave the whole image to LWZReadByte.
constexpr int16_t kWidestFastRoots = 8;
constexpr uint32_t kHead = 8;                // pixels of each string kept in its entry
constexpr uint32_t kChunk = 16;              // longer strings are copied in chunks of this size
constexpr uint32_t kMaxString = kTableSize;  // no string is longer
constexpr uint32_t kMaxWidth = 65535;

// Rows go into the columns in blocks of about kBlockBytes, 8 to 64 rows, a
// multiple of 8. Each column is a block of its own, most likely on pages of
// its own: the more rows a visit to a column writes, the fewer of them.
constexpr uint32_t kBlockBytes = 262144;
constexpr uint32_t kMinBlockRows = 8;
constexpr uint32_t kMaxBlockRows = 64;
constexpr uint32_t kStrip = 64;  // columns turned together, a cache line of each row
constexpr uint32_t kWidestBlock = kMinBlockRows * kMaxWidth;
constexpr uint32_t kMaxBlock = kBlockBytes > kWidestBlock ? kBlockBytes : kWidestBlock;

// The window keeps kHistory pixels behind the write position when it slides,
// so that a long string lies in it while it is likely to be asked for again;
// one that has slid out is rebuilt from the table.
constexpr uint32_t kHistory = 32768;
constexpr uint32_t kSlideAt = kBlockBytes;  // window bytes in use that make it slide
constexpr uint32_t kOutSize =
    (kHistory > kMaxWidth ? kHistory : kMaxWidth) + kMaxBlock + 2 * kMaxString + 2 * kChunk;

// An entry's info: bits 0-15 its length, 16-31 its prefix code, 32-63 where
// its string starts in out[], or kStaleBit and its last pixel once that has
// slid out.
constexpr uint32_t kStaleBit = 0x80000000u;

constexpr uint64_t MakeInfo(uint32_t at, uint32_t length, int32_t prefix) {
  return length | uint64_t(uint16_t(prefix)) << 16 | uint64_t(at) << 32;
}
constexpr uint32_t InfoLength(uint64_t info) {
  return uint16_t(info);
}
constexpr int16_t InfoPrefix(uint64_t info) {
  return int16_t(info >> 16);
}
constexpr uint32_t InfoAt(uint64_t info) {
  return uint32_t(info >> 32);
}
constexpr uint64_t WithAt(uint64_t info, uint32_t at) {
  return uint32_t(info) | uint64_t(at) << 32;
}

static_assert(kHead == 8, "a string's head is one 64-bit value");
static_assert(kHistory >= kMaxString, "the previous string never slides out");
static_assert(kSlideAt + kMaxString < kOutSize, "the window slides before it is full");
static_assert(kOutSize < kStaleBit, "a place in out[] leaves the stale bit clear");
static_assert(kMaxString < 0xFFFF, "a string's length (plus one) fits its 16 bits");

// Results of LWZReadByte besides pixel values.
constexpr int16_t kDataEnded = -1;  // the bit reader has no whole code left
constexpr int16_t kEndCode = -2;    // the data ended by an end code (or as if by one)

// Everything the decoder keeps between its routines. ResetDecoder sets all of
// it at the start of every image, so nothing of one image reaches the next.
struct DecoderState {
  // Expander.
  bool fresh;             // no pixel requested since the reset
  int16_t set_code_size;  // the minimum code size m
  int16_t code_size;      // width of the next code
  int16_t clear_code;
  int16_t end_code;
  int16_t max_code;       // the next entry to be defined
  int16_t max_code_size;  // 1 << code_size, until it reaches the table size
  int16_t firstcode;      // first pixel of the string decoded last
  int16_t oldcode;        // the code read before the current one
  // table[0][k] is the prefix code of entry k, table[1][k] its last pixel.
  int16_t table[2][kTableSize];
  // The pixels of the string being delivered, last pixel at the bottom.
  int16_t stack[kStackSize];
  int16_t sp;  // number of values on the stack

  // Bit reader.
  uint8_t buf[kBufSize];  // kCarry carried bytes, then the current sub-block
  int16_t curbit;         // first bit of the next code, from bit 0 of buf[0]
  int16_t lastbit;        // number of valid bits in buf
  int16_t last_byte;      // number of valid bytes in buf
  bool done;              // the terminator, or an unreadable sub-block, was met

  // Set by every sub-block read whose length byte could be read: whether
  // that length was 0, i.e. the terminator has been consumed.
  bool ZeroDataBlock;

  // Fast driver: for each code below max_code, the first kHead pixels of
  // its string (the first in the lowest byte) and, packed by MakeInfo, its
  // length, its prefix code and where in out[] a string longer than its
  // head was last written.
  struct Entry {
    uint64_t head;
    uint64_t info;
  };
  Entry entry[kTableSize];
  uint8_t out[kOutSize];
};

DecoderState state;

// The code of `mask` bits at bit `curbit` of `buf`, low bit first. Four bytes
// cover any 12-bit code at any bit offset; the fast paths call it only while
// those bytes lie inside the buffer.
inline int32_t CodeAt(const uint8_t *buf, int32_t curbit, uint32_t mask) {
  const uint8_t *p = buf + (curbit >> 3);
  const uint32_t bits =
      uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return int32_t((bits >> (curbit & 7)) & mask);
}

// The one way bytes come in: true when all `count` bytes were read.
bool ReadBytes(FILE *fd, uint8_t *dst, size_t count) {
  return std::fread(dst, 1, count, fd) == count;
}

// One sub-block into `buf`: its length 0..255, or -1 when the length byte or
// the data bytes cannot all be read.
int16_t GetDataBlock(FILE *fd, uint8_t *buf) {
  uint8_t count = 0;
  if (!ReadBytes(fd, &count, 1)) return -1;
  state.ZeroDataBlock = count == 0;
  if (count != 0 && !ReadBytes(fd, buf, count)) return -1;
  return count;
}

// Reads sub-blocks up to and including the terminator (or the end of the
// stream) without looking at them. Each turn takes at least one byte, so the
// stream bounds the loop.
void DiscardSubBlocks(FILE *fd) {
  uint8_t skip[kSkipBufSize];
  while (GetDataBlock(fd, skip) > 0) {
  }
}

// Moves the unread bits to the front of buf and reads the next sub-block
// behind them. A sub-block that cannot be read counts as the terminator; what
// a short read did deliver lies beyond lastbit and is never decoded.
void Refill(FILE *fd) {
  if (state.last_byte >= kCarry) {
    state.buf[0] = state.buf[state.last_byte - 2];
    state.buf[1] = state.buf[state.last_byte - 1];
  }
  int16_t count = GetDataBlock(fd, state.buf + kCarry);
  if (count < 0) count = 0;
  if (count == 0) state.done = true;
  state.last_byte = int16_t(kCarry + count);
  state.curbit = int16_t(state.curbit - state.lastbit + 8 * kCarry);
  state.lastbit = int16_t(8 * state.last_byte);
}

// The next code of `code_size` bits, or kDataEnded.
int16_t GetCode(FILE *fd, int16_t code_size) {
  // A code that would end exactly on the last valid bit refills first too:
  // an end code in the last bits of the data thus finds the terminator read.
  if (state.curbit + code_size >= state.lastbit) {
    // One sub-block per refill brings at least 8 bits. Only a 1-byte
    // sub-block can leave a code of 9 or more bits incomplete; it is then
    // completed from the sub-blocks that follow, up to the terminator.
    do {
      if (state.done) return kDataEnded;
      Refill(fd);
    } while (state.curbit + code_size > state.lastbit);
  }
  // The code's bits lie in at most three bytes, all valid.
  const int16_t first = int16_t(state.curbit >> 3);
  const int16_t last = int16_t((state.curbit + code_size - 1) >> 3);
  uint32_t bits = 0;
  for (int16_t k = last; k >= first; --k) bits = (bits << 8) | state.buf[k];
  const int16_t code = int16_t((bits >> (state.curbit & 7)) & ((1u << code_size) - 1));
  state.curbit = int16_t(state.curbit + code_size);
  return code;
}

// Starts decoding one image's data with minimum code size `min_code_size`
// (at most kMaxMinCodeSize).
void ResetDecoder(int16_t min_code_size) {
  state.set_code_size = min_code_size;
  state.code_size = int16_t(min_code_size + 1);
  state.clear_code = int16_t(1 << min_code_size);
  state.end_code = int16_t(state.clear_code + 1);
  state.max_code_size = int16_t(2 * state.clear_code);
  state.max_code = int16_t(state.clear_code + 2);
  state.firstcode = 0;
  state.oldcode = 0;
  state.fresh = true;
  // The fast driver keeps the entries above the end code in `entry` and
  // fills the table's rows only when LWZReadByte takes over (FillTable), so
  // they need resetting here only for codes its roots cannot hold.
  const int16_t reset =
      min_code_size <= kWidestFastRoots ? int16_t(state.end_code + 1) : kTableSize;
  for (int16_t k = 0; k < reset; ++k) {
    state.table[0][k] = 0;
    state.table[1][k] = k < state.clear_code ? k : 0;
  }
  for (int16_t k = 0; k <= state.end_code; ++k) {
    // The clear and end codes have length 0: no string.
    const bool root = k < state.clear_code;
    state.entry[k] = {uint64_t(root ? k : 0), MakeInfo(kStaleBit, root ? 1 : 0, 0)};
  }
  state.sp = 0;

  for (uint8_t &byte : state.buf) byte = 0;
  state.curbit = 0;
  state.lastbit = 0;
  state.last_byte = 0;
  state.done = false;
  state.ZeroDataBlock = false;
}

// A clear code: the sizes of the reset, and the table as the reset left it.
// Entries from max_code up have not been defined since, so only those below
// it need clearing.
void ClearTable() {
  for (int16_t k = int16_t(state.clear_code + 2); k < state.max_code; ++k) {
    state.table[0][k] = 0;
    state.table[1][k] = 0;
  }
  state.code_size = int16_t(state.set_code_size + 1);
  state.max_code_size = int16_t(2 * state.clear_code);
  state.max_code = int16_t(state.clear_code + 2);
  state.sp = 0;
}

// The end code: the rest of the image data, through its terminator, is read
// and discarded, unless the bit reader has already met the terminator.
int16_t EndOfData(FILE *fd) {
  if (!state.ZeroDataBlock) DiscardSubBlocks(fd);
  return kEndCode;
}

// The first code of the data, or of the data after a clear code. Clear codes
// in a row are all skipped; each takes bits, so the stream bounds the run.
// A first code above the roots (not clear, not end)
// is delivered as it is: the image keeps its low 8 bits.
int16_t FirstCode(FILE *fd) {
  int16_t code;
  do {
    code = GetCode(fd, state.code_size);
  } while (code == state.clear_code);
  if (code < 0) return code;
  // A root was due here, so an end code cannot be a string; it ends the data
  // as it does anywhere else.
  if (code == state.end_code) return EndOfData(fd);
  state.firstcode = code;
  state.oldcode = code;
  return code;
}

bool Push(int16_t value) {
  if (state.sp == kStackSize) return false;
  state.stack[state.sp++] = value;
  return true;
}

int16_t Expand(FILE *fd, int16_t code);

// The next pixel value (0..4095), kDataEnded or kEndCode. After a negative
// result nothing more is asked until the next reset.
int16_t LWZReadByte(FILE *fd) {
  if (state.fresh) {
    state.fresh = false;
    return FirstCode(fd);
  }
  if (state.sp > 0) return state.stack[--state.sp];

  int16_t code = GetCode(fd, state.code_size);
  if (code < 0) return code;
  if (code == state.clear_code) {
    ClearTable();
    return FirstCode(fd);
  }
  if (code == state.end_code) return EndOfData(fd);
  return Expand(fd, code);
}

// A code that is neither clear nor end, read while the stack is empty: its
// string goes onto the stack, the next entry is defined, and the string's
// first pixel comes back (or kEndCode for a chain without a root).
int16_t Expand(FILE *fd, int16_t code) {
  const int16_t incode = code;
  // The entry about to be defined, or any code past it (which only damaged
  // data holds), decodes as the previous string plus its own first pixel.
  if (code >= state.max_code) {
    Push(state.firstcode);  // the stack is empty here
    code = state.oldcode;
  }
  // Only damaged data makes a prefix chain that never reaches a root (an
  // entry its own prefix, or a cycle). A full stack tells it; the data ends
  // there as at an end code.
  while (code >= state.clear_code) {
    if (!Push(state.table[1][code])) return EndOfData(fd);
    code = state.table[0][code];
  }
  state.firstcode = state.table[1][code];
  if (!Push(state.firstcode)) return EndOfData(fd);

  // With the table full, decoding goes on at 12 bits and defines nothing.
  if (state.max_code < kTableSize) {
    state.table[0][state.max_code] = state.oldcode;
    state.table[1][state.max_code] = state.firstcode;
    ++state.max_code;
    if (state.max_code >= state.max_code_size && state.max_code_size < kTableSize) {
      state.max_code_size = int16_t(2 * state.max_code_size);
      ++state.code_size;
    }
  }
  state.oldcode = incode;
  return state.stack[--state.sp];
}

// Interlace passes: the row each starts at and the rows it steps by.
constexpr int kPasses = 4;
constexpr uint32_t kPassStart[kPasses] = {0, 4, 2, 1};
constexpr uint32_t kPassStep[kPasses] = {8, 8, 4, 2};

// ---- Fast driver -----------------------------------------------------------
//
// LWZReadByte is the decoder's definition: one pixel per call. The driver
// below stores the same pixels, reads the same bytes and leaves the decoder
// in the same state, without a call per pixel:
// - a code's string is written whole: a string of up to kHead pixels from
//   its entry, where they are kept as one value, a longer one copied from
//   where it was last written in the window. The entry a code defines is the
//   previous string and the first pixel of this one, which lie side by side
//   there: defining it costs its head, a position and a length;
// - the bit reader's common case, a code inside the current sub-block, is
//   taken inline; the refill is GetCode's own;
// - pixels go row after row into the window, and a block of rows at a time
//   into the columns, eight rows of a column in one store where rows are
//   consecutive.
// Where the data does something only damaged data does (a code past the
// next entry, a first code above the roots), and for codes whose roots are
// wider than a pixel (minimum code size above 8), LWZReadByte takes the rest
// of the image over from the very state it would have reached itself: the
// table's prefix and last-pixel rows are filled in from the entries first.

// Where the next row of pixels goes, in the order of the interlace flag.
struct Rows {
  uint8_t **columns;
  uint32_t width;
  uint32_t height;
  bool interlaced;
  // Counted in 32 bits: a pass's last step may go past 65535, and must end
  // the pass rather than wrap to the top.
  uint32_t ypos;
  int pass;
};

void NextRow(Rows &rows) {
  if (!rows.interlaced) {
    ++rows.ypos;
    return;
  }
  // A pass whose start row is past the bottom has no rows.
  rows.ypos += kPassStep[rows.pass];
  while (rows.ypos >= rows.height && ++rows.pass < kPasses) rows.ypos = kPassStart[rows.pass];
}

// Eight bytes as one value, the first byte lowest, on any host.
uint64_t Load64(const uint8_t *p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

void Store64(uint8_t *p, uint64_t v) {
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

// Eight rows at `src` (`width` apart), columns `x` to `end` (a multiple of
// eight past `x`), into the columns at rows `ys`: each eight by eight pixels
// turned into eight columns of eight, stored in one go where the rows are
// consecutive and byte by byte where they are a pass step apart.
template <bool kConsecutive>
void StoreGroup(uint8_t **columns, const uint8_t *src, uint32_t width, uint32_t x, uint32_t end,
                const uint32_t *ys) {
  const uint32_t y0 = ys[0], y1 = ys[1], y2 = ys[2], y3 = ys[3];
  const uint32_t y4 = ys[4], y5 = ys[5], y6 = ys[6], y7 = ys[7];
  for (uint32_t t = x; t < end; t += 8) {
    const uint8_t *p = src + t;
    uint64_t a0 = Load64(p);
    uint64_t a1 = Load64(p + width);
    uint64_t a2 = Load64(p + 2 * width);
    uint64_t a3 = Load64(p + 3 * width);
    uint64_t a4 = Load64(p + 4 * width);
    uint64_t a5 = Load64(p + 5 * width);
    uint64_t a6 = Load64(p + 6 * width);
    uint64_t a7 = Load64(p + 7 * width);
    if (((a0 ^ a1) | (a0 ^ a2) | (a0 ^ a3) | (a0 ^ a4) | (a0 ^ a5) | (a0 ^ a6) | (a0 ^ a7)) == 0) {
      // Eight equal rows, as flat areas give: each column takes one pixel
      // eight times.
      constexpr uint64_t kEveryByte = 0x0101010101010101ull;
      a0 = (a0 & 0xFF) * kEveryByte;
      a1 = (a1 >> 8 & 0xFF) * kEveryByte;
      a2 = (a2 >> 16 & 0xFF) * kEveryByte;
      a3 = (a3 >> 24 & 0xFF) * kEveryByte;
      a4 = (a4 >> 32 & 0xFF) * kEveryByte;
      a5 = (a5 >> 40 & 0xFF) * kEveryByte;
      a6 = (a6 >> 48 & 0xFF) * kEveryByte;
      a7 = (a7 >> 56) * kEveryByte;
    } else {
      Transpose8x8(a0, a1, a2, a3, a4, a5, a6, a7);
    }
    for (const uint64_t v : {a0, a1, a2, a3, a4, a5, a6, a7}) {
      uint8_t *const c = columns[t++];
      if (kConsecutive) {
        Store64(c + y0, v);
      } else {
        c[y0] = uint8_t(v);
        c[y1] = uint8_t(v >> 8);
        c[y2] = uint8_t(v >> 16);
        c[y3] = uint8_t(v >> 24);
        c[y4] = uint8_t(v >> 32);
        c[y5] = uint8_t(v >> 40);
        c[y6] = uint8_t(v >> 48);
        c[y7] = uint8_t(v >> 56);
      }
    }
    t -= 8;
  }
}

// `n` complete rows, one after another at `src`, into the columns.
//
// Up to kMaxBlockRows rows at a time, in groups of eight (StoreGroup).
// kStrip columns are done together, group after group: the source rows'
// cache lines are used up before the next group's are read (rows a multiple
// of 4096 bytes apart would fight over one cache set), while the columns'
// lines stay at hand until all the groups have written them.
void StoreRows(Rows &rows, const uint8_t *src, uint32_t n) {
  const uint32_t width = rows.width;
  uint8_t **const columns = rows.columns;
  const uint32_t tiled = width / 8 * 8;
  while (n > 0) {
    const uint32_t count = n < kMaxBlockRows ? n : kMaxBlockRows;
    const uint32_t grouped = count / 8 * 8;
    uint32_t ys[kMaxBlockRows];
    for (uint32_t k = 0; k < count; ++k) {
      ys[k] = rows.ypos;
      NextRow(rows);
    }
    for (uint32_t x = 0; x < tiled; x += kStrip) {
      const uint32_t end = tiled - x > kStrip ? x + kStrip : tiled;
      for (uint32_t g = 0; g < grouped; g += 8) {
        if (!rows.interlaced) {
          StoreGroup<true>(columns, src + g * width, width, x, end, ys + g);
        } else {
          StoreGroup<false>(columns, src + g * width, width, x, end, ys + g);
        }
      }
    }
    // The columns past the last whole group of eight, and the rows past the
    // last group: pixel by pixel, column by column.
    for (uint32_t x = tiled; x < width; ++x)
      for (uint32_t k = 0; k < grouped; ++k) columns[x][ys[k]] = src[k * width + x];
    if (grouped < count) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t *const c = columns[x];
        for (uint32_t k = grouped; k < count; ++k) c[ys[k]] = src[k * width + x];
      }
    }
    src += count * width;
    n -= count;
  }
}

// The first `n` pixels of the next row, when the data ends inside it.
void StorePart(const Rows &rows, const uint8_t *src, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) rows.columns[x][rows.ypos] = src[x];
}

// A string of `len` pixels from `src` to `dst`, in whole chunks. The source
// ends at or before `dst`, so every byte of the string is read before this
// copy writes over it; what the chunks carry past the string's end lands
// where the strings after it go.
inline void CopyString(uint8_t *dst, const uint8_t *src, uint32_t len) {
  uint32_t i = 0;
  do {
    uint8_t chunk[kChunk];
    std::memcpy(chunk, src + i, kChunk);
    std::memcpy(dst + i, chunk, kChunk);
    i += kChunk;
  } while (i < len);
}

// The last pixel of the string of an entry.
uint8_t LastPixel(const DecoderState::Entry &e) {
  const uint32_t len = InfoLength(e.info);
  if (len <= kHead) return uint8_t(e.head >> (8 * (len - 1)));
  const uint32_t at = InfoAt(e.info);
  return (at & kStaleBit) ? uint8_t(at) : state.out[at + len - 1];
}

// The fast path keeps the entries in state.entry only. Before a routine
// above takes over, the table's two rows get them, and the rows from
// max_code up 0 in both, as the reset and every clear code leave them.
void FillTable() {
  for (int16_t k = int16_t(state.clear_code + 2); k < state.max_code; ++k) {
    state.table[0][k] = InfoPrefix(state.entry[k].info);
    state.table[1][k] = LastPixel(state.entry[k]);
  }
  for (int16_t k = state.max_code; k < kTableSize; ++k) {
    state.table[0][k] = 0;
    state.table[1][k] = 0;
  }
}

// Writes the string of `code`, longer than its head and slid out of the
// window, at `dst`: its last pixels back along the prefix chain, which
// shortens the string by one pixel a step, to an entry still in the window
// or one of kHead pixels, whose head gives the first pixels whole. Every
// entry passed on the way is then found at `dst`.
void RebuildString(int16_t code, uint8_t *dst) {
  for (;;) {
    DecoderState::Entry &e = state.entry[code];
    const uint32_t len = InfoLength(e.info);
    if (len <= kHead) {
      Store64(dst, e.head);
      return;
    }
    const uint32_t at = InfoAt(e.info);
    if (!(at & kStaleBit)) {
      std::memcpy(dst, state.out + at, len);
      return;
    }
    dst[len - 1] = uint8_t(at);
    e.info = WithAt(e.info, uint32_t(dst - state.out));
    code = InfoPrefix(e.info);
  }
}

// The fast path's memory of the previous string: its head (whose lowest
// byte is its first pixel), and an info that tells its length, its code and
// where it starts. The entry the next code defines is that string and one
// pixel more: the same info with a length one greater.
struct Previous {
  uint64_t head;
  uint64_t info;
};

// Makes the state exactly what LWZReadByte would have left after the
// previous string, so that it can take over.
void HandOver(const Previous &previous) {
  state.oldcode = InfoPrefix(previous.info);
  state.firstcode = uint8_t(previous.head);
  state.fresh = false;
  state.sp = 0;
  FillTable();
}

// The window slides down by `shift`: strings longer than their head that
// start before it go stale, keeping their last pixel for a rebuild.
void SlideEntries(uint32_t shift) {
  for (int32_t k = 0; k < state.max_code; ++k) {
    uint64_t &info = state.entry[k].info;
    const uint32_t len = InfoLength(info);
    const uint32_t at = InfoAt(info);
    if (len <= kHead || (at & kStaleBit)) continue;
    info = WithAt(info, at < shift ? kStaleBit | state.out[at + len - 1] : at - shift);
  }
}

enum class Run {
  kLimit,       // the strings written reach `limit`
  kEnded,       // the data has ended
  kHandedOver,  // LWZReadByte goes on
};

// Decodes whole strings from `*wp` on until they reach `limit`. The bit
// reader and the sizes come from state and go back there. Inside, the
// variables are plain locals whose address is never taken: a store of
// pixels can then not be thought to change them, and they stay in
// registers.
[[gnu::noinline]] Run RunFast(FILE *fd, uint8_t **wp, uint8_t *limit, Previous *previous) {
  uint8_t *const start = state.out;
  DecoderState::Entry *const entry = state.entry;
  const int32_t clear = state.clear_code;
  uint8_t *w = *wp;
  int32_t curbit = state.curbit;
  int32_t code_size = state.code_size;
  uint32_t code_mask = (1u << code_size) - 1;
  int32_t bitlimit = state.lastbit - code_size;  // a code starting below it lies in buf
  int32_t max_code = state.max_code;
  int32_t max_code_size = state.max_code_size;
  // The max_code that widens the codes, or that fills the table.
  int32_t grow_at = max_code_size < kTableSize ? max_code_size : kTableSize;
  uint64_t oldhead = previous->head;
  uint64_t oldinfo = previous->info;
  Run run = Run::kLimit;

  for (;;) {
    int32_t code = -1;  // read, and left for the general case below
    // The common case, a short string of a defined entry from inside the
    // sub-block, while the table grows...
    if (max_code < kTableSize) {
      while (w < limit && curbit < bitlimit) {
        const int32_t c = CodeAt(state.buf, curbit, code_mask);
        curbit += code_size;
        const uint64_t info = entry[c].info;
        const uint32_t len = InfoLength(info);
        // Clear and end code have length 0.
        if (c >= max_code || len - 1 >= kHead) {
          code = c;
          break;
        }
        const uint64_t head = entry[c].head;
        Store64(w, head);
        // The previous string and this one's first pixel. The shift is kept
        // below 64; past its head, the previous string's head is the new one.
        const uint32_t oldlen = InfoLength(oldinfo);
        const uint64_t grown = oldhead | (head & 0xFF) << ((8 * oldlen) & 63);
        entry[max_code] = {oldlen < kHead ? grown : oldhead, oldinfo + 1};
        oldhead = head;
        oldinfo = MakeInfo(uint32_t(w - start), len, c);
        w += len;
        if (++max_code >= grow_at) {
          if (max_code == kTableSize) break;
          max_code_size *= 2;
          grow_at = max_code_size < kTableSize ? max_code_size : kTableSize;
          ++code_size;
          code_mask = (1u << code_size) - 1;
          --bitlimit;
        }
      }
    }
    // ... or with the table full.
    while (code < 0 && max_code == kTableSize && w < limit && curbit < bitlimit) {
      const int32_t c = CodeAt(state.buf, curbit, code_mask);
      curbit += code_size;
      const uint64_t info = entry[c].info;
      const uint32_t len = InfoLength(info);
      if (len - 1 >= kHead) {
        code = c;
        break;
      }
      oldhead = entry[c].head;
      Store64(w, oldhead);
      oldinfo = MakeInfo(uint32_t(w - start), len, c);
      w += len;
    }

    // The general case: one code of any kind.
    if (code < 0) {
      if (w >= limit) break;
      if (curbit < bitlimit) continue;  // the table has just filled
      state.curbit = int16_t(curbit);
      state.lastbit = int16_t(bitlimit + code_size);
      code = GetCode(fd, int16_t(code_size));
      curbit = state.curbit;
      bitlimit = state.lastbit - code_size;
      if (code < 0) {
        run = Run::kEnded;
        break;
      }
    }

    if (uint32_t(code - clear) < 2u) {
      if (code == state.end_code) {
        EndOfData(fd);
        run = Run::kEnded;
        break;
      }
      // The sizes of the start; the entries defined since are forgotten by
      // defining them anew. FirstCode reads the code after it.
      state.curbit = int16_t(curbit);
      state.lastbit = int16_t(bitlimit + code_size);
      code_size = state.set_code_size + 1;
      code_mask = (1u << code_size) - 1;
      state.code_size = int16_t(code_size);
      max_code = clear + 2;
      state.max_code = int16_t(max_code);
      max_code_size = 2 * clear;
      state.max_code_size = int16_t(max_code_size);
      grow_at = max_code_size < kTableSize ? max_code_size : kTableSize;
      code = FirstCode(fd);
      curbit = state.curbit;
      bitlimit = state.lastbit - code_size;
      if (code < 0) {
        run = Run::kEnded;
        break;
      }
      *w = uint8_t(code);
      if (code > clear) {
        // Above the roots: delivered as it stands, the image keeps its low
        // 8 bits. The table no longer tells what the codes after it mean in
        // pixels; LWZReadByte goes on from FirstCode's state.
        state.fresh = false;
        state.sp = 0;
        FillTable();
        *wp = w + 1;
        return Run::kHandedOver;
      }
      oldhead = uint64_t(code);
      oldinfo = MakeInfo(uint32_t(w - start), 1, code);
      ++w;
      continue;
    }
    if (code > max_code) {
      // Past the entry about to be defined, only in damaged data: its entry
      // gets a prefix the table has not defined. Expand decodes it, and
      // LWZReadByte goes on.
      state.curbit = int16_t(curbit);
      state.lastbit = int16_t(bitlimit + code_size);
      state.code_size = int16_t(code_size);
      state.max_code = int16_t(max_code);
      state.max_code_size = int16_t(max_code_size);
      HandOver({oldhead, oldinfo});
      const int16_t value = Expand(fd, int16_t(code));
      *wp = w;
      if (value < 0) return Run::kEnded;
      **wp = uint8_t(value);
      ++*wp;
      return Run::kHandedOver;
    }

    const uint32_t oldlen = InfoLength(oldinfo);
    uint64_t head;
    uint32_t len;
    if (code < max_code) {
      DecoderState::Entry &e = entry[code];
      const uint64_t info = e.info;
      head = e.head;
      len = InfoLength(info);
      if (len <= kHead) {
        Store64(w, head);
      } else {
        const uint32_t at = InfoAt(info);
        if (!(at & kStaleBit)) {
          CopyString(w, start + at, len);
        } else {
          RebuildString(int16_t(code), w);
        }
        e.info = WithAt(info, uint32_t(w - start));
      }
    } else {
      // The entry about to be defined: the previous string and its own
      // first pixel.
      len = oldlen + 1;
      head = oldlen < kHead ? oldhead | (oldhead & 0xFF) << (8 * oldlen) : oldhead;
      if (len <= kHead) {
        Store64(w, head);
      } else {
        CopyString(w, start + InfoAt(oldinfo), oldlen);
        w[oldlen] = uint8_t(oldhead);
      }
    }
    // With the table full, decoding goes on at 12 bits and defines nothing.
    if (max_code < kTableSize) {
      const uint64_t grown = oldhead | (head & 0xFF) << ((8 * oldlen) & 63);
      entry[max_code] = {oldlen < kHead ? grown : oldhead, oldinfo + 1};
      if (++max_code >= grow_at && max_code < kTableSize) {
        max_code_size *= 2;
        grow_at = max_code_size < kTableSize ? max_code_size : kTableSize;
        ++code_size;
        code_mask = (1u << code_size) - 1;
        --bitlimit;
      }
    }
    oldhead = head;
    oldinfo = MakeInfo(uint32_t(w - start), len, code);
    w += len;
  }

  state.curbit = int16_t(curbit);
  state.lastbit = int16_t(bitlimit + code_size);
  state.code_size = int16_t(code_size);
  state.max_code = int16_t(max_code);
  state.max_code_size = int16_t(max_code_size);
  *previous = {oldhead, oldinfo};
  *wp = w;
  return run;
}

void Decode(gifimgtype *image, FILE *fd) {
  Rows rows{image->pixels, image->width, image->height, image->interlace != 0, 0, 0};
  const uint32_t width = rows.width;
  const uint32_t total = width * rows.height;  // 65535 x 65535 still fits
  uint32_t block_rows = kBlockBytes / width / 8 * 8;
  if (block_rows < kMinBlockRows) block_rows = kMinBlockRows;
  if (block_rows > kMaxBlockRows) block_rows = kMaxBlockRows;
  uint8_t *const start = state.out;
  uint32_t base = 0;        // pixel number of *start
  uint8_t *w = start;       // where the next pixel goes
  uint8_t *stored = start;  // the first pixel not in the columns yet; starts a row
  bool ended = false;       // the data ended (LWZReadByte gave a negative value)
  bool fast = state.set_code_size <= kWidestFastRoots;
  Previous previous{0, 0};

  if (fast) {
    // The data's first code, as LWZReadByte would take it.
    state.fresh = false;
    const int16_t code = FirstCode(fd);
    if (code < 0) {
      ended = true;
    } else {
      *w = uint8_t(code);
      previous = {uint64_t(code), MakeInfo(0, 1, code)};
      ++w;
      // Above the roots (see RunFast): LWZReadByte goes on.
      fast = code < state.clear_code;
      if (!fast) FillTable();
    }
  }
  while (!ended && base + uint32_t(w - start) < total) {
    // The complete rows so far go into the columns.
    uint32_t stored_at = base + uint32_t(stored - start);
    const uint32_t rows_done = (base + uint32_t(w - start) - stored_at) / width;
    StoreRows(rows, stored, rows_done);
    stored += rows_done * width;
    stored_at += rows_done * width;
    // Room for a block of rows and a string running past it. Only the
    // pixels not yet stored and the history must stay.
    const uint32_t block =
        total - stored_at > block_rows * width ? block_rows * width : total - stored_at;
    if (uint32_t(w - start) > kSlideAt ||
        uint32_t(start + kOutSize - w) < block + kMaxString + kChunk) {
      uint8_t *keep = uint32_t(w - start) > kHistory ? w - kHistory : start;
      if (stored < keep) keep = stored;
      const uint32_t shift = uint32_t(keep - start);
      if (shift > 0) {
        if (fast) SlideEntries(shift);
        std::memmove(start, keep, size_t(w - keep));
        w -= shift;
        stored -= shift;
        base += shift;
        previous.info = WithAt(previous.info, InfoAt(previous.info) - shift);
      }
    }
    uint8_t *const limit = start + (stored_at + block - base);

    if (fast) {
      const Run run = RunFast(fd, &w, limit, &previous);
      if (run == Run::kEnded) ended = true;
      if (run == Run::kHandedOver) fast = false;
    }
    while (!ended && !fast && w < limit) {
      const int16_t value = LWZReadByte(fd);
      if (value < 0) {
        ended = true;
        break;
      }
      *w++ = uint8_t(value);
    }
  }

  // The rest of the pixels: complete rows, then what the data gave of the
  // row after them.
  const uint32_t decoded = base + uint32_t(w - start);
  const uint32_t done = (decoded < total ? decoded : total) - (base + uint32_t(stored - start));
  StoreRows(rows, stored, done / width);
  StorePart(rows, stored + done / width * width, done % width);
  if (ended) return;
  // The image is complete: the closing request. A string that ran past the
  // last pixel has left the rest of itself on the stack, and the request
  // takes the next of those without reading.
  if (fast) {
    if (decoded > total) return;
    HandOver(previous);
  }
  // In well-formed data this meets the end code, which consumes the rest
  // through the terminator.
  LWZReadByte(fd);
}

}  // namespace

// Where the stream is left:
//
//   exactly width x height pixels, then the end code   just after the terminator
//   the pixels complete, no end code before it         just after the terminator
//   the end code or the terminator before the last     just after the terminator
//     pixel (also a prefix chain without a root, an
//     end code as a first code)
//   more pixel data than the image holds               just after the last sub-block
//                                                      the bit reader read
//   width or height 0, minimum code size above 11      just after the terminator
//   a read fails                                       where the failed read left it
void ReadLWZImage(gifimgtype *image, FILE *fd) {
  uint8_t min_code_size = 0;
  if (!ReadBytes(fd, &min_code_size, 1)) return;
  // No pixel to receive anything, or codes the 12-bit table cannot hold: the
  // data is passed over so that the stream stands after it all the same.
  if (image->width == 0 || image->height == 0 || min_code_size > kMaxMinCodeSize) {
    DiscardSubBlocks(fd);
    return;
  }
  ResetDecoder(min_code_size);
  Decode(image, fd);
}
