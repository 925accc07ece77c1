// The LZW encoder: an image's pixel columns as GIF image data.
//
// What WriteLWZImage writes, right after the Image Descriptor or the local
// colour table:
//
//   +0     1 byte   LZW minimum code size, 2..8 (colour count bits, never < 2)
//   +1     1 byte   sub-block length n, 254 in every sub-block but the last,
//                   which holds 1..254
//   +2     n bytes  code stream, continued across sub-blocks
//   ...             further sub-blocks
//   last   1 byte   0, the block terminator
//
// The code stream opens with the clear code (1 << min code size) and closes
// with the end code (clear + 1). Codes are packed least significant bit first:
// bit 0 of a code lands in the lowest free bit of the current byte and a code
// runs on into the following bytes; the bits above the end code are 0. Codes
// start one bit wider than the minimum code size and widen by one whenever
// the next code to assign no longer fits, up to 12 bits. Once all 4096 codes
// are assigned, the next new string writes its code, then a clear code at 12
// bits, and assignment restarts at clear + 2 with the initial width.
//
// Pixels are taken row by row, left to right; interlaced images in the four
// passes of GIF (every 8th row from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1).
//
// The codec keeps its state here, in one place, reset by init_statics at the
// start of every image. Nothing is allocated: the hash table, the code table
// and the sub-block buffer are fixed arrays.
#include <cstdint>
#include <cstdio>

#include "gifcode.h"
#include "transpose.h"

namespace {

using code_int = int16_t;   // a code, 0..4096
using count_int = int32_t;  // a hash key, pixel << 12 | prefix code
using char_type = uint8_t;

constexpr int16_t kMaxBits = 12;
constexpr code_int kMaxMaxCode = code_int(1) << kMaxBits;  // 4096 codes
constexpr int16_t kHashSize = 5003;                        // prime, > 4096
constexpr int16_t kBlockBytes = 254;                       // sub-block payload
constexpr int16_t kAccumBytes = 256;

// The number of doublings of the table size that reach 65536 decides how far a
// pixel is shifted to form the first probe slot: 8 - 4 = 4 for 5003 slots.
constexpr int16_t HashShift(int32_t size) {
  int16_t doublings = 0;
  for (int32_t fcode = size; fcode < 65536; fcode *= 2) ++doublings;
  return int16_t(8 - doublings);
}
constexpr int16_t kHashShift = HashShift(kHashSize);

static_assert(kMaxMaxCode < kHashSize, "a free slot must always exist for the next string");
static_assert(kHashShift == 4, "the first-slot hash is fixed: pixel << 4 xor prefix");
// Any 8-bit pixel and any prefix code below 4096 gives a first slot inside the
// table, whatever the pixel's relation to the clear code.
static_assert(((255 << kHashShift) | (kMaxMaxCode - 1)) < kHashSize, "first slot out of the table");
// Keys take at most 20 bits: they fit a count_int and, never negative, are
// never taken for the empty mark -1.
static_assert((count_int(255) << kMaxBits) + kMaxMaxCode - 1 < (count_int(1) << 20),
              "keys must fit 20 bits");
static_assert(kBlockBytes < kAccumBytes && kBlockBytes <= 255,
              "a sub-block length must fit its byte");
static_assert(kBlockBytes + 1 < kAccumBytes, "two bytes written at the last count still fit");

// A slot of the hash table holds a string's key in bits 12-31 and its code
// in bits 0-11, so that one load finds both. kEmpty marks an empty slot: its
// key field, 0xFFFFF, is pixel 255 after code 4095, a string the table never
// holds (once code 4095 is assigned, the next new string clears the table)
// but may be asked for while the table is full.
constexpr uint32_t kEmpty = UINT32_MAX;
constexpr int kKeyShift = 12;
constexpr uint32_t kCodeMask = (1u << kKeyShift) - 1;
static_assert(kMaxMaxCode - 1 <= int32_t(kCodeMask), "a code fits the code field");
static_assert((count_int(255) << kMaxBits) + kMaxMaxCode - 1 == int32_t(kEmpty >> kKeyShift),
              "only the key of pixel 255 after code 4095 looks like an empty slot");

// The scan takes rows whole: a block of them at a time, of about
// kRowBlockBytes, 8 to 64 rows and a multiple of 8, turned from the columns
// into rows[] eight by eight. Each column is a block of its own, most likely
// on pages of its own: the more rows a visit to a column reads, the fewer of
// them. kStrip columns are done together (see TakeRows).
constexpr uint32_t kMaxWidth = 65535;
constexpr uint32_t kRowBlockBytes = 262144;
constexpr uint32_t kMinBlockRows = 8;
constexpr uint32_t kMaxBlockRows = 64;
constexpr uint32_t kStrip = 64;
constexpr uint32_t kRowsSize =
    kRowBlockBytes > kMinBlockRows *kMaxWidth ? kRowBlockBytes : kMinBlockRows *kMaxWidth;
static_assert(kMaxBlockRows * 8 <= kRowBlockBytes, "a block of the narrowest rows fits");

// The encoder's whole state. Width and height stay unsigned 16-bit, and the
// scan position is kept wider than that so that an interlace step past the
// last row of an image 65535 rows high cannot wrap back into it.
struct EncoderState {
  uint16_t Width;
  uint16_t Height;
  uint32_t curx;
  uint32_t cury;
  uint32_t CountDown;  // 65535 * 65535 still fits
  int16_t Pass;
  int16_t Interlace;

