// Anonymous mappings for storage too large for the heap: the model's pixel
// slabs and the encoder's staged rows. Each is reserved with MAP_NORESERVE,
// so that only the pages written cost memory, and is either on huge pages,
// starting on one, or kept off them.
#ifndef MORVPORT_GIF_MAPPING_H
#define MORVPORT_GIF_MAPPING_H

#include <cstddef>
#include <cstdint>

namespace gifmap {

constexpr size_t kHugePage = size_t(2) << 20;

// A mapping of `length` bytes (a multiple of kHugePage when `huge`), or null.
// A huge one starts on a huge page: more is reserved, and the ends are given
// back. Released with munmap.
uint8_t *Map(size_t length, bool huge);

}  // namespace gifmap

#endif
