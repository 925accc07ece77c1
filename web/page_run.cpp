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
// same, so the lines differ only where the tool runs out of storage, and
// where no storage at all would do: an image 0 pixels wide that has rows.
// For a portrait refused without an image the page therefore runs again as
// the tool does, the storage failure ending the run (an exit, which reaches
// the page as a throw, after which the page drops that instance), and keeps
// that run's lines where its end is the one the tool meets too.
//
// For "Start from your own picture" it also reads one picture with
// morvkit's own ReadPicture, from a file the page put in the in-memory file
// system, so that the page takes, refuses and decodes pictures as morvkit
// does, in morvkit's words; holds its pixels, which the page draws too; and
// makes it into a portrait with the kit's own FitPortrait and
// PortraitFileBytes, and writes palette files with the kit's
// PaletteFileBytes: the same code as the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agif.h"
#include "fit.h"
#include "morvpal.h"
#include "recolor.h"
#include "palette_files.h"
#include "picture.h"
#include "platform.h"
#include "portrait_file.h"
#include "portraits.h"
#include "run.h"

namespace {

constexpr int16_t kPortraitColors = 256;

// The portraits are handed to ReadGIF as files of the in-memory file system,
// since the library opens its input by name.
constexpr const char *kInputPath = "/morvweb-input.gif";
constexpr const char *kTemplatePath = "/morvweb-template.gif";

// Who made the run stop, as the page shows it beside that file.
enum Culprit : int { kNone = 0, kInput = 1, kTemplate = 2, kOutput = 3 };

platform::MemoryStream result{};
// Whether the portrait that the last run refused had no image: none in the
// file, or none that could be stored.
bool refused_without_image = false;
gifpaltype palette_seen{};
// What the recolouring does with a template index.
enum Role : uint8_t { kCopies = 0, kShades = 1, kKeepsInput = 2 };
uint8_t roles_seen[256] = {};
static_assert(sizeof palette_seen.color == 256 * 3, "the page reads the table as 768 bytes");

// The picture being made into a portrait, or why it was refused, and what
// was last made of it: the portrait's GIF, the square it took, and the last
// palette file.
Picture picture;
std::string picture_error;
std::string fitted;
FitCrop fitted_crop{};
static_assert(sizeof(FitCrop) == 3 * sizeof(uint32_t), "the page reads the square as 3 words");
std::string palette_file;

// A table of 256 colours from the page's 768 bytes.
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

// Everything a read left behind, so that the page can run again and again.
void Release(gifglbltype *global, gifimgtype *image) {
  if (image != nullptr && global != nullptr && image->palette != global->palette) {
    DeallocatePalette(image->palette);
  }
  DeallocateImage(image);
  DeallocateGlobal(global);
}

int Run(const char *inname, const char *tname, const char *outname) {
  PrintTitle();

  PortraitPair pair{};
  const PortraitsRead read = ReadPortraits(kInputPath, inname, kTemplatePath, tname, &pair);
  const bool input_stopped = read == kInputUnreadable || read == kInputRefused;
  int culprit = read == kPortraitsReady ? kNone : input_stopped ? kInput : kTemplate;
  if (read == kInputRefused) refused_without_image = pair.addimg == nullptr;
  if (read == kTemplateRefused) refused_without_image = pair.timg == nullptr;
  if (culprit == kNone) {
    // The result stays here for the page to save: no file to replace.
    if (RecolorAndEncode(pair, outname, &result)) {
      PrintDone();
    } else {
      PrintWriteError(outname);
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
// caused the refusal: 1 the input, 2 the template, 3 the output. With
// `as_tool`, a storage failure ends the run as it ends the tool: its message,
// then exit status 1, which never returns here.
int morvweb_run(const uint8_t *in, uint32_t in_size, const char *inname, const uint8_t *tmpl,
                uint32_t tmpl_size, const char *tname, const char *outname, int as_tool) {
  // Each line reaches the page as it is printed, so that a run the library
  // ends leaves all its lines behind.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  ReturnOnStorageFailure(as_tool == 0);
  platform::EndMemoryStream(&result);
  refused_without_image = false;
  // A portrait that cannot even be stored is refused as a file the reader
  // cannot open, which is what the tool does with it.
  if (!PutFile(kInputPath, in, in_size)) std::remove(kInputPath);
  if (!PutFile(kTemplatePath, tmpl, tmpl_size)) std::remove(kTemplatePath);
  const int culprit = Run(inname, tname, outname);
  std::fflush(stdout);
  std::remove(kInputPath);
  std::remove(kTemplatePath);
  if (culprit != kNone) platform::EndMemoryStream(&result);
  return culprit;
}

// Whether the portrait that the last run refused had no image.
int morvweb_refused_without_image() {
  return refused_without_image ? 1 : 0;
}

const uint8_t *morvweb_result() {
  return reinterpret_cast<const uint8_t *>(result.data);
}

uint32_t morvweb_result_size() {
  return uint32_t(result.size);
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
  // As morvkit fit reads it: a GIF picture larger than the page reads is
  // refused before the library sizes it, which here would take the memory
  // it declares. Lifted again at once, so that the portraits are read as
  // the tool reads them, whichever instance reads them.
  static_assert(kPictureMaxPixels <= UINT32_MAX, "the library's bound is 32 bits wide");
  LimitImagePixels(uint32_t(kPictureMaxPixels));
  const bool read = ReadPicture(path, &picture, &picture_error);
  LimitImagePixels(0);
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
