// The colour spaces a picture passes through on its way to a portrait:
// sRGB as files store it, linear light where pixels are averaged, and OKLab,
// where distances between colours follow what the eye sees, for choosing a
// palette entry.
#ifndef MORVPORT_COLOUR_SPACE_H
#define MORVPORT_COLOUR_SPACE_H

#include <cstdint>

struct LinearRgb {
  double r, g, b;
};

struct Oklab {
  double L, a, b;
};

// An sRGB component 0..255 as linear light 0..1.
double SrgbToLinear(uint8_t component);

Oklab LinearToOklab(const LinearRgb &c);

// The squared distance between two colours in OKLab.
inline double OklabDistance2(const Oklab &x, const Oklab &y) {
  const double dL = x.L - y.L, da = x.a - y.a, db = x.b - y.b;
  return dL * dL + da * da + db * db;
}

#endif
