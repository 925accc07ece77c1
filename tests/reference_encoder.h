// A plain LZW encoder of GIF image data, kept beside the tests as the
// witness of what the library's encoder must write: one pixel at a time, the
// 5003-slot hash table with its probe sequence, one code at a time into the
// bit accumulator, 254-byte sub-blocks. Nothing in it is fast, so that it can
// be read against the rules line by line.
#ifndef MORVPORT_TESTS_REFERENCE_ENCODER_H
#define MORVPORT_TESTS_REFERENCE_ENCODER_H

#include <cstdint>
#include <vector>

#include "agif.h"

namespace reference {

// The bytes WriteLWZImage must write for `image`: the minimum code size, the
// sub-blocks and the terminator. The image must meet the encoder's contract
// (pixel values below the clear code); an image without a colour table is
// coded with 256 colours.
std::vector<uint8_t> EncodeImageData(const gifimgtype &image);

}  // namespace reference

#endif
