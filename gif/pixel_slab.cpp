// An image's pixel storage: its column array and the one block, the slab,
// that every column lies in. See pixel_slab.h for the calls; this file owns
// how a slab is laid out and where it comes from. What is kept of a released
// slab is kept_slab.cpp's, the sanitizer's guards slab_guards.cpp's.
//
// Every column of an image lies in one block, the image's slab, at a fixed
// stride; the bytes between the end of one column and the start of the next
// are a guard that nobody writes. To its users a column is still a block of
// its own: pixels[x] holds `height` bytes, and only the library releases it.
//
// Any GIF file may declare 65535 x 65535 pixels, so sizing must cost address
// space, not touched memory or time: a slab of more than kHeapSlabMax bytes
// is an anonymous mapping, which the kernel hands out zeroed and untouched,
// requested with MAP_NORESERVE so that a machine with less memory than the
// file declares still grants it. One mapping per image, not per column,
// keeps the cost of sizing to one request whatever the width. Smaller slabs
// come from the heap, which reuses freed storage from image to image without
// a page fault; clearing one costs at most kHeapSlabMax bytes.
//
// Tall columns (kTallColumn rows or more) start on a cache line and are an
// odd number of lines apart, so that the rows of consecutive columns, which
// the decoder writes together, fall into different cache sets; at 4096 rows
// that is a stride of height + 64. Shorter columns pack tightly behind a
// guard of kShortGuard bytes.
//
// Where a column is no longer than a small page, a large slab is aligned to
// a huge page and marked for huge pages: decoding then faults once per 2 MiB
// instead of once per column. The decoder writes whole rows in order, so a
// huge page of such columns is brought in only by a row of the columns it
// holds, about one small page of storage per pixel written, as with small
// pages. Taller columns keep small pages, whatever the system's default, or
// a single row written would bring in the whole image.
#include "pixel_slab.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kept_slab.h"
#include "platform.h"
#include "slab_guards.h"

