// The page's palette chart: a template's colour table read from its first
// image descriptor, the colour-group table, and what the recolouring does
// with each index of that table, found by recolouring test columns with the
// tool's own RecolorPortrait rather than by restating its rules.
#include <cstdio>
#include <cstring>

#include "agif.h"
#include "morvpal.h"
#include "page_bytes.h"
#include "recolor.h"

namespace {

gifpaltype palette_seen{};
// What the recolouring does with a template index.
enum Role : uint8_t { kCopies = 0, kShades = 1, kKeepsInput = 2 };
uint8_t roles_seen[256] = {};
static_assert(sizeof palette_seen.color == 256 * 3, "the page reads the table as 768 bytes");

// Everything a read left behind, so that the page can read again and again.
void Release(gifglbltype *global, gifimgtype *image) {
  if (image != nullptr && global != nullptr && image->palette != global->palette) {
    DeallocatePalette(image->palette);
  }
  DeallocateImage(image);
  DeallocateGlobal(global);
}

// A single column of 256 pixels, every pixel `value`, indexing `palette`.
gifimgtype *ProbeColumn(gifpaltype *palette, uint8_t value) {
  gifimgtype *image = AllocateImage();
  if (image == nullptr) return nullptr;
  if (!SetImageWidth(image, 1) || !SetImageHeight(image, 256)) {
    DeallocateImage(image);
    return nullptr;
  }
  std::memset(image->pixels[0], value, 256);
  image->palette = palette;
  return image;
}

// A template column holding every index recolours inputs whose colours are
// all equally bright. An index whose result follows the input's pixel keeps
// the input; one whose result is itself for a dark and a bright input is
// copied; any other takes a shade of its group (a group of several indices
// has a first and a last shade, so its result cannot be the index itself
// for both).
void ProbeRoles(gifpaltype *tpalette) {
  std::memset(roles_seen, kCopies, sizeof roles_seen);
  gifpaltype *dark = AllocatePalette();
  gifpaltype *bright = AllocatePalette();
  gifimgtype *timg = ProbeColumn(tpalette, 0);
  if (dark != nullptr && bright != nullptr && timg != nullptr) {
    dark->totalcolors = bright->totalcolors = kPortraitColors;
    for (RGBtype &c : bright->color) c = {255, 255, 255};
    for (uint32_t i = 0; i < 256; ++i) timg->pixels[0][i] = uint8_t(i);
    gifimgtype *zero = ProbeColumn(dark, 0);
    gifimgtype *one = ProbeColumn(dark, 1);
    gifimgtype *lit = ProbeColumn(bright, 0);
    if (zero != nullptr && one != nullptr && lit != nullptr) {
      RecolorPortrait(zero, timg);
      RecolorPortrait(one, timg);
      RecolorPortrait(lit, timg);
      for (uint32_t i = 0; i < 256; ++i) {
        if (zero->pixels[0][i] != one->pixels[0][i]) {
          roles_seen[i] = kKeepsInput;
        } else if (zero->pixels[0][i] != i || lit->pixels[0][i] != i) {
          roles_seen[i] = kShades;
        }
      }
    }
    DeallocateImage(zero);
    DeallocateImage(one);
    DeallocateImage(lit);
  }
  DeallocateImage(timg);
  DeallocatePalette(dark);
  DeallocatePalette(bright);
}

}  // namespace

extern "C" {

int morvweb_group_count() {
  return mpalcnt;
}

// The colour group of palette index i, as the recolouring finds it.
int morvweb_group_of(int i) {
  return mpalmatch(uint8_t(i));
}

// mpalcnt rows of (first index, last index).
const int16_t *morvweb_groups() {
  return &mpalgroups[0][0];
}

// Reads the first image descriptor of a GIF for the page's palette chart and
// keeps the colour table its pixels index; the pixels are not decoded.
// Returns that table's number of colours, or -1 when the bytes are no GIF,
// hold no image or the image has no table.
int morvweb_read_palette(const uint8_t *bytes, uint32_t size) {
  ReturnOnStorageFailure(true);
  palette_seen = gifpaltype{};
  int count = -1;
  gifglbltype *global = nullptr;
  FILE *fp = PutFile(kTemplatePath, bytes, size) ? ReadGIF(&global, kTemplatePath) : nullptr;
  std::remove(kTemplatePath);
  if (fp == nullptr) return count;
  gifimgtype *image = ReadImageDescriptor(global, fp);
  std::fclose(fp);
  if (image != nullptr && image->palette != nullptr) {
    palette_seen = *image->palette;
    count = palette_seen.totalcolors;
    ProbeRoles(&palette_seen);
  }
  Release(global, image);
  return count;
}

// What the recolouring does with each template index, as morvweb_read_palette
// found it: 0 copies it, 1 takes a shade of its group, 2 keeps the input.
const uint8_t *morvweb_roles() {
  return roles_seen;
}

// The 256 entries of the table morvweb_read_palette kept, three bytes each.
const uint8_t *morvweb_palette() {
  return &palette_seen.color[0].red;
}

}  // extern "C"
