// A plug-in that embeds the library, for tests/dlopen_test.cpp to load with
// dlopen: one call, which copies a GIF file image by image. The threads of
// tests/exit_while_coding.cpp make the same call, linked in.
#include <cstdio>

#include "agif.h"

// Reads every image of `from` and writes them all to `to`, a new file.
// Returns the number of images, or -1 when `from` is no GIF file or `to`
// cannot be written.
extern "C" int CopyGif(const char *from, const char *to) {
  gifglbltype *global = nullptr;
  FILE *in = ReadGIF(&global, from);
  if (in == nullptr) return -1;
  FILE *out = std::fopen(to, "wb");
  if (out == nullptr) {
    std::fclose(in);
    DeallocateGlobal(global);
    return -1;
  }
  WriteGlobal(global, out);
  int count = 0;
  while (gifimgtype *image = ReadImage(global, in)) {
    WriteImage(global, image, out);
    ++count;
    if (image->palette != global->palette) DeallocatePalette(image->palette);
    DeallocateImage(image);
  }
  std::fclose(in);
  const bool written = EndGIF(out);
  DeallocateGlobal(global);
  return written ? count : -1;
}
