// morvport: recolours a 95 x 95, 256-colour portrait under a template.
//
//   morvport <output GIF> <input GIF> <template GIF>
//
// Every message goes to standard output. Status 0 for a completed run, the
// usage line and a refused portrait; 1 for an output that cannot be written
// (and for pixel storage that cannot be had).
#include <cstdio>
#include <cstdlib>

#include "agif.h"
#include "platform.h"
#include "portraits.h"
#include "run.h"

namespace {

// The run's records stay reachable until the program ends, which releases
// them; nothing is freed by hand on the way out.
PortraitPair portraits{};

[[noreturn]] void WriteError(const char *name) {
  PrintWriteError(name);
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  argv = platform::Utf8Arguments(argc, argv);
  PrintTitle();
  if (argc != 4) {
    PrintUsage();
    // A file dropped on the executable lands here, in a window that would
    // close before the usage line could be read.
    platform::PauseIfOwnConsole();
    return 0;
  }
  const char *outname = argv[1];
  const char *inname = argv[2];
  const char *tname = argv[3];

  // A refusal has printed its lines; like the usage line, it ends the run
  // with status 0.
  if (ReadPortraits(inname, inname, tname, tname, &portraits) != kPortraitsReady) return 0;

  // The result is put in place so that a failed run never destroys the file
  // already at the output path, which may be the input or the template
  // itself.
  platform::MemoryStream out;
  if (!RecolorAndEncode(portraits, outname, &out) ||
      !platform::ReplaceFile(outname, out.data, out.size))
    WriteError(outname);
  platform::EndMemoryStream(&out);

  PrintDone();
  return 0;
}
