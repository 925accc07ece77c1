// Pictures read from files for morvkit and the page (which hands the
// picture over as a file of its in-memory file system): PNG and JPEG by
// stb_image, GIF by the library, each as rows of RGBA8, with every limit
// checked before a pixel is decoded.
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
// What the PNG and JPEG decoder may hold at once: its working storage and
// the pixels it returns, per pixel the picture declares, and a little more.
// (measured: 28 for an interlaced 16-bit RGBA PNG, the most; 13 for a
// progressive JPEG without subsampling; 5 to 8 for the common kinds).
constexpr size_t kPictureDecodeBytesPerPixel = 32;
constexpr size_t kPictureDecodeSlack = size_t(4) << 20;
// A progressive JPEG is decoded scan by scan over the whole picture, so its
// time grows with the number of scans; encoders write about ten.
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

#endif
