// libFuzzer target: whatever the reader returns is written, read back and
// compared; any difference aborts.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzzgif::Result result = fuzzgif::RoundTrip(data, size);
  if (result.outcome == fuzzgif::Outcome::kFault) {
    std::fprintf(stderr, "round-trip fault: %s\n", result.fault.c_str());
    std::abort();
  }
  return 0;
}
