// The steps that putting the tool's output in place is made of, which each
// system carries out its own way (platform/files_posix.cpp,
// platform/files_windows.cpp) and platform/output_policy.cpp puts together.
// Nothing here decides which step comes next; the policy does, from the
// facts a step reports. Internal to the seam: only those three files and the
// output tests include it.
#ifndef MORVPORT_PLATFORM_OUTPUT_STEPS_H
#define MORVPORT_PLATFORM_OUTPUT_STEPS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace steps {

// A name as the system's own calls take it.
#ifdef _WIN32
using NativeName = std::wstring;
#else
using NativeName = std::string;
#endif

// The bytes to put at the output path.
struct Output {
  const char *data;
  size_t size;
};

// What a write to the output path lands on, looked at once.
struct Target {
  NativeName path;         // links followed: the file itself
  bool exists = false;     // the fields below describe a file that is there
  bool disk_file = true;   // false: a device or a pipe, which keeps no content
  bool directory = false;  // which "wb" refuses
  bool writable = true;    // "wb" would be let write it
  bool in_use = false;     // held open elsewhere, and not to be replaced
  uint32_t links = 1;      // its hard links, this name among them
  // What a replacement keeps of the old file where the system has owners
  // and mode bits (POSIX); left 0 elsewhere.
  uint32_t mode = 0;
  uint64_t owner = 0;
  uint64_t group = 0;
};

// Fills *target for `path` (UTF-8 on Windows, bytes elsewhere). False where
// "wb" could open nothing: a loop of links, a path through a directory that
// is not there, a name that is not one.
bool LookAt(const char *path, Target *target);

// Opens the target as "wb" would and writes the whole output to it: for
// devices and pipes, which hold no old content to keep. True when every
// byte went out and the file closed cleanly.
bool WritePlain(const Target &target, const Output &out);

// How a replacement through a file beside the target ended. Whichever it
// is, nothing of the file aside is left under a name, and the target is as
// it was unless it was replaced.
enum class Aside {
  kPlaced,     // the target is the whole output
  kNotPlaced,  // the target is untouched: no file could be made beside it
  kFailed,     // the target is untouched: a file aside was made but could
               // not be written, kept as the old file was, or renamed
};

// Whether a target whose file aside failed is then written in place.
#ifdef _WIN32
// No: another program that holds the file would see a mix.
constexpr bool kInPlaceAfterFailedAside = false;
#else
// Yes: a refused rename (a sticky directory), a full disk or an owner that
// cannot be kept each leave the target untouched, and in place may still
// succeed.
constexpr bool kInPlaceAfterFailedAside = true;
#endif

// Writes the output whole to a file beside the target, flushed to the disk
// and carrying what the old file had that a user relies on, then makes it
// the target in one rename. While the file aside has a name, the signals or
// console events that end a program wait, or remove it first; a kill can
// leave at most one whole output under a temporary name.
Aside PutAside(const Target &target, const Output &out);

// The target opened for writing in place, and what is known of it.
struct InPlace {
  intptr_t handle = -1;   // the system's own: a descriptor or a HANDLE
  bool created = false;   // this open made the file, which a failure removes
  bool readable = true;   // its old bytes can be read, and so put back
  bool regular = true;    // false: a device or a pipe after all
  uint64_t old_size = 0;  // its length before anything was written
  uint32_t mode = 0;      // its mode bits, set-id included (POSIX)
};

// Opens the target for reading and writing, creating it where it is not
// there. False when it cannot be opened.
bool OpenInPlace(const Target &target, InPlace *file);

// Reads the first `size` bytes of the file. False when they cannot be read.
bool ReadOld(const InPlace &file, char *data, size_t size);

// Writes the whole output from the start, in one write where the system
// allows, then cuts the file to the output's length and flushes it. True
// when all of that succeeded.
bool WriteWhole(const InPlace &file, const Output &out);

// Writes `size` saved bytes back at the start and gives the file its old
// length again, as far as the system lets either be done.
void PutBack(const InPlace &file, const char *saved, size_t size);

// Writes the output as it is, with no old content to keep, and closes the
// file: for a file that turned out not to be regular once opened.
bool WriteThrough(InPlace *file, const Output &out);

// Closes the file; on POSIX, gives back first the set-id bits a write
// cleared, where the caller may. True when the close succeeded.
bool CloseInPlace(InPlace *file);

// Removes the target's name: a file this run created and could not fill.
void RemoveName(const Target &target);

// While one is alive, the signals (SIGINT, SIGTERM, SIGHUP) or console
// events (Ctrl+C, the console's close) that would end the program wait, and
// act once it is gone: a file being written in place is whole again by
// then. Not to be nested.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

 private:
  // What the system needs to put back: a signal mask on POSIX.
  alignas(8) unsigned char previous_[128];
};

// The whole of writing in place, as the policy does it, for tests that
// check what a failed write leaves.
bool WriteInPlace(const Target &target, const Output &out);

}  // namespace steps
}  // namespace platform

#endif
