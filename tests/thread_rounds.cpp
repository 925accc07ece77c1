// A program that runs rounds of threads, each copying a GIF file through the
// library and ending, for tests/thread_test.cpp, and prints how much of it
// was resident before the first round and after the last, in KiB: "before
// after". A process of its own, which has done nothing else, so that what
// the C library's heap keeps of other work does not blur the figure. Its
// arguments are the GIF file, a directory for the copies, the number of
// rounds and the threads in each; it prints an error and ends with status
// 1 when a copy fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "resident.h"

// tests/dlopen_plugin.cpp: reads every image of `from` and writes them to `to`.
extern "C" int CopyGif(const char *from, const char *to);

namespace {

size_t ResidentKiB() {
  return size_t(testres::ResidentBytes() / 1024);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: thread_rounds <GIF file> <directory> <rounds> <threads>\n");
    return 2;
  }
  const std::string from = argv[1], dir = argv[2];
  const int rounds = std::atoi(argv[3]), count = std::atoi(argv[4]);
  // This thread's own storage, and the code's first use, before the count.
  if (CopyGif(from.c_str(), (dir + "/main.gif").c_str()) < 1) {
    std::fprintf(stderr, "%s: not copied\n", from.c_str());
    return 1;
  }
  const size_t before = ResidentKiB();
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> images(size_t(count), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
      threads.emplace_back([&, t] {
        const std::string to = dir + "/" + std::to_string(t) + ".gif";
        images[size_t(t)] = CopyGif(from.c_str(), to.c_str());
      });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < count; ++t)
      if (images[size_t(t)] < 1) {
        std::fprintf(stderr, "round %d, thread %d: not copied\n", round, t);
        return 1;
      }
  }
  std::printf("%zu %zu\n", before, ResidentKiB());
  return 0;
}
