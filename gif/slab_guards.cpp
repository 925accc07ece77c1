// The address sanitizer guards heap blocks but not the inside of a slab nor
// a mapping, so there every guard is poisoned by hand: a read or write past
// the end of a column is caught as it would be past a block of its own.
// Only the sanitizer's build has anything to do here.
#include "slab_guards.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVPORT_ASAN 1
#endif
#endif

#ifdef MORVPORT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace pixelslab {

void PoisonGuards(const Slab &slab) {
#ifdef MORVPORT_ASAN
  for (uint32_t x = 0; x < slab.columns; ++x)
    ASAN_POISON_MEMORY_REGION(slab.base + size_t(x) * slab.stride + slab.height,
                              slab.stride - slab.height);
#else
  (void)slab;
#endif
}

void UnpoisonGuards(const Slab &slab, uint32_t from, uint32_t to) {
#ifdef MORVPORT_ASAN
  for (uint32_t x = from; x < to; ++x)
    ASAN_UNPOISON_MEMORY_REGION(slab.base + size_t(x) * slab.stride + slab.height,
                                slab.stride - slab.height);
#else
  (void)slab;
  (void)from;
  (void)to;
#endif
}

void PoisonWhole(const Slab &slab, bool poison) {
#ifdef MORVPORT_ASAN
  if (poison)
    ASAN_POISON_MEMORY_REGION(slab.base, slab.length);
  else
    ASAN_UNPOISON_MEMORY_REGION(slab.base, slab.length);
#else
  (void)slab;
  (void)poison;
#endif
}

}  // namespace pixelslab
