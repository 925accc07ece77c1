// What the Windows files share, inside the seam: whole reads and writes
// through a HANDLE, and a fresh temporary file beside others
// (platform/windows_io.cpp).
#ifndef MORVPORT_PLATFORM_WINDOWS_IO_H
#define MORVPORT_PLATFORM_WINDOWS_IO_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Fresh names tried when a temporary name is already taken.
constexpr int kTempNameTries = 16;

// Every byte, in chunks of the 32-bit count the calls take. False when a
// call fails or makes no progress.
bool WriteAll(HANDLE file, const char *data, size_t size);
bool ReadAll(HANDLE file, char *data, size_t size);

bool SeekTo(HANDLE file, uint64_t offset);

// A name no other run is likely to pick: `dir` (which ends in a separator),
// then .morvport-XXXXXX.
std::wstring TempName(const std::wstring &dir);

// A new file under a fresh temporary name in `dir`, created with `flags`,
// or INVALID_HANDLE_VALUE. With FILE_FLAG_DELETE_ON_CLOSE the file never
// exists unmarked: no kill, at any moment, leaves it behind.
HANDLE CreateTemp(const std::wstring &dir, DWORD flags, std::wstring *name);

}  // namespace platform

#endif
