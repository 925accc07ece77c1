// What a ThreadSlot does with the system's keys (platform/thread_key.h):
// which thread's object is released when, by whom, and never while the
// thread uses it. See platform.h for the promise.
//
// Every object set in any slot is on one list, so that a slot being
// destroyed can find the objects of threads that are still alive, and a
// thread's end can tell its own object from one that a slot released
// already. A thread ending while the program ends or the library is unloaded
// may be handed a value that its slot has just released: the system may run
// the hook of a key being deleted. Such a value is on the list no longer, or
// is another thread's object made since at the same address, and is left
// alone.
//
// One lock guards the list and every object's bookkeeping. It is held for a
// few loads and stores at a time, twice for each use of an object, and
// spins, as the standard mutex is not available everywhere the library
// builds.
#include <atomic>
#include <thread>

#include "platform.h"
#include "thread_key.h"

namespace platform {
namespace {

std::atomic_flag list_lock = ATOMIC_FLAG_INIT;
ThreadOwned *first_owned = nullptr;

class ListLock {
 public:
  ListLock() {
    while (list_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~ListLock() { list_lock.clear(std::memory_order_release); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
};

// Takes `owned` off the list; false when it was not on it.
bool Unlink(ThreadOwned *owned) {
  for (ThreadOwned **at = &first_owned; *at != nullptr; at = &(*at)->next) {
    if (*at == owned) {
      *at = owned->next;
      return true;
    }
  }
  return false;
}

}  // namespace

void ThreadValueEnded(void *value, bool on_its_thread) {
  auto *owned = static_cast<ThreadOwned *>(value);
  {
    ListLock lock;
    ThreadOwned *found = first_owned;
    while (found != nullptr && found != owned) found = found->next;
    if (found == nullptr || (on_its_thread && owned->thread != ThisThread())) return;
    // Only a key deleted under a thread's feet finds it in use.
    if (owned->in_use) {
      owned->orphaned = true;
      return;
    }
    Unlink(owned);
  }
  owned->release(owned);
}

// The system's calls are made outside the lock, as a system may hold a lock
// of its own while it runs a key's hook, which takes this one.

ThreadSlot::ThreadSlot() {
  uintptr_t key = 0;
  if (!CreateThreadKey(&key)) return;
  ListLock lock;
  key_ = key;
  valid_.store(true, std::memory_order_relaxed);
}

ThreadSlot::~ThreadSlot() {
  {
    ListLock lock;
    if (!valid_.load(std::memory_order_relaxed)) return;
    valid_.store(false, std::memory_order_relaxed);
  }
  DeleteThreadKey(key_);
  // What the key's deletion did not release already: the objects of every
  // thread not using its own, which are released here, outside the lock.
  ThreadOwned *released = nullptr;
  {
    ListLock lock;
    for (ThreadOwned **at = &first_owned; *at != nullptr;) {
      ThreadOwned *owned = *at;
      if (owned->slot != this || owned->orphaned) {
        at = &owned->next;
      } else if (owned->in_use) {
        owned->orphaned = true;
        at = &owned->next;
      } else {
        *at = owned->next;
        owned->next = released;
        released = owned;
      }
    }
  }
  while (released != nullptr) {
    ThreadOwned *owned = released;
    released = owned->next;
    owned->release(owned);
  }
}

ThreadOwned *ThreadSlot::Enter() {
  if (!valid_.load(std::memory_order_acquire)) return nullptr;
  auto *owned = static_cast<ThreadOwned *>(ThreadKeyValue(key_));
  if (owned == nullptr) return nullptr;
  // Still valid under the lock: the slot has released nothing yet, so the
  // value is this thread's live object.
  ListLock lock;
  if (!valid_.load(std::memory_order_relaxed)) return nullptr;
  owned->in_use = true;
  return owned;
}

bool ThreadSlot::Set(ThreadOwned *owned) {
  if (!valid_.load(std::memory_order_acquire)) return false;
  owned->slot = this;
  owned->thread = ThisThread();
  owned->in_use = true;
  owned->orphaned = false;
  if (!SetThreadKeyValue(key_, owned)) return false;
  ListLock lock;
  // A slot destroyed meanwhile never sees the object, which the caller
  // releases; a hook run for it finds it on no list.
  if (!valid_.load(std::memory_order_relaxed)) return false;
  owned->next = first_owned;
  first_owned = owned;
  return true;
}

void ThreadSlot::Leave(ThreadOwned *owned) {
  {
    ListLock lock;
    owned->in_use = false;
    if (!owned->orphaned) return;
    Unlink(owned);
  }
  owned->release(owned);
}

}  // namespace platform
