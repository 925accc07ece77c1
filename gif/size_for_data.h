// The model's pixel storage as the reader sizes it for an image it is about
// to decode: the one way to columns that need not start at 0.
#ifndef MORVPORT_GIF_SIZE_FOR_DATA_H
#define MORVPORT_GIF_SIZE_FOR_DATA_H

#include <cstdint>

#include "agif.h"

// SetImageWidth and then SetImageHeight on an image without pixels, with
// their failures, except that the columns may hold whatever an image
// released earlier left in them: *unset then tells so, and every pixel must
// be written before anyone else sees the image.
bool SizeImageForData(gifimgtype *image, uint16_t width, uint16_t height, bool *unset);

// The image's data has written every pixel of the storage SizeImageForData
// gave it: only such storage is kept for a later image once released.
void MarkPixelsWritten(gifimgtype *image);

#endif
