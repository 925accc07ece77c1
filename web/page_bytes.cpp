// Bytes from the page put into the in-memory file system, and a colour table
// from the page's bytes: the helpers each of the page's entry files uses.
#include "page_bytes.h"

#include <cstdio>
#include <cstring>

gifpaltype PaletteFrom(const uint8_t *colors) {
  gifpaltype palette{};
  palette.totalcolors = kPortraitColors;
  std::memcpy(&palette.color[0].red, colors, sizeof palette.color);
  return palette;
}

bool PutFile(const char *path, const uint8_t *bytes, uint32_t size) {
  FILE *fp = std::fopen(path, "wb");
  if (fp == nullptr) return false;
  const bool whole = std::fwrite(bytes, 1, size, fp) == size;
  return std::fclose(fp) == 0 && whole;
}
