// Runs of one pixel value (lzw/encoder_runs.cpp): found in a row, and coded
// through the run cache at the cost of their codes rather than their pixels.
#ifndef MORVPORT_LZW_ENCODER_RUNS_H
#define MORVPORT_LZW_ENCODER_RUNS_H

#include <cstdint>

#include "encoder_keys.h"

namespace gifcode::encoder {

struct EncoderState;

// A run of equal pixels [at, end).
struct Run {
  const char_type *at;
  const char_type *end;
};

// The first run long enough for code_run in [p, end); {end, end} when there
// is none.
Run find_run(const char_type *p, const char_type *end);

// The run [p, end), after the string `ent`; leaves the string that the run
// ends in as `ent`.
void code_run(EncoderState &st, uint32_t &ent, const char_type *p, const char_type *end);

}  // namespace gifcode::encoder

#endif
