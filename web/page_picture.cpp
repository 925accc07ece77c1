// The page's picture session ("Start from your own picture"): one picture
// read with morvkit's own ReadPicture, from a file the page put in the
// in-memory file system, so that the page takes, refuses and decodes
// pictures as morvkit does, in morvkit's words; its pixels held, which the
// page draws too; and made into a portrait with the kit's own FitPortrait
// and PortraitFileBytes, the same code as the command line.
#include <cstdio>
#include <string>

#include "agif.h"
#include "fit.h"
#include "page_bytes.h"
#include "picture.h"
#include "portrait_file.h"

namespace {

// The picture being made into a portrait, or why it was refused, and what
// was last made of it: the portrait's GIF and the square it took.
Picture picture;
std::string picture_error;
std::string fitted;
FitCrop fitted_crop{};
static_assert(sizeof(FitCrop) == 3 * sizeof(uint32_t), "the page reads the square as 3 words");

}  // namespace

extern "C" {

// Reads the picture the page put at `path` (a name in the in-memory file
// system, removed here) as morvkit fit reads one. Returns 1 when it is held,
// its pixels at morvweb_picture_rgba; else 0, with morvkit's sentence about
// the file at morvweb_picture_error, which morvkit prints after the file's
// name. Replaces the picture held before.
int morvweb_read_picture(const char *path) {
  // A hostile GIF's storage failure is a refusal, as it is in morvkit.
  ReturnOnStorageFailure(true);
  picture = Picture{};
  picture_error.clear();
  const bool read = ReadPicture(path, &picture, &picture_error);
  std::remove(path);
  if (!read) picture = Picture{};
  return read ? 1 : 0;
}

const char *morvweb_picture_error() {
  return picture_error.c_str();
}

// The held picture: rows of RGBA8, top first, width x height pixels.
const uint8_t *morvweb_picture_rgba() {
  return picture.rgba.data();
}

uint32_t morvweb_picture_width() {
  return picture.width;
}

uint32_t morvweb_picture_height() {
  return picture.height;
}

// The most of a file that ReadPicture reads before it refuses the file, so
// that the page need hand it no more than one byte past that.
static_assert(kPictureMaxFileBytes < (size_t(1) << 31), "the page takes the limit as a number");
uint32_t morvweb_picture_max_file_bytes() {
  return uint32_t(kPictureMaxFileBytes);
}

// The held picture made into a portrait on the 256 colours at `colors`
// (768 bytes), through the square at (crop_x, crop_y) of side crop_size (as
// FitOptions takes them: -1 and 0 for the centred largest), with error
// diffusion when `dither`, transparent pixels taking `transparent`. Returns
// the size of the GIF at morvweb_fitted, or -1.
int32_t morvweb_fit(const uint8_t *colors, int32_t crop_x, int32_t crop_y, uint32_t crop_size,
                    int dither, uint32_t transparent) {
  ReturnOnStorageFailure(true);
  fitted.clear();
  if (picture.rgba.empty() || transparent > 255) return -1;
  const FitPicture held{picture.width, picture.height, picture.rgba.data()};
  FitOptions options;
  options.crop_x = crop_x;
  options.crop_y = crop_y;
  options.crop_size = crop_size;
  options.dither = dither != 0;
  options.transparent_index = uint8_t(transparent);
  fitted_crop = CropFor(held, options);
  gifimgtype *image = FitPortrait(held, PaletteFrom(colors), options);
  if (image == nullptr) return -1;
  const bool written = PortraitFileBytes(*image, &fitted);
  DeallocatePalette(image->palette);
  DeallocateImage(image);
  return written ? int32_t(fitted.size()) : -1;
}

const uint8_t *morvweb_fitted() {
  return reinterpret_cast<const uint8_t *>(fitted.data());
}

// The square the last fit took: x, y and side.
const uint32_t *morvweb_fitted_crop() {
  return &fitted_crop.x;
}

}  // extern "C"
