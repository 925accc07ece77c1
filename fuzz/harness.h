// The fuzz harness: any byte string read as a GIF file the way a user's file
// is read, and written back and read again. The libFuzzer targets, their
// replay mains and the robustness tests all go through these two functions,
// so a saved input behaves the same under each of them.
#ifndef MORVPORT_FUZZ_HARNESS_H
#define MORVPORT_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agif.h"

namespace fuzzgif {

// What reading a byte string came to.
enum class Outcome {
  kRefused,   // ReadGIF returned null: no signature, or too short for a screen
  kRead,      // ReadImage was called until it returned null
  kScreened,  // reading stopped before an image the reader sizes by design
              // fatally or at great cost (see ScreenedSizing in harness.cpp)
  kFault,     // the library broke a promise; `fault` says which
};

struct Result {
  Outcome outcome = Outcome::kRefused;
  int images = 0;     // images the reader returned
  std::string fault;  // for kFault
};

// Called for the logical screen once ReadGIF has accepted the bytes, and for
// every image ReadImage returns, before it is released.
struct Visitor {
  std::function<void(const gifglbltype &global)> screen;
  std::function<void(const gifglbltype &global, const gifimgtype &image)> image;
};

// How much image sizing one input may cost before the harness stops reading
// it, counted as harness.cpp's ScreenedSizing says: about 4 Mi pixels. The
// round trip reads and decodes everything twice and encodes it once, so it
// allows a quarter of that. kUnscreened reads whatever the bytes declare.
constexpr uint64_t kReadBudget = uint64_t(1) << 22;
constexpr uint64_t kRoundTripBudget = kReadBudget / 4;
constexpr uint64_t kUnscreened = UINT64_MAX;

// `data` as a file through ReadGIF, then ReadImage until it returns null,
// releasing every record, local colour tables included. Before each
// ReadImage the harness predicts, from the bytes alone, the Image Descriptor
// that call will meet; a returned image that disagrees with the prediction
// is a fault. Unless `budget` is kUnscreened, reading stops before an image
// whose sizing would end the program or take the input past `budget`.
Result ReadBytes(const uint8_t *data, size_t size, const Visitor &visitor = {},
                 uint64_t budget = kReadBudget);

// Reads `data` as ReadBytes does, writes the screen (and, for an input of
// odd length, a looping extension) and every image within the encoder's
// contract (a colour table, and pixel values its code size can carry) to a
// new GIF file, reads that back and compares screen, images and pixels. Any
// difference is a fault. The first read is screened with kRoundTripBudget;
// the written file is read unscreened.
Result RoundTrip(const uint8_t *data, size_t size);

}  // namespace fuzzgif

#endif
