// The reader on files of tall images whose data stores only their top row,
// the costliest input per byte: each such image brings in a page of storage
// for every column its data reaches. bench/tall_image_bench.sh makes the
// files and times this program on them with and without LimitImagePixels.
//
//   tall_images make WIDTH HEIGHT COUNT FILE   COUNT images declaring
//                                              WIDTH x HEIGHT, each storing
//                                              its top row of 0s
//   tall_images read BOUND FILE                every image, each released
//                                              before the next, under a
//                                              bound of BOUND pixels (0:
//                                              none); prints what was read
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agif.h"
#include "gifcode.h"

namespace {

void PutWord(uint16_t word, FILE *fp) {
  std::fputc(word & 0xFF, fp);
  std::fputc(word >> 8, fp);
}

int Make(uint16_t width, uint16_t height, long count, const char *path) {
  gifimgtype *row = AllocateImage();
  gifpaltype *two = AllocatePalette();
  if (row == nullptr || two == nullptr || !SetImageWidth(row, width) || !SetImageHeight(row, 1))
    return 1;
  // Two colours, the fewest codes can carry: the narrowest codes make the
  // fewest bytes for the row.
  two->totalcolors = 2;
  row->palette = two;
  FILE *fp = std::fopen(path, "wb");
  if (fp == nullptr) return 1;
  // A screen of the images' size with a table of 2 colours.
  std::fputs("GIF89a", fp);
  PutWord(width, fp);
  PutWord(height, fp);
  const uint8_t screen[] = {0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  std::fwrite(screen, 1, sizeof screen, fp);
  for (long i = 0; i < count; ++i) {
    std::fputc(0x2C, fp);
    PutWord(0, fp);
    PutWord(0, fp);
    PutWord(width, fp);
    PutWord(height, fp);
    std::fputc(0, fp);
    // The top row's data under a descriptor of the full height: the decoder
    // stores that row and finds the image's data ended.
    WriteLWZImage(row, fp);
  }
  DeallocateImage(row);
  DeallocatePalette(two);
  return EndGIF(fp) ? 0 : 1;
}

int Read(uint32_t bound, const char *path) {
  LimitImagePixels(bound);
  ReturnOnStorageFailure(true);
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path);
  if (fp == nullptr) return 1;
  long read = 0;
  long refused = 0;
  for (;;) {
    gifimgtype *image = ReadImage(global, fp);
    if (image == nullptr && std::feof(fp)) break;
    if (image == nullptr) {
      ++refused;
      continue;
    }
    ++read;
    DeallocateImage(image);
  }
  std::fclose(fp);
  DeallocateGlobal(global);
  std::printf("%ld read, %ld refused\n", read, refused);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "make") == 0)
    return Make(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), std::atol(argv[4]),
                argv[5]);
  if (argc == 4 && std::strcmp(argv[1], "read") == 0)
    return Read(uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
  std::fprintf(stderr,
               "usage: tall_images make WIDTH HEIGHT COUNT FILE\n"
               "       tall_images read BOUND FILE\n");
  return 2;
}
