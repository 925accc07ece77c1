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
  count_int htab[kHashSize];
  uint16_t codetab[kHashSize];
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
};

EncoderState st;

constexpr uint32_t masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// htab, codetab and accum are left as they are: compress empties htab before
// the first code, codetab is read only where htab holds the key searched for,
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

// Empties slots 0..hsize-1 of the hash table; the code table needs no clearing
// because it is read only behind a matching key.
void cl_hash(count_int hsize) {
  for (count_int i = hsize - 1; i >= 0; --i) st.htab[i] = -1;
}

void cl_block() {
  cl_hash(count_int(st.hsize));
  st.free_ent = code_int(st.ClearCode + 2);
  st.clear_flg = 1;
  output(st.ClearCode);
}

// ---- Pixel scan ------------------------------------------------------------

void BumpPixel() {
  ++st.curx;
  if (st.curx != st.Width) return;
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

// The next pixel in scan order, or -1 once Width * Height have been given.
int16_t GIFNextPixel(const gifimgtype *image) {
  if (st.CountDown == 0) return -1;
  --st.CountDown;
  const int16_t r = image->pixels[st.curx][st.cury];
  BumpPixel();
  return r;
}

// ---- Compression -----------------------------------------------------------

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

  int16_t c;
  while ((c = GIFNextPixel(image)) != -1) {
    const count_int fcode = (count_int(c) << st.maxbits) + ent;
    int16_t i = int16_t((c << hshift) ^ ent);

    if (st.htab[i] == fcode) {
      ent = code_int(st.codetab[i]);
      continue;
    }
    // Only a negative key marks the first slot empty, but while probing a
    // slot holding key 0 (pixel 0 after code 0) also ends the search and is
    // taken over. The output depends on this, so it stays.
    if (st.htab[i] >= 0) {
      const int16_t disp = i == 0 ? int16_t(1) : int16_t(hsize_reg - i);
      bool found = false;
      do {
        i = int16_t(i - disp);
        if (i < 0) i = int16_t(i + hsize_reg);
        if (st.htab[i] == fcode) {
          found = true;
          break;
        }
      } while (st.htab[i] > 0);
      if (found) {
        ent = code_int(st.codetab[i]);
        continue;
      }
    }

    output(ent);
    ent = c;
    if (st.free_ent < st.maxmaxcode) {
      st.codetab[i] = uint16_t(st.free_ent++);
      st.htab[i] = fcode;
    } else {
      cl_block();
    }
  }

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
