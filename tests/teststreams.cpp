// What the streams of teststreams.h take on each system. POSIX has streams
// over memory (fmemopen) and, on Linux, files without a name on any disk
// (memfd_create); Windows has neither, and gets temporary files that the
// system deletes with their last handle.
#include "teststreams.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace teststreams {
namespace {

[[noreturn]] void Fail(const char *what) {
  std::perror(what);
  std::abort();
}

#ifdef _WIN32
// A file in the user's temporary folder that no other handle may delete and
// that goes when its handle is closed, however the process ends; `name`
// receives its name.
HANDLE CreateTemporary(std::wstring *name) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) return INVALID_HANDLE_VALUE;
  static unsigned long counter = 0;
  for (int tries = 0; tries < 100; ++tries) {
    *name = std::wstring(dir) + L"morvport-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter) + L".tmp";
    const HANDLE file =
        CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}
#endif

}  // namespace

FILE *OpenBytes(const uint8_t *data, size_t size) {
#ifdef _WIN32
  FILE *fp = TempStream();
  if (fp == nullptr) return nullptr;
  if ((size > 0 && std::fwrite(data, 1, size, fp) != size) || std::fseek(fp, 0, SEEK_SET) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  return fp;
#else
  // An empty buffer still needs a valid address; read once, it is at its end.
  static const uint8_t empty = 0;
  FILE *fp = fmemopen(const_cast<uint8_t *>(size > 0 ? data : &empty), size > 0 ? size : 1, "rb");
  if (fp != nullptr && size == 0) std::fgetc(fp);
  return fp;
#endif
}

FILE *TempStream() {
#ifdef _WIN32
  // The C runtime's tmpfile puts its files in the root of the current
  // drive, where a user may not write and where a test must not.
  std::wstring name;
  const HANDLE file = CreateTemporary(&name);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(intptr_t(file), _O_BINARY | _O_RDWR);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE *fp = _fdopen(fd, "w+b");
  if (fp == nullptr) _close(fd);
  return fp;
#else
  return std::tmpfile();
#endif
}

std::vector<uint8_t> TakeBytes(FILE *fp) {
  std::vector<uint8_t> bytes;
  if (fp == nullptr) return bytes;
  std::fflush(fp);
  const long size = std::ftell(fp);
  std::rewind(fp);
  if (size > 0) {
    bytes.resize(size_t(size));
    if (std::fread(bytes.data(), 1, bytes.size(), fp) != bytes.size()) bytes.clear();
  }
  std::fclose(fp);
  return bytes;
}

std::string BytesAsFile(const uint8_t *data, size_t size) {
#ifdef __linux__
  // One anonymous in-memory file, rewritten for every input and opened
  // through its /proc name, spares the disk.
  static int fd = -1;
  if (fd < 0) fd = memfd_create("morvport-test-input", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) Fail("morvport tests: in-memory file");
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) Fail("morvport tests: in-memory file");
    done += size_t(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
#else
  // Elsewhere one named file in the temporary folder, rewritten for every
  // input and removed at exit.
  static std::filesystem::path name;
  if (name.empty()) {
    name = std::filesystem::temp_directory_path() /
           ("morvport-test-input-" + std::to_string(ProcessId()) + ".gif");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(name, ignored);
    });
  }
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
  out.close();
  if (!out) Fail("morvport tests: input file");
  return name.u8string();
#endif
}

void RemoveAtExit(const std::string &path) {
  static std::vector<std::string> *names = nullptr;
  if (names == nullptr) {
    names = new std::vector<std::string>;
    std::atexit([] {
      for (const std::string &name : *names) std::remove(name.c_str());
    });
  }
  names->push_back(path);
}

unsigned long ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace teststreams
