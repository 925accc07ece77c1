// The GIF stream reader: a file's logical screen, then its images one by one.
//
// Every 16-bit field is stored low byte first.
//
//   Header                     "GIF", then 3 version bytes (not examined)
//   Logical Screen Descriptor  7 bytes
//     0  2  width
//     2  2  height
//     4  1  packed: 0x80 global table follows, 0x70 colour resolution,
//                   0x08 sort flag, 0x07 table size s (2 << s entries)
//     5  1  background colour index
//     6  1  pixel aspect ratio (discarded)
//   Global colour table        3 x (2 << s) bytes: red, green, blue per entry
//
// Then blocks, each announced by one byte:
//
//   0x21 extension, then its label:
//     0xF9 Graphic Control  block size (4), packed (0x1C disposal,
//                           0x01 transparent index valid), delay (2),
//                           transparent index, terminator 0
//     any other label       sub-blocks (length 1..255, then the data), up
//                           to a length of 0
//   0x2C Image Descriptor   left (2), top (2), width (2), height (2),
//                           packed (0x80 local table follows, 0x40 interlaced,
//                           0x07 its size s), local colour table, image data
//                           (the decoder's: code size byte, sub-blocks,
//                           terminator)
//   0x3B trailer
//
// The reader is lenient: only a signature other than "GIF" refuses a file.
// Between blocks any byte that starts none, the trailer included, is passed
// over, so a scan for an image ends only with the stream.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "agif.h"
#include "decoder.h"
#include "gifcode.h"
#include "platform.h"
#include "size_for_data.h"

namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kGraphicControlLabel = 0xF9;
// Only a block of this size holds the transparent index; the bytes of a
// block of any other size after its delay are scanned as if they stood
// between blocks.
constexpr uint8_t kGraphicControlSize = 4;
constexpr uint8_t kScreenTableFlag = 0x80;
constexpr uint8_t kResolutionMask = 0x70;
constexpr uint8_t kScreenSortFlag = 0x08;
constexpr uint8_t kImageTableFlag = 0x80;
constexpr uint8_t kInterlaceFlag = 0x40;
constexpr uint8_t kTableSizeMask = 0x07;
constexpr uint8_t kDisposalMask = 0x1C;
constexpr uint8_t kTransparentFlag = 0x01;
constexpr size_t kLargestTableBytes = 3 * 256;
static_assert(3 * (2 << kTableSizeMask) == kLargestTableBytes, "the largest size field's table");

// Set once by the embedding program, read by every thread that reads an
// image; 0 bounds nothing.
std::atomic<uint32_t> pixel_limit{0};

// Whether an image of this declared size may be sized at all. Asked before
// any storage is requested, as the storage of a tall image costs a page for
// each column its data reaches, however little of each it stores.
bool WithinPixelLimit(uint16_t width, uint16_t height) {
  const uint32_t limit = pixel_limit.load(std::memory_order_relaxed);
  return limit == 0 || uint32_t(width) * height <= limit;
}

// Bytes come in only through this and ReadBytes. False at the end of the
// stream, `*byte` then left as it was.
bool ReadByte(FILE *fp, uint8_t *byte) {
  const int c = std::getc(fp);
  if (c == EOF) return false;
  *byte = uint8_t(c);
  return true;
}

// Up to `count` bytes into `dst`, fewer only where the stream ends: the
// number read.
size_t ReadBytes(FILE *fp, uint8_t *dst, size_t count) {
  return std::fread(dst, 1, count, fp);
}

bool ReadWord(FILE *fp, uint16_t *word) {
  uint8_t low = 0;
  uint8_t high = 0;
  if (!ReadByte(fp, &low) || !ReadByte(fp, &high)) return false;
  *word = uint16_t(low | high << 8);
  return true;
}

void SkipBytes(FILE *fp, uint32_t count) {
  uint8_t byte = 0;
  for (uint32_t i = 0; i < count && ReadByte(fp, &byte); ++i) {
  }
}

