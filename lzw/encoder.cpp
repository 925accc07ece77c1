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
// The encoder is split by job, each part opening with what it writes or
// keeps. This file is its entry: WriteLWZImage resets the thread's state
// (lzw/encoder_state.h) and frames the code stream. The pixels then flow
// through the parts, a block of rows at a time:
//
//   gather      lzw/encoder_gather.cpp     the image's columns into rows,
//                                          in plain or interlaced order
//   compress    lzw/encoder_compress.cpp   each row, the main loop: the
//                                          walk along known strings
//   runs        lzw/encoder_runs.cpp       a run of one value found in the
//                                          row, coded through the run cache
//   dictionary  lzw/encoder_dictionary.*   the search and insert the walk
//                                          and the runs share, and key 0's
//                                          quirk (keyed as encoder_keys.h
//                                          says)
//   codes       lzw/encoder_codes.*        each code packed into bytes and
//                                          framed as sub-blocks
//
// The encoder keeps its state in one place, reset by init_statics at the
// start of every image and handed to every part; it allocates nothing else.
// Each thread has a state of its own, allocated for its first image and
// released when the thread ends, so that threads encode side by side. Of
// the larger tables, an image touches only what it can use: the dictionary
// is emptied at each clear, the run cache and the shadow table only where
// the image needs them.
#include <cstdint>
#include <cstdio>

#include "encoder_compress.h"
#include "encoder_keys.h"
#include "encoder_state.h"
#include "gifcode.h"
#include "thread_workspace.h"

namespace gifcode::encoder {
namespace {

// The tables are left as they are: compress empties the dictionary before the
// first code, and every other table is written before it is read.
void init_statics(EncoderState &st) {
  st.image = nullptr;
  st.g_outfile = nullptr;
  st.Width = 0;
  st.order = gifcode::FirstRow(0, false);
  st.rows_left = 0;
  st.n_bits = 0;
  st.maxcode = 0;
  st.free_ent = 0;
  st.g_init_bits = 0;
  st.ClearCode = 0;
  st.EOFCode = 0;
  st.full = false;
  st.cur_accum = 0;
  st.cur_bits = 0;
  st.out = st.stream;
  st.zero_code = -1;
  st.shadow_started = false;
  st.shadow_upto = 0;
  st.zero_slot = -1;
  st.first_pair = kFirstPairs;
  st.pair_mask = kDictPairs - 1;
}

// The smallest number of bits, 1..8, that indexes `colors` colours; 0 for a
// count above 256. The comparison is signed 16-bit, so 0 and negative counts
// give 1.
int16_t colorstobpp(int16_t colors) {
  int16_t bits = 1;
  while (bits <= 8 && colors > (int16_t(1) << bits)) ++bits;
  return bits > 8 ? 0 : bits;
}

void GIFEncode(EncoderState &st, const gifimgtype *image, int16_t BitsPerPixel, FILE *fp) {
  st.image = image;
  if (uint32_t(image->width) * image->height <= kSmallImagePixels) {
    st.pair_mask = kSmallDictPairs - 1;
    for (uint16_t &pair : st.first_pair.of) pair &= uint16_t(st.pair_mask);
  }
  st.Width = image->width;
  st.order = gifcode::FirstRow(image->height, image->interlace != 0);
  st.rows_left = st.Width != 0 ? image->height : 0;

  const int16_t InitCodeSize = BitsPerPixel <= 1 ? int16_t(2) : BitsPerPixel;

  std::fputc(InitCodeSize, fp);
  compress(st, InitCodeSize + 1, fp);
  std::fputc(0, fp);
}

}  // namespace
}  // namespace gifcode::encoder

// An image without a colour table is coded as if it had 256 colours: code
// size 8 takes any pixel value, so its data stays decodable whatever table the
// reader ends up applying.
void WriteLWZImage(const gifimgtype *image, FILE *fp) {
  using namespace gifcode::encoder;
  const int16_t colors = image->palette != nullptr ? image->palette->totalcolors : int16_t(256);
  const int16_t BitsPerPixel = colorstobpp(colors);
  gifcode::ThreadWorkspace<EncoderState>::Hold state;
  EncoderState &st = state.get();
  init_statics(st);
  GIFEncode(st, image, BitsPerPixel, fp);
}
