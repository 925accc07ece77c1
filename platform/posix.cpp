// The library's calls on POSIX systems and Emscripten: large mappings, a
// slot per thread, and files opened by name. See platform.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "thread_key.h"

#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace platform {
namespace {

// MAP_NORESERVE lets a machine with less memory than a file declares still
// grant the address space; where it is missing, the system's own overcommit
// decides.
#ifdef MAP_NORESERVE
constexpr int kNoReserve = MAP_NORESERVE;
#else
constexpr int kNoReserve = 0;
#endif

uint8_t *MapAnonymous(size_t length) {
#ifdef MAP_ANONYMOUS
  void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | kNoReserve, -1, 0);
#else
  // Plain POSIX has no anonymous mapping; a private mapping of /dev/zero is
  // the same thing, copied on write from zero pages.
  const int zero = open("/dev/zero", O_RDWR);
  if (zero < 0) return nullptr;
  void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | kNoReserve, zero, 0);
  close(zero);
#endif
  return base == MAP_FAILED ? nullptr : static_cast<uint8_t *>(base);
}

// Advice only: without it a bound on touched memory may not hold, or the
// first use costs more, but the content is the same.
void AdviseHugePages(uint8_t *base, size_t length, bool huge) {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  madvise(base, length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
  (void)base;
  (void)length;
  (void)huge;
#endif
}

}  // namespace

uint8_t *Map(size_t length, bool huge) {
  if (!kMappingsShrink) return nullptr;
  if (!huge) {
    uint8_t *base = MapAnonymous(length);
    if (base != nullptr) AdviseHugePages(base, length, false);
    return base;
  }
  // More is reserved so that a huge page boundary lies inside, and the ends
  // around it are given back.
  const size_t reserved = length + kHugePage;
  uint8_t *start = MapAnonymous(reserved);
  if (start == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  uint8_t *base = start + ((at + kHugePage - 1) / kHugePage * kHugePage - at);
  if (base != start) munmap(start, size_t(base - start));
  if (base + length != start + reserved)
    munmap(base + length, size_t(start + reserved - (base + length)));
  AdviseHugePages(base, length, true);
  return base;
}

void Unmap(uint8_t *base, size_t, size_t from, size_t to) {
  if (to > from) munmap(base + from, to - from);
}

// ---- Threads ---------------------------------------------------------------
//
// A key's destructor runs as each thread ends, on that thread; deleting the
// key runs none (platform/thread_slot.cpp releases what is left).

namespace {

static_assert(sizeof(pthread_key_t) <= sizeof(uintptr_t), "a key fits the slot's handle");
static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread's name fits its record");

pthread_key_t KeyOf(uintptr_t handle) {
  pthread_key_t key;
  std::memcpy(&key, &handle, sizeof key);
  return key;
}

extern "C" void EndOfThread(void *value) {
  ThreadValueEnded(value, true);
}

}  // namespace

bool CreateThreadKey(uintptr_t *handle) {
  pthread_key_t key;
  if (pthread_key_create(&key, EndOfThread) != 0) return false;
  *handle = 0;
  std::memcpy(handle, &key, sizeof key);
  return true;
}

void DeleteThreadKey(uintptr_t handle) {
  pthread_key_delete(KeyOf(handle));
}

void *ThreadKeyValue(uintptr_t handle) {
  return pthread_getspecific(KeyOf(handle));
}

bool SetThreadKeyValue(uintptr_t handle, void *value) {
  return pthread_setspecific(KeyOf(handle), value) == 0;
}

// Alive, a thread's name is its own; the name of one that has ended may be
// given again, which the slot never asks about.
uintptr_t ThisThread() {
  const pthread_t self = pthread_self();
  uintptr_t name = 0;
  std::memcpy(&name, &self, sizeof self);
  return name;
}

// ---- Streams ---------------------------------------------------------------

FILE *OpenFile(const char *name, const char *mode) {
  return std::fopen(name, mode);
}

}  // namespace platform
