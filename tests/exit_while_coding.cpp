// A program whose main returns while eight threads copy GIF files through
// the library, for tests/thread_test.cpp: the program's end then runs the
// library's clean-up while those threads are inside its calls, and it must
// neither free what they use nor race with them. Its arguments are the GIF
// file to copy and a directory for the copies; it prints nothing unless a
// copy fails.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// tests/dlopen_plugin.cpp: reads every image of `from` and writes them to `to`.
extern "C" int CopyGif(const char *from, const char *to);

namespace {

constexpr int kThreads = 8;
// Outlives main, which the threads do too.
std::atomic<int> copied_once{0};

void CopyForEver(const std::string &from, const std::string &to) {
  for (bool first = true;; first = false) {
    if (CopyGif(from.c_str(), to.c_str()) < 1) {
      std::fprintf(stderr, "%s: not copied to %s\n", from.c_str(), to.c_str());
      std::_Exit(1);
    }
    if (first) copied_once.fetch_add(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_while_coding <GIF file> <directory>\n");
    return 2;
  }
  for (int t = 0; t < kThreads; ++t)
    std::thread(CopyForEver, std::string(argv[1]),
                std::string(argv[2]) + "/" + std::to_string(t) + ".gif")
        .detach();
  // Every thread has storage of its own by then, and is coding again.
  while (copied_once.load() < kThreads) std::this_thread::yield();
  return 0;
}
