// The system's few calls behind platform::ThreadSlot: a key whose value is
// one pointer for each thread, and the thread's own name. Each system's file
// carries them out (platform/posix.cpp, platform/windows.cpp); what a slot
// does with them is decided once, in platform/thread_slot.cpp.
#ifndef MORVPORT_PLATFORM_THREAD_KEY_H
#define MORVPORT_PLATFORM_THREAD_KEY_H

#include <cstdint>

#include "platform.h"

namespace platform {

// A new key, every thread's value null, whose end-of-thread hook hands a
// thread's value to ThreadValueEnded; false when the system has none left.
bool CreateThreadKey(uintptr_t *key);
// After this no hook runs for the key. Where the system runs the hook for
// every value still set as it frees the key (Windows does), it does so
// before returning.
void DeleteThreadKey(uintptr_t key);
void *ThreadKeyValue(uintptr_t key);
bool SetThreadKeyValue(uintptr_t key, void *value);
// The calling thread, told apart from every other thread alive.
uintptr_t ThisThread();

// What the hook hands over: the value a thread last set for a key, as the
// thread ends, or, on systems that run the hook as a key is freed, as its
// key is deleted. `on_its_thread` says the call comes from the thread that
// set it.
void ThreadValueEnded(void *value, bool on_its_thread);

}  // namespace platform

#endif
