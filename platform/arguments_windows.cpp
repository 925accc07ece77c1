// The command line as UTF-8 on Windows; see platform.h.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

std::string Narrow(const wchar_t *wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], length, nullptr, nullptr);
  text.pop_back();
  return text;
}

}  // namespace

// The C runtime's argv is in the ANSI code page, where a name it cannot
// hold has already become question marks; the wide command line has every
// name. Standard output and error are put in binary mode here too, the
// first thing a command does, so that its lines end in "\n" alone on both,
// as on every other system.
char **Utf8Arguments(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return argv;
  }
  // Kept until the program ends, as the caller's argv is.
  static std::vector<std::string> arguments;
  static std::vector<char *> pointers;
  arguments.clear();
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i]));
  LocalFree(wide);
  pointers.clear();
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return pointers.data();
}

}  // namespace platform
