// The chart of a palette's colour groups: its 256 entries as a 16 x 16 grid
// of squares, each colour group outlined and numbered with its row of
// mpalgroups. examples/colour-groups.gif is the chart of the samples'
// palette.
#ifndef MORVPORT_GROUP_CHART_H
#define MORVPORT_GROUP_CHART_H

#include "agif.h"

// The colour-group chart of a palette (what examples/colour-groups.gif shows
// for the samples) as an image on that palette. The image (452 x 678) has a
// new copy of `palette` as its palette (all 256 entries, totalcolors 256);
// null when storage fails. The caller releases the image and its palette.
// The frames and digits take the entry nearest black, the background the
// entry nearest light grey (207, 207, 207), both among the indices outside
// every colour group.
gifimgtype *DrawGroupChart(const gifpaltype &palette);

#endif
