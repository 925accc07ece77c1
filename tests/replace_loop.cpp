// A program that does nothing but replace one file, over and over, through
// the tool's own output path (platform::ReplaceFile), so that a test can kill
// it at any moment of a replacement: the file is put in place with the bytes
// of one letter, then of the next, and so on, each time the whole of it.
//
//   replace_loop <file> <bytes>
//
// It prints "ready" once it is about to begin, and ends by itself only after
// a bounded number of replacements, should nobody kill it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform.h"

namespace {

// Far more than a test waits for; it only keeps a forgotten run from going
// on for ever.
constexpr int kMostReplacements = 20000;

}  // namespace

int main(int argc, char **argv) {
  argv = platform::Utf8Arguments(argc, argv);
  if (argc != 3) return 2;
  const long bytes = std::strtol(argv[2], nullptr, 10);
  if (bytes <= 0) return 2;
  std::vector<char> contents[2] = {std::vector<char>(size_t(bytes), 'a'),
                                   std::vector<char>(size_t(bytes), 'b')};
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (int i = 0; i < kMostReplacements; ++i) {
    const std::vector<char> &data = contents[i % 2];
    if (!platform::ReplaceFile(argv[1], data.data(), data.size())) return 1;
  }
  return 0;
}
