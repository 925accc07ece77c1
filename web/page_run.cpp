// The page's run of the tool: from portraits given as bytes to the result as
// bytes, on the tool's own library and recolouring. The page's other entry
// points are its palette chart (page_roles.cpp), its picture session
// (page_picture.cpp) and its palette files (page_palette_file.cpp).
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
#include <cstdio>

#include "agif.h"
#include "page_bytes.h"
#include "platform.h"
#include "portraits.h"
#include "run.h"

namespace {

// Who made the run stop, as the page shows it beside that file.
enum Culprit : int { kNone = 0, kInput = 1, kTemplate = 2, kOutput = 3 };

platform::MemoryStream result{};
// Whether the portrait that the last run refused had no image: none in the
// file, or none that could be stored.
bool refused_without_image = false;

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

}  // extern "C"
