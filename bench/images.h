// The benchmark's test images, generated at start-up from fixed seeds so that
// every run measures the same pixels without large files in the repository.
#ifndef MORVPORT_BENCH_IMAGES_H
#define MORVPORT_BENCH_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agif.h"

namespace bench {

struct TestImage {
  std::string name;
  std::string what;  // one line for the header of the run
  gifglbltype *global;
  gifimgtype *image;          // palette shared with global
  std::vector<uint8_t> rows;  // the same pixels row by row, for the peer
};

// Photo-like: smooth gradients, soft shapes and light noise, quantised to
// 256 colours.
TestImage PhotoImage(uint16_t width, uint16_t height, const std::string &name);
// The same pixels, stored interlaced.
TestImage Interlaced(const TestImage &t, const std::string &name);
// Uniform random indices: next to nothing for LZW to find.
TestImage NoiseImage(uint16_t width, uint16_t height, const std::string &name);
// Large flat shapes on a flat background: long strings everywhere.
TestImage FlatImage(uint16_t width, uint16_t height, const std::string &name);
// Photo-like by a second, independent generator: a smooth RGB picture
// (low-frequency waves, blurred noise at three scales, a little grain),
// reduced to a median-cut palette of 256 colours with Floyd-Steinberg error
// diffusion, as common quantisers make a photograph into a GIF. Its strings
// are short and end unpredictably. The palette is the image's own.
TestImage DitheredPhotoImage(uint16_t width, uint16_t height, const std::string &name);
// Photo-like by a third generator: fractal noise, whose detail falls off
// with size as in photographs of natural scenes, reduced to a median-cut
// palette by nearest colour without dithering, as a quantiser set not to
// dither makes one. Its palette is the image's own.
TestImage FractalPhotoImage(uint16_t width, uint16_t height, const std::string &name);
// Many flat shapes: about 300 overlapping rectangles and ellipses of 20 to
// 1,000 pixels a side in about 80 colours, as drawings and diagrams have.
TestImage ShapesImage(uint16_t width, uint16_t height, const std::string &name);

// The first image of the GIF file `path`, with its colours where the file
// has them, as our writer would store it: a picture of the user's own beside
// the generated ones. Exits with a message when the file has no image.
TestImage FromFile(const std::string &path);

void Release(TestImage &image);

// The benchmarks' generated images, each made only when it is measured.
struct Generated {
  const char *name;
  TestImage (*make)(const char *name);
};
extern const Generated kGenerated[];
extern const size_t kGeneratedCount;

// The number of LZW codes in image data (code size byte, sub-blocks,
// terminator), end code included, found by following the code widths alone.
uint64_t CountCodes(const std::vector<uint8_t> &data);

}  // namespace bench

#endif
