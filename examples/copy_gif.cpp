// Reads the first image of a GIF file, prints its size and colours, and
// writes it to a new GIF89a file.
//
//   copy_gif <input GIF> <output GIF>
#include <morvport/agif.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_gif <input GIF> <output GIF>\n");
    return 2;
  }
  // A file whose image cannot be stored gives a null image, not the end of
  // this program.
  ReturnOnStorageFailure(true);

  gifglbltype *global = nullptr;
  FILE *in = ReadGIF(&global, argv[1]);
  if (in == nullptr) {
    std::fprintf(stderr, "%s: not a GIF file\n", argv[1]);
    return 1;
  }
  gifimgtype *image = ReadImage(global, in);
  std::fclose(in);
  if (image == nullptr) {
    std::fprintf(stderr, "%s: no image\n", argv[1]);
    DeallocateGlobal(global);
    return 1;
  }
  const int colours = image->palette != nullptr ? image->palette->totalcolors : 0;
  std::printf("%s: %u x %u pixels, %d colours\n", argv[1], unsigned(image->width),
              unsigned(image->height), colours);

  FILE *out = std::fopen(argv[2], "wb");
  bool written = false;
  if (out != nullptr) {
    WriteGlobal(global, out);
    WriteImage(global, image, out);
    written = EndGIF(out);  // also closes the file
  }
  if (!written) std::fprintf(stderr, "%s: cannot write\n", argv[2]);

  // The image's palette belongs to the logical screen unless the file gave
  // the image a table of its own; that one is the caller's to release.
  if (image->palette != global->palette) DeallocatePalette(image->palette);
  DeallocateImage(image);
  DeallocateGlobal(global);
  return written ? 0 : 1;
}
