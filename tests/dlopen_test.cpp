// The library loaded with dlopen, inside a plug-in (tests/dlopen_plugin.cpp)
// by a program that does not link it: threads copy GIF files through it at
// once and get the bytes one thread got, the threads end, the plug-in is
// closed, and loaded again it still copies as before. A thread's storage
// that the loader cannot give a loaded library, clean-up that fails at a
// thread's end or at dlclose, or a library left unusable fails here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using CopyGif = int (*)(const char *from, const char *to);

// An interlaced image, an animation, and images large enough that a thread
// keeps their storage for its next one.
const char *const kInputs[] = {"ig-interlaced.gif", "pl-chi.gif", "wf-harvesters.gif",
                               "ig-note.gif", "pg-max-width.gif"};
constexpr size_t kCount = sizeof kInputs / sizeof kInputs[0];
constexpr int kThreads = 4;
constexpr int kRounds = 2;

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

}  // namespace