// Sub-blocks up to the terminator; the end of the stream ends them too.
void SkipSubBlocks(FILE *fp) {
  uint8_t count = 0;
  while (ReadByte(fp, &count) && count != 0) SkipBytes(fp, count);
}

// The Logical Screen Descriptor and the global colour table. False when the
// stream ends inside the descriptor: no screen is made of half of one.
bool ReadScreen(gifglbltype *global, FILE *fp) {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t packed = 0;
  uint8_t bgcolor = 0;
  uint8_t aspect = 0;
  if (!ReadWord(fp, &width) || !ReadWord(fp, &height) || !ReadByte(fp, &packed) ||
      !ReadByte(fp, &bgcolor) || !ReadByte(fp, &aspect))
    return false;
  global->width = width;
  global->height = height;
  global->bgcolor = bgcolor;
  // The field's raw value, not the bits per colour it stands for.
  global->resolution = uint8_t((packed & kResolutionMask) >> 4);
  if (packed & kScreenTableFlag) {
    global->palette = ReadPalette(packed & kTableSizeMask, fp);
    if (global->palette != nullptr) global->palette->sorted = packed & kScreenSortFlag;
  }
  return true;
}

// The Graphic Control Extension after its label. False when the stream ends
// inside it.
bool ReadGraphicControl(gifimgtype *image, FILE *fp) {
  uint8_t block_size = 0;
  uint8_t packed = 0;
  uint16_t delay = 0;
  if (!ReadByte(fp, &block_size) || !ReadByte(fp, &packed) || !ReadWord(fp, &delay)) return false;
  image->disposal = uint8_t((packed & kDisposalMask) >> 2);
  image->delay = delay;
  if (block_size == kGraphicControlSize) {
    uint8_t index = 0;
    if (!ReadByte(fp, &index)) return false;
    // Only ever set: a later extension without the flag keeps an index that
    // an earlier one stored.
    if (packed & kTransparentFlag) image->transparent = index;
  }
  return true;
}

// The extension after its introducer. False when the stream ends before its
// label or inside a Graphic Control Extension.
bool ReadExtension(gifimgtype *image, FILE *fp) {
  uint8_t label = 0;
  if (!ReadByte(fp, &label)) return false;
  if (label == kGraphicControlLabel) return ReadGraphicControl(image, fp);
  SkipSubBlocks(fp);
  return true;
}

// The Image Descriptor after its separator and the local colour table. False
// when the stream ends inside the descriptor, before any pixel storage is
// sized from it, when it declares more pixels than the embedding program's
// bound, or when the pixel storage cannot be had and the embedding program
// asked to have that failure back. With `unset`, the image's data is
// decoded next, so its columns may come as an earlier image left them, which
// *unset tells; without, they are 0.
bool ReadDescriptor(const gifglbltype *global, gifimgtype *image, FILE *fp, bool *unset) {
  uint16_t xoff = 0;
  uint16_t yoff = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t packed = 0;
  if (!ReadWord(fp, &xoff) || !ReadWord(fp, &yoff) || !ReadWord(fp, &width) ||
      !ReadWord(fp, &height) || !ReadByte(fp, &packed))
    return false;
  image->palette = global != nullptr ? global->palette : nullptr;
  image->xoff = xoff;
  image->yoff = yoff;
  // An image over the embedding program's bound is dropped as one whose
  // storage cannot be had is, before any is asked for: a caller that already
  // copes with a storage failure handed back needs no new case, and the
  // images after it can still be read. It is dropped whatever
  // ReturnOnStorageFailure says, since a bound the program set is no reason
  // to end it. Width first: the height sizes each existing column.
  const bool sized =
      WithinPixelLimit(width, height) &&
      (unset != nullptr ? SizeImageForData(image, width, height, unset)
                        : SetImageWidth(image, width) && SetImageHeight(image, height));
  if (!sized) {
    // The image is dropped whole: its table and data are passed over, so
    // that the stream stands where the blocks after it begin, as after an
    // image read.
    if (packed & kImageTableFlag) SkipBytes(fp, 3u * (2u << (packed & kTableSizeMask)));
    uint8_t code_size = 0;
    if (ReadByte(fp, &code_size)) SkipSubBlocks(fp);
    return false;
  }
  image->interlace = (packed & kInterlaceFlag) ? 1 : 0;
  if (packed & kImageTableFlag) {
    // A local table that cannot be allocated is passed over, and the image
    // goes on as if its descriptor had none.
    gifpaltype *local = ReadPalette(packed & kTableSizeMask, fp);
    if (local != nullptr) image->palette = local;
  }
  return true;
}

}  // namespace

