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
};

DecoderState state;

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
  for (int16_t k = 0; k < kTableSize; ++k) {
    state.table[0][k] = 0;
    state.table[1][k] = k < state.clear_code ? k : 0;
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

  const uint32_t width = image->width;
  const uint32_t height = image->height;
  const bool interlaced = image->interlace != 0;
  // Rows are counted in 32 bits: a pass's last step may go past 65535, and
  // must end the pass rather than wrap to the top.
  uint32_t xpos = 0;
  uint32_t ypos = 0;
  int pass = 0;
  // Every turn stores one pixel and moves on; the turns end with the last
  // row, so at most width x height stores.
  for (;;) {
    const int16_t value = LWZReadByte(fd);
    if (value < 0) return;
    image->pixels[xpos][ypos] = uint8_t(value);
    if (++xpos < width) continue;
    xpos = 0;
    if (!interlaced) {
      ++ypos;
    } else {
      // A pass whose start row is past the bottom has no rows.
      ypos += kPassStep[pass];
      while (ypos >= height && ++pass < kPasses) ypos = kPassStart[pass];
    }
    if (ypos >= height) break;
  }
  // In well-formed data this meets the end code, which consumes the rest
  // through the terminator.
  LWZReadByte(fd);
}
