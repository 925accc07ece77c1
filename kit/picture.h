// Pictures read from files for morvkit and the page (which hands the
// picture over as a file of its in-memory file system): PNG by libpng, JPEG
// by libjpeg-turbo, GIF by the library, each as rows of RGBA8, with every
// limit checked before a pixel is decoded.
#ifndef MORVPORT_PICTURE_H
#define MORVPORT_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What morvkit reads, at most; SECURITY.md gives what they cost.
constexpr size_t kPictureMaxFileBytes = size_t(64) << 20;
constexpr uint32_t kPictureMaxSide = 16384;
constexpr uint64_t kPictureMaxPixels = uint64_t(1) << 25;  // 32 Mi, e.g. 8192 x 4096
// What the PNG and JPEG decoder may allocate at once, beside the pixels it
// returns: its working storage, per pixel the picture declares, and a
// little more for its tables and a PNG's rows. (measured: about 6 for a
// progressive JPEG without subsampling, which holds every coefficient, the
// most; libpng holds rows, not pixels. The margin is for kinds not measured.)
constexpr size_t kPictureDecodeBytesPerPixel = 32;
constexpr size_t kPictureDecodeSlack = size_t(4) << 20;
// A progressive JPEG is decoded scan by scan over the whole picture, so its
// time grows with the number of scans; encoders write about ten. Counted as
// the decoder reads each scan's start.
constexpr int kPictureMaxJpegScans = 100;

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top first, 4 bytes a pixel, alpha 255 opaque
};

// Reads the picture at `path` (a UTF-8 name) into *picture. False with
// *error set to a sentence about the file (without its name) when it cannot
// be read, is none of the three formats, breaks a limit above or is damaged.
bool ReadPicture(const char *path, Picture *picture, std::string *error);

// The same for a PNG or JPEG file held whole in the `size` bytes at `data`
// (which the caller keeps). A GIF is read by the library from its file, so
// ReadPicture reads it; here it is refused with a sentence that says so.
bool ReadPictureFromMemory(const uint8_t *data, size_t size, Picture *picture, std::string *error);

#endif
