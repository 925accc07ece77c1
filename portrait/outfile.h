// The tool's output file: the result encoded whole in memory, then put at the
// output path so that a failed run never loses what the path held before.
#ifndef MORVPORT_OUTFILE_H
#define MORVPORT_OUTFILE_H

#include <cstddef>
#include <cstdio>

struct EncodedOutput {
  FILE *fp = nullptr;    // the stream the writer fills; EndGIF closes it
  char *data = nullptr;  // the encoded bytes, valid once fp is closed
  size_t size = 0;
};

// Opens out->fp, a stream into memory. False when none can be had. `out`
// must stay where it is until EndOutput: the stream reports through it.
bool BeginOutput(EncodedOutput *out);

// Call after EndGIF has closed out.fp. Puts the encoded bytes at `path` as
// fopen(path, "wb") and a write would, by the policy in outfile.cpp. Returns
// whether `path` now holds the whole result; when it does not, the file at
// `path` is as it was before.
bool PutOutput(const char *path, const EncodedOutput &out);

// Releases the encoded bytes.
void EndOutput(EncodedOutput *out);

#endif
