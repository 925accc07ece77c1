// The one seam between morvport and the system it runs on: every call that
// differs between Linux, the other POSIX systems, Windows and WebAssembly is
// made behind these declarations, and nowhere else. The rest of the code
// reads as if there were one system.
//
//   memory    large zeroed mappings that cost only the pages written
//   streams   files opened by UTF-8 names
//   files     the tool's output replaced without ever losing the old file,
//             a stream into memory, the command line as UTF-8
//   text      the tool's lines, shown as they are on a console
//   console   a pause before a console window of the tool's own closes
//
// The library links the memory and stream parts (platform/posix.cpp for
// Linux, the BSDs, macOS and Emscripten, platform/windows.cpp for Windows);
// only the tool links the file and text parts (platform/files_posix.cpp and
// platform/console_posix.cpp, platform/files_windows.cpp and
// platform/console_windows.cpp). Feature tests inside the POSIX files choose
// the best call a system has, with a sound fallback beside it.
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
// UTF-8 are taken as the system's own encoding.
FILE *OpenFile(const char *name, const char *mode);

// ---- Files (the tool only) -------------------------------------------------

// A stream whose bytes land in memory, and those bytes once it is closed.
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

// Puts `size` bytes at `path` as fopen(path, "wb") and a write would, except
// that the path holds afterwards either what it held before or the whole of
// `data`, never a mix and never a truncated file. True when it holds `data`.
bool ReplaceFile(const char *path, const char *data, size_t size);

// The command line, each argument UTF-8, valid until the program ends. On
// Windows it is read again in UTF-16, so that names outside the ANSI code
// page survive, and standard output and error are set to binary, so that a
// line ends in "\n" alone as elsewhere; elsewhere it is argv as given.
char **Utf8Arguments(int argc, char **argv);

// ---- Text for people (the tool only) ----------------------------------------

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

// ---- Console (the tool only) -----------------------------------------------

// Where the program was started in a console window of its own, which
// closes with it (Windows, a file dropped on the executable in Explorer),
// asks for Enter and waits, so that what it printed can be read; the prompt
// goes to that console, never into standard output. Elsewhere, and wherever
// standard input or output is not that console, returns at once
// (platform/console_pause_windows.cpp, platform/console_pause_posix.cpp).
void PauseIfOwnConsole();

}  // namespace platform

#endif
