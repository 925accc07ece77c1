// What the picture reader shares with its PNG and JPEG decoders: the checks
// of a declared size, the storage the pixels are decoded into, and the two
// decoders, each over a whole file held in memory. Internal to the kit.
#ifndef MORVPORT_PICTURE_DECODERS_H
#define MORVPORT_PICTURE_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

namespace picture_decoders {

// True when a picture of width x height pixels holds a pixel and is within
// kPictureMaxSide and kPictureMaxPixels.
constexpr bool FitsLimits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kPictureMaxSide && height <= kPictureMaxSide &&
         width * height <= kPictureMaxPixels;
}

// FitsLimits, and when it does not, *error the sentence that names the size.
bool WithinLimits(uint64_t width, uint64_t height, std::string *error);

// How a decoder's library stopped, for the sentence that says so.
enum class Stop {
  kStorage,  // it asked for more than the budget of a picture its size
  kHeader,   // before the picture's size was read: not a picture of its kind
  kData,     // in the image data: damaged or cut short
};

// The sentence for a decoder of `format` ("PNG", "JPEG") that stopped so,
// with the library's own `reason` in brackets.
std::string StopSentence(const char *format, Stop stop, const char *reason);

// The most a decoder may allocate for a picture of `pixels` pixels.
size_t DecodeBudget(uint64_t pixels);

// The pixels of a picture being decoded, RGBA8 rows top first. Storage
// for them all is reserved at the start, but a row is only written (and so
// costs memory) once the decoder reaches it, so that a file which declares
// a large size and then ends costs only the rows its data reached.
class Canvas {
 public:
  // False when the storage cannot be reserved.
  bool Allocate(uint32_t width, uint32_t height);
  // Row y, and every row above it, made part of the picture.
  uint8_t *Row(uint32_t y);
  uint32_t Height() const { return height_; }
  // Hands the pixels over to *picture once every row is decoded.
  void MoveTo(Picture *picture);

 private:
  std::vector<uint8_t> rgba_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// Decode a whole PNG or JPEG file of `size` bytes at `data` (its signature
// already seen) into *picture; false with *error a sentence about the file.
bool DecodePng(const uint8_t *data, size_t size, Picture *picture, std::string *error);
bool DecodeJpeg(const uint8_t *data, size_t size, Picture *picture, std::string *error);

}  // namespace picture_decoders

#endif
