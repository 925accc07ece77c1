// The round trip: whatever the reader returns, written with the writer and
// read back, must come back the same; and the encoder must write for every
// image exactly the bytes of the plain reference encoder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode_compare.h"
#include "harness.h"
#include "platform.h"

namespace fuzzgif {

namespace {

// The encoder's contract: a colour table, and pixel values below the clear
// code of the code size that table's colour count gives (never below 2).
bool WithinEncoderContract(const gifimgtype &image) {
  if (image.palette == nullptr) return false;
  int bits = 1;
  while (bits < 8 && (1 << bits) < image.palette->totalcolors) ++bits;
  const int limit = 1 << (bits < 2 ? 2 : bits);
  for (uint32_t x = 0; x < image.width; ++x)
    for (uint32_t y = 0; y < image.height; ++y)
      if (image.pixels[x][y] >= limit) return false;
  return true;
}

// What the written file must give back for one image.
struct Kept {
  gifimgtype fields;  // pointers cleared
  bool own_palette;
  gifpaltype palette;
  std::vector<uint8_t> pixels;  // column by column
};

Kept Keep(const gifglbltype &global, const gifimgtype &image) {
  Kept kept{image, image.palette != global.palette, *image.palette, {}};
  kept.fields.palette = nullptr;
  kept.fields.pixels = nullptr;
  kept.pixels.reserve(size_t(image.width) * image.height);
  for (uint32_t x = 0; x < image.width; ++x)
    kept.pixels.insert(kept.pixels.end(), image.pixels[x], image.pixels[x] + image.height);
  return kept;
}

bool SamePalette(const gifpaltype &a, const gifpaltype &b) {
  return a.totalcolors == b.totalcolors && (a.sorted != 0) == (b.sorted != 0) &&
         std::memcmp(a.color, b.color, sizeof a.color) == 0;
}

std::string Compare(const Kept &kept, const gifglbltype &global, const gifimgtype &image) {
  const gifimgtype &f = kept.fields;
  if (image.xoff != f.xoff || image.yoff != f.yoff) return "position";
  if (image.width != f.width || image.height != f.height) return "size";
  if ((image.interlace != 0) != (f.interlace != 0)) return "interlace flag";
  if (image.disposal != f.disposal) return "disposal";
  if (image.transparent != f.transparent) return "transparent index";
  if (image.delay != f.delay) return "delay";
  if (image.palette == nullptr) return "colour table lost";
  if ((image.palette != global.palette) != kept.own_palette) return "colour table ownership";
  if (!SamePalette(*image.palette, kept.palette)) return "colour table";
  const uint8_t *expected = kept.pixels.data();
  for (uint32_t x = 0; x < image.width; ++x, expected += image.height)
    if (image.height != 0 && std::memcmp(image.pixels[x], expected, image.height) != 0)
      return "pixels of column " + std::to_string(x);
  return "";
}

std::string CompareScreen(const gifglbltype &kept, const gifpaltype *kept_palette,
                          const gifglbltype &global) {
  if (global.width != kept.width || global.height != kept.height) return "screen size";
  if (global.bgcolor != kept.bgcolor) return "background colour";
  if (global.resolution != kept.resolution) return "colour resolution";
  if ((global.palette == nullptr) != (kept_palette == nullptr)) return "global colour table";
  if (kept_palette != nullptr && !SamePalette(*global.palette, *kept_palette))
    return "global colour table contents";
  return "";
}

}  // namespace

Result RoundTrip(const uint8_t *data, size_t size) {
  platform::MemoryStream written;
  FILE *out = nullptr;
  gifglbltype screen{};
  gifpaltype screen_palette{};
  bool screen_has_palette = false;
  std::vector<Kept> kept;

  Visitor writer;
  writer.screen = [&](const gifglbltype &global) {
    screen = global;
    screen_has_palette = global.palette != nullptr;
    if (screen_has_palette) screen_palette = *global.palette;
    if (!platform::BeginMemoryStream(&written)) std::abort();
    out = written.fp;
    WriteGlobal(&global, out);
    // Inputs of odd length also get a looping extension, which reading back
    // must pass over whole, with a count that varies with the input.
    if (size % 2 == 1) WriteNSLoop(uint16_t(size >> 1), out);
  };
  std::string encoded;  // the first image whose data differs from the reference's
  writer.image = [&](const gifglbltype &global, const gifimgtype &image) {
    if (!WithinEncoderContract(image)) return;
    if (encoded.empty()) encoded = encodecompare::CompareImageData(image);
    WriteImage(&global, &image, out);
    kept.push_back(Keep(global, image));
  };
  Result first = ReadBytes(data, size, writer, kRoundTripBudget);
  if (out == nullptr) return first;
  const bool closed = EndGIF(out);
  // The written bytes outlive the stream; only then are they final.
  if (!platform::TakeMemoryBytes(&written)) std::abort();
  std::vector<uint8_t> file(written.data, written.data + written.size);
  platform::EndMemoryStream(&written);
  if (first.outcome == Outcome::kFault) return first;
  if (!encoded.empty()) return {Outcome::kFault, first.images, encoded};
  if (!closed) return {Outcome::kFault, first.images, "EndGIF reported a failed write"};

  std::string fault;
  size_t next = 0;
  Visitor checker;
  checker.screen = [&](const gifglbltype &global) {
    fault = CompareScreen(screen, screen_has_palette ? &screen_palette : nullptr, global);
  };
  checker.image = [&](const gifglbltype &global, const gifimgtype &image) {
    if (!fault.empty()) return;
    if (next == kept.size()) {
      fault = "an image more than was written";
      return;
    }
    const std::string differs = Compare(kept[next], global, image);
    if (!differs.empty())
      fault = "written image " + std::to_string(next) + " reads back with another " + differs;
    ++next;
  };
  // The sizes are those already read, so the written file is not screened.
  const Result back = ReadBytes(file.data(), file.size(), checker, kUnscreened);
  if (back.outcome == Outcome::kFault) fault = "reading the written file: " + back.fault;
  if (back.outcome == Outcome::kRefused) fault = "the written file is refused";
  if (fault.empty() && next != kept.size())
    fault = std::to_string(kept.size()) + " images written, " + std::to_string(next) + " read back";
  if (!fault.empty()) return {Outcome::kFault, first.images, fault};
  return first;
}

}  // namespace fuzzgif
