// The page's entry point: the tool's run from portraits given as bytes to the
// result as bytes, on the tool's own library and recolouring.
//
// morvweb_run reads and checks the portraits through the tool's own
// ReadPortraits, so the lines, the checks, their order and the refusal texts
// are the tool's, naming the files by the names the page passes; then it
// recolours and writes as the tool's main does. It differs only where a page
// has no command line and no disk: the portraits arrive as bytes, the result
// stays in memory, and a refusal returns to the page instead of ending the
// program. The browser tests compare its lines with the built tool's, case by
// case.
//
// A page must never be ended by a file, so the library hands its storage
// failures back here (ReturnOnStorageFailure) instead of ending the program
// with its message as it does in the tool: an image whose pixels cannot be
// stored is read as no image, and the portrait is refused as one without an
// image is. The tool only reserves the storage that a file declares, and
// refuses a file declaring more than a page can hold for its size all the
// same, so the lines differ only where the tool itself runs out of storage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agif.h"
#include "morvpal.h"
#include "morvport.h"
#include "portraits.h"

namespace {

constexpr int16_t kPortraitColors = 256;

// The portraits are handed to ReadGIF as files of the in-memory file system,
// since the library opens its input by name.
constexpr const char *kInputPath = "/morvweb-input.gif";
constexpr const char *kTemplatePath = "/morvweb-template.gif";

// Who made the run stop, as the page shows it beside that file.
enum Culprit : int { kNone = 0, kInput = 1, kTemplate = 2, kOutput = 3 };

char *result = nullptr;
size_t result_size = 0;
gifpaltype palette_seen{};
// What the recolouring does with a template index.
enum Role : uint8_t { kCopies = 0, kShades = 1, kKeepsInput = 2 };
uint8_t roles_seen[256] = {};
static_assert(sizeof palette_seen.color == 256 * 3, "the page reads the table as 768 bytes");

bool PutFile(const char *path, const uint8_t *bytes, uint32_t size) {
  FILE *fp = std::fopen(path, "wb");
  if (fp == nullptr) return false;
  const bool whole = std::fwrite(bytes, 1, size, fp) == size;
  return std::fclose(fp) == 0 && whole;
}

// Everything a read left behind, so that the page can run again and again.
void Release(gifglbltype *global, gifimgtype *image) {
  if (image != nullptr && global != nullptr && image->palette != global->palette) {
    DeallocatePalette(image->palette);
  }
  DeallocateImage(image);
  DeallocateGlobal(global);
}

int Run(const char *inname, const char *tname, const char *outname) {
  std::printf("%s\n", "Morvanta Portrait Palette Utility, v0.1");

  PortraitPair pair{};
  int culprit = kNone;
  switch (ReadPortraits(kInputPath, inname, kTemplatePath, tname, &pair)) {
    case kPortraitsReady:
      break;
    case kInputUnreadable:
    case kInputRefused:
      culprit = kInput;
      break;
    case kTemplateUnreadable:
    case kTemplateRefused:
      culprit = kTemplate;
      break;
  }
  if (culprit == kNone) {
    std::printf("Updating...\n");
    RecolorPortrait(pair.addimg, pair.timg);

    std::printf("Writing to %s...\n", outname);
    FILE *out = open_memstream(&result, &result_size);
    bool written = false;
    if (out != nullptr) {
      WriteGlobal(pair.inglobal, out);
      WriteImage(pair.inglobal, pair.addimg, out);
      written = EndGIF(out);
    }
    if (written) {
      std::printf("Done.");
    } else {
      std::printf("Write Error! Can't write to %s\n", outname);
      culprit = kOutput;
    }
  }
  ReleasePortraits(&pair);
  return culprit;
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

// Asks the recolouring itself what it does with each index of a template
// palette, rather than restating its rules here: a template column holding
// every index recolours inputs whose colours are all equally bright. An
// index whose result follows the input's pixel keeps the input; one whose
// result is itself for a dark and a bright input is copied; any other takes
// a shade of its group (a group of several indices has a first and a last
// shade, so its result cannot be the index itself for both).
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

// Runs the tool on the input and template bytes, naming them inname and
// tname in its lines, and the result outname. The tool's lines go to
// standard output. Returns 0 when morvweb_result holds the result, else who
// caused the refusal: 1 the input, 2 the template, 3 the output.
int morvweb_run(const uint8_t *in, uint32_t in_size, const char *inname, const uint8_t *tmpl,
                uint32_t tmpl_size, const char *tname, const char *outname) {
  ReturnOnStorageFailure(true);
  std::free(result);
  result = nullptr;
  result_size = 0;
  // A portrait that cannot even be stored is refused as a file the reader
  // cannot open, which is what the tool does with it.
  if (!PutFile(kInputPath, in, in_size)) std::remove(kInputPath);
  if (!PutFile(kTemplatePath, tmpl, tmpl_size)) std::remove(kTemplatePath);
  const int culprit = Run(inname, tname, outname);
  std::fflush(stdout);
  std::remove(kInputPath);
  std::remove(kTemplatePath);
  if (culprit != kNone) {
    std::free(result);
    result = nullptr;
    result_size = 0;
  }
  return culprit;
}

const uint8_t *morvweb_result() {
  return reinterpret_cast<const uint8_t *>(result);
}

uint32_t morvweb_result_size() {
  return uint32_t(result_size);
}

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

// Reads the first image of a GIF for the page's palette chart and keeps the
// colour table its pixels index. Returns that table's number of colours, or
// -1 when the bytes are no GIF, hold no image or the image has no table.
int morvweb_read_palette(const uint8_t *bytes, uint32_t size) {
  ReturnOnStorageFailure(true);
  palette_seen = gifpaltype{};
  int count = -1;
  gifglbltype *global = nullptr;
  FILE *fp = PutFile(kTemplatePath, bytes, size) ? ReadGIF(&global, kTemplatePath) : nullptr;
  std::remove(kTemplatePath);
  if (fp == nullptr) return count;
  gifimgtype *image = ReadImage(global, fp);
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
