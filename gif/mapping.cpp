// Anonymous mappings on huge pages or off them (see mapping.h).
#include "mapping.h"

#include <sys/mman.h>

namespace gifmap {

uint8_t *Map(size_t length, bool huge) {
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (!huge) {
    void *base = mmap(nullptr, length, kProtection, kFlags, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    // Advice only; without it a bound on touched memory may not hold, but
    // the content does.
    madvise(base, length, MADV_NOHUGEPAGE);
    return static_cast<uint8_t *>(base);
  }
  const size_t reserved = length + kHugePage;
  void *raw = mmap(nullptr, reserved, kProtection, kFlags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto *start = static_cast<uint8_t *>(raw);
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  uint8_t *base = start + ((at + kHugePage - 1) / kHugePage * kHugePage - at);
  if (base != start) munmap(start, size_t(base - start));
  if (base + length != start + reserved)
    munmap(base + length, size_t(start + reserved - (base + length)));
  // Advice only: on small pages the content is the same, its first use dearer.
  madvise(base, length, MADV_HUGEPAGE);
  return base;
}

}  // namespace gifmap
