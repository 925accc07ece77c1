// Reading a picture file: the whole file into memory (at most
// kPictureMaxFileBytes), its format told by its first bytes, its size read
// from its header and checked, and only then its pixels decoded.
//
// PNG and JPEG are decoded by stb_image, compiled here with only those two
// decoders. Every allocation it makes goes through a budget set from the
// declared size, so that a stream that inflates past what its header
// declares (a PNG bomb) fails for want of storage rather than taking the
// machine's. GIF is read by the library: the first image's own pixels, its
// transparent index made transparent.
#include "picture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agif.h"
#include "gifcode.h"
#include "platform.h"

namespace {

// The decoder's budget: set before each decode, for the thread that decodes.
struct DecodeBudget {
  size_t limit = 0;
  size_t used = 0;
  bool refused = false;  // a block was refused for the limit
};
thread_local DecodeBudget budget;

// Each block carries its size in front, so that a release can be counted;
// 16 bytes keep the block aligned as malloc's are.
constexpr size_t kBlockHeader = 16;

void *BudgetRealloc(void *old, size_t size) {
  uint8_t *base = old != nullptr ? static_cast<uint8_t *>(old) - kBlockHeader : nullptr;
  size_t old_size = 0;
  if (base != nullptr) std::memcpy(&old_size, base, sizeof old_size);
  if (size > budget.limit || budget.used - old_size > budget.limit - size) {
    budget.refused = true;
    return nullptr;
  }
  uint8_t *block = static_cast<uint8_t *>(std::realloc(base, size + kBlockHeader));
  if (block == nullptr) return nullptr;
  budget.used = budget.used - old_size + size;
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void *BudgetMalloc(size_t size) {
  return BudgetRealloc(nullptr, size);
}

void BudgetFree(void *p) {
  if (p == nullptr) return;
  uint8_t *base = static_cast<uint8_t *>(p) - kBlockHeader;
  size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  budget.used -= size;
  std::free(base);
}

}  // namespace

#define STBI_MALLOC(size) BudgetMalloc(size)
#define STBI_REALLOC(p, size) BudgetRealloc(p, size)
#define STBI_FREE(p) BudgetFree(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

namespace {

enum class Format { kUnknown, kPng, kJpeg, kGif };

Format FormatOf(const std::vector<uint8_t> &bytes) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  auto starts = [&](const uint8_t *sig, size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0;
  };
  if (starts(kPng, sizeof kPng)) return Format::kPng;
  if (starts(kJpeg, sizeof kJpeg)) return Format::kJpeg;
  if (starts(reinterpret_cast<const uint8_t *>("GIF8"), 4)) return Format::kGif;
  return Format::kUnknown;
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
    *error = "is larger than " + std::to_string(kPictureMaxFileBytes >> 20) +
             " MiB, the most morvkit reads";
    return false;
  }
  if (failed) {
    *error = "cannot be read";
    return false;
  }
  return true;
}

bool WithinLimits(uint64_t width, uint64_t height, std::string *error) {
  if (width == 0 || height == 0) {
    *error = "holds no pixels";
    return false;
  }
  if (width > kPictureMaxSide || height > kPictureMaxSide || width * height > kPictureMaxPixels) {
    *error = "is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; morvkit reads pictures of at most " + std::to_string(kPictureMaxSide) +
             " pixels a side and " + std::to_string(kPictureMaxPixels) +
             " pixels in all: scale it down first";
    return false;
  }
  return true;
}

// A PNG's size is in its first chunk, IHDR, which must come first: bytes
// 16..23, high byte first. Read here so that a size too large for the
// decoder to report is still named.
bool PngSize(const std::vector<uint8_t> &bytes, uint64_t *width, uint64_t *height) {
  if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
  auto big_endian = [&](size_t at) {
    return uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 |
           uint64_t(bytes[at + 2]) << 8 | uint64_t(bytes[at + 3]);
  };
  *width = big_endian(16);
  *height = big_endian(20);
  return true;
}

// An upper bound on a JPEG's scans: every scan starts with the marker FF DA,
// which compressed data never holds (a FF there is followed by 00 or a
// restart marker); other segments may, so this may count too many.
int JpegScansAtMost(const std::vector<uint8_t> &bytes) {
  int scans = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) ++scans;
  return scans;
}

bool DecodeWithStb(const std::vector<uint8_t> &bytes, const char *format, Picture *picture,
                   std::string *error) {
  // stb_image takes an int for the length; the file limit keeps it in range.
  static_assert(kPictureMaxFileBytes <= size_t(INT32_MAX), "a file's length must fit an int");
  const int length = int(bytes.size());
  uint64_t declared_w, declared_h;
  if (std::strcmp(format, "PNG") == 0 && PngSize(bytes, &declared_w, &declared_h) &&
      !WithinLimits(declared_w, declared_h, error))
    return false;
  if (std::strcmp(format, "JPEG") == 0 && JpegScansAtMost(bytes) > kPictureMaxJpegScans) {
    *error = "has more than " + std::to_string(kPictureMaxJpegScans) +
             " scans, more than morvkit decodes";
    return false;
  }
  int width = 0, height = 0, channels = 0;
  // Reading the header takes a few kilobytes at most (a JPEG's decoder state).
  budget = {kPictureDecodeSlack, 0, false};
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
    *error =
        std::string("is not a readable ") + format + " picture (" + stbi_failure_reason() + ")";
    return false;
  }
  if (!WithinLimits(uint64_t(width), uint64_t(height), error)) return false;

  budget = {size_t(width) * size_t(height) * kPictureDecodeBytesPerPixel + kPictureDecodeSlack, 0,
            false};
  uint8_t *pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4);
  if (pixels == nullptr) {
    if (budget.refused)
      *error = std::string("cannot be decoded as ") + format +
               ": it needs more storage than a picture of its size (" + std::to_string(width) +
               " x " + std::to_string(height) + "), so it is damaged or hostile";
    else
      *error = std::string("cannot be decoded as ") + format + ": it is damaged or cut short (" +
               stbi_failure_reason() + ")";
    return false;
  }
  picture->width = uint32_t(width);
  picture->height = uint32_t(height);
  picture->rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
  stbi_image_free(pixels);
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
  // The size and colour table are checked before a pixel is decoded.
  gifimgtype *image = ReadImageDescriptor(global, fp);
  bool ok = false;
  if (image == nullptr) {
    *error = "holds no image";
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

bool ReadPicture(const char *path, Picture *picture, std::string *error) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes, error)) return false;
  switch (FormatOf(bytes)) {
    case Format::kPng:
      return DecodeWithStb(bytes, "PNG", picture, error);
    case Format::kJpeg:
      return DecodeWithStb(bytes, "JPEG", picture, error);
    case Format::kGif:
      bytes.clear();
      bytes.shrink_to_fit();
      return DecodeGif(path, picture, error);
    case Format::kUnknown:
      break;
  }
  *error = "is not a PNG, JPEG or GIF picture";
  return false;
}
