// The codec's working storage, one per thread: the decoder's table and
// window, the encoder's state. Threads then code side by side without
// sharing a byte, a thread that never codes costs nothing, and the storage
// goes back when its thread ends (also in a library loaded with dlopen,
// whose thread-local destructors the C++ runtime runs).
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
  struct Owner {
    T *storage = nullptr;
    ~Owner() { delete storage; }
  };

  static T *Own() {
    thread_local Owner owner;
    if (owner.storage == nullptr) owner.storage = new (std::nothrow) T;
    return owner.storage;
  }

  static inline T spare_;
  static inline std::atomic_flag spare_taken_ = ATOMIC_FLAG_INIT;
};

}  // namespace
}  // namespace gifcode

#endif
