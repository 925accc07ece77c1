// An image's pixel storage, as the image model sizes it: a column array of
// `width` pointers, and behind its record the one block, the slab, that all
// of its columns lie in, a guard apart (gif/pixel_slab.cpp says how and why).
#ifndef MORVPORT_GIF_PIXEL_SLAB_H
#define MORVPORT_GIF_PIXEL_SLAB_H

#include <cstddef>
#include <cstdint>

namespace pixelslab {

// Where an image's pixel storage is, kept just before its column array, so
// that the image needs no allocation beyond its own storage.
struct Slab {
  uint8_t *base;    // column 0; null while the height is 0
  size_t length;    // the heap block's or the mapping's length
  bool mapped;      // a mapping, else a heap block
  bool huge;        // a mapping on huge pages
  bool whole;       // the data of the image read into it reached every pixel
  uint32_t stride;  // from one column's start to the next's
  uint32_t columns;
  uint16_t height;
};

// Storage for `columns` columns of `height` rows, guards poisoned: zeroed,
// unless `any_content` lets it be the storage this thread kept of an image
// released earlier, as that image left it, which *reused then tells. False
// when it cannot be had; a height of 0 needs none and gives a null base.
bool RequestSlab(uint32_t columns, uint16_t height, Slab *slab, bool any_content = false,
                 bool *reused = nullptr);

// A column array for `width` columns, with no slab yet, or null; a width of
// 0 gets none, which is the sizing rules' failure for it.
uint8_t **RequestColumnArray(uint16_t width);

// Gives `columns` its slab and points every entry at its column.
void Attach(uint8_t **columns, const Slab &slab);

// Copies the first `rows` rows of columns 0 to count - 1 of `columns` into
// slab `to`, then releases their old slab, giving a mapping's pages back
// behind the copy so that a resize needs little more than the larger size.
void MoveColumns(const Slab &to, uint8_t **columns, uint32_t count, uint16_t rows);

// The array alone, whose slab was moved away or never attached.
void FreeColumnArray(uint8_t **columns);

// The array and its slab; accepts null. The slab may be kept for this
// thread's next image.
void ReleaseColumnArray(uint8_t **columns);

// The data of the image read into `columns` reached every pixel: only such
// a slab is kept once released.
void MarkWhole(uint8_t **columns);

}  // namespace pixelslab

#endif
