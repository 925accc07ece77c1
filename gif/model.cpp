// The image model: records, their defaults and release, and the sizing
// rules of an image's pixel storage (which gif/pixel_slab.cpp lays out).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agif.h"
#include "pixel_slab.h"
#include "size_for_data.h"

using pixelslab::Slab;

namespace {

// ---- Failures -------------------------------------------------------------

// Set once by the embedding program, read by every thread that sizes.
std::atomic<bool> return_on_storage_failure{false};

// The four sizing failures: fatal, as the library has always been, unless
// the embedding program asked to have them back.
bool StorageFailure(const char *msg) {
  if (!return_on_storage_failure.load(std::memory_order_relaxed)) FatalError(msg);
  return false;
}

}  // namespace

void ReturnOnStorageFailure(bool on) {
  return_on_storage_failure.store(on, std::memory_order_relaxed);
}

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
  pixelslab::ReleaseColumnArray(image->pixels);
  std::free(image);
}

void DeallocateGlobal(gifglbltype *global) {
  if (global == nullptr) return;
  DeallocatePalette(global->palette);
  std::free(global);
}

// Both sizing operations request all the new storage before they change
// anything, so that a failure handed back leaves the image as it was.
bool SetImageWidth(gifimgtype *image, uint16_t width) {
  if (width == image->width) return true;
  uint8_t **columns = pixelslab::RequestColumnArray(width);
  if (columns == nullptr) return StorageFailure("Can't Set Width1");
  Slab slab;
  if (!pixelslab::RequestSlab(width, image->height, &slab)) {
    pixelslab::FreeColumnArray(columns);
    return StorageFailure("Can't Set Width2");
  }
  if (image->pixels != nullptr) {
    const uint32_t kept = width < image->width ? width : image->width;
    pixelslab::MoveColumns(slab, image->pixels, kept, image->height);
    pixelslab::FreeColumnArray(image->pixels);
  }
  pixelslab::Attach(columns, slab);
  image->pixels = columns;
  image->width = width;
  return true;
}

namespace {

// The column array keeps its length, so it is kept and only repointed: a
// second array as wide as the image would double what sizing touches. An
// image without columns has no array to keep, which is "Can't Set Height1"
// as before. Only an image without rows may take storage of any content:
// rows it had are kept, and the rest must be 0.
bool ResizeHeight(gifimgtype *image, uint16_t height, bool any_content, bool *reused) {
  if (height == image->height) return true;
  if (image->pixels == nullptr) return StorageFailure("Can't Set Height1");
  Slab slab;
  if (!pixelslab::RequestSlab(image->width, height, &slab, any_content && image->height == 0,
                              reused))
    return StorageFailure("Can't Set Height2");
  const uint16_t kept = height < image->height ? height : image->height;
  pixelslab::MoveColumns(slab, image->pixels, image->width, kept);
  pixelslab::Attach(image->pixels, slab);
  image->height = height;
  return true;
}

}  // namespace

bool SetImageHeight(gifimgtype *image, uint16_t height) {
  return ResizeHeight(image, height, false, nullptr);
}

bool SizeImageForData(gifimgtype *image, uint16_t width, uint16_t height, bool *unset) {
  *unset = false;
  return SetImageWidth(image, width) && ResizeHeight(image, height, true, unset);
}

void MarkPixelsWritten(gifimgtype *image) {
  if (image->pixels != nullptr) pixelslab::MarkWhole(image->pixels);
}
