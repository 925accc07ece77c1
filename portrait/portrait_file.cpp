// A portrait or chart image made on a palette, and its GIF file written in
// memory through the library's own writer. Shared by morvkit and the page,
// so it sits in portrait/, which both builds reach, beside the tool's own
// GIF output.
#include "portrait_file.h"

#include <algorithm>

#include "platform.h"

namespace {

// The screen's colour resolution field: 8 bits a primary, as a portrait's
// table holds them.
constexpr uint8_t kColourResolution = 7;

}  // namespace

bool PortraitFileBytes(const gifimgtype &image, std::string *bytes) {
  gifglbltype *global = AllocateGlobal();
  platform::MemoryStream out;
  if (global == nullptr || !platform::BeginMemoryStream(&out)) {
    DeallocateGlobal(global);
    return false;
  }
  global->width = image.width;
  global->height = image.height;
  global->resolution = kColourResolution;
  global->palette = image.palette;
  WriteGlobal(global, out.fp);
  WriteImage(global, &image, out.fp);
  const bool ok = EndGIF(out.fp) && platform::TakeMemoryBytes(&out);
  if (ok) bytes->assign(out.data, out.size);
  platform::EndMemoryStream(&out);
  global->palette = nullptr;  // the image's, not the screen's to release
  DeallocateGlobal(global);
  return ok;
}

gifimgtype *NewImageOnPalette(uint16_t width, uint16_t height, const gifpaltype &palette) {
  gifimgtype *image = AllocateImage();
  gifpaltype *copy = AllocatePalette();
  if (image == nullptr || copy == nullptr || !SetImageWidth(image, width) ||
      !SetImageHeight(image, height)) {
    DeallocateImage(image);
    DeallocatePalette(copy);
    return nullptr;
  }
  std::copy(palette.color, palette.color + 256, copy->color);
  copy->totalcolors = 256;
  copy->sorted = palette.sorted;
  image->palette = copy;
  image->delay = 0;
  return image;
}
