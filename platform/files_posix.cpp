// The tool's files on POSIX systems: where the result goes and what a failed
// run leaves at the output path, the stream into memory it is encoded into,
// and the command line.
//
// The promise: afterwards the path holds what it held before or the whole
// result, never a mix and never a truncated file. Only a file that can be
// replaced without changing what the user has is replaced; any other is
// written in place, as fopen(path, "wb") would, with its old bytes kept until
// the new ones are all written.
//
//   the output path names                 written          a failed run leaves
//   no file yet                           aside, linked    no file
//   a regular file (a name of any length) aside, renamed   the old file
//   a file with more than one hard link   in place         the old content
//   a file whose owner or group cannot    in place         the old content
//     be kept (the new file's fchown fails)
//   a file in a sticky directory that     in place         the old content
//     refuses the rename
//   a file in a directory the user        in place         the old content
//     cannot write
//   a file on a full file system          in place         the old content, or the
//                                                            whole result if it fits
//                                                            in the old file
//   a file on a file system without a     in place         the old content, or the
//     free inode                                             whole result
//   a device or a pipe                    as "wb" does     what reached it
//   a loop of symbolic links              not at all:      the links as they were
//                                           a write error
//   a replacement killed (SIGKILL)        aside, renamed   the old or the new file
//   a named file aside, on SIGINT,        aside, renamed   the old file; the file
//     SIGTERM or SIGHUP                                      aside removed
//
// A symbolic link is followed to the file it names, which the table then
// treats, and a directory is never written: "wb" fails there, and so does
// the tool.
//
// Aside: an unnamed file (O_TMPFILE) in the target's directory, written in
// one write, flushed with fsync, then linked under a short temporary name
// and renamed over the target, or linked straight to the name when nothing
// is there yet. It takes the old file's permissions, owner and group, its
// set-id bits only once the data is written, which would clear them. A kill
// before the link leaves nothing named; one that lands during the link
// itself leaves the whole result under its temporary name, since no call
// both names a file and replaces another. Where the file system has no
// unnamed files the file is .morvport-XXXXXX from the start, removed on
// SIGINT, SIGTERM and SIGHUP; a SIGKILL leaves it behind. The temporary name
// is short whatever the target's name, so a target name near the system's
// limit is replaced like any other. Wherever the file aside cannot be made,
// written or renamed, the target is written in place instead.
//
// In place: the bytes the result will cover are read first; the result goes
// out in a single write, then the file is cut to the result's length. A
// failed write puts those bytes and the old length back. SIGINT, SIGTERM and
// SIGHUP wait until the file is whole again, but a SIGKILL or a power loss
// within that write leaves a mix: writing in place cannot survive a kill.
//
// Every decision is made from one lstat of the path, one access check and
// the results of the calls that do the work, so a plain run costs a handful
// of system calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

// The bytes to put at the output path.
struct EncodedOutput {
  const char *data;
  size_t size;
};

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;
constexpr char kTempPrefix[] = ".morvport-";
constexpr int kTempRandomChars = 6;
constexpr char kTempTemplate[] = ".morvport-XXXXXX";
static_assert(sizeof kTempTemplate == sizeof kTempPrefix + kTempRandomChars);
// Fresh names tried when a temporary name is already taken.
constexpr int kTempNameTries = 16;
constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kHeldSignalCount = sizeof kHeldSignals / sizeof kHeldSignals[0];

// The named temporary file, while it exists, for the signal handler.
char temp_path[PATH_MAX];
volatile sig_atomic_t temp_named = 0;

void RemoveTempAndResignal(int sig) {
  if (temp_named) unlink(temp_path);
  // The signal is blocked while its handler runs, so it ends the program
  // with its usual status as soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

void HoldSignals(sigset_t *previous) {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kHeldSignals) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, previous);
}

