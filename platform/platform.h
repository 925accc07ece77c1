// The one seam between morvport and the system it runs on: every call that
// differs between Linux, the other POSIX systems, Windows and WebAssembly is
// made behind these declarations, and nowhere else. The rest of the code
// reads as if there were one system.
//
//   memory    large zeroed mappings that cost only the pages written
//   threads   an object of each thread's own
//   streams   files opened by UTF-8 names
//   base      a stream into memory, the command line as UTF-8
//   text      the commands' lines, shown as they are on a console
//   console   a pause before a console window of the command's own closes
//   output    a user's file replaced without ever losing the old one
//
// Three parts, each with a file for POSIX (Linux, the BSDs, macOS and
// Emscripten) and one for Windows:
//   - the library's (memory, threads, streams): platform/posix.cpp,
//     platform/windows.cpp, platform/thread_slot.cpp; linked by everything;
//   - the base (the CMake target morvport_base: platform/memory_stream_*,
//     platform/arguments_*, platform/console_*): linked by the portrait
//     reading, the kit, the picture reader, the commands and the page;
//   - the output policy (morvport_files: platform/output_policy.cpp, which
//     decides, over platform/files_posix.cpp or platform/files_windows.cpp,
//     which carry out its steps): linked only by the commands that replace
//     a user's file, morvport and morvkit, never by the page.
// Feature tests inside the POSIX files choose the best call a system has,
// with a sound fallback beside it.
#ifndef MORVPORT_PLATFORM_PLATFORM_H
#define MORVPORT_PLATFORM_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// ---- Memory ----------------------------------------------------------------

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;

// Whether a mapping can be given back in parts, and so serve storage too
// large for the heap. WebAssembly's one linear memory returns mappings only
// whole, so there every block comes from the heap.
#ifdef __EMSCRIPTEN__
constexpr bool kMappingsShrink = false;
#else
constexpr bool kMappingsShrink = true;
#endif

// A zeroed, readable and writable mapping of `length` bytes (a multiple of
// kPage), or null. Only the pages written cost memory where the system can
// reserve without committing (see SECURITY.md for the systems that cannot).
// With `huge`, `length` is a multiple of kHugePage, the mapping starts on a
// huge page and asks for huge pages; without, it asks to be kept off them.
// The advice is only advice: the content is the same either way.
uint8_t *Map(size_t length, bool huge);

// Gives back bytes [from, to) of the mapping at `base` of `length` bytes,
// which nobody will use again; `from` and `to` are multiples of kPage or
// `to` is `length`. Giving back the last part (to == length) releases the
// mapping, everything before `from` having been given back already. An
// empty range (from == to) gives back nothing.
void Unmap(uint8_t *base, size_t length, size_t from, size_t to);

// ---- Threads ---------------------------------------------------------------

class ThreadSlot;

// What a ThreadSlot holds: an object of one thread's own that knows how to
// release itself. The fields after `release` are the slot's to keep.
struct ThreadOwned {
  void (*release)(ThreadOwned *self);
  ThreadSlot *slot = nullptr;
  ThreadOwned *next = nullptr;  // among every slot's objects
  uintptr_t thread = 0;         // the system's name for the thread it serves
  bool in_use = false;          // between Enter (or Set) and Leave
  bool orphaned = false;        // its slot is gone; Leave releases it
};

// One object for each thread, none until that thread sets one; when the
// thread ends, its object is released. The C++ runtime's thread_local
// destructors would do the same, but not soundly everywhere this builds:
// MinGW-w64's may run after their object's storage is gone.
//
// Make one as a static. When it is destroyed (at exit, or when the library
// is unloaded) it releases the object of every thread not using its own at
// that moment, whether or not the thread has ended: a thread that outlives
// an unloaded library would otherwise keep its object for good, as nothing
// of the library is left to release it. An object in use is left to its
// thread, which releases it as it leaves; from then on Enter gives null and
// Set refuses, so a program's threads may go on calling the library while
// it ends.
//
// A process whose every thread key (POSIX) or fiber-local index (Windows)
// is taken before the slot is made gets no slot: Enter gives null and Set
// refuses, for every thread, and the caller falls back on what it has for
// that case.
class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot &) = delete;
  ThreadSlot &operator=(const ThreadSlot &) = delete;

  // The calling thread's object, or null; in use until Leave.
  ThreadOwned *Enter();
  // Makes `owned` the calling thread's object, in use as after Enter; false,
  // with nothing held, when there is no slot to give.
  bool Set(ThreadOwned *owned);
  // Ends the use that Enter or Set began.
  void Leave(ThreadOwned *owned);

 private:
  uintptr_t key_ = 0;  // the system's own handle
  // Until the slot is destroyed; changed only under the slots' one lock, and
  // read again under it before anything it guards is trusted.
  std::atomic<bool> valid_{false};
};

