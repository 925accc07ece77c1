// The tool's files on Windows: where the result goes and what a failed run
// leaves at the output path, the stream into memory it is encoded into, and
// the command line.
//
// The promise is the one the POSIX side keeps: afterwards the path holds
// what it held before or the whole result, never a mix and never a truncated
// file.
//
//   the output path names                 written          a failed run leaves
//   no file yet                           aside, moved     no file
//   a file                                aside, replaced  the old file
//   a file with more than one hard link   in place         the old content
//   a file whose directory takes no new   in place         the old content
//     file
//   a read-only file                      not at all:      the old file
//                                           a write error
//   a file another program holds open     not at all:      the old file
//     without sharing its deletion          a write error
//   a file another program reads,         aside, replaced  the old file
//     letting it be deleted                 (the reader keeps
//                                           the old one), or
//                                           where the system
//                                           has no POSIX rename
//                                           not at all: a write
//                                           error
//   a directory                           not at all       the directory
//   a device (NUL, CON, a pipe)           as "wb" does     what reached it
//   a replacement ended by Ctrl+C or by   aside, replaced  the old or the new file,
//     closing the console                                    and no file aside
//   a replacement killed                  aside, replaced  the old or the new file,
//                                                            and at most one whole
//                                                            result aside
//
// A symbolic link or junction is followed to the file it names, which is
// then replaced, so that the link stays a link.
//
// Aside: .morvport-XXXXXX in the target's directory, created
// deleted-on-close, so that no kill while it is written leaves it behind:
// the system deletes it with its handle. Whole and flushed, it takes the old
// file's attributes, creation time and permissions, gets a second name by a
// hard link, another .morvport-XXXXXX, and its first name goes with its
// handle. The second name then takes the target's in one rename (the POSIX
// rename where the system has it, MoveFileExW with write-through
// otherwise): the target names the old file until the moment it names the
// new one. A kill between the link and the rename leaves that second name,
// whole, beside the old file. From the link on, Ctrl+C and the console's
// close wait until the rename is done and then remove whatever is left
// aside. On a file system without hard links the file aside is marked for
// deletion just after it is created, unmarked before the rename, and a kill
// between its creation and its mark can leave it empty.
//
// In place: the bytes the result will cover are read first; the result goes
// out in a single write, then the file is cut to the result's length. A
// failed write puts those bytes and the old length back.
//
// A name is UTF-8, as the command line gives it (Utf8Arguments); bytes that
// are not UTF-8 are taken in the ANSI code page, as the C runtime would.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// <windows.h> names ReplaceFileA and ReplaceFileW ReplaceFile; the seam's own
// ReplaceFile is meant here.
#undef ReplaceFile

#include "platform.h"

namespace platform {
namespace {

constexpr wchar_t kTempPrefix[] = L".morvport-";
constexpr int kTempRandomChars = 6;
// Fresh names tried when a temporary name is already taken.
constexpr int kTempNameTries = 16;
// WriteFile and ReadFile take a 32-bit count.
constexpr size_t kChunk = size_t(1) << 30;

std::wstring Widen(const char *text) {
  UINT page = CP_UTF8;
  int length = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) {
    page = CP_ACP;
    length = MultiByteToWideChar(page, 0, text, -1, nullptr, 0);
  }
  if (length <= 0) return std::wstring();
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(page, page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text, -1, &wide[0], length);
  wide.pop_back();
  return wide;
}

std::string Narrow(const wchar_t *wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], length, nullptr, nullptr);
  text.pop_back();
  return text;
}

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

bool MarkForDeletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = marked ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Names no other run is likely to pick; a taken one is simply tried again.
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

// A new file under a fresh temporary name in `dir` (which ends in a
// separator), created with `flags`, or INVALID_HANDLE_VALUE. With
// FILE_FLAG_DELETE_ON_CLOSE the file never exists unmarked: no kill, at
// any moment, leaves it behind.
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

