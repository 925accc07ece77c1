// gifcode: the LZW codec of GIF image data.
#ifndef MORVPORT_GIFCODE_H
#define MORVPORT_GIFCODE_H

#include <cstdio>

#include "agif.h"

// Decodes the image data at `fd` (positioned at the LZW minimum code size
// byte) into image->pixels, whose width, height and interlace flag are set and
// whose columns are allocated. Pixels the data does not reach keep their
// value. Never reads or writes outside the image or the decoder's own buffers.
void ReadLWZImage(gifimgtype *image, FILE *fd);

// Encodes image->pixels as GIF image data (minimum code size byte, 254-byte
// sub-blocks, terminator) onto `fp`. The same pixels always give the same
// bytes.
void WriteLWZImage(const gifimgtype *image, FILE *fp);

#endif
