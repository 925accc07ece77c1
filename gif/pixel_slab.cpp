// An image's pixel storage: its column array and the one block, the slab,
// that every column lies in. See slab.h for the calls; this file owns how a
// slab is laid out, where it comes from and what is kept of it.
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
//
// The address sanitizer guards heap blocks but not the inside of a slab nor
// a mapping, so there every guard is poisoned by hand: a read or write past
// the end of a column is caught as it would be past a block of its own.
//
// Faulting in a fresh mapping means the kernel zeroes every page the decoder
// then overwrites, and on small pages takes a fault for each 4 KiB, which
// for a quickly decoded image costs about as much as the decoding, or for an
// image of a megabyte or so more than twice as much. So the mapped slab of
// the image released last on a thread, if its data reached every pixel and it is no
// larger than kKeptSlabMax, is kept, and that thread's next image whose slab
// would be the same (length and pages) takes it as it is: the decoder then
// zeroes only the pixels the data does not reach. The frames of an animation
// are read so, one size after another. Everyone else gets fresh storage.
// Each thread keeps its own (see KeptSlab).
#include "pixel_slab.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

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
// What a kept slab may hold of touched memory once its image is released.
constexpr size_t kKeptSlabMax = size_t(32) << 20;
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

// The guard behind column x: up to the next column, or to the slab's end.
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

// The whole of a kept slab while nobody owns it, so that a column pointer
// kept past its image's release is caught there too.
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

void UnmapWhole(const Slab &slab) {
  platform::Unmap(slab.base, slab.length, 0, slab.length);
}

// The released slab kept for this thread's next image: base null when none.
// Each thread keeps its own, so that threads reading at once neither wait for
// one another nor take each other's storage, and it goes back to the system
// when its thread ends, or when the library is unloaded while the thread
// lives on. An image released on another thread than the one that read it
// leaves its slab to the releasing thread.
struct KeptSlab : platform::ThreadOwned {
  Slab slab;
};

void ReleaseKeptSlab(platform::ThreadOwned *owned) {
  auto *kept = static_cast<KeptSlab *>(owned);
  if (kept->slab.base != nullptr) {
    PoisonWhole(kept->slab, false);
    UnmapWhole(kept->slab);
  }
  delete kept;
}

platform::ThreadSlot &KeptSlot() {
  static platform::ThreadSlot slot;
  return slot;
}

// This thread's kept slab, in use until KeptSlot().Leave, made the first
// time it keeps one; null where none can be had, and then nothing is kept.
KeptSlab *EnterKeptSlab(bool make) {
  platform::ThreadSlot &slot = KeptSlot();
  auto *kept = static_cast<KeptSlab *>(slot.Enter());
  if (kept != nullptr || !make) return kept;
  kept = new (std::nothrow) KeptSlab;
  if (kept == nullptr) return nullptr;
  kept->release = ReleaseKeptSlab;
  kept->slab = Slab{};
  if (slot.Set(kept)) return kept;
  delete kept;
  return nullptr;
}

// The kept slab, if it has `length` bytes on the pages `huge` says, else
// none; a kept slab of any other shape is given back, as the next image is
// unlikely to fit it either.
uint8_t *TakeKeptSlab(size_t length, bool huge) {
  KeptSlab *holder = EnterKeptSlab(false);
  if (holder == nullptr) return nullptr;
  const Slab kept = holder->slab;
  holder->slab = Slab{};
  KeptSlot().Leave(holder);
  if (kept.base == nullptr) return nullptr;
  PoisonWhole(kept, false);
  if (kept.length == length && kept.huge == huge) return kept.base;
  UnmapWhole(kept);
  return nullptr;
}

// Keeps a released mapped slab in place of the one kept before, which is
// given back; true when it was kept.
// measured: photo 1.08x, flat 1.24x, shapes 1.20x (bench/codec_bench, decode/file)
bool KeepSlab(const Slab &slab) {
  // Only a slab whose every pixel its image's data wrote: one that came back
  // with pixels unwritten would cost the next image zeroing them, again and
  // again for a file of images that declare a size and carry no data.
  if (!slab.mapped || !slab.whole || slab.length > kKeptSlabMax) return false;
  KeptSlab *holder = EnterKeptSlab(true);
  if (holder == nullptr) return false;
  PoisonWhole(slab, true);
  const Slab before = holder->slab;
  holder->slab = slab;
  KeptSlot().Leave(holder);
  if (before.base != nullptr) {
    PoisonWhole(before, false);
    UnmapWhole(before);
  }
  return true;
}

void ReleaseSlab(const Slab &slab) {
  if (slab.base == nullptr) return;
  UnpoisonGuards(slab, 0, slab.columns);
  if (slab.mapped && KeepSlab(slab)) return;
  if (slab.mapped)
    UnmapWhole(slab);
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
