// A portrait's GIF file written in memory, through the library's own writer.
#include "portrait_file.h"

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
