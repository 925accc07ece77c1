// The tool's text on Windows: what goes to a console, and what goes
// anywhere else. See platform.h.
//
// A console shows text in its code page, and the C runtime hands it a
// UTF-8 character a byte at a time, so that a name outside that page shows
// as other characters, whatever the page. Text bound for a console is
// therefore made UTF-16 and written with the console's wide call; a file or
// a pipe gets the very bytes the other systems write (UTF-8, lines ending
// in "\n": Utf8Arguments puts both streams in binary mode).
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

// Each WriteConsoleW call stays well inside the buffer the oldest consoles
// take in one go.
constexpr size_t kConsoleChunk = 8192;

bool StreamIsConsole(FILE *stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool WriteConsoleWide(FILE *stream, const wchar_t *text, size_t length) {
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  while (length > 0) {
    size_t chunk = length < kConsoleChunk ? length : kConsoleChunk;
    // A character beyond the Basic Multilingual Plane goes out whole.
    if (chunk < length && IS_HIGH_SURROGATE(text[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(console, text, DWORD(chunk), &written, nullptr) || written == 0)
      return false;
    text += written;
    length -= written;
  }
  return true;
}

const ConsoleCalls kSystemCalls = {StreamIsConsole, WriteConsoleWide};
const ConsoleCalls *calls = &kSystemCalls;

}  // namespace

void SetConsoleCalls(const ConsoleCalls *replacement) {
  calls = replacement != nullptr ? replacement : &kSystemCalls;
}

void WriteText(FILE *stream, const char *text, size_t size) {
  if (size == 0) return;
  if (!calls->is_console(stream)) {
    std::fwrite(text, 1, size, stream);
    return;
  }
  // What the C runtime still holds (the library's own messages) goes first,
  // so that lines keep their order.
  std::fflush(stream);
  // Bytes that are not UTF-8 show as U+FFFD rather than end the line early.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, int(size), nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, int(size), &wide[0], length);
  calls->write_wide(stream, wide.data(), wide.size());
}

void PrintText(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::vector<char> text(size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    WriteText(stream, text.data(), size_t(length));
  }
  va_end(again);
}

}  // namespace platform
