// The output's steps on POSIX systems (platform/output_steps.h), which
// platform/output_policy.cpp puts together: looking at the path, the file
// aside and the rename, writing in place, holding the signals.
//
// Aside: an unnamed file (O_TMPFILE) in the target's directory, written in
// one write, flushed with fsync, then linked under a short temporary name
// and renamed over the target, or linked straight to the name when nothing
// is there yet. It takes the old file's permissions, owner and group, its
// set-id bits only once the data is written, which would clear them. A kill
// before the link leaves nothing named; one that lands during the link
// itself leaves the whole result under its temporary name, since no call
// both names a file and replaces another. Where the file system has no
// unnamed files, or the unnamed file cannot be linked for any reason but a
// taken name, the file is .morvport-XXXXXX from the start, removed on
// SIGINT, SIGTERM and SIGHUP; a SIGKILL leaves it behind, whole or not. The
// temporary name is short whatever the target's name, so a target name near
// the system's limit is replaced like any other. Wherever the file aside
// cannot be made, written, given the old owner or renamed, the target is to
// be written in place instead.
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

#include "output_steps.h"
#include "platform.h"

namespace platform {
namespace steps {
namespace {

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

// The new file takes over the old one's owner, group and permissions bar
// its set-id bits (KeepSetIds gives those once the data is in); a new output
// gets what "wb" would give it.
bool KeepAttributes(int fd, const Target &target, bool named) {
  if (target.exists) {
    // The mode is set while the file is still the caller's own; only a
    // privileged user may then give it away, and anyone else writing a file
    // of another owner or group writes it in place.
    return fchmod(fd, mode_t(target.mode & 01777)) == 0 &&
           fchown(fd, uid_t(target.owner), gid_t(target.group)) == 0;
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
bool KeepSetIds(int fd, bool exists, uint32_t mode_bits) {
  const mode_t mode = mode_t(mode_bits & 07777);
  return !exists || (mode & (S_ISUID | S_ISGID)) == 0 || fchmod(fd, mode) == 0;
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
Aside ReplaceThroughName(const Target &target, const Output &out) {
  const std::string temp = DirectoryOf(target.path) + "/" + kTempTemplate;
  if (temp.size() >= sizeof temp_path) return Aside::kNotPlaced;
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
    return Aside::kNotPlaced;
  }

  bool done = KeepAttributes(fd, target, true) &&
              WriteFrom(fd, out.data, out.size, true) == out.size &&
              KeepSetIds(fd, target.exists, target.mode) && fsync(fd) == 0;
  HoldSignals(&previous);
  done = done && rename(temp_path, target.path.c_str()) == 0;
  if (!done) RemoveRefused(fd, temp_path);
  temp_named = 0;
  ReleaseSignals(previous);
  RestoreSignals(previous_actions);
  close(fd);
  return done ? Aside::kPlaced : Aside::kFailed;
}

// Puts the result in place of `target` through a file beside it, leaving
// nothing behind where it does not.
Aside ReplaceAside(const Target &target, const Output &out) {
  const std::string dir = DirectoryOf(target.path);
#ifndef O_TMPFILE
  // No unnamed files on this system: the file aside has a name from the start.
  return ReplaceThroughName(target, out);
#else
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Older kernels answer EISDIR for a file system without unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR) return ReplaceThroughName(target, out);
    return Aside::kNotPlaced;  // no room, no inode or no permission for another file
  }
  if (!KeepAttributes(fd, target, false) || WriteFrom(fd, out.data, out.size, true) != out.size ||
      !KeepSetIds(fd, target.exists, target.mode) || fsync(fd) != 0) {
    close(fd);
    return Aside::kFailed;
  }

  // A new output is linked straight to its name: nothing else is ever named.
  int linked = target.exists ? EEXIST : LinkUnnamed(fd, target.path);
  if (linked == 0) {
    close(fd);
    return Aside::kPlaced;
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
      done = rename(temp.c_str(), target.path.c_str()) == 0;
      if (!done) RemoveRefused(fd, temp);
    }
    ReleaseSignals(previous);
  }
  close(fd);
  if (linked != 0 && linked != EEXIST) return ReplaceThroughName(target, out);
  return done ? Aside::kPlaced : Aside::kFailed;
#endif
}

}  // namespace

bool LookAt(const char *path, Target *target) {
  struct stat st;
  if (!ResolveTarget(path, &target->path, &st, &target->exists)) return false;
  if (!target->exists) return true;
  target->directory = S_ISDIR(st.st_mode);
  // Everything but a regular file or a directory is a device, a pipe or a
  // socket to "wb", which holds no content to keep.
  target->disk_file = S_ISREG(st.st_mode) || target->directory;
  if (S_ISREG(st.st_mode))
    target->writable = faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) == 0;
  target->links = uint32_t(std::min<nlink_t>(st.st_nlink, UINT32_MAX));
  target->mode = uint32_t(st.st_mode);
  target->owner = uint64_t(st.st_uid);
  target->group = uint64_t(st.st_gid);
  return true;
}

bool WritePlain(const Target &target, const Output &out) {
  const int fd = open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteFrom(fd, out.data, out.size, false) == out.size;
  return close(fd) == 0 && written;
}

Aside PutAside(const Target &target, const Output &out) {
  return ReplaceAside(target, out);
}

bool OpenInPlace(const Target &target, InPlace *file) {
  const char *path = target.path.c_str();
  // O_EXCL tells a file this run creates, which a failure removes again.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | (target.exists ? 0 : O_EXCL), 0666);
  file->created = fd >= 0 && !target.exists;
  if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  file->readable = true;
  if (fd < 0 && errno == EACCES) {
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    file->readable = false;
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  file->handle = fd;
  file->regular = S_ISREG(st.st_mode);
  file->old_size = uint64_t(st.st_size);
  file->mode = uint32_t(st.st_mode);
  return true;
}

bool ReadOld(const InPlace &file, char *data, size_t size) {
  return ReadAll(int(file.handle), data, size);
}

bool WriteWhole(const InPlace &file, const Output &out) {
  const int fd = int(file.handle);
  if (WriteFrom(fd, out.data, out.size, true) != out.size) return false;
  return file.old_size <= out.size || ftruncate(fd, off_t(out.size)) == 0;
}

void PutBack(const InPlace &file, const char *saved, size_t size) {
  const int fd = int(file.handle);
  WriteFrom(fd, saved, size, true);
  if (ftruncate(fd, off_t(file.old_size)) != 0) {
    // Nothing more can be done for the file.
  }
}

bool WriteThrough(InPlace *file, const Output &out) {
  const int fd = int(file->handle);
  file->handle = -1;
  const bool written = WriteFrom(fd, out.data, out.size, false) == out.size;
  return close(fd) == 0 && written;
}

bool CloseInPlace(InPlace *file) {
  const int fd = int(file->handle);
  file->handle = -1;
  // A write cleared the set-id bits unless the caller is privileged; the
  // owner may give them back, anyone else cannot, and the kernel's clearing
  // then stands, as it would for "wb".
  KeepSetIds(fd, true, file->mode);
  return close(fd) == 0;
}

void RemoveName(const Target &target) {
  unlink(target.path.c_str());
}

HeldSignals::HeldSignals() {
  static_assert(sizeof(sigset_t) <= sizeof previous_, "a signal mask fits");
  HoldSignals(reinterpret_cast<sigset_t *>(previous_));
}

HeldSignals::~HeldSignals() {
  ReleaseSignals(*reinterpret_cast<const sigset_t *>(previous_));
}

}  // namespace steps
}  // namespace platform
