// The codec's working storage, one per thread: the decoder's table and
// window, the encoder's state. Threads then code side by side without
// sharing a byte, a thread that never codes costs nothing, and the storage
// goes back when its thread ends (platform::ThreadSlot), also in a library
// loaded with dlopen.
//
// Storage that cannot be allocated must not lose an image: such a thread
// waits its turn for one spare, which costs address space only until a
// thread writes it. The wait spins, as it only happens when the process is
// out of memory and the standard mutex is not available everywhere the
// library builds.
#ifndef MORVPORT_LZW_THREAD_STORAGE_H
#define MORVPORT_LZW_THREAD_STORAGE_H

#include <atomic>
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
class ThreadStorage {
 public:
  // The calling thread's storage, held for as long as this lives.
  class Hold {
   public:
    Hold() : own_(Own()) {
      if (own_ != nullptr) return;
      while (spare_taken_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() {
      if (own_ == nullptr) spare_taken_.clear(std::memory_order_release);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    T &get() { return own_ != nullptr ? *own_ : spare_; }

   private:
    T *own_;
  };

 private:
  struct Owner : platform::ThreadOwned {
    T storage;
  };

  static void Release(platform::ThreadOwned *owner) { delete static_cast<Owner *>(owner); }

  // The calling thread's storage, made on its first call; null where none
  // can be had.
  static T *Own() {
    static platform::ThreadSlot slot;
    if (platform::ThreadOwned *owned = slot.Get()) return &static_cast<Owner *>(owned)->storage;
    auto *owner = new (std::nothrow) Owner;
    if (owner == nullptr) return nullptr;
    owner->release = Release;
    if (!slot.Set(owner)) {
      delete owner;
      return nullptr;
    }
    return &owner->storage;
  }

  static inline T spare_;
  static inline std::atomic_flag spare_taken_ = ATOMIC_FLAG_INIT;
};

}  // namespace
}  // namespace gifcode

#endif
