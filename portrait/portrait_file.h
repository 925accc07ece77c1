// One image as the bytes of a GIF file of its own: what morvkit writes for a
// fitted portrait or a chart, and what the page offers for download, so that
// both write the very same bytes.
#ifndef MORVPORT_PORTRAIT_FILE_H
#define MORVPORT_PORTRAIT_FILE_H

#include <string>

#include "agif.h"

// A GIF89a file whose screen is the image's size and whose global colour
// table is the image's palette, holding the image alone. False, *bytes
// untouched, when the bytes cannot be had.
bool PortraitFileBytes(const gifimgtype &image, std::string *bytes);

#endif
