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
// start of every image. Nothing is allocated: the hash table, the code table,
// the staged sub-block bytes and the gathered rows are fixed arrays.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gifcode.h"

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

// Pixels are gathered from the columns into this many bytes of rows at a
// time, so that each column is visited once per block of rows rather than once
// per pixel, and the compressor then runs over a plain byte array.
constexpr int32_t kPixelBufferBytes = 1 << 18;
constexpr int32_t kGatherRows = 64;
constexpr int32_t kRowPad = 64;
static_assert(kPixelBufferBytes >= 65535 + kRowPad, "one row of the widest image must fit");

// Bytes of the code stream wait here before they are framed as sub-blocks.
// The bit writer stores eight bytes at a time, hence the slack at the end.
constexpr int32_t kStreamBytes = kBlockBytes * 32;
constexpr int32_t kStreamSlack = 16;

// The encoder's whole state. Width and height stay unsigned 16-bit, and the
// scan position is kept wider than that so that an interlace step past the
// last row of an image 65535 rows high cannot wrap back into it.
struct EncoderState {
  uint16_t Width;
  uint16_t Height;
  uint32_t cury;       // the row the scan gathers next
  uint32_t CountDown;  // rows still to be gathered
  int16_t Pass;
  int16_t Interlace;

  int16_t n_bits;
  int16_t maxbits;
  code_int maxcode;
  code_int maxmaxcode;
  int16_t hsize;
  uint32_t htab[kHashSize];  // key and code, see kEmpty
  code_int free_ent;
  int16_t g_init_bits;
  FILE *g_outfile;
  int16_t ClearCode;
  int16_t EOFCode;

  uint64_t cur_accum;
  int16_t cur_bits;
  int32_t a_count;
  char_type accum[kStreamBytes + kStreamSlack];
  char_type pixbuf[kPixelBufferBytes];
  uint32_t rowsy[kGatherRows];  // the rows of the block in pixbuf
};

EncoderState st;

