// A plain LZW decoder for GIF image data, one pixel per call, kept in the
// tests as the witness the product's decoder is compared with. It makes the
// product's choices wherever the format leaves one open, and nothing else
// of the product is used in it.
#ifndef MORVPORT_TESTS_REFERENCE_DECODER_H
#define MORVPORT_TESTS_REFERENCE_DECODER_H

#include <cstdio>

#include "agif.h"

namespace reference {

// Decodes the image data at `fd` (at the minimum code size byte) into
// image->pixels as ReadLWZImage promises: the same pixels, the same bytes
// read.
void ReadLWZImage(gifimgtype *image, FILE *fd);

}  // namespace reference

#endif
