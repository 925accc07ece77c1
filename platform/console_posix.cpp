// The tool's text on the POSIX systems and WebAssembly: every stream takes
// UTF-8 bytes as they are, a terminal included. See platform.h.
#include <cstdarg>
#include <cstdio>

#include "platform.h"

namespace platform {

void WriteText(FILE *stream, const char *text, size_t size) {
  std::fwrite(text, 1, size, stream);
}

void PrintText(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
}

}  // namespace platform
