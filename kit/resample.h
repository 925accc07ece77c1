// A square of a picture resampled to a side of a few pixels by area
// averaging in linear light: each new pixel is the mean of the picture over
// the part of the square it covers, source pixels cut by its edges counted
// by the fraction inside.
#ifndef MORVPORT_RESAMPLE_H
#define MORVPORT_RESAMPLE_H

#include <cstdint>
#include <vector>

#include "colour_space.h"
#include "fit.h"

// A resampled pixel: its coverage (the mean alpha, 0..1) and the mean linear
// colour of what covers it, each source pixel weighted by its alpha; black
// where nothing does.
struct CoveredPixel {
  LinearRgb colour;
  double alpha;
};

// side x side pixels, rows top first, of the square `crop` of `picture`,
// which must lie inside it and have a side of at least 1.
std::vector<CoveredPixel> ResampleSquare(const FitPicture &picture, const FitCrop &crop,
                                         uint32_t side);

#endif
