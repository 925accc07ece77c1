// What a Linux test process has resident, from the kernel's own figures
// (/proc/self/statm). A header of its own, with no other dependency, for the
// tests that must not link the library or the test helpers (the unloading
// test, the thread rounds program) as well as those that do.
#ifndef MORVPORT_TESTS_RESIDENT_H
#define MORVPORT_TESTS_RESIDENT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace testres {

// Bytes resident now; 0 where the figures cannot be read.
inline uint64_t ResidentBytes() {
  FILE *fp = std::fopen("/proc/self/statm", "r");
  if (fp == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const bool read = std::fscanf(fp, "%lu %lu", &pages, &resident) == 2;
  std::fclose(fp);
  return read ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace testres

#endif
