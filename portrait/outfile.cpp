#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

// As many links as the system itself follows before giving up.
constexpr int kMaxLinkHops = 40;

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write to `path` lands in: symbolic links followed, including a
// dangling last link, whose target "wb" would create.
std::string FollowLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t n = readlink(path.c_str(), link.data(), PATH_MAX);
    if (n < 0) return path;
    const std::string to(link.data(), size_t(n));
    path = to[0] == '/' ? to : DirectoryOf(path) + "/" + to;
  }
  return path;
}

bool OpenDirect(const char *path, OutputFile *out) {
  out->fp = std::fopen(path, "wb");
  return out->fp != nullptr;
}

}  // namespace

bool OpenOutput(const char *path, OutputFile *out) {
  *out = OutputFile{};
  const std::string target = FollowLinks(path);

  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  // Devices, pipes and the like are written in place: there is nothing to
  // rename over them, and renaming over a directory must never happen.
  if (exists && !S_ISREG(st.st_mode)) return OpenDirect(path, out);
  // "wb" refuses a file the user may not write, even where the directory
  // would let a rename through.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;

  std::string temp = DirectoryOf(target) + "/." + BaseOf(target) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  // No room for a file beside it (a missing or read-only directory): behave
  // exactly as "wb" does there.
  if (fd < 0) return OpenDirect(path, out);

  if (exists) {
    // The result replaces the file, so it keeps the file's permissions and,
    // where allowed, its owner.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only a privileged user may give a file away; others keep their own.
    }
    fchmod(fd, st.st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  out->fp = fdopen(fd, "wb");
  if (out->fp == nullptr) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  out->temp = temp;
  out->target = target;
  return true;
}

bool FinishOutput(const OutputFile &out, bool written) {
  if (out.temp.empty()) return written;
  if (written && std::rename(out.temp.c_str(), out.target.c_str()) == 0) return true;
  unlink(out.temp.c_str());
  return false;
}