void LimitImagePixels(uint32_t pixels) {
  pixel_limit.store(pixels, std::memory_order_relaxed);
}

FILE *ReadGIF(gifglbltype **globalp, const char *filename) {
  FILE *fp = platform::OpenFile(filename, "rb");
  if (fp == nullptr) return nullptr;
  gifglbltype *global = AllocateGlobal();
  if (global == nullptr) {
    std::fclose(fp);
    return nullptr;
  }
  // Only the first three bytes decide; the version is read and passed over.
  // A file too short to hold the header cannot hold a screen either.
  uint8_t header[6];
  bool accepted = true;
  for (uint8_t &byte : header) accepted = accepted && ReadByte(fp, &byte);
  accepted = accepted && header[0] == 'G' && header[1] == 'I' && header[2] == 'F';
  if (!accepted || !ReadScreen(global, fp)) {
    DeallocateGlobal(global);
    std::fclose(fp);
    return nullptr;
  }
  *globalp = global;
  return fp;
}

gifpaltype *ReadPalette(uint8_t size, FILE *fp) {
  // The size comes from a 3-bit field; the mask keeps any other value inside
  // the 256 entries.
  const int16_t count = int16_t(2 << (size & kTableSizeMask));
  gifpaltype *palette = AllocatePalette();
  if (palette == nullptr) {
    // The table's bytes still go, so that reading can go on without it.
    SkipBytes(fp, 3u * uint32_t(count));
    return nullptr;
  }
  palette->totalcolors = count;
  // The table in one read rather than a call per component.
  uint8_t bytes[kLargestTableBytes];
  const size_t got = ReadBytes(fp, bytes, 3u * uint32_t(count));
  const uint8_t *b = bytes;
  for (size_t i = 0; i < got / 3; ++i, b += 3) palette->color[i] = {b[0], b[1], b[2]};
  // A table cut short by the end of the stream keeps black from the first
  // component it lacks on.
  if (got % 3 > 0) palette->color[got / 3].red = b[0];
  if (got % 3 > 1) palette->color[got / 3].green = b[1];
  return palette;
}

namespace {

// The blocks up to and including the next Image Descriptor; `unset` as
// ReadDescriptor takes it.
gifimgtype *ReadToImage(const gifglbltype *global, FILE *fp, bool *unset) {
  gifimgtype *image = AllocateImage();
  if (image == nullptr) return nullptr;
  // Every turn consumes at least one byte, so the scan ends with the stream.
  uint8_t byte = 0;
  while (ReadByte(fp, &byte)) {
    if (byte == kExtensionIntroducer) {
      if (!ReadExtension(image, fp)) break;
    } else if (byte == kImageSeparator) {
      if (ReadDescriptor(global, image, fp, unset)) return image;
      break;
    }
    // Anything else (a block terminator, the trailer, a stray byte) is
    // passed over.
  }
  // The settings of any Graphic Control Extension read on the way go with
  // the image.
  DeallocateImage(image);
  return nullptr;
}

}  // namespace

gifimgtype *ReadImageDescriptor(const gifglbltype *global, FILE *fp) {
  return ReadToImage(global, fp, nullptr);
}

gifimgtype *ReadImage(const gifglbltype *global, FILE *fp) {
  bool unset = false;
  gifimgtype *image = ReadToImage(global, fp, &unset);
  if (image != nullptr && ReadImageData(image, fp, unset)) MarkPixelsWritten(image);
  return image;
}
