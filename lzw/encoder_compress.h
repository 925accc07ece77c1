// The encoder's compressor (lzw/encoder_compress.cpp): the image's rows
// into codes, and the steps by the rules alone that the run coder
// (lzw/encoder_runs.cpp) shares.
#ifndef MORVPORT_LZW_ENCODER_COMPRESS_H
#define MORVPORT_LZW_ENCODER_COMPRESS_H

#include <cstdint>
#include <cstdio>

#include "encoder_codes.h"
#include "encoder_dictionary.h"
#include "encoder_state.h"

namespace gifcode::encoder {

// The pixels of the image as codes, between the clear code and the end code.
void compress(EncoderState &st, int32_t init_bits, FILE *outfile);

// Empties the dictionary of a full table and writes the clear code.
void cl_block(EncoderState &st);

// The string `ent` ends before the pixel `c`, which lookup() did not find
// after it (`f`): writes ent, gives ent + c the next code or clears a full
// table, and starts the string c.
inline void end_string(EncoderState &st, uint32_t &ent, uint32_t c, const Found &f) {
  output(st, int32_t(ent), false);
  if (!st.full) {
    add_string(st, ent, c, f);
  } else {
    cl_block(st);
  }
  ent = c;
}

// One pixel, by the rules alone: extends the current string `ent` or writes
// it and starts a new one. Returns true when a new string began.
inline bool code_pixel(EncoderState &st, uint32_t &ent, uint32_t c) {
  const Found f = lookup(st, ent, c);
  if (f.found) {
    ent = f.value;
    return false;
  }
  end_string(st, ent, c, f);
  return true;
}

}  // namespace gifcode::encoder

#endif
