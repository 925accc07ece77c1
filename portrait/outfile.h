// The tool's output file: written aside and put in place only when whole.
#ifndef MORVPORT_OUTFILE_H
#define MORVPORT_OUTFILE_H

#include <cstdio>
#include <string>

struct OutputFile {
  FILE *fp = nullptr;
  std::string temp;    // the file written aside, empty when writing directly
  std::string target;  // what the temp file replaces: the output after links
};

// Opens `path` for a complete rewrite, as fopen(path, "wb") would, but for a
// regular file (or one that does not exist yet) the bytes go to a temporary
// file beside it. Returns false, with nothing created, when "wb" would fail.
bool OpenOutput(const char *path, OutputFile *out);

// Call after the stream has been closed. `written` says whether every write
// and the close succeeded. Puts the temporary file in place, or removes it
// when anything failed; returns whether the output now holds the result.
bool FinishOutput(const OutputFile &out, bool written);

#endif
