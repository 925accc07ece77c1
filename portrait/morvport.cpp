// morvport: recolours a 95 x 95, 256-colour portrait under a template.
//
//   morvport <output GIF> <input GIF> <template GIF>
//
// Every message goes to standard output. Status 0 for a completed run, the
// usage line and a refused portrait; 1 for an output that cannot be written
// (and for pixel storage that cannot be had, through FatalError).
#include <cstdio>
#include <cstdlib>

#include "agif.h"
#include "gifcode.h"
#include "morvport.h"
#include "outfile.h"

namespace {

constexpr uint16_t kPortraitSize = 95;
constexpr int16_t kPortraitColors = 256;

// The run's records stay reachable until the program ends, which releases
// them; nothing is freed by hand on the way out.
gifglbltype *inglobal = nullptr;
gifglbltype *tglobal = nullptr;
gifimgtype *addimg = nullptr;
gifimgtype *timg = nullptr;

void Title() {
  std::printf("%s\n", "Morvanta Portrait Palette Utility, v0.1");
}

[[noreturn]] void Usage() {
  std::printf("morvport <output GIF> <input GIF> <template GIF>\n");
  std::exit(0);
}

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

void CheckPortrait(const char *name, const gifglbltype *global, const gifimgtype *image) {
  if (!IsPortraitSize(global, image)) {
    std::printf("%s is not 95x95\n", name);
    std::exit(0);
  }
  if (!HasPortraitColors(image)) {
    std::printf("%s is not 256 colors\n", name);
    std::exit(0);
  }
}

[[noreturn]] void WriteError(const char *name) {
  std::printf("Write Error! Can't write to %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  Title();
  if (argc != 4) Usage();
  const char *outname = argv[1];
  const char *inname = argv[2];
  const char *tname = argv[3];

  FILE *ingif = ReadGIF(&inglobal, inname);
  if (ingif == nullptr) Usage();
  FILE *tgif = ReadGIF(&tglobal, tname);
  if (tgif == nullptr) Usage();

  std::printf("Reading %s...\n", inname);
  addimg = ReadImageDescriptor(inglobal, ingif);
  std::printf("Reading %s...\n", tname);
  timg = ReadImageDescriptor(tglobal, tgif);
  // The checks need only the descriptors, so the pixels are decoded only for
  // a run that passes them: a refused portrait costs no more than its sizing,
  // however large an image it declares. Decoding prints nothing, so the lines
  // and statuses stay those of a run that decodes first.
  if (IsPortrait(inglobal, addimg) && IsPortrait(tglobal, timg)) {
    ReadLWZImage(addimg, ingif);
    ReadLWZImage(timg, tgif);
  }
  std::fclose(ingif);
  std::fclose(tgif);

  CheckPortrait(inname, inglobal, addimg);
  CheckPortrait(tname, tglobal, timg);

  std::printf("Updating...\n");
  RecolorPortrait(addimg, timg);

  std::printf("Writing to %s...\n", outname);
  // The result is encoded whole before the output is touched, and put in
  // place so that a failed run never destroys the file already at the
  // output path, which may be the input or the template itself.
  EncodedOutput out;
  if (!BeginOutput(&out)) WriteError(outname);
  WriteGlobal(inglobal, out.fp);
  WriteImage(inglobal, addimg, out.fp);
  const bool encoded = EndGIF(out.fp);
  if (!encoded || !PutOutput(outname, out)) WriteError(outname);
  EndOutput(&out);

  std::printf("Done.");
  return 0;
}
