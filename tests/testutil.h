// Small helpers shared by the test programs.
#ifndef MORVPORT_TESTS_TESTUTIL_H
#define MORVPORT_TESTS_TESTUTIL_H

#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agif.h"

namespace testutil {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using Bytes = std::vector<uint8_t>;

struct ImageDeleter {
  void operator()(gifimgtype *image) const { DeallocateImage(image); }
};
struct GlobalDeleter {
  void operator()(gifglbltype *global) const { DeallocateGlobal(global); }
};
struct PaletteDeleter {
  void operator()(gifpaltype *palette) const { DeallocatePalette(palette); }
};
using ImagePtr = std::unique_ptr<gifimgtype, ImageDeleter>;
using GlobalPtr = std::unique_ptr<gifglbltype, GlobalDeleter>;
using PalettePtr = std::unique_ptr<gifpaltype, PaletteDeleter>;

// A width x height image whose pixel (x, y) is pick(x, y).
template <typename Pick>
ImagePtr PatternImage(uint16_t width, uint16_t height, Pick pick) {
  ImagePtr image(AllocateImage());
  SetImageWidth(image.get(), width);
  SetImageHeight(image.get(), height);
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t y = 0; y < height; ++y) image->pixels[x][y] = uint8_t(pick(x, y));
  return image;
}

inline ImagePtr MakeImage(uint16_t width, uint16_t height, uint8_t fill = 0) {
  return PatternImage(width, height, [fill](uint32_t, uint32_t) { return fill; });
}

// A reproducible pseudo-random pixel source, values below `colours`; for
// PatternImage.
struct Noise {
  uint32_t state;
  uint32_t colours;
  uint8_t operator()(uint32_t, uint32_t) {
    state = state * 1664525u + 1013904223u;
    return uint8_t((state >> 16) % colours);
  }
};

// Runs `run` in a child process and returns what it wrote on standard
// output; *status receives the child's wait status. For the paths that end
// the program.
inline std::string ChildOutput(const std::function<void()> &run, int *status) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    run();
    std::fflush(stdout);
    _exit(99);  // reached only when `run` returns
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

// Pixels row by row, the order GIF image data and the corpus checksums use.
inline Bytes RowMajor(const gifimgtype &image) {
  Bytes out;
  out.reserve(size_t(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) out.push_back(image.pixels[x][y]);
  return out;
}

inline std::string Sha256Hex(const uint8_t *data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

inline std::string Sha256Hex(const Bytes &bytes) {
  return Sha256Hex(bytes.data(), bytes.size());
}

// A read-only stream over `bytes`; the vector must outlive the stream.
inline FILE *OpenBytes(const Bytes &bytes) {
  static const uint8_t empty = 0;
  const void *data = bytes.empty() ? &empty : bytes.data();
  // An empty buffer still needs a valid address; it reads as end of file.
  FILE *fp = fmemopen(const_cast<void *>(data), bytes.empty() ? 1 : bytes.size(), "rb");
  if (fp != nullptr && bytes.empty()) std::fgetc(fp);
  return fp;
}

// Runs `write` on a temporary stream and returns every byte it wrote.
template <typename Write>
Bytes CaptureWrites(Write write) {
  FILE *fp = std::tmpfile();
  write(fp);
  std::fflush(fp);
  Bytes out(size_t(std::ftell(fp)));
  std::rewind(fp);
  if (!out.empty() && std::fread(out.data(), 1, out.size(), fp) != out.size()) out.clear();
  std::fclose(fp);
  return out;
}

inline Bytes ReadFileBytes(const std::string &path) {
  Bytes out;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return out;
  int c;
  while ((c = std::fgetc(fp)) != EOF) out.push_back(uint8_t(c));
  std::fclose(fp);
  return out;
}

inline bool WriteFileBytes(const std::string &path, const Bytes &bytes) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  // An empty vector's data() may be null, which fwrite must not be given.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return std::fclose(fp) == 0 && ok;
}

}  // namespace testutil

#endif
