// Both decoders on the same bytes. See decode_compare.h.
#include "decode_compare.h"

#include <cstdio>
#include <cstring>

#include "agif.h"
#include "block_walk.h"
#include "gifcode.h"
#include "reference_decoder.h"
#include "teststreams.h"

namespace decodecompare {
namespace {

// A pixel neither decoder writes unless the data says so.
constexpr uint8_t kFill = 0xA5;

struct Decoded {
  gifimgtype *image;
  long position;  // -1: the stream could not be opened
};

using Decoder = void (*)(gifimgtype *, FILE *);

// An image without pixels is never sized through the model (a width of 0
// with rows is fatal there); the decoders look at its width and height only.
Decoded Run(Decoder decode, const uint8_t *data, size_t size, size_t at, uint16_t width,
            uint16_t height, bool interlace) {
  gifimgtype *image = AllocateImage();
  if (width != 0 && height != 0) {
    SetImageWidth(image, width);
    SetImageHeight(image, height);
    for (uint32_t x = 0; x < width; ++x) std::memset(image->pixels[x], kFill, height);
  } else {
    image->width = width;
    image->height = height;
  }
  image->interlace = interlace ? 1 : 0;
  FILE *fp = teststreams::OpenBytes(data, size);
  if (fp == nullptr) return {image, -1};
  std::fseek(fp, long(at), SEEK_SET);
  decode(image, fp);
  const long position = std::ftell(fp);
  std::fclose(fp);
  return {image, position};
}

void Release(gifimgtype *image) {
  if (image->pixels == nullptr) image->width = image->height = 0;
  DeallocateImage(image);
}

std::string Compare(const uint8_t *data, size_t size, size_t at, uint16_t width, uint16_t height,
                    bool interlace, long *position) {
  const Decoded ours = Run(ReadLWZImage, data, size, at, width, height, interlace);
  const Decoded ref = Run(reference::ReadLWZImage, data, size, at, width, height, interlace);
  std::string diff;
  if (ours.position != ref.position) {
    diff = "stream left at " + std::to_string(ours.position) + ", the reference at " +
           std::to_string(ref.position);
  }
  if (width != 0 && height != 0) {
    for (uint32_t x = 0; x < width && diff.empty(); ++x) {
      for (uint32_t y = 0; y < height && diff.empty(); ++y) {
        const int a = ours.image->pixels[x][y];
        const int b = ref.image->pixels[x][y];
        if (a != b) {
          diff = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                 std::to_string(a) + ", the reference's " + std::to_string(b);
        }
      }
    }
  }
  *position = ours.position;
  Release(ours.image);
  Release(ref.image);
  return diff;
}

}  // namespace

std::string CompareImageData(const uint8_t *data, size_t size, uint16_t width, uint16_t height,
                             bool interlace) {
  long position = 0;
  return Compare(data, size, 0, width, height, interlace, &position);
}

std::string CompareFile(const uint8_t *data, size_t size, uint64_t budget) {
  // Past the signature, screen descriptor and global table; a file too short
  // for them has no image the reader would find.
  if (size < 13) return "";
  size_t pos = 13;
  if (data[10] & 0x80) pos += 3 * (size_t(2) << (data[10] & 7));
  uint64_t spent = 0;
  fuzzgif::Descriptor d{};
  // A local table cut short by the end holds no data to compare.
  for (int number = 0; fuzzgif::NextDescriptor(data, size, pos, &d) && d.data_at <= size;
       ++number) {
    const uint64_t cost = fuzzgif::SizingCost(d);
    if (cost > budget - spent) break;
    spent += cost;
    long position = 0;
    const std::string diff =
        Compare(data, size, d.data_at, d.width, d.height, (d.packed & 0x40) != 0, &position);
    if (!diff.empty()) {
      return "image " + std::to_string(number) + " (data at byte " + std::to_string(d.data_at) +
             "): " + diff;
    }
    if (position < 0) break;
    pos = size_t(position);
  }
  return "";
}

}  // namespace decodecompare
