// libFuzzer target: any bytes as a picture file for morvkit and the page,
// read from memory as the PNG and JPEG decoders read it, and what is
// returned held to its promises: a picture within the limits whose pixels
// are all there, or a sentence saying why not. (A GIF is refused here; the
// read, roundtrip and decode targets fuzz the library that reads it.)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "picture.h"

namespace {

[[noreturn]] void Broken(const char *promise) {
  std::fprintf(stderr, "picture fault: %s\n", promise);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Picture picture;
  std::string error;
  const bool read = ReadPictureFromMemory(data, size, &picture, &error);
  if (!read) {
    if (error.empty()) Broken("refused without a reason");
    if (error.find("()") != std::string::npos) Broken("refused with an empty reason");
    return 0;
  }
  if (!error.empty()) Broken("a reason given for a picture that was read");
  if (picture.width == 0 || picture.height == 0 || picture.width > kPictureMaxSide ||
      picture.height > kPictureMaxSide ||
      uint64_t(picture.width) * picture.height > kPictureMaxPixels)
    Broken("a picture outside the limits");
  if (picture.rgba.size() != size_t(picture.width) * picture.height * 4)
    Broken("pixels missing or extra");
  // A JPEG has no transparency: every pixel of one, CMYK ones too, is opaque.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    for (size_t i = 3; i < picture.rgba.size(); i += 4)
      if (picture.rgba[i] != 255) Broken("a JPEG's pixel not opaque");
  return 0;
}
