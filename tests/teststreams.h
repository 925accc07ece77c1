// Streams and files that the tests and the fuzz harness make for the
// library to read and write, alike on every system they run on. What each
// system needs to make them is in teststreams.cpp.
#ifndef MORVPORT_TESTS_TESTSTREAMS_H
#define MORVPORT_TESTS_TESTSTREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace teststreams {

// A read-only stream over `size` bytes at `data`, which must outlive it; an
// empty one reads as the end of the stream at once. Null when none can be
// had.
FILE *OpenBytes(const uint8_t *data, size_t size);

// An empty stream to write and read back, gone once it is closed; null when
// none can be had.
FILE *TempStream();

// Everything a stream from TempStream holds, read from its start; the
// stream is closed.
std::vector<uint8_t> TakeBytes(FILE *fp);

// A name under which a file holds exactly `size` bytes at `data`, for the
// calls that open a file by name. Each call may reuse the last call's file,
// so one name is good until the next call; nothing of it stays once the
// process ends. A file that cannot be made ends the program with a message,
// since nothing that follows could mean anything.
std::string BytesAsFile(const uint8_t *data, size_t size);

// Removes the file at `path` when the program ends, for a file that cannot
// be removed while a stream has it open (on Windows).
void RemoveAtExit(const std::string &path);

// A number that tells this process from any other running at the same time,
// for names that concurrent test programs must not share.
unsigned long ProcessId();

}  // namespace teststreams

#endif
