// A program of someone else's, built against the installed package twice,
// once found by CMake and once through pkg-config: it includes the headers by
// their installed names, checks that they carry the package's version, and
// uses the model and the codec.
//
//   consumer <scratch directory>
#include <morvport/agif.h>
#include <morvport/gifcode.h>

#include <cstdio>
#include <cstring>
#include <string>

static_assert(__cplusplus >= 201703L, "the package asks its consumers for C++17");

namespace {

int failures = 0;

void Check(bool ok, const std::string &what) {
  if (!ok) {
    std::printf("failed: %s\n", what.c_str());
    ++failures;
  }
}

// Codes a small image with the codec and decodes it again.
void RoundTrip(const std::string &dir) {
  gifimgtype *image = AllocateImage();
  SetImageWidth(image, 3);
  SetImageHeight(image, 2);
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 2; ++y) image->pixels[x][y] = uint8_t(x * 2 + y);
  const std::string path = dir + "/codes";
  FILE *fp = std::fopen(path.c_str(), "w+b");
  Check(fp != nullptr, "open " + path);
  if (fp == nullptr) return;
  WriteLWZImage(image, fp);
  std::rewind(fp);
  gifimgtype *back = AllocateImage();
  SetImageWidth(back, 3);
  SetImageHeight(back, 2);
  ReadLWZImage(back, fp);
  std::fclose(fp);
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 2; ++y) Check(back->pixels[x][y] == x * 2 + y, "pixel round trip");
  DeallocateImage(back);
  DeallocateImage(image);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::printf("consumer <scratch directory>\n");
    return 2;
  }
  char parts[32];
  std::snprintf(parts, sizeof parts, "%d.%d.%d", MORVPORT_VERSION_MAJOR, MORVPORT_VERSION_MINOR,
                MORVPORT_VERSION_PATCH);
  Check(std::strcmp(MORVPORT_VERSION, PACKAGE_VERSION) == 0,
        std::string("header version ") + MORVPORT_VERSION + ", package " + PACKAGE_VERSION);
  Check(std::strcmp(parts, MORVPORT_VERSION) == 0,
        std::string("version macros ") + parts + " and " + MORVPORT_VERSION);
  RoundTrip(argv[1]);
  return failures == 0 ? 0 : 1;
}