// A second name for the open `file`, known as `temp`, under a fresh name
// beside it; false where the file system has no hard links.
bool LinkTemp(const std::wstring &dir, const std::wstring &temp, std::wstring *name) {
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    *name = TempName(dir);
    if (CreateHardLinkW(name->c_str(), temp.c_str(), nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  name->clear();
  return false;
}

// ---- Ctrl+C and the console's close ----------------------------------------

// The unmarked file aside, while it exists. The handler runs on a thread of
// its own: it waits for the lock that the replacement holds, so that it
// never removes a file that is being put in place, and then lets the
// console's default end the program.
SRWLOCK guard = SRWLOCK_INIT;
std::wstring guarded_temp;

BOOL WINAPI RemoveTempOnInterrupt(DWORD) {
  AcquireSRWLockExclusive(&guard);
  if (!guarded_temp.empty()) DeleteFileW(guarded_temp.c_str());
  guarded_temp.clear();
  ReleaseSRWLockExclusive(&guard);
  return FALSE;
}

class InterruptsWait {
 public:
  InterruptsWait() {
    static const bool handled = SetConsoleCtrlHandler(RemoveTempOnInterrupt, TRUE) != 0;
    (void)handled;
    AcquireSRWLockExclusive(&guard);
  }
  ~InterruptsWait() { ReleaseSRWLockExclusive(&guard); }
  InterruptsWait(const InterruptsWait &) = delete;
  InterruptsWait &operator=(const InterruptsWait &) = delete;
};

// ---- Writing ---------------------------------------------------------------

// Exactly what "wb" and a write do: for devices, which hold no old content
// to keep.
bool WritePlain(const std::wstring &target, const char *data, size_t size) {
  FILE *fp = _wfopen(target.c_str(), L"wb");
  if (fp == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, fp) == size;
  return std::fclose(fp) == 0 && written;
}

bool WriteInPlace(const std::wstring &target, const char *data, size_t size) {
  const HANDLE file = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file, &length)) {
    CloseHandle(file);
    return false;
  }
  const uint64_t old_size = uint64_t(length.QuadPart);
  std::vector<char> saved(size_t(old_size < size ? old_size : size));
  if (!ReadAll(file, saved.data(), saved.size())) {
    // Old bytes that cannot be read could not be put back: leave them.
    CloseHandle(file);
    return false;
  }

  bool whole;
  {
    const InterruptsWait wait;
    whole = SeekTo(file, 0) && WriteAll(file, data, size) && SetEndOfFile(file) &&
            FlushFileBuffers(file);
    if (!whole) {
      // The old bytes and length are put back as far as they can be.
      if (SeekTo(file, 0) && WriteAll(file, saved.data(), saved.size()) && SeekTo(file, old_size))
        SetEndOfFile(file);
    }
    CloseHandle(file);
    if (!whole && created) DeleteFileW(target.c_str());
  }
  return whole;
}

