// The product's encoder beside the tests' plain reference encoder on the
// same image: the bytes must be the same. The differential test and the
// round-trip fuzzer both go through here.
#ifndef MORVPORT_FUZZ_ENCODE_COMPARE_H
#define MORVPORT_FUZZ_ENCODE_COMPARE_H

#include <string>

#include "agif.h"

namespace encodecompare {

// Empty when WriteLWZImage writes for `image` what the reference encoder
// writes, else where the two first part. The image must meet the encoder's
// contract (pixel values below the clear code).
std::string CompareImageData(const gifimgtype &image);

}  // namespace encodecompare

#endif
