// The fuzz harness. See harness.h for what it promises; the comments here say
// how it keeps the reader's by-design exits out of a fuzzing run.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "block_walk.h"
#include "teststreams.h"

namespace fuzzgif {
namespace {

// ---- Screening ----------------------------------------------------------

// Two kinds of Image Descriptor make the reader do by design what a fuzzing
// run must not count as a fault:
// - width 0 with rows: SetImageHeight ends the program ("Can't Set Height1");
// - very large declared sizes: sizing visits every column, and the round
//   trip encodes, and so visits, every pixel declared. A file of a few bytes
//   may declare 65535 x 65535 pixels, which would be reported as a timeout,
//   and so may a file that declares thousands of smaller images.
// The harness stops before such an image and reads nothing more of the
// input. What an image costs is counted in pixels: each pixel once, and each
// column as kColumnCost pixels more (its pointer in the column array and, in
// the sanitizer build the fuzzers use, the guard behind it that is poisoned
// and unpoisoned take about as long as decoding that many pixels). Reading
// stops before the image that would take the count, summed over the images
// of one input, past the budget. Decoding and encoding visit at most every
// pixel sized, so the budget bounds them too: kReadBudget pixels of the
// longest LZW strings decode in about a quarter of a second in the fuzz
// build, well inside the fuzzers' one-second limit, and so do as many
// columns.
static_assert(65535 * (65535 + kColumnCost) > kReadBudget, "the largest image is screened");
static_assert(65535 * kColumnCost < kRoundTripBudget, "an image of the widest rows can be read");

bool ScreenedSizing(const Descriptor &d, uint64_t budget, uint64_t *spent) {
  if (d.width == 0 && d.height != 0) return true;
  const uint64_t cost = SizingCost(d);
  if (cost > budget - *spent) return true;
  *spent += cost;
  return false;
}

// ---- Checks on what the reader returns ----------------------------------

std::string Where(int image, const Descriptor &d) {
  return "image " + std::to_string(image) + " (descriptor at byte " + std::to_string(d.offset) +
         "): ";
}

// The image against the descriptor the bytes hold, and the model's own
// invariants: a column array exactly while the width is not 0, and columns
// exactly while the height is not 0.
std::string CheckImage(const gifglbltype &global, const gifimgtype &image, const Descriptor &d,
                       int number) {
  const std::string where = Where(number, d);
  if (image.xoff != d.xoff || image.yoff != d.yoff) return where + "position differs";
  if (image.width != d.width || image.height != d.height) return where + "size differs";
  if (image.interlace != ((d.packed & 0x40) ? 1 : 0)) return where + "interlace flag differs";
  if (d.packed & 0x80) {
    if (image.palette == nullptr || image.palette == global.palette)
      return where + "the local colour table is missing";
    if (image.palette->totalcolors != 2 << (d.packed & 7))
      return where + "the local colour table has the wrong size";
  } else if (image.palette != global.palette) {
    return where + "the screen's colour table is not the image's";
  }
  if (image.disposal > 7) return where + "disposal out of range";
  if (image.transparent < -1 || image.transparent > 255) return where + "transparent out of range";
  if ((image.pixels != nullptr) != (image.width != 0)) return where + "column array wrong";
  for (uint32_t x = 0; x < image.width; ++x)
    if ((image.pixels[x] != nullptr) != (image.height != 0)) return where + "column wrong";
  return "";
}

void Release(const gifglbltype *global, gifimgtype *image) {
  if (image->palette != global->palette) DeallocatePalette(image->palette);
  DeallocateImage(image);
}

}  // namespace

Result ReadBytes(const uint8_t *data, size_t size, const Visitor &visitor, uint64_t budget) {
  Result result;
  // ReadGIF opens its file by name.
  const std::string path = teststreams::BytesAsFile(data, size);
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path.c_str());
  if (fp == nullptr) {
    if (global != nullptr) {
      result.outcome = Outcome::kFault;
      result.fault = "ReadGIF failed but set the screen pointer";
    }
    return result;
  }
  if (visitor.screen) visitor.screen(*global);

  result.outcome = Outcome::kRead;
  uint64_t spent = 0;
  for (;;) {
    const long pos = std::ftell(fp);
    if (pos < 0 || size_t(pos) > size) {
      result.outcome = Outcome::kFault;
      result.fault = "the stream stands outside the file";
      break;
    }
    Descriptor d{};
    const bool expected = NextDescriptor(data, size, size_t(pos), &d);
    if (expected && budget != kUnscreened && ScreenedSizing(d, budget, &spent)) {
      result.outcome = Outcome::kScreened;
      break;
    }
    gifimgtype *image = ReadImage(global, fp);
    if (image == nullptr) {
      if (expected) {
        result.outcome = Outcome::kFault;
        result.fault = Where(result.images, d) + "ReadImage found no image";
      }
      break;
    }
    if (!expected) {
      Release(global, image);
      result.outcome = Outcome::kFault;
      result.fault =
          "ReadImage returned an image the bytes after " + std::to_string(pos) + " do not describe";
      break;
    }
    const std::string fault = CheckImage(*global, *image, d, result.images);
    ++result.images;
    if (fault.empty() && visitor.image) visitor.image(*global, *image);
    Release(global, image);
    if (!fault.empty()) {
      result.outcome = Outcome::kFault;
      result.fault = fault;
      break;
    }
  }
  std::fclose(fp);
  DeallocateGlobal(global);
  return result;
}

}  // namespace fuzzgif
