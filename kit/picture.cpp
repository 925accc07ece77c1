// Reading a picture file: the whole file into memory (at most
// kPictureMaxFileBytes), its format told by its first bytes, its size read
// from its header and checked, and only then its pixels decoded.
//
// PNG and JPEG go to their decoders (picture_png.cpp, picture_jpeg.cpp),
// libraries made for hostile files, each with its own limits set. GIF is
// read by this library: the first image's own pixels, its transparent
// index made transparent.
#include "picture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agif.h"
#include "gifcode.h"
#include "picture_decoders.h"
#include "platform.h"

namespace picture_decoders {

bool WithinLimits(uint64_t width, uint64_t height, std::string *error) {
  if (FitsLimits(width, height)) return true;
  if (width == 0 || height == 0) {
    *error = "holds no pixels";
    return false;
  }
  *error = "is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; morvkit reads pictures of at most " + std::to_string(kPictureMaxSide) +
           " pixels a side and " + std::to_string(kPictureMaxPixels) +
           " pixels in all: scale it down first";
  return false;
}

std::string StopSentence(const char *format, Stop stop, const char *reason) {
  const std::string why = std::string(" (") + reason + ")";
  switch (stop) {
    case Stop::kStorage:
      return std::string("cannot be decoded as ") + format +
             ": it needs more storage than a picture of its size, so it is damaged or hostile" +
             why;
    case Stop::kHeader:
      return std::string("is not a readable ") + format + " picture" + why;
    case Stop::kData:
      break;
  }
  return std::string("cannot be decoded as ") + format + ": it is damaged or cut short" + why;
}

size_t DecodeBudget(uint64_t pixels) {
  static_assert(
      kPictureMaxPixels * kPictureDecodeBytesPerPixel + kPictureDecodeSlack <= uint64_t(SIZE_MAX),
      "the largest budget must fit a size_t");
  return size_t(pixels) * kPictureDecodeBytesPerPixel + kPictureDecodeSlack;
}

bool Canvas::Allocate(uint32_t width, uint32_t height) {
  try {
    // A large block comes as fresh pages of the system's, which cost
    // memory only once written.
    rgba_.reserve(size_t(width) * height * 4);
  } catch (const std::bad_alloc &) {
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

uint8_t *Canvas::Row(uint32_t y) {
  const size_t stride = size_t(width_) * 4;
  if (rgba_.size() < (y + size_t(1)) * stride) rgba_.resize((y + size_t(1)) * stride);
  return rgba_.data() + y * stride;
}

void Canvas::MoveTo(Picture *picture) {
  Row(height_ - 1);
  picture->width = width_;
  picture->height = height_;
  picture->rgba.swap(rgba_);
}

}  // namespace picture_decoders

namespace {

using picture_decoders::WithinLimits;

enum class Format { kUnknown, kPng, kJpeg, kGif };

Format FormatOf(const uint8_t *data, size_t size) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  auto starts = [&](const void *sig, size_t n) {
    return size >= n && std::memcmp(data, sig, n) == 0;
  };
  if (starts(kPng, sizeof kPng)) return Format::kPng;
  if (starts(kJpeg, sizeof kJpeg)) return Format::kJpeg;
  if (starts("GIF8", 4)) return Format::kGif;
  return Format::kUnknown;
}

std::string TooLargeAFile() {
  return "is larger than " + std::to_string(kPictureMaxFileBytes >> 20) +
         " MiB, the most morvkit reads";
}

// The whole file, or false when it cannot be read or is over the limit.
bool ReadFile(const char *path, std::vector<uint8_t> *bytes, std::string *error) {
  FILE *fp = platform::OpenFile(path, "rb");
  if (fp == nullptr) {
    *error = "cannot be opened";
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  bool over = false;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
    if (bytes->size() + n > kPictureMaxFileBytes) {
      over = true;
      break;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (over) {
    *error = TooLargeAFile();
    return false;
  }
  if (failed) {
    *error = "cannot be read";
    return false;
  }
  return true;
}

bool DecodeGif(const char *path, Picture *picture, std::string *error) {
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path);
  if (fp == nullptr) {
    *error = "is not a readable GIF picture";
    return false;
  }
  std::unique_ptr<gifglbltype, void (*)(gifglbltype *)> screen(global, DeallocateGlobal);
  // The size and colour table are checked before a pixel is decoded. An
  // image larger than morvkit reads is refused by the library before it is
  // sized, which would otherwise take the memory it declares; the bound is
  // lifted at once, so that whatever else the process reads (the page's
  // portraits, a palette's table) is read without it.
  static_assert(kPictureMaxPixels <= UINT32_MAX, "the library's bound is 32 bits wide");
  LimitImagePixels(uint32_t(kPictureMaxPixels));
  gifimgtype *image = ReadImageDescriptor(global, fp);
  LimitImagePixels(0);
  bool ok = false;
  if (image == nullptr) {
    // A refused image leaves the stream after its data; a stream at its end
    // means there was no image to refuse.
    *error = std::feof(fp) ? "holds no image"
                           : "holds an image of more than " + std::to_string(kPictureMaxPixels) +
                                 " pixels, the most morvkit reads: scale it down first";
  } else if (WithinLimits(image->width, image->height, error)) {
    if (image->palette == nullptr) {
      *error = "has no colour table";
    } else {
      ReadLWZImage(image, fp);
      picture->width = image->width;
      picture->height = image->height;
      picture->rgba.resize(size_t(image->width) * image->height * 4);
      uint8_t *out = picture->rgba.data();
      for (uint32_t y = 0; y < image->height; ++y)
        for (uint32_t x = 0; x < image->width; ++x, out += 4) {
          const uint8_t index = image->pixels[x][y];
          const RGBtype &c = image->palette->color[index];
          out[0] = c.red;
          out[1] = c.green;
          out[2] = c.blue;
          out[3] = index == image->transparent ? 0 : 255;
        }
      ok = true;
    }
  }
  std::fclose(fp);
  if (image != nullptr) {
    if (image->palette != global->palette) DeallocatePalette(image->palette);
    DeallocateImage(image);
  }
  return ok;
}

}  // namespace

bool ReadPictureFromMemory(const uint8_t *data, size_t size, Picture *picture, std::string *error) {
  if (size > kPictureMaxFileBytes) {
    *error = TooLargeAFile();
    return false;
  }
  switch (FormatOf(data, size)) {
    case Format::kPng:
      return picture_decoders::DecodePng(data, size, picture, error);
    case Format::kJpeg:
      return picture_decoders::DecodeJpeg(data, size, picture, error);
    case Format::kGif:
      *error = "is a GIF picture, which morvkit reads from its file";
      return false;
    case Format::kUnknown:
      break;
  }
  *error = "is not a PNG, JPEG or GIF picture";
  return false;
}

bool ReadPicture(const char *path, Picture *picture, std::string *error) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes, error)) return false;
  if (FormatOf(bytes.data(), bytes.size()) == Format::kGif) {
    bytes.clear();
    bytes.shrink_to_fit();
    return DecodeGif(path, picture, error);
  }
  return ReadPictureFromMemory(bytes.data(), bytes.size(), picture, error);
}
