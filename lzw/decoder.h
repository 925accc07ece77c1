// The decoder's entry for the reader, which may hand it columns that hold
// what an earlier image left.
#ifndef MORVPORT_LZW_DECODER_H
#define MORVPORT_LZW_DECODER_H

#include <cstdio>

#include "agif.h"

// ReadLWZImage, except that with `unset` the pixels the data does not reach
// become 0 rather than keep their value. True when the data reached every
// pixel.
bool ReadImageData(gifimgtype *image, FILE *fd, bool unset);

#endif
