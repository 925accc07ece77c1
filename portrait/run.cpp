// The lines of a run and its steps from the portraits read to the result's
// bytes; see run.h.
#include "run.h"

#include <cstdio>

#include "agif.h"
#include "platform.h"
#include "recolor.h"

void PrintTitle() {
  platform::PrintText(stdout, "%s\n", "Morvanta Portrait Palette Utility, v0.1");
}

bool RecolorAndEncode(const PortraitPair &pair, const char *outname, platform::MemoryStream *out) {
  platform::PrintText(stdout, "Updating...\n");
  RecolorPortrait(pair.addimg, pair.timg);

  platform::PrintText(stdout, "Writing to %s...\n", outname);
  // The result is encoded whole before any file is touched.
  if (!platform::BeginMemoryStream(out)) return false;
  WriteGlobal(pair.inglobal, out->fp);
  WriteImage(pair.inglobal, pair.addimg, out->fp);
  return EndGIF(out->fp) && platform::TakeMemoryBytes(out);
}

void PrintWriteError(const char *outname) {
  platform::PrintText(stdout, "Write Error! Can't write to %s\n", outname);
}

void PrintDone() {
  platform::PrintText(stdout, "Done.");
}