void ReleaseSignals(const sigset_t &previous) {
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// A signal the run ignores (under nohup, say) stays ignored.
void CatchSignals(struct sigaction previous[kHeldSignalCount]) {
  struct sigaction catcher = {};
  catcher.sa_handler = RemoveTempAndResignal;
  sigemptyset(&catcher.sa_mask);
  for (int sig : kHeldSignals) sigaddset(&catcher.sa_mask, sig);
  for (int i = 0; i < kHeldSignalCount; ++i) {
    sigaction(kHeldSignals[i], &catcher, &previous[i]);
    if (previous[i].sa_handler == SIG_IGN) sigaction(kHeldSignals[i], &previous[i], nullptr);
  }
}

void RestoreSignals(const struct sigaction previous[kHeldSignalCount]) {
  for (int i = 0; i < kHeldSignalCount; ++i) sigaction(kHeldSignals[i], &previous[i], nullptr);
}

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` lands in: symbolic links followed, including a
// dangling last link, whose target "wb" would create. False where "wb"
// could not open anything: a loop of links, or a path through a directory
// that is not there to be searched. *exists says whether *st describes the
// file.
bool ResolveTarget(const char *path, std::string *target, struct stat *st, bool *exists) {
  *target = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (lstat(target->c_str(), st) != 0) {
      *exists = false;
      return errno == ENOENT;
    }
    if (!S_ISLNK(st->st_mode)) {
      *exists = true;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(target->c_str(), link, sizeof link);
    if (n <= 0 || size_t(n) == sizeof link) return false;
    const std::string to(link, size_t(n));
    *target = to[0] == '/' ? to : DirectoryOf(*target) + "/" + to;
  }
  return false;
}

// One write in the usual case; the loop only carries on after a short one.
// Returns how many bytes reached the file.
size_t WriteFrom(int fd, const char *data, size_t size, bool positioned) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = positioned ? pwrite(fd, data + done, size - done, off_t(done))
                                 : write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

bool ReadAll(int fd, char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Exactly what "wb" and a write do: for devices and pipes, which hold no
// old content to keep.
bool WritePlain(const std::string &target, const EncodedOutput &out) {
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteFrom(fd, out.data, out.size, false) == out.size;
  return close(fd) == 0 && written;
}

// The new file takes over the old one's owner, group and permissions bar
// its set-id bits (KeepSetIds gives those once the data is in); a new output
// gets what "wb" would give it.
bool KeepAttributes(int fd, bool exists, const struct stat &st, bool named) {
  if (exists) {
    // The mode is set while the file is still the caller's own; only a
    // privileged user may then give it away, and anyone else writing a file
    // of another owner or group writes it in place.
    return fchmod(fd, st.st_mode & 01777) == 0 && fchown(fd, st.st_uid, st.st_gid) == 0;
  }
  if (!named) return true;  // an unnamed file was created with 0666 under umask
  const mode_t mask = umask(0);
  umask(mask);
  return fchmod(fd, 0666 & ~mask) == 0;
}

// The kernel clears the set-user-ID and set-group-ID bits when a file
// changes owner or group, and when anyone but a privileged user writes it,
// so they are given last, after the data. False when they were the old
// file's and cannot be given: replacing it would lose them.
bool KeepSetIds(int fd, bool exists, const struct stat &st) {
  const mode_t mode = st.st_mode & 07777;
  return !exists || (mode & (S_ISUID | S_ISGID)) == 0 || fchmod(fd, mode) == 0;
}

bool WriteInPlace(const std::string &target, bool existed, const EncodedOutput &out) {
  // O_EXCL tells a file this run creates, which a failure removes again.
  int fd = open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (existed ? 0 : O_EXCL), 0666);
  bool created = fd >= 0 && !existed;
  if (fd < 0 && errno == EEXIST) fd = open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A file the user may write but not read has no old bytes to keep: it is
  // written as "wb" writes it, since refusing would fail a run that plain
  // "wb" completes.
  bool readable = true;
  if (fd < 0 && errno == EACCES) {
    fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    readable = false;
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    const bool written = WriteFrom(fd, out.data, out.size, false) == out.size;
    return close(fd) == 0 && written;
  }

  const size_t old_size = size_t(st.st_size);
  std::vector<char> saved(readable ? std::min(old_size, out.size) : 0);
  if (!ReadAll(fd, saved.data(), saved.size())) {
    // Old bytes that cannot be read could not be put back: leave them.
    close(fd);
    return false;
  }

  sigset_t previous;
  HoldSignals(&previous);
  const size_t written = WriteFrom(fd, out.data, out.size, true);
  bool whole = written == out.size;
  if (whole && old_size > out.size) whole = ftruncate(fd, off_t(out.size)) == 0;
  if (!whole && readable) {
    WriteFrom(fd, saved.data(), std::min(written, saved.size()), true);
    if (ftruncate(fd, off_t(old_size)) != 0) {
      // Nothing more can be done for the file.
    }
  }
  if (!whole && created) unlink(target.c_str());
  // The write cleared the set-id bits unless the caller is privileged; the
  // owner may give them back, anyone else cannot, and the kernel's clearing
  // then stands, as it would for "wb".
  KeepSetIds(fd, true, st);
  ReleaseSignals(previous);
  return close(fd) == 0 && whole;
}

// Removes the temporary name after a failure. In a sticky directory a file
// given to the target's owner is no longer the caller's to remove, so it is
// taken back first; a caller who could give it away can do that too.
void RemoveRefused(int fd, const std::string &temp) {
  if (unlink(temp.c_str()) != 0 && fchown(fd, geteuid(), getegid()) == 0) unlink(temp.c_str());
}

#ifdef O_TMPFILE
// A name no other run in the directory is likely to pick; a taken one is
// simply tried again. The clock and the address space layout differ from run
// to run, which is all the randomness needed.
std::string TempName(const std::string &dir) {
  static uint64_t state = 0;
  if (state == 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    state = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 32) ^ uint64_t(uintptr_t(&state));
    state |= 1;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = dir + "/" + kTempPrefix;
  for (int i = 0; i < kTempRandomChars; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    name += kChars[state % (sizeof kChars - 1)];
  }
  return name;
}

// Gives the unnamed file `fd` the name `name`. Returns 0 or the errno;
// EEXIST means the name is taken.
int LinkUnnamed(int fd, const std::string &name) {
#ifdef AT_EMPTY_PATH
  // Linking the descriptor itself is the quicker call, but kernels before
  // 6.10 allow it only to privileged users; the others go through /proc.
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return errno;
#endif
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}
#endif

// For file systems without unnamed files, and for runs that cannot link
// one: the result goes to .morvport-XXXXXX, which a signal removes.
bool ReplaceThroughName(const std::string &target, bool exists, const struct stat &st,
                        const EncodedOutput &out) {
  const std::string temp = DirectoryOf(target) + "/" + kTempTemplate;
  if (temp.size() >= sizeof temp_path) return false;
  temp.copy(temp_path, temp.size());
  temp_path[temp.size()] = '\0';

  struct sigaction previous_actions[kHeldSignalCount];
  sigset_t previous;
  HoldSignals(&previous);
  CatchSignals(previous_actions);
  // mkstemp is everywhere, mkostemp not; the tool starts no program, so the
  // moment before FD_CLOEXEC is set is harmless.
  const int fd = mkstemp(temp_path);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  temp_named = fd >= 0;
  ReleaseSignals(previous);
  if (fd < 0) {
    RestoreSignals(previous_actions);
    return false;
  }

  bool done = KeepAttributes(fd, exists, st, true) &&
              WriteFrom(fd, out.data, out.size, true) == out.size && KeepSetIds(fd, exists, st) &&
              fsync(fd) == 0;
  HoldSignals(&previous);
  done = done && rename(temp_path, target.c_str()) == 0;
  if (!done) RemoveRefused(fd, temp_path);
  temp_named = 0;
  ReleaseSignals(previous);
  RestoreSignals(previous_actions);
  close(fd);
  return done;
}

// Puts the result in place of `target` through a file beside it. Returns
// false, with nothing left behind, where the target must be written in place.
bool ReplaceAside(const std::string &target, bool exists, const struct stat &st,
                  const EncodedOutput &out) {
  const std::string dir = DirectoryOf(target);
#ifndef O_TMPFILE
  // No unnamed files on this system: the file aside has a name from the start.
  return ReplaceThroughName(target, exists, st, out);
#else
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Older kernels answer EISDIR for a file system without unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR) return ReplaceThroughName(target, exists, st, out);
    return false;  // no room, no inode or no permission for another file
  }
  if (!KeepAttributes(fd, exists, st, false) ||
      WriteFrom(fd, out.data, out.size, true) != out.size || !KeepSetIds(fd, exists, st) ||
      fsync(fd) != 0) {
    close(fd);
    return false;
  }

  // A new output is linked straight to its name: nothing else is ever named.
  int linked = exists ? EEXIST : LinkUnnamed(fd, target);
  if (linked == 0) {
    close(fd);
    return true;
  }
  // From the link until the rename the file has a temporary name: the
  // signals that would leave it behind wait until it is gone.
  bool done = false;
  if (linked == EEXIST) {
    sigset_t previous;
    HoldSignals(&previous);
    std::string temp;
    for (int tries = 0; linked == EEXIST && tries < kTempNameTries; ++tries) {
      temp = TempName(dir);
      linked = LinkUnnamed(fd, temp);
    }
    if (linked == 0) {
      done = rename(temp.c_str(), target.c_str()) == 0;
      if (!done) RemoveRefused(fd, temp);
    }
    ReleaseSignals(previous);
  }
  close(fd);
  if (linked != 0 && linked != EEXIST) return ReplaceThroughName(target, exists, st, out);
  return done;
#endif
}

}  // namespace

// A stream into memory rather than a temporary file: the result is a few
// kilobytes, it must be whole before the output is touched, and from memory
// it reaches the file in a single write. open_memstream grows with what the
// writer puts, which fmemopen, sized in advance, cannot.
bool BeginMemoryStream(MemoryStream *out) {
  *out = MemoryStream{};
  out->fp = open_memstream(&out->data, &out->size);
  return out->fp != nullptr;
}

bool TakeMemoryBytes(MemoryStream *) {
  return true;  // closing the stream has made data and size final
}

void EndMemoryStream(MemoryStream *out) {
  std::free(out->data);
  *out = MemoryStream{};
}

bool ReplaceFile(const char *path, const char *data, size_t size) {
  const EncodedOutput out{data, size};
  std::string target;
  struct stat st;
  bool exists = false;
  if (!ResolveTarget(path, &target, &st, &exists)) return false;
  // Nothing is renamed over a device, a pipe or a directory.
  if (exists && !S_ISREG(st.st_mode)) return WritePlain(target, out);
  // "wb" refuses a file the user may not write, even where the directory
  // would let a rename through.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
  // A rename would leave the other names with the old content.
  if (exists && st.st_nlink > 1) return WriteInPlace(target, exists, out);
  return ReplaceAside(target, exists, st, out) || WriteInPlace(target, exists, out);
}

char **Utf8Arguments(int, char **argv) {
  return argv;  // names are bytes here, passed on as they came
}

}  // namespace platform
