// A stream into memory on POSIX systems and Emscripten; see platform.h.
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace platform {

// A stream into memory rather than a temporary file: the result is a few
// kilobytes, it must be whole before the output is touched, and from memory
// it reaches the file in a single write. open_memstream grows with what the
// writer puts, which fmemopen, sized in advance, cannot.
bool BeginMemoryStream(MemoryStream *out) {
  *out = MemoryStream{};
  out->fp = open_memstream(&out->data, &out->size);
  return out->fp != nullptr;
}

bool TakeMemoryBytes(MemoryStream *) {
  return true;  // closing the stream has made data and size final
}

void EndMemoryStream(MemoryStream *out) {
  std::free(out->data);
  *out = MemoryStream{};
}

}  // namespace platform
