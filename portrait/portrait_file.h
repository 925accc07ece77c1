// One image as a GIF file of its own: the image the kit makes on a palette
// (a fitted portrait, a chart), and its bytes, which morvkit writes and the
// page offers for download, so that both write the very same bytes. Shared
// by both, it sits in portrait/, which both builds reach.
#ifndef MORVPORT_PORTRAIT_FILE_H
#define MORVPORT_PORTRAIT_FILE_H

#include <string>

#include "agif.h"

// A new width x height image, every pixel 0 and no delay, on a new copy of
// all 256 entries of `palette` (totalcolors 256, its sorted flag kept): the
// caller releases both. Null when either cannot be had.
gifimgtype *NewImageOnPalette(uint16_t width, uint16_t height, const gifpaltype &palette);

// A GIF89a file whose screen is the image's size and whose global colour
// table is the image's palette, holding the image alone. False, *bytes
// untouched, when the bytes cannot be had.
bool PortraitFileBytes(const gifimgtype &image, std::string *bytes);

#endif
