// morvpal: the portrait palette's colour groups.
//
// A colour group is a range of palette indices standing for one colour in
// several shades: its first index is taken for the brightest input, its last
// for the darkest.
#ifndef MORVPORT_MORVPAL_H
#define MORVPORT_MORVPAL_H

#include <cstdint>

constexpr int16_t mpalcnt = 25;

// Rows of (first index, last index). Rows 0 and 1 are single-index groups;
// index 50 lies in rows 1 and 6, and the lookup order makes row 1 win.
extern const int16_t mpalgroups[mpalcnt][2];

// The first row containing index i, or -1 when i lies in no group.
int16_t mpalmatch(uint8_t i);

// A shade may never land on the single-index groups 11 and 50: they move to
// the neighbouring shade.
uint8_t mpalapprove(uint8_t i);

#endif
