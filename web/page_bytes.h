// What the page's entry files share: the bytes the page hands over put into
// the in-memory file system, where the library opens files by name, and a
// colour table from the page's 768 bytes.
#ifndef MORVPORT_WEB_PAGE_BYTES_H
#define MORVPORT_WEB_PAGE_BYTES_H

#include <cstdint>

#include "agif.h"

// The portraits and a template palette's GIF are handed to ReadGIF as files
// of the in-memory file system, since the library opens its input by name.
constexpr const char *kInputPath = "/morvweb-input.gif";
constexpr const char *kTemplatePath = "/morvweb-template.gif";

constexpr int16_t kPortraitColors = 256;

// Writes `size` bytes to a new file at `path`; false when the file cannot
// be made or written whole.
bool PutFile(const char *path, const uint8_t *bytes, uint32_t size);

// A table of 256 colours from the page's 768 bytes.
gifpaltype PaletteFrom(const uint8_t *colors);

#endif
