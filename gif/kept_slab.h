// The released slab each thread keeps for its next image of the same shape
// (gif/kept_slab.cpp says why): what the pixel slab's requests and releases
// ask of it.
#ifndef MORVPORT_GIF_KEPT_SLAB_H
#define MORVPORT_GIF_KEPT_SLAB_H

#include <cstddef>
#include <cstdint>

#include "pixel_slab.h"

namespace pixelslab {

// The slab this thread kept, if it has `length` bytes on the pages `huge`
// says, as its last image left it; else null, and a kept slab of any other
// shape is given back, as the next image is unlikely to fit it either.
uint8_t *TakeKeptSlab(size_t length, bool huge);

// Keeps a released mapped slab in place of the one kept before, which is
// given back; true when it was kept, false when the caller must give it
// back itself.
bool KeepSlab(const Slab &slab);

}  // namespace pixelslab

#endif