// What a user relies on from the file being replaced, put on the new file
// before it takes the name: the attributes a user sets, its creation time,
// and its permissions (its own DACL, or that it inherits its folder's). The
// owner becomes whoever runs the tool, as for any new file: giving a file
// another owner takes a privilege that users lack. Whatever of this cannot
// be read or set is left as a new file has it, and the run goes on: the
// result matters more than its trimmings.
class OldFile {
 public:
  explicit OldFile(const std::wstring &target) {
    have_info_ = GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &info_) != 0;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &security_) != ERROR_SUCCESS) {
      security_ = nullptr;
      return;
    }
    dacl_ = dacl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool is_protected = GetSecurityDescriptorControl(security_, &control, &revision) &&
                              (control & SE_DACL_PROTECTED) != 0;
    // An unprotected DACL is set with its own entries only; the system adds
    // what the folder passes on, as it did for the old file.
    which_ = DACL_SECURITY_INFORMATION | (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  ~OldFile() {
    if (security_ != nullptr) LocalFree(security_);
  }
  OldFile(const OldFile &) = delete;
  OldFile &operator=(const OldFile &) = delete;

  void PutOn(HANDLE file) const {
    if (have_info_) {
      FILE_BASIC_INFO basic{};  // times left 0 stay as they are
      basic.CreationTime.LowPart = info_.ftCreationTime.dwLowDateTime;
      basic.CreationTime.HighPart = LONG(info_.ftCreationTime.dwHighDateTime);
      // Zero would mean "unchanged", and a new file is born archived.
      const DWORD kept = info_.dwFileAttributes & kKeptAttributes;
      basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    if (security_ != nullptr)
      SetSecurityInfo(file, SE_FILE_OBJECT, which_, nullptr, nullptr, dacl_, nullptr);
  }

 private:
  // Read-only never gets here (a refusal); the rest say how the file is
  // stored, which the system decides for the new one.
  static constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                           FILE_ATTRIBUTE_ARCHIVE |
                                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  bool have_info_ = false;
  WIN32_FILE_ATTRIBUTE_DATA info_{};
  PSECURITY_DESCRIPTOR security_ = nullptr;
  PACL dacl_ = nullptr;
  SECURITY_INFORMATION which_ = 0;
};

// The rename that also takes the place of a file another program holds
// open (letting it be deleted), which keeps reading the old one: POSIX
// semantics, from Windows 10 1607 on. Older systems and Wine refuse the
// call, and MoveFileExW is left, which refuses such a target instead.
// Spelt out here, as the toolchain's headers declare them only for newer
// targets than ours.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

bool RenamePosix(const std::wstring &from, const std::wstring &target) {
  const HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
  // The flags share their place with the older call's ReplaceIfExists.
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(info, &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(name_bytes);
  std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  const bool renamed =
      SetFileInformationByHandle(file, kFileRenameInfoEx, info, DWORD(buffer.size())) != 0;
  CloseHandle(file);
  return renamed;
}

// One rename, in which the target is there until it is the new file.
bool RenameOnto(const std::wstring &from, const std::wstring &target) {
  return RenamePosix(from, target) ||
         MoveFileExW(from.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Under the lock that Ctrl+C waits for: `staged` is the whole result under
// a name of its own, and takes the target's; nothing is left of it if it
// cannot.
bool Publish(const std::wstring &staged, const std::wstring &target) {
  guarded_temp = staged;
  const bool done = RenameOnto(staged, target);
  if (!done) DeleteFileW(staged.c_str());
  guarded_temp.clear();
  return done;
}

enum class Aside { kDone, kFailed, kNoFile };

std::wstring DirectoryOf(const std::wstring &target) {
  const size_t slash = target.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
}

// Where the file system has no hard links (FAT, some shares): the file
// aside is marked for deletion by a call of its own just after it is made,
// so that a kill between the two leaves it empty; unmarked and closed, it
// takes the target's name.
Aside ReplaceByUnmarking(const std::wstring &target, bool exists, const char *data, size_t size) {
  std::wstring temp;
  const HANDLE file = CreateTemp(DirectoryOf(target), FILE_ATTRIBUTE_NORMAL, &temp);
  if (file == INVALID_HANDLE_VALUE) return Aside::kNoFile;
  if (!MarkForDeletion(file, true)) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return Aside::kFailed;
  }
  if (!WriteAll(file, data, size) || !FlushFileBuffers(file)) {
    CloseHandle(file);  // and the file goes with it
    return Aside::kFailed;
  }
  if (exists) OldFile(target).PutOn(file);
  const InterruptsWait wait;
  if (!MarkForDeletion(file, false)) {
    CloseHandle(file);
    return Aside::kFailed;
  }
  CloseHandle(file);
  return Publish(temp, target) ? Aside::kDone : Aside::kFailed;
}

// Puts the result in place of `target` through a file beside it; kNoFile
// when no file can be made there, and the target must be written in place.
//
// The file aside is created deleted-on-close, so that until the result is
// whole no kill can leave it behind, and that mark cannot be taken back
// (not on Windows, not under Wine). So the whole result gets a second name,
// a hard link, and the marked name goes with its handle: the second name is
// what takes the target's. A kill can leave that second name, whole, beside
// the old file, and nothing else.
Aside ReplaceAside(const std::wstring &target, bool exists, const char *data, size_t size) {
  const std::wstring dir = DirectoryOf(target);
  std::wstring temp;
  const HANDLE file = CreateTemp(dir, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, &temp);
  if (file == INVALID_HANDLE_VALUE) return Aside::kNoFile;
  if (!WriteAll(file, data, size) || !FlushFileBuffers(file)) {
    CloseHandle(file);
    return Aside::kFailed;
  }
  if (exists) OldFile(target).PutOn(file);
  bool linked, done = false;
  {
    const InterruptsWait wait;
    std::wstring staged;
    linked = LinkTemp(dir, temp, &staged);
    if (linked) guarded_temp = staged;
    CloseHandle(file);
    if (linked) done = Publish(staged, target);
  }
  if (!linked) return ReplaceByUnmarking(target, exists, data, size);
  return done ? Aside::kDone : Aside::kFailed;
}

// What a write to `path` lands on: its final name with links followed, and
// what is there.
struct Target {
  std::wstring path;
  bool exists = false;
  bool directory = false;
  bool read_only = false;
  bool in_use = false;  // open elsewhere without letting it be replaced
  bool disk_file = true;
  DWORD links = 1;
};

Target Resolve(const std::wstring &path) {
  Target target;
  // A name relative to the working directory, or to a drive's, becomes
  // whole, so that the file aside lands in the same directory.
  const DWORD full = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::vector<wchar_t> whole(full + 1);
  const DWORD got = GetFullPathNameW(path.c_str(), DWORD(whole.size()), whole.data(), nullptr);
  target.path = full > 0 && got > 0 && got < whole.size() ? std::wstring(whole.data(), got) : path;
  const HANDLE probe = CreateFileW(target.path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    // Something that cannot be looked at is treated as a file that is there,
    // which only a replacement may take the place of.
    const DWORD error = GetLastError();
    target.exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    return target;
  }
  target.exists = true;
  target.disk_file = GetFileType(probe) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info{};
  if (target.disk_file && GetFileInformationByHandle(probe, &info)) {
    target.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    target.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    target.links = info.nNumberOfLinks;
    wchar_t final_path[MAX_PATH];
    DWORD length = GetFinalPathNameByHandleW(probe, final_path, MAX_PATH, FILE_NAME_NORMALIZED);
    if (length >= MAX_PATH) {
      std::vector<wchar_t> longer(length + 1);
      length = GetFinalPathNameByHandleW(probe, longer.data(), length + 1, FILE_NAME_NORMALIZED);
      if (length > 0 && length <= longer.size()) target.path.assign(longer.data(), length);
    } else if (length > 0) {
      target.path.assign(final_path, length);
    }
  }
  CloseHandle(probe);
  // Asked before anything is made: a replacement that fails on it may leave
  // files of its own behind (Wine's does).
  if (target.disk_file && !target.directory) {
    const HANDLE deleting = CreateFileW(
        target.path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (deleting != INVALID_HANDLE_VALUE)
      CloseHandle(deleting);
    else
      target.in_use = GetLastError() == ERROR_SHARING_VIOLATION;
  }
  return target;
}

}  // namespace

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

bool ReplaceFile(const char *path, const char *data, size_t size) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return false;
  const Target target = Resolve(wide);
  if (!target.disk_file) return WritePlain(target.path, data, size);
  // "wb" refuses a directory and a read-only file, and so does the tool.
  if (target.directory || target.read_only) return false;
  // Neither can a file be replaced that another program holds open without
  // sharing its deletion; writing it in place would give that program a mix.
  if (target.in_use) return false;
  // A rename would leave the other names with the old content.
  if (target.links > 1) return WriteInPlace(target.path, data, size);
  switch (ReplaceAside(target.path, target.exists, data, size)) {
    case Aside::kDone:
      return true;
    case Aside::kFailed:
      return false;
    case Aside::kNoFile:
      break;
  }
  return WriteInPlace(target.path, data, size);
}

// The C runtime's argv is in the ANSI code page, where a name it cannot
// hold has already become question marks; the wide command line has every
// name. Standard output and error are put in binary mode here too, the
// first thing a command does, so that its lines end in "\n" alone on both,
// as on every other system.
char **Utf8Arguments(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return argv;
  }
  // Kept until the program ends, as the caller's argv is.
  static std::vector<std::string> arguments;
  static std::vector<char *> pointers;
  arguments.clear();
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i]));
  LocalFree(wide);
  pointers.clear();
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return pointers.data();
}

}  // namespace platform
