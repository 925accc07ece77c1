// The steps and lines of a run around the reading of its portraits
// (portraits.h): the title, the recolouring and encoding of the result, and
// how the run ends. The tool and the web page both run through here, so
// that they print the same lines in the same order.
#ifndef MORVPORT_RUN_H
#define MORVPORT_RUN_H

#include "platform.h"
#include "portraits.h"

// The title line every run starts with.
void PrintTitle();

// Recolours pair.addimg under pair.timg and encodes the input's screen and
// image as a GIF89a file into *out, printing "Updating..." and then
// "Writing to <outname>...". False when the bytes could not be had, which
// is a write error (PrintWriteError); *out is the caller's to end either way.
bool RecolorAndEncode(const PortraitPair &pair, const char *outname, platform::MemoryStream *out);

// "Write Error! Can't write to <outname>" and a line end.
void PrintWriteError(const char *outname);

// "Done.", without a line end: a completed run's last line.
void PrintDone();

#endif
