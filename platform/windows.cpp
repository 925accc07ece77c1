// The library's calls on Windows: large mappings, a slot per thread, and
// file names taken as UTF-8. See platform.h.
//
// Windows cannot reserve address space that a plain write later fills: a
// page must be committed before it is touched, and a commit is charged
// against the system's commit limit (memory and page files) whether or not
// the page is ever written. A mapping is therefore committed whole when it
// is made; only the pages written take physical memory, but the whole
// length counts against the limit, and a mapping beyond it is refused
// (SECURITY.md says what that means for a declared image size).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "thread_key.h"

namespace platform {
namespace {

// The reservation that a mapping lies in: what VirtualFree must be handed
// to give the address space back.
void *ReservationOf(uint8_t *base) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(base, &info, sizeof info) == 0) return base;
  return info.AllocationBase;
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Widen(const char *text, std::wstring *wide) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) return false;
  wide->resize(size_t(length));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*wide)[0], length) != length)
    return false;
  wide->pop_back();  // the terminator, which the string keeps on its own
  return true;
}

}  // namespace

// Large pages need a privilege that ordinary users lack, so `huge` only
// places the mapping on a huge page boundary, as the callers expect; the
// pages themselves are the usual ones.
uint8_t *Map(size_t length, bool huge) {
  if (!huge)
    return static_cast<uint8_t *>(
        VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  // A reservation starts on the allocation granularity (64 KiB) only: one a
  // huge page longer holds a boundary, from which `length` is committed.
  // The rest stays reserved and goes back with the mapping.
  uint8_t *start =
      static_cast<uint8_t *>(VirtualAlloc(nullptr, length + kHugePage, MEM_RESERVE, PAGE_NOACCESS));
  if (start == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  uint8_t *base = start + ((at + kHugePage - 1) / kHugePage * kHugePage - at);
  if (VirtualAlloc(base, length, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(start, 0, MEM_RELEASE);
    return nullptr;
  }
  return base;
}

// Address space is given back only whole, from the start of its
// reservation: a part in the middle is decommitted, which returns its pages
// and its share of the commit charge, and the last part releases it all.
void Unmap(uint8_t *base, size_t length, size_t from, size_t to) {
  if (to == length) {
    VirtualFree(ReservationOf(base), 0, MEM_RELEASE);
  } else if (to > from) {
    VirtualFree(base + from, to - from, MEM_DECOMMIT);
  }
}

// ---- Threads ---------------------------------------------------------------
//
// Fiber-local storage calls back for each thread's value when the thread
// ends, on that thread, and for every thread's value when the index is
// freed, on the thread that frees it; platform/thread_slot.cpp tells the
// two apart by the objects' bookkeeping, not by the caller.

namespace {

VOID NTAPI EndOfThread(PVOID value) {
  if (value != nullptr) ThreadValueEnded(value, false);
}

}  // namespace

bool CreateThreadKey(uintptr_t *key) {
  const DWORD index = FlsAlloc(EndOfThread);
  if (index == FLS_OUT_OF_INDEXES) return false;
  *key = index;
  return true;
}

void DeleteThreadKey(uintptr_t key) {
  FlsFree(DWORD(key));
}

void *ThreadKeyValue(uintptr_t key) {
  return FlsGetValue(DWORD(key));
}

bool SetThreadKeyValue(uintptr_t key, void *value) {
  return FlsSetValue(DWORD(key), value) != 0;
}

uintptr_t ThisThread() {
  return GetCurrentThreadId();
}

// ---- Streams ---------------------------------------------------------------

// The C runtime's narrow calls take names in the ANSI code page, which holds
// only some of what a UTF-8 name can say; the wide call takes every name.
FILE *OpenFile(const char *name, const char *mode) {
  std::wstring wide_name, wide_mode;
  if (!Widen(name, &wide_name) || !Widen(mode, &wide_mode)) return std::fopen(name, mode);
  return _wfopen(wide_name.c_str(), wide_mode.c_str());
}

}  // namespace platform
