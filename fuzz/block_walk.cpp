// The reader's block walk on bytes; see block_walk.h.
#include "block_walk.h"

namespace fuzzgif {
namespace {

struct Cursor {
  const uint8_t *data;
  size_t size;
  size_t pos;

  bool Byte(uint8_t *byte) {
    if (pos >= size) return false;
    *byte = data[pos++];
    return true;
  }
  bool Word(uint16_t *word) {
    uint8_t low = 0;
    uint8_t high = 0;
    // Low byte first: 0x2C then 0x01 gives 0x012C, 300.
    if (!Byte(&low) || !Byte(&high)) return false;
    *word = uint16_t(low | high << 8);
    return true;
  }
  // Compares with what is left, so a count past the end stops at size and the next Byte fails.
  // Byte must have succeeded first, which keeps pos within size.
  void Skip(size_t count) { pos = count < size - pos ? pos + count : size; }
};

}  // namespace

bool NextDescriptor(const uint8_t *data, size_t size, size_t pos, Descriptor *d) {
  Cursor in{data, size, pos};
  uint8_t byte = 0;
  while (in.Byte(&byte)) {
    if (byte == 0x21) {
      uint8_t label = 0;
      if (!in.Byte(&label)) return false;
      if (label == 0xF9) {
        uint8_t block_size = 0;
        uint8_t packed = 0;
        uint16_t delay = 0;
        if (!in.Byte(&block_size) || !in.Byte(&packed) || !in.Word(&delay)) return false;
        uint8_t index = 0;
        // The block's closing 0 is left to the outer loop, which passes over it like other stray
        // bytes.
        if (block_size == 4 && !in.Byte(&index)) return false;
      } else {
        uint8_t count = 0;
        while (in.Byte(&count) && count != 0) in.Skip(count);
      }
    } else if (byte == 0x2C) {
      d->offset = in.pos - 1;
      // A false return here leaves d partly overwritten.
      if (!in.Word(&d->xoff) || !in.Word(&d->yoff) || !in.Word(&d->width) || !in.Word(&d->height) ||
          !in.Byte(&d->packed))
        return false;
      // Packed 0x81 means a table of 2 << 1 = 4 colours, so the data starts 12 bytes on.
      d->data_at = in.pos + ((d->packed & 0x80) ? 3 * (size_t(2) << (d->packed & 7)) : 0);
      return true;
    }
  }
  return false;
}

}  // namespace fuzzgif