// htab, accum and pixbuf are left as they are: compress empties htab before
// the first code, and only bytes written for this image are ever read from
// accum and pixbuf.
void init_statics() {
  st.Width = 0;
  st.Height = 0;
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
  st.g_init_bits = 0;
  st.g_outfile = nullptr;
  st.ClearCode = 0;
  st.EOFCode = 0;
  st.cur_accum = 0;
  st.cur_bits = 0;
  st.a_count = 0;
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

// Frames the waiting bytes as sub-blocks: every full 254 bytes, and with
// `partial` also the short rest. Never writes an empty sub-block: a block of
// zero length would read as the terminator. The bytes land in the stream in
// the same order and framing as if each block had gone out the moment its
// 254th byte arrived.
void flush_char(bool partial) {
  const char_type *p = st.accum;
  int32_t n = st.a_count;
  while (n >= kBlockBytes || (partial && n > 0)) {
    const int32_t len = n < kBlockBytes ? n : kBlockBytes;
    std::fputc(int(len), st.g_outfile);
    std::fwrite(p, 1, size_t(len), st.g_outfile);
    p += len;
    n -= len;
  }
  for (int32_t k = 0; k < n; ++k) st.accum[k] = p[k];
  st.a_count = n;
}

// Appends one byte; only the end of the stream goes through here, the codes
// are stored by output eight bytes at a time.
void char_out(char_type c) {
  st.accum[st.a_count++] = c;
  if (st.a_count >= kStreamBytes) flush_char(false);
}

// ---- Codes -----------------------------------------------------------------

// The compressor's working state, kept in locals while a block of pixels is
// coded and written back to the module state between blocks. The waiting bits
// sit in the low `bits` bits of `accum` with zeros above them; every code is
// stored eight bytes at a time at `out`, and only whole bytes count as
// written.
struct Coder {
  uint64_t accum;
  int32_t bits;
  char_type *out;
  int32_t n_bits;
  int32_t maxcode;
  int32_t free_ent;
};

Coder load_coder() {
  return Coder{st.cur_accum, st.cur_bits, st.accum + st.a_count,
               st.n_bits,    st.maxcode,  st.free_ent};
}

void save_coder(const Coder &k) {
  st.cur_accum = k.accum;
  st.cur_bits = int16_t(k.bits);
  st.a_count = int32_t(k.out - st.accum);
  st.n_bits = int16_t(k.n_bits);
  st.maxcode = code_int(k.maxcode);
  st.free_ent = code_int(k.free_ent);
}

// Frames the full sub-blocks among the bytes before `out` and returns where
// the bytes still waiting now end.
[[gnu::noinline]] char_type *flush_full(char_type *out) {
  st.a_count = int32_t(out - st.accum);
  flush_char(false);
  return st.accum + st.a_count;
}

// The end code closes the image, but a pixel value equal to it (outside what
// the encoder accepts) arrives here mid-image and does the same: the waiting
// bits are padded to a byte and the short sub-block goes out.
[[gnu::noinline]] Coder end_codes(Coder k) {
  save_coder(k);
  if (st.cur_bits > 0) char_out(char_type(st.cur_accum & 0xFF));
  st.cur_accum = 0;
  st.cur_bits = 0;
  flush_char(true);
  std::fflush(st.g_outfile);
  return load_coder();
}

// Writes `code` at the width in force, then sets the width for the codes that
// follow, in step with a decoder, which widens once the table it rebuilds has
// outgrown the current width. After a table clear (`clear`) the width returns
// to the initial one instead. A pixel value wider than the code width (outside
// what the encoder accepts) is cut to the width: the bits above it would be
// cleared before they could reach a byte.
inline void output(Coder &k, int32_t code, bool clear) {
  k.accum |= uint64_t(uint32_t(code) & ((1u << k.n_bits) - 1)) << k.bits;
  k.bits += k.n_bits;
  std::memcpy(k.out, &k.accum, sizeof k.accum);
  k.out += k.bits >> 3;
  k.accum >>= k.bits & ~7;
  k.bits &= 7;

  if (clear) {
    k.n_bits = st.g_init_bits;
    k.maxcode = (1 << k.n_bits) - 1;
  } else if (k.free_ent > k.maxcode) {
    ++k.n_bits;
    // At 12 bits the limit becomes the code count itself, which free_ent
    // never passes: no code is ever wider than 12 bits.
    k.maxcode = k.n_bits == kMaxBits ? kMaxMaxCode : (1 << k.n_bits) - 1;
  }
  if (k.out >= st.accum + kStreamBytes) k.out = flush_full(k.out);
  if (code == st.EOFCode) k = end_codes(k);
}

// Empties slots 0..hsize-1 of the hash table.
void cl_hash(count_int hsize) {
  for (count_int i = hsize - 1; i >= 0; --i) st.htab[i] = kEmpty;
}

[[gnu::noinline]] Coder cl_block(Coder k) {
  cl_hash(count_int(st.hsize));
  k.free_ent = st.ClearCode + 2;
  output(k, st.ClearCode, true);
  return k;
}

// ---- Pixel scan ------------------------------------------------------------

// Moves cury (and Pass) to the next row of the scan. Each pass whose start
// row lies at or below the last row is passed over and the next one begins;
// the row count ends the scan after pass 3.
void BumpPixel() {
  if (!st.Interlace) {
    ++st.cury;
    return;
  }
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

// Gathers the next whole rows in scan order into pixbuf, row r at
// r * stride, as many as fit, and returns the number of rows gathered; 0 once
// every row has been given. Columns are read a group at a time, so each
// column's bytes for the block are fetched together; the stride is padded so
// that the rows of a block do not all fall into the same cache sets.
int32_t GIFNextPixel(const gifimgtype *image, int32_t stride) {
  const int32_t width = st.Width;
  int32_t rows = kPixelBufferBytes / stride;
  if (rows > kGatherRows) rows = kGatherRows;
  if (uint32_t(rows) > st.CountDown) rows = int32_t(st.CountDown);
  for (int32_t r = 0; r < rows; ++r) {
    st.rowsy[r] = st.cury;
    BumpPixel();
  }
  st.CountDown -= uint32_t(rows);

  constexpr int32_t kGroup = 16;
  int32_t x0 = 0;
  for (; x0 + kGroup <= width; x0 += kGroup) {
    const uint8_t *cols[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) cols[j] = image->pixels[x0 + j];
    for (int32_t r = 0; r < rows; ++r) {
      const uint32_t y = st.rowsy[r];
      char_type *to = st.pixbuf + r * stride + x0;
      for (int32_t j = 0; j < kGroup; ++j) to[j] = cols[j][y];
    }
  }
  for (; x0 < width; ++x0) {
    const uint8_t *column = image->pixels[x0];
    for (int32_t r = 0; r < rows; ++r) st.pixbuf[r * stride + x0] = column[st.rowsy[r]];
  }
  return rows;
}

// ---- Compression -----------------------------------------------------------

void compress(int16_t init_bits, FILE *outfile, const gifimgtype *image) {
  st.g_init_bits = init_bits;
  st.g_outfile = outfile;

  st.n_bits = st.g_init_bits;
  st.maxcode = code_int((1 << st.n_bits) - 1);

  st.ClearCode = int16_t(1 << (init_bits - 1));
  st.EOFCode = int16_t(st.ClearCode + 1);
  st.free_ent = code_int(st.ClearCode + 2);

  char_init();

  constexpr int32_t hshift = kHashShift;
  constexpr int32_t hsize_reg = kHashSize;
  cl_hash(count_int(hsize_reg));

  Coder k = load_coder();
  output(k, st.ClearCode, false);

  uint32_t *const htab = st.htab;
  const int32_t width = st.Width;
  const int32_t stride = width + kRowPad;

  // The string being extended; -1 until the first pixel has been taken.
  int32_t ent = -1;
  int32_t rows;
  while (width != 0 && (rows = GIFNextPixel(image, stride)) > 0) {
    for (int32_t r = 0; r < rows; ++r) {
      const char_type *p = st.pixbuf + r * stride;
      const char_type *const end = p + width;
      if (ent < 0) ent = *p++;
      while (p < end) {
        const int32_t c = *p++;
        const count_int fcode = (count_int(c) << kMaxBits) + ent;
        int32_t i = (c << hshift) ^ ent;

        // While the table is full, the key asked for may look like an empty
        // slot's (see kEmpty).
        const bool full = k.free_ent >= kMaxMaxCode;
        uint32_t slot = htab[i];
        if (int32_t(slot >> kKeyShift) == fcode && !(full && slot == kEmpty)) {
          ent = int32_t(slot & kCodeMask);
          continue;
        }
        // Only an empty slot ends the search at the first slot, but while
        // probing a slot holding key 0 (pixel 0 after code 0) also ends it and
        // is taken over. The output depends on this, so it stays.
        if (slot != kEmpty) {
          const int32_t disp = i == 0 ? 1 : hsize_reg - i;
          bool found = false;
          do {
            i -= disp;
            if (i < 0) i += hsize_reg;
            slot = htab[i];
            if (int32_t(slot >> kKeyShift) == fcode && !(full && slot == kEmpty)) {
              found = true;
              break;
            }
          } while (slot >> kKeyShift != 0 && slot != kEmpty);
          if (found) {
            ent = int32_t(slot & kCodeMask);
            continue;
          }
        }

        output(k, ent, false);
        ent = c;
        if (k.free_ent < kMaxMaxCode) {
          htab[i] = uint32_t(fcode) << kKeyShift | uint32_t(k.free_ent++);
        } else {
          k = cl_block(k);
        }
      }
    }
  }

  // An image without pixels has no first string: its code stream is the
  // clear code and the end code alone, which every decoder reads as empty.
  if (ent != -1) output(k, ent, false);
  output(k, st.EOFCode, false);
}

void GIFEncode(const gifimgtype *image, int16_t BitsPerPixel, FILE *fp) {
  st.Interlace = image->interlace;
  st.Width = image->width;
  st.Height = image->height;
  st.CountDown = st.Width != 0 ? st.Height : 0;
  st.Pass = 0;

  const int16_t InitCodeSize = BitsPerPixel <= 1 ? int16_t(2) : BitsPerPixel;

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
