// The encoder's state: everything it keeps while it writes one image. Every
// part works on the calling thread's EncoderState, handed to it as `st`,
// which init_statics (lzw/encoder.cpp) resets at the start of every image.
//
// Where the larger tables sit, and what an image touches of them:
//
//   dict       16,384 pairs x 2 x 32 bits (128 KiB), emptied at each clear;
//              images of <= 64K pixels use and empty only the first 4096
//              pairs (lzw/encoder_keys.h)
//   key_of     4096 x 32 bits, written for each code before it is read
//   occupied   5003 bytes, the first table's occupancy, only where key 0
//              appears (lzw/encoder_dictionary.cpp)
//   run_code   4096 x 256 x 16 bits (2 MiB of address space): only the
//              lines that runs of >= 24 equal pixels reach
//              (lzw/encoder_runs.cpp)
//   stream     the code stream's bytes waiting to be framed (254 KiB)
//   framed     those bytes as sub-blocks, written with one fwrite
//              (lzw/encoder_codes.h)
//   pixbuf     rows gathered from the columns, 260 KiB at most
//              (lzw/encoder_gather.h)
#ifndef MORVPORT_LZW_ENCODER_STATE_H
#define MORVPORT_LZW_ENCODER_STATE_H

#include <cstdint>
#include <cstdio>

#include "encoder_codes.h"
#include "encoder_gather.h"
#include "encoder_keys.h"
#include "gifcode.h"
#include "roworder.h"

namespace gifcode::encoder {

struct EncoderState {
  const gifimgtype *image;
  FILE *g_outfile;
  uint16_t Width;
  gifcode::RowOrder order;  // the row the scan gathers next
  uint32_t rows_left;       // rows still to be gathered

  int32_t n_bits;
  int32_t maxcode;
  code_int free_ent;
  int32_t g_init_bits;
  int32_t ClearCode;
  int32_t EOFCode;
  bool full;  // all 4096 codes assigned: the next new string clears

  uint64_t cur_accum;  // waiting bits, zeros above them
  int32_t cur_bits;
  char_type *out;  // where the next byte of the code stream goes

  uint32_t dict[kDictSlots];
  FirstPairs first_pair;         // kFirstPairs within pair_mask, beside the table
  uint32_t pair_mask;            // pairs in use - 1
  code_int zero_code;            // the code of key 0, or -1 when not in the dictionary
  uint32_t key_of[kMaxMaxCode];  // KeyBits of every code assigned since the clear

  bool shadow_started;   // occupied has been emptied since the clear
  code_int shadow_upto;  // codes below this have been placed in occupied
  int32_t zero_slot;     // key 0's slot in the first table, or -1
  uint8_t occupied[kHashSize];

  // Run cache: run_code[k][p], for 0 < k < run_depth[p], is the code of
  // k + 1 pixels p in a row.
  uint16_t run_depth[256];
  uint16_t run_code[kMaxMaxCode][256];

  char_type stream[kStreamBytes + kStreamSlack];
  char_type framed[(kStreamBlocks + 1) * (kBlockBytes + 1)];  // + the short last one
  char_type pixbuf[kPixelBufferBytes];
  uint32_t rowsy[kGatherRows];  // the image rows of the block
};

}  // namespace gifcode::encoder

#endif
