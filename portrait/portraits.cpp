// Reading and checking the two portraits of a run: the tool and the web page
// both go through here, so that they print the same lines and refuse the same
// files in the same order. Shared with the page, so it lives with the tool
// that owns it, where the page's build reaches it.
#include "portraits.h"

#include <cstdio>

#include "gifcode.h"
#include "platform.h"

namespace {

constexpr uint16_t kPortraitSize = 95;
constexpr int16_t kPortraitColors = 256;

// A file without an image fails the size check and an image without a
// colour table fails the colours check: neither is read through.
bool IsPortraitSize(const gifglbltype *global, const gifimgtype *image) {
  return image != nullptr && global->width == kPortraitSize && global->height == kPortraitSize &&
         image->width == kPortraitSize && image->height == kPortraitSize;
}

bool HasPortraitColors(const gifimgtype *image) {
  return image->palette != nullptr && image->palette->totalcolors == kPortraitColors;
}

bool IsPortrait(const gifglbltype *global, const gifimgtype *image) {
  return IsPortraitSize(global, image) && HasPortraitColors(image);
}

// Prints the refusal for a portrait that fails a check; true when it passes.
bool CheckPortrait(const char *name, const gifglbltype *global, const gifimgtype *image) {
  if (!IsPortraitSize(global, image)) {
    platform::PrintText(stdout, "%s is not 95x95\n", name);
    return false;
  }
  if (!HasPortraitColors(image)) {
    platform::PrintText(stdout, "%s is not 256 colors\n", name);
    return false;
  }
  return true;
}

void ReleaseImage(const gifglbltype *global, gifimgtype *image) {
  if (image != nullptr && (global == nullptr || image->palette != global->palette))
    DeallocatePalette(image->palette);
  DeallocateImage(image);
}

}  // namespace

void PrintUsage() {
  platform::PrintText(stdout, "morvport <output GIF> <input GIF> <template GIF>\n");
}

PortraitsRead ReadPortraits(const char *inpath, const char *inname, const char *tpath,
                            const char *tname, PortraitPair *pair) {
  // The template is opened only once the input is known to be a GIF.
  FILE *ingif = ReadGIF(&pair->inglobal, inpath);
  if (ingif == nullptr) {
    PrintUsage();
    return kInputUnreadable;
  }
  FILE *tgif = ReadGIF(&pair->tglobal, tpath);
  if (tgif == nullptr) {
    std::fclose(ingif);
    PrintUsage();
    return kTemplateUnreadable;
  }

  platform::PrintText(stdout, "Reading %s...\n", inname);
  pair->addimg = ReadImageDescriptor(pair->inglobal, ingif);
  platform::PrintText(stdout, "Reading %s...\n", tname);
  pair->timg = ReadImageDescriptor(pair->tglobal, tgif);
  // The checks need only the descriptors, so the pixels are decoded only for
  // a run that passes them: a refused portrait costs no more than its sizing,
  // however large an image it declares. Decoding prints nothing, so the lines
  // stay those of a run that decodes first.
  const bool ready =
      IsPortrait(pair->inglobal, pair->addimg) && IsPortrait(pair->tglobal, pair->timg);
  if (ready) {
    ReadLWZImage(pair->addimg, ingif);
    ReadLWZImage(pair->timg, tgif);
  }
  std::fclose(ingif);
  std::fclose(tgif);
  if (ready) return kPortraitsReady;

  if (!CheckPortrait(inname, pair->inglobal, pair->addimg)) return kInputRefused;
  CheckPortrait(tname, pair->tglobal, pair->timg);
  return kTemplateRefused;
}

void ReleasePortraits(PortraitPair *pair) {
  ReleaseImage(pair->inglobal, pair->addimg);
  ReleaseImage(pair->tglobal, pair->timg);
  DeallocateGlobal(pair->inglobal);
  DeallocateGlobal(pair->tglobal);
  *pair = PortraitPair{};
}
