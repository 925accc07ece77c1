// The guards between a slab's columns, poisoned for the address sanitizer,
// and a kept slab poisoned whole while nobody owns it; without the
// sanitizer each call does nothing.
#ifndef MORVPORT_GIF_SLAB_GUARDS_H
#define MORVPORT_GIF_SLAB_GUARDS_H

#include <cstdint>

#include "pixel_slab.h"

namespace pixelslab {

// The guard behind every column: up to the next column, or to the slab's end.
void PoisonGuards(const Slab &slab);

// The guards behind columns from to to - 1, writable again, as they must be
// before their pages are given back or the slab is released.
void UnpoisonGuards(const Slab &slab, uint32_t from, uint32_t to);

// The whole of a kept slab while nobody owns it, so that a column pointer
// kept past its image's release is caught there too; `poison` false undoes it.
void PoisonWhole(const Slab &slab, bool poison);

}  // namespace pixelslab

#endif
