// Any picture made into a 95 x 95 portrait on a given palette: a square
// crop, resampled, each pixel mapped to the palette's nearest colour in a
// perceptual colour space, optionally with error diffusion. The command
// line and the web page both call this, so that a picture becomes the same
// portrait in either.
#ifndef MORVPORT_FIT_H
#define MORVPORT_FIT_H

#include <cstdint>

#include "agif.h"

constexpr uint16_t kPortraitSide = 95;

// Rows of RGBA8, top first; alpha 255 opaque. The colours are taken as sRGB.
struct FitPicture {
  uint32_t width;
  uint32_t height;
  const uint8_t *rgba;
};

struct FitOptions {
  int32_t crop_x = -1, crop_y = -1;  // top-left of the square crop; -1: centred
  uint32_t crop_size = 0;            // side of the square; 0: the largest that fits
  bool dither = false;               // error diffusion
  uint8_t transparent_index = 0;     // where alpha < 128 lands
};

// The square a picture's options select, inside the picture: a side of 0 or
// one larger than the picture's shorter side becomes that side, and a corner
// of -1, or one that would put the square past the picture's edge, is moved
// to centre it on that axis or to the edge. Side 0 for an empty picture.
struct FitCrop {
  uint32_t x, y, size;
};
FitCrop CropFor(const FitPicture &picture, const FitOptions &options);

// A new image, 95 x 95, whose palette is a new copy of `palette` (all 256
// entries, totalcolors 256), or null when the picture is empty or storage
// fails. The caller releases the image and its palette. Pixels are mapped to
// the entries in use (below totalcolors; all 256 when it is not 1..256). The
// image has no transparent index of its own: the chosen index simply stands
// where the picture is transparent.
gifimgtype *FitPortrait(const FitPicture &picture, const gifpaltype &palette,
                        const FitOptions &options);

#endif