// ---- Streams ---------------------------------------------------------------

// Opens `name` with the fopen `mode`. A name is UTF-8 on every system, so a
// name outside the ANSI code page opens on Windows too; bytes that are not
// UTF-8 are taken as the system's own encoding. Null on failure, with errno
// as fopen (_wfopen on Windows) set it, which says why.
FILE *OpenFile(const char *name, const char *mode);

// ---- Base: a stream into memory, the command line ---------------------------

// A stream whose bytes land in memory, and those bytes once it is closed.
// On Windows it is a temporary file in the user's temporary folder, deleted
// with its last handle: EndMemoryStream or the process's end, however it
// ends, removes it. A write error or a failed fclose on fp (EndGIF reports
// both) means the bytes are not whole, and TakeMemoryBytes is not to be
// trusted after it.
struct MemoryStream {
  FILE *fp = nullptr;    // what the writer fills; the caller closes it
  char *data = nullptr;  // the bytes, valid after TakeMemoryBytes
  size_t size = 0;
  void *handle = nullptr;  // what the system needs to find the bytes again
};

// Opens out->fp. False when no stream can be had. `out` must stay where it
// is until EndMemoryStream: the stream reports through it.
bool BeginMemoryStream(MemoryStream *out);

// After out->fp is closed: makes data and size the bytes written. False
// when they cannot be had.
bool TakeMemoryBytes(MemoryStream *out);

// Releases the bytes and everything else the stream held.
void EndMemoryStream(MemoryStream *out);

// The command line, each argument UTF-8, valid until the program ends. On
// Windows it is read again in UTF-16, so that names outside the ANSI code
// page survive, and standard output and error are set to binary, so that a
// line ends in "\n" alone as elsewhere; elsewhere it is argv as given.
char **Utf8Arguments(int argc, char **argv);

// ---- Output (morvport and morvkit only) ------------------------------------

// Puts `size` bytes at `path` as fopen(path, "wb") and a write would, except
// that the path holds afterwards either what it held before or the whole of
// `data`, never a mix and never a truncated file (platform/output_policy.cpp
// has the table of what each kind of path gets). True when it holds `data`.
// A name is UTF-8 on Windows, bytes elsewhere.
//
// False on any failure: a file the user may not write, a directory, a loop
// of links, a full disk where the old file cannot take the result. errno is
// left as the caller had it, success or not: the call tries one way after
// another, and the error the last one met would not say why the run failed.
//
// What it does to the process while it runs: on POSIX, SIGINT, SIGTERM and
// SIGHUP are blocked (held, and delivered as soon as the call lets them go)
// while a file is written in place and while a file aside has a temporary
// name; where that file aside is named from the start (a file system without
// unnamed files, or an unnamed file that cannot be linked), a handler of its
// own catches those three signals for the length of that step, removes the
// file and ends the program with the signal as before, and the previous
// handlers are put back before the call returns (one the caller ignores
// stays ignored). On Windows, the first call adds a console control handler
// that stays for the rest of the process: while a file is written in place
// or put in place, Ctrl+C and the console's close wait for it, the handler
// removes any file aside, and the event then goes on to the handlers before
// it (the system's default ends the program). Not to be called from two
// threads at once.
bool ReplaceFile(const char *path, const char *data, size_t size);

// ---- Text for people (the base) --------------------------------------------

// Writes `size` bytes of UTF-8 text to `stream` (standard output or error).
// Where the stream is a Windows console, the text reaches it as UTF-16
// through the console's wide call, so that every name shows as it is,
// whatever the console's code page; anywhere else (a file, a pipe, every
// other system) the bytes go out as they are. What the C runtime holds for
// the stream goes out first, so that lines keep their order.
void WriteText(FILE *stream, const char *text, size_t size);

// printf's format and arguments, through WriteText.
void PrintText(FILE *stream, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef _WIN32
// How WriteText tells a console and writes to one: the system's calls,
// unless a test stands in for a console it cannot have (Wine gives none to
// a program whose output is not a terminal). Null puts the system's back.
struct ConsoleCalls {
  bool (*is_console)(FILE *stream);
  bool (*write_wide)(FILE *stream, const wchar_t *text, size_t length);
};
void SetConsoleCalls(const ConsoleCalls *calls);
#endif

// ---- Console (the base) ----------------------------------------------------

// Where the program was started in a console window of its own, which
// closes with it (Windows, a file dropped on the executable in Explorer),
// asks for Enter and waits, so that what it printed can be read; the prompt
// goes to that console, never into standard output. Elsewhere, and wherever
// standard input or output is not that console, returns at once
// (platform/console_pause_windows.cpp, platform/console_pause_posix.cpp).
void PauseIfOwnConsole();

}  // namespace platform

#endif
