// gifcode: the LZW codec of GIF image data.
//
// In the source tree, ReadLWZImage is lzw/decoder.cpp's and WriteLWZImage
// lzw/encoder.cpp's; each opens with a map of the files it works through.
#ifndef MORVPORT_GIFCODE_H
#define MORVPORT_GIFCODE_H

#include <cstdio>

#include "agif.h"

// Decodes the image data at `fd` (positioned at the LZW minimum code size
// byte) into image->pixels, whose width, height and interlace flag are set and
// whose columns are allocated. Pixels the data does not reach keep their
// value. Never reads or writes outside the image or the decoder's own buffers.
//
// Where the stream is left:
//
//   exactly width x height pixels, then the end code   just after the terminator
//   the pixels complete, whatever data follows them    just after the terminator
//     (no end code, or codes for more pixels: passed
//     over as after an end code)
//   the end code or the terminator before the last     just after the terminator
//     pixel (also a prefix chain without a root, an
//     end code as a first code)
//   width or height 0, minimum code size above 11      just after the terminator
//   a read fails                                       where the failed read left it
void ReadLWZImage(gifimgtype *image, FILE *fd);

// Encodes image->pixels as GIF image data (minimum code size byte, 254-byte
// sub-blocks, terminator) onto `fp`. The same pixels always give the same
// bytes.
void WriteLWZImage(const gifimgtype *image, FILE *fp);

#endif
