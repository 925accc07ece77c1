// Small helpers shared by the test programs.
#ifndef MORVPORT_TESTS_TESTUTIL_H
#define MORVPORT_TESTS_TESTUTIL_H

// The build picks the hash library: OpenSSL's libcrypto, or libgcrypt where
// there is no OpenSSL to link (the Windows build).
#ifdef MORVPORT_TESTS_GCRYPT
#include <gcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agif.h"
#include "teststreams.h"
#include "testsystem.h"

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

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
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
// output; *status receives the child's exit status, -1 when it did not exit.
// For the paths that end the program.
inline std::string ChildOutput(const std::function<void()> &run, int *status) {
  return testsys::ChildOutput(run, status);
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
  unsigned char digest[32];
  unsigned int length = sizeof digest;
#ifdef MORVPORT_TESTS_GCRYPT
  // libgcrypt wants to be set up once before its first call.
  static const bool ready = gcry_check_version(nullptr) != nullptr &&
                            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0) == 0;
  if (!ready) return "libgcrypt failed to start";
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data, size);
#else
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
#endif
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
  return teststreams::OpenBytes(bytes.data(), bytes.size());
}

// Runs `write` on a temporary stream and returns every byte it wrote.
template <typename Write>
Bytes CaptureWrites(Write write) {
  FILE *fp = teststreams::TempStream();
  write(fp);
  return teststreams::TakeBytes(fp);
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

// A new, empty directory in the system's temporary folder, named `prefix`
// and a random number; empty when none could be made.
inline std::string MakeTempDir(const std::string &prefix) {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(path, error)) return path.string();
  }
  return "";
}

// The names in `dir`, sorted.
inline std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `dir` and everything in it, whatever a test left read-only.
inline bool RemoveTree(const std::string &dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
       it.increment(error)) {
    // A link's own bits are not its target's, and the target may be no
    // test's at all.
    std::error_code ignored;
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  return fs::remove_all(dir, error) != static_cast<std::uintmax_t>(-1) && !error;
}

// The rows of a corpus manifest (tests/corpus/MANIFEST.tsv), each by column
// name from its header line.
inline std::vector<std::map<std::string, std::string>> ManifestRows(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream split(line);
    std::string cell;
    while (std::getline(split, cell, '\t')) cells.push_back(cell);
    if (columns.empty()) {
      columns = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < columns.size() && k < cells.size(); ++k) row[columns[k]] = cells[k];
    rows.push_back(row);
  }
  return rows;
}

// A test with a scratch directory of its own, in the system's temporary
// folder, made before the test and removed with everything in it after.
class ScratchTest : public testing::Test {
 protected:
  explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = MakeTempDir(prefix_);
    ASSERT_FALSE(dir_.empty()) << "no scratch directory";
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_TRUE(RemoveTree(dir_));
    }
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace testutil

#endif
