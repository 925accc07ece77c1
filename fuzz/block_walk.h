// The reader's block walk done again on a file's bytes alone: where the next
// ReadImage call will find its Image Descriptor, and what that declares.
// The fuzz harness predicts each image from it, and the decoder comparison
// finds each image's data with it.
#ifndef MORVPORT_FUZZ_BLOCK_WALK_H
#define MORVPORT_FUZZ_BLOCK_WALK_H

#include <cstddef>
#include <cstdint>

namespace fuzzgif {

struct Descriptor {
  size_t offset;   // of the image separator
  size_t data_at;  // of the LZW minimum code size byte, past any local table
  uint16_t xoff;
  uint16_t yoff;
  uint16_t width;
  uint16_t height;
  uint8_t packed;
};

// From `pos`, every byte is passed over except an extension introducer
// (0x21), whose label decides what follows, and an image separator (0x2C).
// False where the reader gives up: at the end of the bytes, inside a Graphic
// Control Extension or inside the Image Descriptor. data_at may lie past the
// end of the bytes, where a local table is cut short.
bool NextDescriptor(const uint8_t *data, size_t size, size_t pos, Descriptor *d);

// What sizing an image costs, in pixels: each pixel once, and each column as
// kColumnCost pixels more (see ScreenedSizing in harness.cpp).
constexpr uint64_t kColumnCost = 8;
constexpr uint64_t SizingCost(const Descriptor &d) {
  return uint64_t(d.width) * (uint64_t(d.height) + kColumnCost);
}

}  // namespace fuzzgif

#endif
