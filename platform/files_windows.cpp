// The output's steps on Windows (platform/output_steps.h), which
// platform/output_policy.cpp puts together: looking at the path, the file
// aside and the rename, writing in place, holding Ctrl+C and the console's
// close.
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
// A name is UTF-8, as the command line gives it (Utf8Arguments); bytes that
// are not UTF-8 are taken in the ANSI code page, as the C runtime would.
#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// <windows.h> names ReplaceFileA and ReplaceFileW ReplaceFile; the seam's own
// ReplaceFile is meant here.
#undef ReplaceFile

#include "output_steps.h"
#include "platform.h"
#include "windows_io.h"

namespace platform {
namespace steps {
namespace {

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

bool MarkForDeletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = marked ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// A second name for the file named `temp`, a fresh name beside it in
// *name; false where the file system has no hard links.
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

// ---- Writing ---------------------------------------------------------------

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
  if (file == INVALID_HANDLE_VALUE) return Aside::kNotPlaced;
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
  const HeldSignals held;
  if (!MarkForDeletion(file, false)) {
    CloseHandle(file);
    return Aside::kFailed;
  }
  CloseHandle(file);
  return Publish(temp, target) ? Aside::kPlaced : Aside::kFailed;
}

// Puts the result in place of `target` through a file beside it; kNotPlaced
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
  if (file == INVALID_HANDLE_VALUE) return Aside::kNotPlaced;
  if (!WriteAll(file, data, size) || !FlushFileBuffers(file)) {
    CloseHandle(file);
    return Aside::kFailed;
  }
  if (exists) OldFile(target).PutOn(file);
  bool linked, done = false;
  {
    const HeldSignals held;
    std::wstring staged;
    linked = LinkTemp(dir, temp, &staged);
    if (linked) guarded_temp = staged;
    CloseHandle(file);
    if (linked) done = Publish(staged, target);
  }
  if (!linked) return ReplaceByUnmarking(target, exists, data, size);
  return done ? Aside::kPlaced : Aside::kFailed;
}

// What a write to `path` lands on: its final name with links followed, and
// what is there.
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
    target.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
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

bool LookAt(const char *path, Target *target) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return false;
  *target = Resolve(wide);
  return true;
}

// Exactly what "wb" and a write do: for devices, which hold no old content
// to keep.
bool WritePlain(const Target &target, const Output &out) {
  FILE *fp = _wfopen(target.path.c_str(), L"wb");
  if (fp == nullptr) return false;
  const bool written = out.size == 0 || std::fwrite(out.data, 1, out.size, fp) == out.size;
  return std::fclose(fp) == 0 && written;
}

Aside PutAside(const Target &target, const Output &out) {
  return ReplaceAside(target.path, target.exists, out.data, out.size);
}

bool OpenInPlace(const Target &target, InPlace *file) {
  const HANDLE handle =
      CreateFileW(target.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  file->created = GetLastError() != ERROR_ALREADY_EXISTS;
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handle, &length)) {
    CloseHandle(handle);
    if (file->created) DeleteFileW(target.path.c_str());
    return false;
  }
  file->handle = intptr_t(handle);
  file->old_size = uint64_t(length.QuadPart);
  return true;
}

bool ReadOld(const InPlace &file, char *data, size_t size) {
  return ReadAll(HANDLE(file.handle), data, size);
}

bool WriteWhole(const InPlace &file, const Output &out) {
  const HANDLE handle = HANDLE(file.handle);
  return SeekTo(handle, 0) && WriteAll(handle, out.data, out.size) && SetEndOfFile(handle) &&
         FlushFileBuffers(handle);
}

void PutBack(const InPlace &file, const char *saved, size_t size) {
  const HANDLE handle = HANDLE(file.handle);
  if (SeekTo(handle, 0) && WriteAll(handle, saved, size) && SeekTo(handle, file.old_size))
    SetEndOfFile(handle);
}

// OpenInPlace opens only disk files, which are all regular here.
bool WriteThrough(InPlace *file, const Output &out) {
  const bool written = WriteAll(HANDLE(file->handle), out.data, out.size);
  return CloseInPlace(file) && written;
}

bool CloseInPlace(InPlace *file) {
  const HANDLE handle = HANDLE(file->handle);
  file->handle = -1;
  return CloseHandle(handle) != 0;
}

void RemoveName(const Target &target) {
  DeleteFileW(target.path.c_str());
}

// The handler runs on a thread of its own and waits for this lock, so that
// it never removes a file that is being put in place.
HeldSignals::HeldSignals() {
  static const bool handled = SetConsoleCtrlHandler(RemoveTempOnInterrupt, TRUE) != 0;
  (void)handled;
  (void)previous_;
  AcquireSRWLockExclusive(&guard);
}

HeldSignals::~HeldSignals() {
  ReleaseSRWLockExclusive(&guard);
}

}  // namespace steps
}  // namespace platform
