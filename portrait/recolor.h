// The recolouring of a portrait under a template, the one job of the tool.
#ifndef MORVPORT_RECOLOR_H
#define MORVPORT_RECOLOR_H

#include "agif.h"

// Rewrites addimg's pixels in place under the direction of the template timg:
// the template's darkest colour is copied, its brightest keeps the input
// pixel, an index inside a colour group of several indices takes the shade of
// that group matching the brightness of the input pixel, and every other
// template index is copied. Only addimg's pixels change.
//
// The driver guarantees two 95 x 95 images with 256-colour tables. A call
// that breaks the guarantees is still safe: without pixels or colour tables
// nothing happens, and the pass covers only the area both images have.
void RecolorPortrait(gifimgtype *addimg, const gifimgtype *timg);

#endif
