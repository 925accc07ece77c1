// The library loaded with dlopen, inside a plug-in (tests/dlopen_plugin.cpp)
// by a program that does not link it: threads copy GIF files through it at
// once and get the bytes one thread got, the threads end, the plug-in is
// closed, and loaded again it still copies as before. A thread's storage
// that the loader cannot give a loaded library, clean-up that fails at a
// thread's end or at dlclose, or a library left unusable fails here; so
// does storage that a thread still alive when the library is closed never
// gives back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "resident.h"

namespace {

using CopyGif = int (*)(const char *from, const char *to);

// Whether a sanitizer's own records of each thread and of what was freed
// are in the process's figures.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerFigures = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizerFigures = true;
#else
constexpr bool kSanitizerFigures = false;
#endif
#else
constexpr bool kSanitizerFigures = false;
#endif

// An interlaced image, an animation, and images large enough that a thread
// keeps their storage for its next one.
const char *const kInputs[] = {"ig-interlaced.gif", "pl-chi.gif", "wf-harvesters.gif",
                               "ig-note.gif", "pg-max-width.gif"};
constexpr size_t kCount = sizeof kInputs / sizeof kInputs[0];
constexpr int kThreads = 4;
constexpr int kRounds = 2;
// Loadings of the library, each with a thread that outlives it, and how far
// the process may grow over them all: one thread's codec storage is some
// 3.5 MiB, so storage left behind by each thread would pass the bound
// several times over.
constexpr int kCycles = 100;
constexpr size_t kCyclesGrowthMax = size_t(8) << 20;

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(fp);
  return out;
}

using testres::ResidentBytes;

class TempDir {
 public:
  TempDir() {
    std::string name = testing::TempDir() + "dlopen_test-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST(Dlopen, ThreadsCopyThroughALoadedLibraryClosedAndLoadedAgain) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  void *library = dlopen(MORVPORT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto copy = reinterpret_cast<CopyGif>(dlsym(library, "CopyGif"));
  ASSERT_NE(copy, nullptr) << dlerror();
  const std::string corpus = std::string(MORVPORT_CORPUS) + "/files/";

  // One thread alone first, and not this one, which then never runs the
  // library's code and keeps nothing of it.
  int want_images[kCount];
  std::vector<uint8_t> want[kCount];
  std::thread([&] {
    for (size_t k = 0; k < kCount; ++k) {
      const std::string out = dir.path() + "/one-" + std::to_string(k) + ".gif";
      want_images[k] = copy((corpus + kInputs[k]).c_str(), out.c_str());
      want[k] = ReadBytes(out);
    }
  }).join();
  for (size_t k = 0; k < kCount; ++k) {
    ASSERT_GT(want_images[k], 0) << kInputs[k];
    ASSERT_FALSE(want[k].empty()) << kInputs[k];
  }

  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kCount; ++i) {
          const size_t k = (i + size_t(t)) % kCount;
          const std::string out =
              dir.path() + "/t" + std::to_string(t) + "-" + std::to_string(k) + ".gif";
          const int images = copy((corpus + kInputs[k]).c_str(), out.c_str());
          if (images != want_images[k] || ReadBytes(out) != want[k])
            failures[t].push_back(std::string(kInputs[k]) + ", thread " + std::to_string(t) +
                                  ": not the copy one thread made");
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (const std::vector<std::string> &list : failures)
    for (const std::string &failure : list) ADD_FAILURE() << failure;

  ASSERT_EQ(dlclose(library), 0) << dlerror();
  // Every thread that used it has ended and given its storage back, so
  // nothing of the library holds it in the process any more.
  EXPECT_EQ(dlopen(MORVPORT_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library is still loaded after its last user let it go";

  // As a host that reloads its plug-ins does.
  library = dlopen(MORVPORT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto again = reinterpret_cast<CopyGif>(dlsym(library, "CopyGif"));
  ASSERT_NE(again, nullptr) << dlerror();
  std::thread([&] {
    for (size_t k = 0; k < kCount; ++k) {
      const std::string out = dir.path() + "/again-" + std::to_string(k) + ".gif";
      EXPECT_EQ(again((corpus + kInputs[k]).c_str(), out.c_str()), want_images[k]) << kInputs[k];
      EXPECT_EQ(ReadBytes(out), want[k]) << kInputs[k];
    }
  }).join();
  EXPECT_EQ(dlclose(library), 0) << dlerror();
}

// A host that closes its plug-in while a thread that used it is still
// alive, and lets the thread end only afterwards, as a pool thread of the
// host's own would. The library must not keep that thread's storage once it
// is closed: nothing of it can run when the thread ends.
TEST(Dlopen, ThreadAliveWhenTheLibraryIsClosedLeavesNoStorageBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string in = std::string(MORVPORT_CORPUS) + "/files/ig-interlaced.gif";
  const std::string out = dir.path() + "/copy.gif";
  uint64_t start = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    void *library = dlopen(MORVPORT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto copy = reinterpret_cast<CopyGif>(dlsym(library, "CopyGif"));
    ASSERT_NE(copy, nullptr) << dlerror();
    std::mutex mutex;
    std::condition_variable changed;
    int images = -2;  // -2 until the thread has copied
    bool closed = false;
    std::thread thread([&] {
      const int copied = copy(in.c_str(), out.c_str());
      std::unique_lock<std::mutex> lock(mutex);
      images = copied;
      changed.notify_all();
      changed.wait(lock, [&] { return closed; });
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return images != -2; });
    }
    EXPECT_EQ(dlclose(library), 0) << dlerror();
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    changed.notify_all();
    thread.join();
    ASSERT_EQ(images, 1) << "cycle " << cycle;
    // What the loader, the C library and this test keep once they have
    // served one cycle is theirs, not the library's.
    if (cycle == 1) start = ResidentBytes();
  }
  const uint64_t end = ResidentBytes();
  ASSERT_GT(start, 0u);
  if (kSanitizerFigures)
    GTEST_SKIP() << "the sanitizer's own records of every thread and of what they freed make the "
                    "figure its own; the cycles ran and copied all the same";
  EXPECT_LT(end, start + kCyclesGrowthMax)
      << "resident " << start / 1024 << " KiB after the second cycle, " << end / 1024
      << " KiB after " << kCycles;
}

}  // namespace
