// The product's decoder beside the tests' plain reference decoder on the
// same bytes: every pixel and where each leaves the stream must agree. The
// differential test and the decode fuzzer both go through here.
#ifndef MORVPORT_FUZZ_DECODE_COMPARE_H
#define MORVPORT_FUZZ_DECODE_COMPARE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace decodecompare {

// Image data (code size byte, sub-blocks, terminator, and whatever follows)
// decoded by both into a width x height image of the given interlace flag.
// Empty when both agree, else what differs.
std::string CompareImageData(const uint8_t *data, size_t size, uint16_t width, uint16_t height,
                             bool interlace);

// Every image of a GIF file, found by the reader's own block walk, decoded
// by both from the same offset; the walk goes on from where they left the
// stream. Stops before the image that would take the pixels decoded, each
// column counted as 8 pixels more, past `budget`.
std::string CompareFile(const uint8_t *data, size_t size, uint64_t budget);

}  // namespace decodecompare

#endif
