// libFuzzer target: any bytes as a GIF file, every image read and released.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzzgif::Result result = fuzzgif::ReadBytes(data, size);
  if (result.outcome == fuzzgif::Outcome::kFault) {
    std::fprintf(stderr, "read fault: %s\n", result.fault.c_str());
    std::abort();
  }
  return 0;
}