  int16_t n_bits;
  int16_t maxbits;
  code_int maxcode;
  code_int maxmaxcode;
  int16_t hsize;
  uint32_t htab[kHashSize];  // key and code, see kEmpty
  code_int free_ent;
  int16_t clear_flg;
  int16_t g_init_bits;
  FILE *g_outfile;
  int16_t ClearCode;
  int16_t EOFCode;

  uint32_t cur_accum;
  int16_t cur_bits;
  int16_t a_count;
  char_type accum[kAccumBytes];

  // Pixels taken from the columns and not yet delivered: next up to end, in
  // rows[]; RowsLeft rows of the scan are still in the columns.
  const uint8_t *next;
  const uint8_t *end;
  uint32_t RowsLeft;
  uint8_t rows[kRowsSize];
};

EncoderState st;

constexpr uint32_t masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// htab and accum are left as they are: compress empties htab before the
// first code,
// and only the first a_count bytes of accum are ever written.
void init_statics() {
  st.Width = 0;
  st.Height = 0;
  st.curx = 0;
  st.cury = 0;
  st.CountDown = 0;
  st.Pass = 0;
  st.Interlace = 0;
  st.n_bits = 0;
  st.maxbits = kMaxBits;
  st.maxcode = 0;
  st.maxmaxcode = kMaxMaxCode;
  st.hsize = kHashSize;
  st.free_ent = 0;
  st.clear_flg = 0;
  st.g_init_bits = 0;
  st.g_outfile = nullptr;
  st.ClearCode = 0;
  st.EOFCode = 0;
  st.cur_accum = 0;
  st.cur_bits = 0;  // the end code leaves it at 0 or below
  st.a_count = 0;
  st.next = st.rows;
  st.end = st.rows;
  st.RowsLeft = 0;
}

// The smallest number of bits, 1..8, that indexes `colors` colours; 0 for a
// count above 256. The comparison is signed 16-bit, so 0 and negative counts
// give 1.
int16_t colorstobpp(int16_t colors) {
  int16_t bits = 1;
  while (bits <= 8 && colors > (int16_t(1) << bits)) ++bits;
  return bits > 8 ? 0 : bits;
}

[[maybe_unused]] void put_word(uint16_t w, FILE *fp) {
  std::fputc(w & 0xFF, fp);
  std::fputc((w >> 8) & 0xFF, fp);
}

// ---- Sub-blocks ------------------------------------------------------------

void char_init() {
  st.a_count = 0;
}

// Never writes an empty sub-block: a block of zero length would read as the
// terminator.
void flush_char() {
  if (st.a_count > 0) {
    std::fputc(st.a_count, st.g_outfile);
    std::fwrite(st.accum, 1, size_t(st.a_count), st.g_outfile);
    st.a_count = 0;
  }
}

void char_out(char_type c) {
  st.accum[st.a_count++] = c;
  if (st.a_count >= kBlockBytes) flush_char();
}

// ---- Codes -----------------------------------------------------------------

// Writes `code` at the width in force, then sets the width for the codes that
// follow, in step with a decoder, which widens once the table it rebuilds has
// outgrown the current width.
void output(code_int code) {
  st.cur_accum &= masks[st.cur_bits];
  if (st.cur_bits > 0) {
    st.cur_accum |= uint32_t(code) << st.cur_bits;
  } else {
    st.cur_accum = uint32_t(code);
  }
  st.cur_bits = int16_t(st.cur_bits + st.n_bits);

  while (st.cur_bits >= 8) {
    char_out(char_type(st.cur_accum & 0xFF));
    st.cur_accum >>= 8;
    st.cur_bits = int16_t(st.cur_bits - 8);
  }

  if (st.free_ent > st.maxcode || st.clear_flg) {
    if (st.clear_flg) {
      st.n_bits = st.g_init_bits;
      st.maxcode = code_int((1 << st.n_bits) - 1);
      st.clear_flg = 0;
    } else {
      ++st.n_bits;
      // At 12 bits the limit becomes the code count itself, which free_ent
      // never passes: no code is ever wider than 12 bits.
      st.maxcode = st.n_bits == st.maxbits ? st.maxmaxcode : code_int((1 << st.n_bits) - 1);
    }
  }

  if (code == st.EOFCode) {
    while (st.cur_bits > 0) {
      char_out(char_type(st.cur_accum & 0xFF));
      st.cur_accum >>= 8;
      st.cur_bits = int16_t(st.cur_bits - 8);
    }
    // The loop leaves cur_bits at 0 or below. The end code normally closes
    // the image, but a pixel value equal to it (outside what the encoder
    // accepts) arrives here mid-image, and the next code must not index masks
    // below 0. Nothing waits any more, so say so.
    st.cur_bits = 0;
    flush_char();
    std::fflush(st.g_outfile);
  }
}

// Empties slots 0..hsize-1 of the hash table.
void cl_hash(count_int hsize) {
  for (count_int i = hsize - 1; i >= 0; --i) st.htab[i] = kEmpty;
}

void cl_block() {
  cl_hash(count_int(st.hsize));
  st.free_ent = code_int(st.ClearCode + 2);
  st.clear_flg = 1;
  output(st.ClearCode);
}

// ---- Pixel scan ------------------------------------------------------------

// Moves the scan from a row just taken to the next one: the next row, or the
// next of the interlace pass, or the start of the next pass.
void BumpPixel() {
  st.curx = 0;
  if (!st.Interlace) {
    ++st.cury;
    return;
  }
  // Each pass whose start row lies at or below the last row is passed over
  // and the next one begins; after pass 3 the pixel count ends the scan.
  switch (st.Pass) {
    case 0:
      st.cury += 8;
      if (st.cury >= st.Height) {
        ++st.Pass;
        st.cury = 4;
      }
      break;
    case 1:
      st.cury += 8;
      if (st.cury >= st.Height) {
        ++st.Pass;
        st.cury = 2;
      }
      break;
    case 2:
      st.cury += 4;
      if (st.cury >= st.Height) {
        ++st.Pass;
        st.cury = 1;
      }
      break;
    case 3:
      st.cury += 2;
      break;
  }
  if (st.Pass == 1 && st.cury >= st.Height) {
    st.Pass = 2;
    st.cury = 2;
  }
  if (st.Pass == 2 && st.cury >= st.Height) {
    st.Pass = 3;
    st.cury = 1;
  }
}

// Eight rows of the scan at `ys`, columns `x` to `end` (a multiple of eight
// past it), into rows[] from `dst` on (`width` apart): each eight by eight
// pixels read as eight columns of eight, in one load each where the rows are
// consecutive and byte by byte where they are a pass step apart, and turned.
template <bool kConsecutive>
void TakeGroup(uint8_t *const *columns, uint8_t *dst, uint32_t width, uint32_t x, uint32_t end,
               const uint32_t *ys) {
  using transpose::Load64;
  using transpose::Store64;
  const uint32_t y0 = ys[0], y1 = ys[1], y2 = ys[2], y3 = ys[3];
  const uint32_t y4 = ys[4], y5 = ys[5], y6 = ys[6], y7 = ys[7];
  for (uint32_t t = x; t < end; t += 8) {
    uint64_t a[8];
    for (uint32_t i = 0; i < 8; ++i) {
      const uint8_t *c = columns[t + i];
      if (kConsecutive) {
        a[i] = Load64(c + y0);
      } else {
        a[i] = uint64_t(c[y0]) | uint64_t(c[y1]) << 8 | uint64_t(c[y2]) << 16 |
               uint64_t(c[y3]) << 24 | uint64_t(c[y4]) << 32 | uint64_t(c[y5]) << 40 |
               uint64_t(c[y6]) << 48 | uint64_t(c[y7]) << 56;
      }
    }
    transpose::Transpose8x8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    for (uint32_t r = 0; r < 8; ++r) Store64(dst + r * width + t, a[r]);
  }
}

// Takes the next block of rows of the scan from the columns into rows[].
// False once every pixel has been taken. kStrip columns are done together,
// group after group of eight rows: their columns' cache lines stay at hand
// until all the groups have read them, while each group's rows are written
// a cache line at a time.
bool TakeRows(const gifimgtype *image) {
  if (st.CountDown == 0 || st.RowsLeft == 0) return false;
  const uint32_t width = st.Width;
  uint32_t block_rows = kRowBlockBytes / width / 8 * 8;
  if (block_rows < kMinBlockRows) block_rows = kMinBlockRows;
  if (block_rows > kMaxBlockRows) block_rows = kMaxBlockRows;
  const uint32_t count = st.RowsLeft < block_rows ? st.RowsLeft : block_rows;
  uint32_t ys[kMaxBlockRows];
  for (uint32_t k = 0; k < count; ++k) {
    ys[k] = st.cury;
    BumpPixel();
  }

  uint8_t *const *columns = image->pixels;
  uint8_t *const rows = st.rows;
  const uint32_t grouped = count / 8 * 8;
  const uint32_t tiled = width / 8 * 8;
  for (uint32_t x = 0; x < tiled; x += kStrip) {
    const uint32_t end = tiled - x > kStrip ? x + kStrip : tiled;
    for (uint32_t g = 0; g < grouped; g += 8) {
      if (!st.Interlace) {
        TakeGroup<true>(columns, rows + g * width, width, x, end, ys + g);
      } else {
        TakeGroup<false>(columns, rows + g * width, width, x, end, ys + g);
      }
    }
  }
  // The columns past the last whole group of eight, and the rows past the
  // last group: pixel by pixel.
  for (uint32_t x = tiled; x < width; ++x)
    for (uint32_t k = 0; k < grouped; ++k) rows[k * width + x] = columns[x][ys[k]];
  for (uint32_t k = grouped; k < count; ++k)
    for (uint32_t x = 0; x < width; ++x) rows[k * width + x] = columns[x][ys[k]];

  st.RowsLeft -= count;
  st.CountDown -= count * width;
  st.next = rows;
  st.end = rows + count * width;
  return true;
}

// The next pixel in scan order, or -1 once Width * Height have been given.
int16_t GIFNextPixel(const gifimgtype *image) {
  if (st.next == st.end && !TakeRows(image)) return -1;
  return *st.next++;
}

// ---- Compression -----------------------------------------------------------

// Looks up the string `fcode` (pixel << 12 | prefix code) from its first slot
// `*slot`: its code, or -1 with *slot the slot a new string takes. Only an
// empty slot ends the search at the first slot, but while probing a slot
// holding key 0 (pixel 0 after code 0) also ends it and is taken over. The
// output depends on this, so it stays. While the table is full (kFull) the
// key of an empty slot may be the one asked for.
template <bool kFull>
int32_t Find(const uint32_t *htab, count_int fcode, int32_t *slot) {
  int32_t i = *slot;
  uint32_t entry = htab[i];
  if (int32_t(entry >> kKeyShift) == fcode && (!kFull || entry != kEmpty))
    return int32_t(entry & kCodeMask);
  if (entry != kEmpty) {
    const int32_t disp = i == 0 ? 1 : kHashSize - i;
    for (;;) {
      i -= disp;
      if (i < 0) i += kHashSize;
      entry = htab[i];
      if (int32_t(entry >> kKeyShift) == fcode && (!kFull || entry != kEmpty))
        return int32_t(entry & kCodeMask);
      // Go on past slots of a key above 0; stop at key 0 or an empty one.
      if (entry >> kKeyShift == 0 || entry == kEmpty) break;
    }
  }
  *slot = i;
  return -1;
}

void compress(int16_t init_bits, FILE *outfile, const gifimgtype *image) {
  st.g_init_bits = init_bits;
  st.g_outfile = outfile;
  st.clear_flg = 0;

  st.n_bits = st.g_init_bits;
  st.maxcode = code_int((1 << st.n_bits) - 1);

  st.ClearCode = int16_t(1 << (init_bits - 1));
  st.EOFCode = int16_t(st.ClearCode + 1);
  st.free_ent = code_int(st.ClearCode + 2);

  char_init();

  code_int ent = GIFNextPixel(image);

  const int16_t hshift = kHashShift;
  const int16_t hsize_reg = st.hsize;
  cl_hash(count_int(hsize_reg));

  output(st.ClearCode);

  // The loop keeps in locals what it changes of st, and gives them back
  // to st whenever a routine that uses them runs: the pixels it reads and
  // the bytes it writes could, for all the compiler knows, change st.
  uint32_t *const htab = st.htab;
  const int16_t eof = st.EOFCode;
  int32_t free_ent = st.free_ent;
  int32_t n_bits = st.n_bits;
  int32_t maxcode = st.maxcode;
  uint32_t cur_accum = st.cur_accum;
  int32_t cur_bits = st.cur_bits;
  int32_t a_count = st.a_count;
  const auto give = [&] {
    st.free_ent = code_int(free_ent);
    st.n_bits = int16_t(n_bits);
    st.maxcode = code_int(maxcode);
    st.cur_accum = cur_accum;
    st.cur_bits = int16_t(cur_bits);
    st.a_count = int16_t(a_count);
  };
  const auto take = [&] {
    free_ent = st.free_ent;
    n_bits = st.n_bits;
    maxcode = st.maxcode;
    cur_accum = st.cur_accum;
    cur_bits = st.cur_bits;
    a_count = st.a_count;
  };
  const uint8_t *next = st.next;
  const uint8_t *end = st.end;
  for (;;) {
    if (next == end) {
      if (!TakeRows(image)) break;
      next = st.next;
      end = st.end;
    }
    const int16_t c = *next++;
    const count_int fcode = (count_int(c) << kMaxBits) + ent;
    int32_t i = (c << hshift) ^ ent;
    const int32_t code =
        free_ent < kMaxMaxCode ? Find<false>(htab, fcode, &i) : Find<true>(htab, fcode, &i);
    if (code >= 0) {
      ent = code_int(code);
      continue;
    }

    if (ent == eof) {
      // Only a pixel outside the colour table is taken for the end code.
      give();
      output(ent);
      take();
    } else {
      // output(ent), which the clear flag never takes part in here: only
      // cl_block sets it, and its own output clears it. With fewer than 8
      // bits waiting, a code of at most 12 bits completes at most two
      // bytes: both are written, and as many counted as are complete.
      // (With no bits waiting, masks[0] clears the accumulator, just as the
      // code alone would replace it.)
      cur_accum = (cur_accum & masks[cur_bits]) | uint32_t(ent) << cur_bits;
      cur_bits += n_bits;
      st.accum[a_count] = char_type(cur_accum & 0xFF);
      st.accum[a_count + 1] = char_type((cur_accum >> 8) & 0xFF);
      const int32_t complete = cur_bits >> 3;
      a_count += complete;
      cur_accum >>= 8 * complete;
      cur_bits &= 7;
      if (a_count >= kBlockBytes) {
        // A full sub-block goes the moment its 254th byte is there; a byte
        // past it starts the next one.
        const char_type spill = st.accum[kBlockBytes];
        st.a_count = kBlockBytes;
        flush_char();
        st.accum[0] = spill;
        a_count -= kBlockBytes;
      }
      if (free_ent > maxcode) {
        ++n_bits;
        maxcode = n_bits == kMaxBits ? kMaxMaxCode : (1 << n_bits) - 1;
      }
    }
    ent = c;
    if (free_ent < kMaxMaxCode) {
      htab[i] = uint32_t(fcode) << kKeyShift | uint32_t(free_ent++);
    } else {
      give();
      cl_block();
      take();
    }
  }
  give();
  st.next = next;

  // An image without pixels has no first string: its code stream is the
  // clear code and the end code alone, which every decoder reads as empty.
  if (ent != -1) output(ent);
  output(st.EOFCode);
}

void GIFEncode(const gifimgtype *image, int16_t BitsPerPixel, FILE *fp) {
  st.Interlace = image->interlace;
  st.Width = image->width;
  st.Height = image->height;
  st.CountDown = uint32_t(st.Width) * st.Height;
  st.RowsLeft = st.Height;
  st.Pass = 0;

  const int16_t InitCodeSize = BitsPerPixel <= 1 ? int16_t(2) : BitsPerPixel;

  st.curx = 0;
  st.cury = 0;

  std::fputc(InitCodeSize, fp);
  compress(int16_t(InitCodeSize + 1), fp, image);
  std::fputc(0, fp);
}

}  // namespace

// An image without a colour table is coded as if it had 256 colours: code
// size 8 takes any pixel value, so its data stays decodable whatever table the
// reader ends up applying.
void WriteLWZImage(const gifimgtype *image, FILE *fp) {
  const int16_t colors = image->palette != nullptr ? image->palette->totalcolors : int16_t(256);
  const int16_t BitsPerPixel = colorstobpp(colors);
  init_statics();
  GIFEncode(image, BitsPerPixel, fp);
}
