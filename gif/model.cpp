// The image model: records, their defaults, pixel storage and its release.
#include <cstdlib>
#include <cstring>

#include "agif.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVPORT_ASAN 1
#endif
#endif

#ifndef MORVPORT_ASAN
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// A request for zero bytes yields no storage, exactly like a request that
// cannot be met; the sizing rules below depend on it (an empty column is a
// null pointer and no failure, an empty column array is a failure).
void *Request(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  return std::calloc(count, size);
}

uint8_t **RequestColumnArray(uint16_t width) {
  return static_cast<uint8_t **>(Request(width, sizeof(uint8_t *)));
}

// Any GIF file may declare 65535 x 65535 pixels, so sizing must cost address
// space, not touched memory. calloc alone does not promise that: the C
// library clears reused heap with memset, which for such an image touches
// gigabytes. Columns longer than a page therefore come straight from
// anonymous mappings, which the kernel hands out zeroed and untouched.
// Columns of up to a page stay on the heap, where freed storage is reused
// from image to image without a fault per page; clearing them costs at most
// 65535 x 4096 bytes (256 MiB) for a file that declares more than it holds.
//
// Each mapped column starts at a different cache-line offset within its first
// page; otherwise every column would begin at the same page offset and a row
// written across the columns would fight over one cache set.
//
// The address sanitizer build keeps every column on the heap so that it
// guards each one; that build is not used for gigantic images.
#ifdef MORVPORT_ASAN
uint8_t *RequestColumn(uint16_t height, uint32_t) {
  return static_cast<uint8_t *>(Request(height, 1));
}

void ReleaseColumn(uint8_t *column, uint16_t) {
  std::free(column);
}
#else
constexpr size_t kPage = 4096;
constexpr size_t kHeapColumnMax = kPage;
constexpr size_t kCacheLine = 64;
constexpr size_t kStaggerSlots = kPage / kCacheLine;
static_assert(kStaggerSlots * kCacheLine == kPage, "the stagger must stay inside the first page");

bool IsMapped(uint16_t height) {
  return height > kHeapColumnMax;
}

uint8_t *RequestColumn(uint16_t height, uint32_t x) {
  if (!IsMapped(height)) return static_cast<uint8_t *>(Request(height, 1));
  const size_t stagger = (x % kStaggerSlots) * kCacheLine;
  void *base =
      mmap(nullptr, stagger + height, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  return static_cast<uint8_t *>(base) + stagger;
}

// `height` must be the length the column was requested with.
void ReleaseColumn(uint8_t *column, uint16_t height) {
  if (!IsMapped(height)) {
    std::free(column);
  } else if (column != nullptr) {
    // The mapping is page aligned and the stagger is below a page, so the
    // column's own address gives both back.
    const size_t stagger = reinterpret_cast<uintptr_t>(column) % kPage;
    munmap(column - stagger, stagger + height);
  }
}
#endif

}  // namespace

void FatalError(const char *msg) {
  std::printf("%s\n", msg);
  std::exit(1);
}

gifglbltype *AllocateGlobal() {
  auto *global = static_cast<gifglbltype *>(std::malloc(sizeof(gifglbltype)));
  if (global == nullptr) return nullptr;
  global->width = 0;
  global->height = 0;
  global->bgcolor = 0;
  // Deliberately outside the 3-bit field: it marks a screen that was never
  // read from a file. The writer clamps it.
  global->resolution = 8;
  global->palette = nullptr;
  return global;
}

gifimgtype *AllocateImage() {
  auto *image = static_cast<gifimgtype *>(std::malloc(sizeof(gifimgtype)));
  if (image == nullptr) return nullptr;
  image->xoff = 0;
  image->yoff = 0;
  image->width = 0;
  image->height = 0;
  image->interlace = 0;
  image->disposal = 0;
  image->transparent = -1;
  image->delay = 1000;  // ten seconds, written as is when nobody sets it
  image->palette = nullptr;
  image->pixels = nullptr;
  return image;
}

gifpaltype *AllocatePalette() {
  // calloc gives 256 black entries, totalcolors 0 and sorted 0 at once.
  return static_cast<gifpaltype *>(std::calloc(1, sizeof(gifpaltype)));
}

void DeallocatePalette(gifpaltype *palette) {
  std::free(palette);
}

void DeallocateImage(gifimgtype *image) {
  if (image == nullptr) return;
  if (image->pixels != nullptr) {
    for (uint32_t x = 0; x < image->width; ++x) ReleaseColumn(image->pixels[x], image->height);
    std::free(image->pixels);
  }
  std::free(image);
}

void DeallocateGlobal(gifglbltype *global) {
  if (global == nullptr) return;
  DeallocatePalette(global->palette);
  std::free(global);
}

void SetImageWidth(gifimgtype *image, uint16_t width) {
  if (width == image->width) return;
  uint8_t **columns = RequestColumnArray(width);
  if (columns == nullptr) FatalError("Can't Set Width1");

  const uint16_t height = image->height;
  for (uint32_t x = 0; x < width; ++x) {
    columns[x] = RequestColumn(height, x);
    if (columns[x] == nullptr && height > 0) FatalError("Can't Set Width2");
    if (x < image->width) {
      // Each old column goes as soon as it is copied, so a resize needs only
      // the new array and one column beyond the image's own storage.
      if (height > 0) std::memcpy(columns[x], image->pixels[x], height);
      ReleaseColumn(image->pixels[x], height);
    }
  }
  for (uint32_t x = width; x < image->width; ++x) ReleaseColumn(image->pixels[x], height);
  std::free(image->pixels);

  image->pixels = columns;
  image->width = width;
}

void SetImageHeight(gifimgtype *image, uint16_t height) {
  if (height == image->height) return;
  uint8_t **columns = RequestColumnArray(image->width);
  if (columns == nullptr) FatalError("Can't Set Height1");

  const uint16_t kept = height < image->height ? height : image->height;
  for (uint32_t x = 0; x < image->width; ++x) {
    columns[x] = RequestColumn(height, x);
    if (columns[x] == nullptr && height > 0) FatalError("Can't Set Height2");
    if (kept > 0) std::memcpy(columns[x], image->pixels[x], kept);
    ReleaseColumn(image->pixels[x], image->height);
  }
  std::free(image->pixels);

  image->pixels = columns;
  image->height = height;
}
