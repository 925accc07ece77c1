// Built beside the library as a subproject: the public headers by their
// installed names, and nothing else of the library's on the include path.
#include <morvport/agif.h>
#include <morvport/gifcode.h>

#if __has_include("agif.h") || __has_include("gifcode.h")
#error the public headers are reached only as <morvport/...>
#endif
#if __has_include("size_for_data.h") || __has_include("pixel_slab.h") || __has_include("decoder.h")
#error the headers inside the library stay inside it
#endif
#if __has_include("columns.h") || __has_include("platform.h") || __has_include("encoder_state.h")
#error the headers inside the library stay inside it
#endif

int main() {
  gifimgtype *image = AllocateImage();
  const bool sized = image != nullptr && SetImageWidth(image, 2) && SetImageHeight(image, 2);
  DeallocateImage(image);
  return sized ? 0 : 1;
}
