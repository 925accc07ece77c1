// The codec's workspace, one per thread: the decoder's table and
// window, the encoder's state. Threads then code side by side without
// sharing a byte, and a thread that never codes costs nothing.
//
// A thread's storage is a mapping of its own where mappings can be given
// back in parts (platform::Map), so that it leaves the process when the
// thread ends (platform::ThreadSlot), in a library loaded with dlopen too,
// and when the library is unloaded while the thread lives on. From the heap
// it would stay with the C library, which keeps what ended threads freed
// for threads that may never come.
//
// Storage that cannot be had must not lose an image: such a thread waits
// its turn for one spare, which costs address space only until a thread
// writes it. So does every thread where the system had no thread key left
// for the slot, and so every thread codes in turn there: the results are
// the same, the threads together as fast as one. The wait spins, as it only
// happens when the process is out of memory or keys and the standard mutex
// is not available everywhere the library builds.
#ifndef MORVPORT_LZW_THREAD_WORKSPACE_H
#define MORVPORT_LZW_THREAD_WORKSPACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "platform.h"

namespace gifcode {
// Each source that holds storage of its own has its own copy of this, with
// internal linkage: a shared object whose objects are all its own can be
// unloaded again once loaded with dlopen, which one with a template's
// shared static members cannot.
namespace {

template <typename T>
class ThreadWorkspace {
  struct Owner;

 public:
  // The calling thread's storage, held for as long as this lives.
  class Hold {
   public:
    Hold() : own_(Take()) {
      if (own_ != nullptr) return;
      while (spare_taken_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() {
      if (own_ != nullptr)
        Slot().Leave(own_);
      else
        spare_taken_.clear(std::memory_order_release);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    T &get() { return own_ != nullptr ? own_->storage : spare_; }

   private:
    Owner *own_;
  };

 private:
  struct Owner : platform::ThreadOwned {
    T storage;
  };
  static constexpr size_t kMapped =
      (sizeof(Owner) + platform::kPage - 1) / platform::kPage * platform::kPage;

  static platform::ThreadSlot &Slot() {
    static platform::ThreadSlot slot;
    return slot;
  }

  static Owner *Make() {
    if (!platform::kMappingsShrink) return new (std::nothrow) Owner;
    static_assert(alignof(Owner) <= platform::kPage, "a mapping starts on a page");
    uint8_t *base = platform::Map(kMapped, false);
    return base != nullptr ? new (base) Owner : nullptr;
  }

  static void Release(platform::ThreadOwned *owned) {
    auto *owner = static_cast<Owner *>(owned);
    if (!platform::kMappingsShrink) {
      delete owner;
      return;
    }
    owner->~Owner();
    platform::Unmap(reinterpret_cast<uint8_t *>(owner), kMapped, 0, kMapped);
  }

  // The calling thread's storage, in use until Leave, made on its first
  // call; null where none can be had.
  static Owner *Take() {
    platform::ThreadSlot &slot = Slot();
    if (platform::ThreadOwned *owned = slot.Enter()) return static_cast<Owner *>(owned);
    Owner *owner = Make();
    if (owner == nullptr) return nullptr;
    owner->release = Release;
    if (!slot.Set(owner)) {
      Release(owner);
      return nullptr;
    }
    return owner;
  }

  static inline T spare_;
  static inline std::atomic_flag spare_taken_ = ATOMIC_FLAG_INIT;
};

}  // namespace
}  // namespace gifcode

#endif
