// The portrait palette's table of colour groups and its two lookups: the
// group an index lies in, and the index the recolouring writes for one.
#include "morvpal.h"

const int16_t mpalgroups[mpalcnt][2] = {
    {11, 11},   {50, 50},   {16, 23},   {24, 31},   {32, 39},   {40, 47},   {48, 55},
    {56, 63},   {64, 71},   {72, 79},   {80, 87},   {88, 95},   {96, 103},  {104, 111},
    {112, 119}, {120, 127}, {128, 135}, {136, 143}, {144, 159}, {160, 175}, {176, 191},
    {199, 206}, {208, 223}, {224, 231}, {234, 239},
};

int16_t mpalmatch(uint8_t i) {
  for (int16_t n = 0; n < mpalcnt; ++n) {
    if (mpalgroups[n][0] <= i && i <= mpalgroups[n][1]) return n;
  }
  return -1;
}

uint8_t mpalapprove(uint8_t i) {
  // The result 12 lies in no group, so mpalmatch gives -1 for it, while 51 matches row 6.
  if (i == 11) return 12;
  if (i == 50) return 51;
  return i;
}
