// Whole reads and writes through a HANDLE and fresh temporary files, for the
// Windows stream into memory and the output's steps; see windows_io.h.
#include "windows_io.h"

namespace platform {
namespace {

constexpr wchar_t kTempPrefix[] = L".morvport-";
constexpr int kTempRandomChars = 6;
// WriteFile and ReadFile take a 32-bit count.
constexpr size_t kChunk = size_t(1) << 30;

}  // namespace

bool WriteAll(HANDLE file, const char *data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = DWORD(size < kChunk ? size : kChunk);
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool ReadAll(HANDLE file, char *data, size_t size) {
  while (size > 0) {
    DWORD read = 0;
    const DWORD chunk = DWORD(size < kChunk ? size : kChunk);
    if (!ReadFile(file, data, chunk, &read, nullptr) || read == 0) return false;
    data += read;
    size -= read;
  }
  return true;
}

bool SeekTo(HANDLE file, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

// A taken name is simply tried again.
// The clock, the process and the address space layout differ from run to
// run, which is all the randomness needed.
std::wstring TempName(const std::wstring &dir) {
  static uint64_t state = 0;
  if (state == 0) {
    state =
        GetTickCount64() ^ (uint64_t(GetCurrentProcessId()) << 32) ^ uint64_t(uintptr_t(&state));
    LARGE_INTEGER counter;
    if (QueryPerformanceCounter(&counter)) state ^= uint64_t(counter.QuadPart) << 16;
    state |= 1;
  }
  static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring name = dir + kTempPrefix;
  for (int i = 0; i < kTempRandomChars; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    name += kChars[state % (sizeof kChars / sizeof kChars[0] - 1)];
  }
  return name;
}

HANDLE CreateTemp(const std::wstring &dir, DWORD flags, std::wstring *name) {
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    *name = TempName(dir);
    const HANDLE file =
        CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    flags, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace platform
