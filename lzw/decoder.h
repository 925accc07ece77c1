// The decoder's entry for the reader, which may hand it columns that hold
// what an earlier image left.
#ifndef MORVPORT_LZW_DECODER_H
#define MORVPORT_LZW_DECODER_H

#include <cstdio>

#include "agif.h"

// ReadLWZImage, except that with `unset` (columns that may hold an earlier
// image's pixels) every pixel the data does not reach becomes 0 rather than
// keep its value: the rest of the image after data that ends early, and the
// whole image when the code size byte is missing or no code size the table
// can hold. True when the data reached every pixel, which is when the
// storage may be kept for a later image.
bool ReadImageData(gifimgtype *image, FILE *fd, bool unset);

#endif
