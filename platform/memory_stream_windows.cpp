// A stream into memory on Windows; see platform.h.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "windows_io.h"

namespace platform {

// A stream into memory has no call of its own on Windows: the writer fills
// a temporary file, deleted with its last handle, of which a second handle
// is kept so that the bytes can still be read once the writer's fclose has
// closed the first. The file goes when the bytes have been taken, or when
// the process ends, however it ends.
bool BeginMemoryStream(MemoryStream *out) {
  *out = MemoryStream{};
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) return false;
  std::wstring name;
  const HANDLE file = CreateTemp(dir, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, &name);
  if (file == INVALID_HANDLE_VALUE) return false;
  HANDLE kept = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &kept, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    CloseHandle(file);
    return false;
  }
  const int fd = _open_osfhandle(intptr_t(file), _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    CloseHandle(kept);
    return false;
  }
  out->fp = _fdopen(fd, "wb");
  if (out->fp == nullptr) {
    _close(fd);
    CloseHandle(kept);
    return false;
  }
  out->handle = kept;
  return true;
}

bool TakeMemoryBytes(MemoryStream *out) {
  const HANDLE kept = static_cast<HANDLE>(out->handle);
  LARGE_INTEGER length{};
  if (kept == nullptr || !GetFileSizeEx(kept, &length) || !SeekTo(kept, 0)) return false;
  const size_t size = size_t(length.QuadPart);
  // One byte more, so that an empty result still has an address.
  char *data = static_cast<char *>(std::malloc(size + 1));
  if (data == nullptr) return false;
  if (!ReadAll(kept, data, size)) {
    std::free(data);
    return false;
  }
  out->data = data;
  out->size = size;
  return true;
}

void EndMemoryStream(MemoryStream *out) {
  std::free(out->data);
  if (out->handle != nullptr) CloseHandle(static_cast<HANDLE>(out->handle));
  *out = MemoryStream{};
}

}  // namespace platform
