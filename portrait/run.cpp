// The lines of a run and its steps from the portraits read to the result's
// bytes; see run.h.
#include "run.h"

#include <cstdio>

#include "agif.h"
#include "morvport.h"

void PrintTitle() {
  std::printf("%s\n", "Morvanta Portrait Palette Utility, v0.1");
}

bool RecolorAndEncode(const PortraitPair &pair, const char *outname, platform::MemoryStream *out) {
  std::printf("Updating...\n");
  RecolorPortrait(pair.addimg, pair.timg);

  std::printf("Writing to %s...\n", outname);
  // The result is encoded whole before any file is touched.
  if (!platform::BeginMemoryStream(out)) return false;
  WriteGlobal(pair.inglobal, out->fp);
  WriteImage(pair.inglobal, pair.addimg, out->fp);
  return EndGIF(out->fp) && platform::TakeMemoryBytes(out);
}

void PrintWriteError(const char *outname) {
  std::printf("Write Error! Can't write to %s\n", outname);
}

void PrintDone() {
  std::printf("Done.");
}