namespace pixelslab {
namespace {

using platform::kHugePage;
using platform::kPage;
// Small slabs come from the heap for memory, not speed: a mapping costs a
// whole page, so 100,000 live 1 x 1 images take 17 MiB, as mappings 403 MiB.
// measured: portrait 0.98x (bench/codec_bench, decode/file)
constexpr size_t kHeapSlabMax = 64 * 1024;
constexpr uint32_t kCacheLine = 64;
constexpr uint32_t kTallColumn = 1024;
constexpr uint32_t kShortGuard = 16;
constexpr uint32_t kHugePageRowsMax = kPage;
static_assert(kShortGuard % 8 == 0 && kCacheLine % 8 == 0,
              "columns start on the sanitizer's 8-byte granules, so every guard can be poisoned");
static_assert(kHugePage % kPage == 0, "a huge page is made of small pages");
// Where mappings come back only whole, the release behind a resize would
// leak: there every slab is a heap block.
constexpr bool kMapLargeSlabs = platform::kMappingsShrink;

uint32_t Stride(uint16_t height) {
  if (height < kTallColumn) return (uint32_t(height) + kShortGuard + 15) / 16 * 16;
  // At least one whole line of guard.
  const uint32_t lines = (uint32_t(height) + kCacheLine - 1) / kCacheLine + 1;
  // measured: a 4096 x 4000 interlaced photo 1.35x (bench/codec_bench --image, decode/lzw)
  return (lines | 1) * kCacheLine;
}

constexpr size_t RoundUp(size_t n, size_t unit) {
  return (n + unit - 1) / unit * unit;
}

constexpr size_t kArrayHeader = RoundUp(sizeof(Slab), alignof(uint8_t *));
static_assert(kArrayHeader % alignof(uint8_t *) == 0, "column pointers stay aligned");

Slab *SlabOf(uint8_t **columns) {
  return reinterpret_cast<Slab *>(reinterpret_cast<uint8_t *>(columns) - kArrayHeader);
}

void ReleaseSlab(const Slab &slab) {
  if (slab.base == nullptr) return;
  UnpoisonGuards(slab, 0, slab.columns);
  if (slab.mapped && KeepSlab(slab)) return;
  if (slab.mapped)
    platform::Unmap(slab.base, slab.length, 0, slab.length);
  else
    std::free(slab.base);
}

}  // namespace

// Storage for `columns` columns of `height` rows, guards poisoned: zeroed,
// unless `any_content` lets it be the kept slab as its last image left it,
// which *reused tells. False when it cannot be had; a height of 0 needs none
// and gives a null base.
bool RequestSlab(uint32_t columns, uint16_t height, Slab *slab, bool any_content, bool *reused) {
  *slab = Slab{nullptr, 0, false, false, false, Stride(height), columns, height};
  if (reused != nullptr) *reused = false;
  if (height == 0 || columns == 0) return true;
  const uint64_t bytes = uint64_t(columns) * slab->stride;
  if (bytes > uint64_t(PTRDIFF_MAX) - kHugePage) return false;
  if (bytes <= kHeapSlabMax || !kMapLargeSlabs) {
    slab->length = size_t(bytes);
    slab->base = static_cast<uint8_t *>(std::calloc(1, slab->length));
  } else {
    // Huge pages pay on fresh storage; the kept slab, faulted in already, needs none.
    // With a 4096 x 4096 image granted all its 18 MiB as huge pages (AnonHugePages):
    // measured: photo 1.46x, flat 3.29x (bench/codec_bench decode/fresh, against --no-huge-pages)
    slab->huge = height <= kHugePageRowsMax && bytes >= kHugePage;
    slab->length = RoundUp(size_t(bytes), slab->huge ? kHugePage : kPage);
    slab->mapped = true;
    if (any_content) slab->base = TakeKeptSlab(slab->length, slab->huge);
    if (slab->base != nullptr && reused != nullptr) *reused = true;
    if (slab->base == nullptr) slab->base = platform::Map(slab->length, slab->huge);
  }
  if (slab->base == nullptr) return false;
  PoisonGuards(*slab);
  return true;
}

// A column array for `width` columns behind its slab's record, or null; a
// width of 0 gets none, which is the sizing rules' failure for it.
uint8_t **RequestColumnArray(uint16_t width) {
  if (width == 0) return nullptr;
  void *block = std::malloc(kArrayHeader + size_t(width) * sizeof(uint8_t *));
  if (block == nullptr) return nullptr;
  return reinterpret_cast<uint8_t **>(static_cast<uint8_t *>(block) + kArrayHeader);
}

void ReleaseColumnArray(uint8_t **columns) {
  if (columns == nullptr) return;
  ReleaseSlab(*SlabOf(columns));
  FreeColumnArray(columns);
}

void FreeColumnArray(uint8_t **columns) {
  std::free(SlabOf(columns));
}

void MarkWhole(uint8_t **columns) {
  SlabOf(columns)->whole = true;
}

// Gives `columns` its slab and points every entry at its column.
void Attach(uint8_t **columns, const Slab &slab) {
  *SlabOf(columns) = slab;
  for (uint32_t x = 0; x < slab.columns; ++x)
    columns[x] = slab.base != nullptr ? slab.base + size_t(x) * slab.stride : nullptr;
}

// Copies the first `rows` rows of columns 0 to count - 1 from the slab of
// `columns` into slab `to`, then releases the old slab (not the array). A mapped slab gives its
// pages back behind the copy, a huge page at a time, so that a resize needs little more than the
// larger of the two sizes rather than both.
void MoveColumns(const Slab &to, uint8_t **columns, uint32_t count, uint16_t rows) {
  const Slab from = *SlabOf(columns);
  if (from.base == nullptr) return;
  // Pages are given back below; their guards must not stay poisoned.
  UnpoisonGuards(from, 0, from.columns);
  size_t released = 0;
  for (uint32_t x = 0; x < count; ++x) {
    if (rows > 0)
      std::memcpy(to.base + size_t(x) * to.stride, from.base + size_t(x) * from.stride, rows);
    const size_t behind = (size_t(x) + 1) * from.stride / kHugePage * kHugePage;
    if (from.mapped && behind > released) {
      platform::Unmap(from.base, from.length, released, behind);
      released = behind;
    }
  }
  if (!from.mapped)
    std::free(from.base);
  else if (released < from.length)
    platform::Unmap(from.base, from.length, released, from.length);
}

}  // namespace pixelslab
