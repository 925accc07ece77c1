// The part of a run that the tool and the web page share: reading the input
// and the template portraits and checking them, with the tool's own lines.
// It lives with the tool, which owns it; the page's build reaches it here.
#ifndef MORVPORT_PORTRAITS_H
#define MORVPORT_PORTRAITS_H

#include "agif.h"

// The records of one run's two portraits; any may be null where reading
// stopped before it.
struct PortraitPair {
  gifglbltype *inglobal;
  gifglbltype *tglobal;
  gifimgtype *addimg;
  gifimgtype *timg;
};

// How reading the two portraits ended; anything but kPortraitsReady is a
// refusal whose lines have been printed.
enum PortraitsRead {
  kPortraitsReady,
  kInputUnreadable,     // not a GIF, or cannot be opened: the usage line
  kTemplateUnreadable,  // the same for the template
  kInputRefused,        // "... is not 95x95" or "... is not 256 colors"
  kTemplateRefused,
};

// Prints the usage line.
void PrintUsage();

// Opens the input at `inpath` and the template at `tpath`, reads the first
// image of each and checks that both are 95 x 95 portraits with 256 colours,
// printing the lines a run prints on the way, with the files named `inname`
// and `tname`. Both streams are closed on return. On kPortraitsReady both
// images hold their pixels; otherwise pixels may not have been decoded. The
// records are stored in *pair as they are made and belong to the caller
// (ReleasePortraits).
PortraitsRead ReadPortraits(const char *inpath, const char *inname, const char *tpath,
                            const char *tname, PortraitPair *pair);

// Releases every record of *pair, including an image's own colour table, and
// leaves it empty.
void ReleasePortraits(PortraitPair *pair);

#endif
