// A program of someone else's, built against the installed package twice,
// once found by CMake and once through pkg-config: it includes the headers by
// their installed names, checks that they carry the package's version, uses
// the model and the codec, ends on its own failures through the library's
// exported FatalError, and reads files that would end a program by default
// with the storage failures handed back.
//
//   consumer <scratch directory> <GIF files whose image cannot be sized>...
#include <morvport/agif.h>
#include <morvport/gifcode.h>

#include <cstdio>
#include <cstdlib>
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
  if (fp == nullptr) FatalError("cannot open the scratch file");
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

// Each file declares an image 0 columns wide with rows, which no storage can
// hold: the reader hands the failure back as a null image, and the records
// it made stay the caller's to release.
void UnsizableImages(int count, char **files) {
  for (int k = 0; k < count; ++k) {
    const std::string name = files[k];
    gifglbltype *global = nullptr;
    FILE *fp = ReadGIF(&global, files[k]);
    Check(fp != nullptr, name + ": not read as a GIF");
    if (fp == nullptr) continue;
    Check(ReadImage(global, fp) == nullptr, name + ": an image came back");
    std::fclose(fp);
    DeallocateGlobal(global);
  }
  // The sizing calls themselves report the failure and change nothing.
  gifimgtype *image = AllocateImage();
  Check(!SetImageHeight(image, 5), "a height for an image of width 0 was accepted");
  Check(image->width == 0 && image->height == 0 && image->pixels == nullptr,
        "a failed sizing changed the image");
  Check(SetImageWidth(image, 2) && SetImageHeight(image, 5), "an image of 2 x 5 was refused");
  DeallocateImage(image);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::printf("consumer <scratch directory> <GIF files whose image cannot be sized>...\n");
    return 2;
  }
  ReturnOnStorageFailure(true);
  char parts[32];
  std::snprintf(parts, sizeof parts, "%d.%d.%d", MORVPORT_VERSION_MAJOR, MORVPORT_VERSION_MINOR,
                MORVPORT_VERSION_PATCH);
  Check(std::strcmp(MORVPORT_VERSION, PACKAGE_VERSION) == 0,
        std::string("header version ") + MORVPORT_VERSION + ", package " + PACKAGE_VERSION);
  Check(std::strcmp(parts, MORVPORT_VERSION) == 0,
        std::string("version macros ") + parts + " and " + MORVPORT_VERSION);
  RoundTrip(argv[1]);
  UnsizableImages(argc - 2, argv + 2);
  return failures == 0 ? 0 : 1;
}
