// libFuzzer target: any bytes as a GIF file, every image decoded by the
// product's decoder and by the tests' reference decoder, which must agree
// on every pixel and on where the stream is left. The first bytes also serve
// as bare image data for an image sized by the last two bytes.
#include <cstdio>
#include <cstdlib>

#include "decode_compare.h"

namespace {

// Pixels per input: the reference decoder takes a call per pixel, so a
// quarter of what the read target allows keeps an input inside the
// fuzzers' one-second limit.
constexpr uint64_t kBudget = uint64_t(1) << 20;

void Check(const std::string &diff, const char *what) {
  if (diff.empty()) return;
  std::fprintf(stderr, "decoders differ (%s): %s\n", what, diff.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Check(decodecompare::CompareFile(data, size, kBudget), "file");
  if (size >= 3) {
    // Image data alone: any minimum code size byte, of a small image whose
    // shape and interlace flag the last two bytes choose.
    const uint8_t a = data[size - 2];
    const uint8_t b = data[size - 1];
    Check(decodecompare::CompareImageData(data, size - 2, uint16_t(1 + a % 64),
                                          uint16_t(1 + b % 64), (b & 0x80) != 0),
          "image data");
  }
  return 0;
}
