// Where the tool's output goes and what a failed run leaves at the output
// path, decided once for every system over the steps of
// platform/output_steps.h, which platform/files_posix.cpp and
// platform/files_windows.cpp carry out.
//
// The promise: afterwards the path holds what it held before or the whole
// result, never a mix and never a truncated file. Only a file that can be
// replaced without changing what the user has is replaced; any other is
// written in place, as fopen(path, "wb") would, with its old bytes kept until
// the new ones are all written.
//
//   the output path names                 written          a failed run leaves
//   no file yet                           aside, named     no file
//   a regular file (a name of any length) aside, renamed   the old file
//   a file with more than one hard link   in place         the old content
//   a file the user may not write (POSIX  not at all:      the old file
//     permissions, the read-only            a write error
//     attribute)
//   a file another program holds open     not at all:      the old file
//     without sharing its deletion          a write error
//     (Windows)
//   a file whose directory takes no new   in place         the old content
//     file (no permission, no room, no
//     free inode)
//   a file whose owner or group cannot    in place         the old content
//     be kept (POSIX: fchown fails)
//   a file in a sticky directory that     in place         the old content
//     refuses the rename (POSIX)
//   a file on a full file system          POSIX: in place  the old content, or the
//                                                            whole result if it fits
//                                                            in the old file
//                                         Windows: not     the old file
//                                           at all
//   a directory                           not at all       the directory
//   a device or a pipe                    as "wb" does     what reached it
//   a loop of symbolic links              not at all:      the links as they were
//                                           a write error
//   a file another program reads,         aside, renamed   the old file (the reader
//     letting it be deleted (Windows)                        keeps the old one), or
//                                                            where the system has no
//                                                            POSIX rename, not at
//                                                            all: a write error
//   a replacement killed                  aside, renamed   the old or the new file,
//                                                            and at most one file
//                                                            aside (see each system's
//                                                            file for which)
//   a replacement ended by SIGINT,        aside, renamed   the old or the new file,
//     SIGTERM, SIGHUP, Ctrl+C or the                         and no file aside
//     console's close
//
// A symbolic link (or a junction) is followed to the file it names, which
// the table then treats, so that the link stays a link.
//
// Aside: the result is written whole beside the target, flushed, given what
// the old file had that a user relies on, then renamed over the target in
// one step; how each system keeps a kill from leaving the file aside behind
// is its own (platform/files_posix.cpp, platform/files_windows.cpp).
//
// In place: the bytes the result will cover are read first; the result goes
// out in a single write, then the file is cut to the result's length. A
// failed write puts those bytes and the old length back, and removes a file
// the write itself created. The signals and console events that end a
// program wait until the file is whole again, but a SIGKILL or a power loss
// within that write leaves a mix: writing in place cannot survive a kill.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "output_steps.h"
#include "platform.h"

namespace platform {
namespace steps {

bool WriteInPlace(const Target &target, const Output &out) {
  InPlace file;
  if (!OpenInPlace(target, &file)) return false;
  if (!file.regular) return WriteThrough(&file, out);
  // A file the user may write but not read has no old bytes to keep: it is
  // written as "wb" writes it, since refusing would fail a run that plain
  // "wb" completes.
  std::vector<char> saved(file.readable ? size_t(std::min<uint64_t>(file.old_size, out.size)) : 0);
  if (!ReadOld(file, saved.data(), saved.size())) {
    // Old bytes that cannot be read could not be put back: leave them.
    CloseInPlace(&file);
    return false;
  }
  bool whole, closed;
  {
    const HeldSignals held;
    whole = WriteWhole(file, out);
    if (!whole && file.readable) PutBack(file, saved.data(), saved.size());
    closed = CloseInPlace(&file);
    if (!whole && file.created) RemoveName(target);
  }
  return closed && whole;
}

}  // namespace steps

namespace {

bool Replace(const char *path, const steps::Output &out) {
  steps::Target target;
  if (!steps::LookAt(path, &target)) return false;
  // Nothing is renamed over a device or a pipe, and "wb" writes them.
  if (target.exists && !target.disk_file) return steps::WritePlain(target, out);
  // "wb" refuses a directory and a file the user may not write, even where
  // the directory would let a rename through; a file another program holds
  // without sharing its deletion is refused too, as writing it in place
  // would give that program a mix.
  if (target.exists && (target.directory || !target.writable || target.in_use)) return false;
  // A rename would leave the other names with the old content.
  if (target.exists && target.links > 1) return steps::WriteInPlace(target, out);
  switch (steps::PutAside(target, out)) {
    case steps::Aside::kPlaced:
      return true;
    case steps::Aside::kFailed:
      if (!steps::kInPlaceAfterFailedAside) return false;
      break;
    case steps::Aside::kNotPlaced:
      break;
  }
  return steps::WriteInPlace(target, out);
}

}  // namespace

bool ReplaceFile(const char *path, const char *data, size_t size) {
  // The steps try one way after another, and the error one of them met says
  // nothing of why the run failed: the caller's errno is left as it was.
  const int caller_errno = errno;
  const bool done = Replace(path, steps::Output{data, size});
  errno = caller_errno;
  return done;
}

}  // namespace platform
