// Sizes an image through the installed headers and library.
#include <agif.h>
#include <gifcode.h>

int main() {
  gifimgtype *image = AllocateImage();
  if (image == nullptr) return 2;
  SetImageWidth(image, 3);
  SetImageHeight(image, 2);
  const int ok = image->width == 3 && image->height == 2 && image->pixels[2][1] == 0;
  DeallocateImage(image);
  return ok ? 0 : 1;
}
