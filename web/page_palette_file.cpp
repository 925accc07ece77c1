// The page's palette files: a portrait's 256 colours written with the kit's
// own PaletteFileBytes, so that a download holds the bytes morvkit palette
// writes.
#include <string>

#include "page_bytes.h"
#include "palette_files.h"

namespace {

// The last palette file made, which the page copies out.
std::string palette_file;

}  // namespace

extern "C" {

// A palette file of the 256 colours at `colors`: format 0 GIMP (.gpl),
// 1 JASC (.pal), 2 Adobe (.act); `name` titles a GIMP palette. Returns its
// size, the bytes at morvweb_palette_file, or -1 for a format it lacks.
int32_t morvweb_palette_file(const uint8_t *colors, int format, const char *name) {
  constexpr PaletteFormat kFormats[] = {PaletteFormat::kGimp, PaletteFormat::kJasc,
                                        PaletteFormat::kAct};
  if (format < 0 || format > 2) return -1;
  palette_file = PaletteFileBytes(PaletteFrom(colors), kFormats[format], name);
  return int32_t(palette_file.size());
}

const uint8_t *morvweb_palette_file_bytes() {
  return reinterpret_cast<const uint8_t *>(palette_file.data());
}

}  // extern "C"
