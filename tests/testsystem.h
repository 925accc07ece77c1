// Processes for the tests, alike on every system they run on: a piece of
// the test run in a process of its own, a program run as a user runs it,
// what a process used, and the few limits that only POSIX systems can set.
// What each system needs to do these is in testsystem.cpp.
#ifndef MORVPORT_TESTS_TESTSYSTEM_H
#define MORVPORT_TESTS_TESTSYSTEM_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsys {

// What a process used: the most memory it had resident at once, and its CPU
// time, user and system.
struct Usage {
  long peak_kib = -1;  // -1 where the system cannot tell
  double cpu_seconds = -1;
};

// This process's, so far.
Usage OwnUsage();

// Runs `run` in a process of its own and returns what it wrote on standard
// output; *status receives its exit status, -1 when it did not exit (a
// signal ended it). For the paths that end the program.
std::string ChildOutput(const std::function<void()> &run, int *status);

// Runs `child` in a process of its own, which ends with the status `child`
// returns: its standard output and its usage, up to its end.
struct ChildRun {
  int status = -1;
  std::string out;
  Usage usage;
};
ChildRun RunChild(const std::function<int()> &child);

// Runs `program` with `args` (UTF-8, passed on whole whatever they hold),
// standard output and error captured, and waits for it. `before` runs in the
// new process before the program starts, on the systems where a process
// starts as a copy of its parent (POSIX); it fails the test elsewhere.
struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit
  Usage usage;      // peak_kib -1 where the system cannot tell it for another process
};
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::function<void()> &before = {});

// Sets the environment variable `name` of this process, and so of the
// programs it runs from then on; an empty `value` removes it.
void SetEnvironment(const std::string &name, const std::string &value);

// Opens `path` (UTF-8) for reading in a way that lets another program
// replace or remove the file while it is open, as every open does on POSIX:
// the stream goes on reading the file it opened. Null when it cannot.
FILE *OpenLettingReplace(const std::string &path);

// ---- POSIX only ------------------------------------------------------------
// For the tests that Windows leaves out (tests/CMakeLists.txt names them):
// there each of these fails the test.

// Files this process writes may grow to `bytes` and no further; a write
// beyond fails as on a full disk instead of ending the process.
void LimitFileSize(size_t bytes);

// The permission bits that new files of this process lose.
void SetFileCreationMask(unsigned mask);

// When this process runs as root, it goes on as an unprivileged user (the
// one named nobody), for whom permissions hold; false when that fails.
bool DropRoot();

// Caps the address space a little above what the process uses now, so that
// the next large mapping cannot be had, and lifts the cap again.
void CapAddressSpace();
void UncapAddressSpace();

}  // namespace testsys

#endif
