// What the library keeps for each thread: platform::ThreadSlot, whose
// destruction releases the objects of threads not using theirs, and the
// codec's storage (lzw/thread_workspace.h), whose one spare serves, one thread
// at a time, every thread that could get none of its own. A program of its
// own, as it takes every thread key the system has. The suite runs these
// under ThreadSanitizer too (the tsan preset).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform.h"
#include "thread_workspace.h"

namespace {

// An object that counts its releases.
struct Counted : platform::ThreadOwned {
  explicit Counted(std::atomic<int> *count) : released(count) {
    release = [](platform::ThreadOwned *self) { ++*static_cast<Counted *>(self)->released; };
  }
  std::atomic<int> *released;
};

// One side waits until the other has said so.
class Signal {
 public:
  void Give() {
    std::lock_guard<std::mutex> lock(mutex_);
    given_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return given_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool given_ = false;
};

// A slot destroyed while the program goes on (a library unloaded) releases
// the object of the thread destroying it and of a thread still alive, each
// once; an object in use at that moment is its thread's to release as it
// leaves, and no thread's end releases anything again.
TEST(Threads, DestroyedSlotReleasesEachThreadsObjectOnce) {
  std::atomic<int> released{0};
  // Destroyed in place, as a static is at exit: its threads may still call
  // it to leave.
  alignas(platform::ThreadSlot) unsigned char room[sizeof(platform::ThreadSlot)];
  platform::ThreadSlot *slot = new (room) platform::ThreadSlot;
  Counted mine(&released), idle(&released), busy(&released);
  ASSERT_TRUE(slot->Set(&mine));
  slot->Leave(&mine);

  Signal idle_set, idle_may_end, busy_set, busy_may_leave;
  std::thread idle_thread([&] {
    EXPECT_TRUE(slot->Set(&idle));
    slot->Leave(&idle);
    idle_set.Give();
    idle_may_end.Wait();
  });
  std::thread busy_thread([&] {
    EXPECT_TRUE(slot->Set(&busy));
    busy_set.Give();
    busy_may_leave.Wait();
    // The slot is gone; its object is still this thread's, and goes now.
    slot->Leave(&busy);
  });
  idle_set.Wait();
  busy_set.Wait();

  slot->~ThreadSlot();
  EXPECT_EQ(released, 2) << "the calling thread's and the idle thread's objects";
  busy_may_leave.Give();
  busy_thread.join();
  EXPECT_EQ(released, 3) << "the object in use, as its thread left it";
  idle_may_end.Give();
  idle_thread.join();
  EXPECT_EQ(released, 3) << "released again as a thread ended";
}

#ifndef _WIN32
// The codec's storage, as this program's own copy of it.
struct Scratch {
  uint64_t uses = 0;
};
using Storage = gifcode::ThreadWorkspace<Scratch>;

constexpr int kSpareThreads = 4;
constexpr int kSpareUses = 2000;

// With no thread key left when the storage's slot is made, every thread
// codes with the one spare: it must be handed back after each use, or the
// next thread waits for ever, and never be held by two threads at once, or
// they write into each other's tables.
TEST(Threads, SpareStorageServesOneThreadAtATime) {
  std::vector<pthread_key_t> taken;
  for (pthread_key_t key; taken.size() < 100000 && pthread_key_create(&key, nullptr) == 0;)
    taken.push_back(key);
  Scratch *spare = nullptr;
  {
    Storage::Hold first;  // makes the slot, which finds no key
    spare = &first.get();
    ++spare->uses;
  }
  for (pthread_key_t key : taken) pthread_key_delete(key);

  std::atomic<int> inside{0}, most_inside{0}, done{0};
  std::atomic<bool> other_storage{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSpareThreads; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kSpareUses; ++n) {
        Storage::Hold hold;
        const int now = ++inside;
        int most = most_inside;
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        if (&hold.get() != spare) other_storage = true;
        const uint64_t uses = hold.get().uses;
        std::this_thread::yield();
        hold.get().uses = uses + 1;
        --inside;
      }
      ++done;
    });
  // A spare never handed back leaves the threads waiting: they are given a
  // while, then left behind as the program ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done < kSpareThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done < kSpareThreads) {
    for (std::thread &thread : threads) thread.detach();
    FAIL() << kSpareThreads - done << " threads still wait for the spare";
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_FALSE(other_storage) << "a thread got storage of its own with no key left";
  EXPECT_EQ(most_inside, 1) << "threads held the spare at once";
  EXPECT_EQ(spare->uses, uint64_t(1 + kSpareThreads * kSpareUses));
}
#endif

}  // namespace
