// The GIF stream writer: the image model as a GIF89a stream.
//
// A file is written as WriteGlobal, optionally WriteNSLoop, WriteImage per
// image, EndGIF. All 16-bit fields go out low byte first.
//
// WriteGlobal, header and Logical Screen Descriptor:
//   +0   6  "GIF89a"
//   +6   2  screen width
//   +8   2  screen height
//   +10  1  packed: 0x80 global table present, 0x70 resolution << 4,
//                   0x08 table sorted, 0x07 table size field
//   +11  1  background colour index
//   +12  1  0, no pixel aspect ratio
//   +13     global colour table, 3 * (2 << size) bytes, when there is one
//
// WriteNSLoop, looping Application Extension, 19 bytes:
//   21 FF 0B "NETSCAPE2.0" 03 01, loop count (2), 00
//
// WriteImage:
//   Graphic Control Extension, always, 8 bytes:
//   +0   3  21 F9 04
//   +3   1  packed: 0x1C disposal << 2, 0x01 transparent index given
//   +4   2  delay, hundredths of a second
//   +6   1  transparent index (0 when none)
//   +7   1  00, block terminator
//   Image Descriptor, 10 bytes:
//   +0   1  2C
//   +1   2  left   +3 2 top   +5 2 width   +7 2 height
//   +9   1  packed: 0x80 local table present, 0x40 interlaced,
//                   0x20 local table sorted, 0x07 local table size field
//   then the local colour table, when the image has a table of its own, and
//   the LZW image data (minimum code size, sub-blocks, terminator).
//
// EndGIF: 3B, the Trailer.
//
// The writer keeps no state between calls and never seeks. The operations
// print nothing; whether every write reached the file is learned once, from
// EndGIF's result.
#include <cstdint>
#include <cstdio>

#include "agif.h"
#include "gifcode.h"

namespace {

const char giflabel[7] = "GIF89a";
constexpr int16_t powers[8] = {2, 4, 8, 16, 32, 64, 128, 256};

// A new logical screen holds resolution 8, and nothing stops a caller from
// setting a disposal above 7. Neither fits its 3-bit field, and shifted into
// place it would spill into the neighbouring flags (8 << 4 is the global table
// flag, 8 << 2 a reserved bit). Such values are written as the largest value
// the field holds: a screen's 8 becomes 7, the usual full colour resolution.
constexpr uint8_t kFieldMax = 7;

uint8_t Fit3Bits(uint8_t value) {
  return value > kFieldMax ? kFieldMax : value;
}

void PutByte(int value, FILE *fp) {
  std::fputc(value & 0xFF, fp);
}

void PutWord(uint16_t value, FILE *fp) {
  PutByte(value & 0xFF, fp);
  PutByte(value >> 8, fp);
}

}  // namespace

uint8_t CountPaletteBits(const gifpaltype *palette) {
  for (uint8_t n = 0; n < 8; ++n) {
    if (palette->totalcolors <= powers[n]) return n;
  }
  return 7;
}

void WritePalette(const gifpaltype *palette, FILE *fp) {
  const int16_t mincolors = int16_t(2 << CountPaletteBits(palette));
  for (int16_t n = 0; n < mincolors; ++n) {
    PutByte(palette->color[n].red, fp);
    PutByte(palette->color[n].green, fp);
    PutByte(palette->color[n].blue, fp);
  }
}

void WriteGlobal(const gifglbltype *global, FILE *fp) {
  std::fwrite(giflabel, 1, 6, fp);
  PutWord(global->width, fp);
  PutWord(global->height, fp);

  uint8_t packed = uint8_t(Fit3Bits(global->resolution) << 4);
  if (global->palette != nullptr) {
    packed |= 0x80;
    if (global->palette->sorted) packed |= 0x08;
    packed |= CountPaletteBits(global->palette);
  }
  PutByte(packed, fp);
  PutByte(global->bgcolor, fp);
  PutByte(0, fp);

  if (global->palette != nullptr) WritePalette(global->palette, fp);
}

void WriteNSLoop(uint16_t loop, FILE *fp) {
  static const int16_t header[16] = {0x21, 0xFF, 0x0B, 0x4E, 0x45, 0x54, 0x53, 0x43,
                                     0x41, 0x50, 0x45, 0x32, 0x2E, 0x30, 0x03, 0x01};
  for (int16_t byte : header) PutByte(byte, fp);
  PutWord(loop, fp);
  PutByte(0, fp);
}

// An image without a colour table is written without a local table, so a
// reader applies the global table, if the file has one; its data is coded at
// the minimum code size of 8, which carries any pixel value (see
// WriteLWZImage).
void WriteImage(const gifglbltype *global, const gifimgtype *image, FILE *fp) {
  PutByte(0x21, fp);
  PutByte(0xF9, fp);
  PutByte(0x04, fp);
  uint8_t gce = uint8_t(Fit3Bits(image->disposal) << 2);
  if (image->transparent != -1) gce |= 0x01;
  PutByte(gce, fp);
  PutWord(image->delay, fp);
  PutByte(image->transparent != -1 ? image->transparent : 0, fp);
  PutByte(0x00, fp);

  // Identity alone decides: a separate table with the same colours as the
  // screen's is still the image's own and is written out.
  const gifpaltype *own = image->palette != global->palette ? image->palette : nullptr;

  PutByte(0x2C, fp);
  PutWord(image->xoff, fp);
  PutWord(image->yoff, fp);
  PutWord(image->width, fp);
  PutWord(image->height, fp);
  uint8_t packed = 0;
  if (own != nullptr) {
    packed |= 0x80;
    if (own->sorted) packed |= 0x20;
    packed |= CountPaletteBits(own);
  }
  if (image->interlace) packed |= 0x40;
  PutByte(packed, fp);

  if (own != nullptr) WritePalette(own, fp);
  WriteLWZImage(image, fp);
}

// The error flag covers every write made on the stream since it was opened;
// fclose adds the last flush of the buffer and the close itself.
bool EndGIF(FILE *fp) {
  PutByte(0x3B, fp);
  const bool written = std::ferror(fp) == 0;
  const bool closed = std::fclose(fp) == 0;
  return written && closed;
}
