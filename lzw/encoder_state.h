// The encoder's state and what its parts share: the capacities, the form in
// which the dictionary knows a string, and the routines one part calls in
// another. Every part works on the calling thread's EncoderState, handed to
// it as `st`, which init_statics (lzw/encoder.cpp) resets at the start of
// every image.
//
// Where the state's larger tables sit, and what an image touches of them:
//
//   dict       8192 pairs x 2 x 32 bits (64 KiB), emptied at each clear;
//              images of <= 64K pixels use and empty only the first 4096
//              pairs
//   key_of     4096 x 32 bits, written for each code before it is read
//   occupied   5003 bytes, the first table's occupancy, only where key 0
//              appears (lzw/encoder_dictionary.cpp)
//   run_code   4096 x 256 x 16 bits (2 MiB of address space): only the
//              lines that runs of >= 24 equal pixels reach
//   stream     the code stream's bytes waiting to be framed (254 KiB)
//   framed     those bytes as sub-blocks, written with one fwrite
//   pixbuf     rows gathered from the columns, 260 KiB at most
#ifndef MORVPORT_LZW_ENCODER_STATE_H
#define MORVPORT_LZW_ENCODER_STATE_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gifcode.h"
#include "roworder.h"

namespace gifcode::encoder {
using code_int = int32_t;  // a code, 0..4096
using char_type = uint8_t;

constexpr int32_t kMaxBits = 12;
constexpr code_int kMaxMaxCode = code_int(1) << kMaxBits;  // 4096 codes
constexpr int32_t kBlockBytes = 254;                       // sub-block payload

// ---- The dictionary --------------------------------------------------------
//
// Open addressing over pairs of slots, one 32-bit word per slot:
//
//   bits 24-31  pixel       bits 12-23  prefix id       bits 0-11  id
//
// A string is known here by its id, its code times kIdFactor modulo 4096,
// which spreads consecutive codes over the table. A slot is found and checked
// with one load: XOR with the string's pixel and prefix id leaves exactly its
// id, below 4096, and anything else (another string, or 0 for an empty slot,
// which only key 0 could be confused with) leaves a larger value. The first
// pair is the prefix id XOR a scrambled pixel: one XOR on the path from one
// string to the next, and distinct prefixes under one pixel never collide. A
// pair fills its first slot first; a lookup reads both with one load and
// goes on to the next pair only when both are taken. The string of key 0
// never enters this table (it is kept in zero_code), so no slot is ever
// removed.
//
// Small images, whose strings are few and whose clears are cheap anyway, use
// the first half of the table, so that they neither clear nor touch the rest.
constexpr int32_t kPairBits = 13;
constexpr int32_t kDictPairs = 1 << kPairBits;
constexpr int32_t kDictSlots = 2 * kDictPairs;
constexpr int32_t kSmallDictPairs = kMaxMaxCode;
constexpr uint32_t kSmallImagePixels = 1u << 16;
static_assert(kMaxMaxCode <= kSmallDictPairs, "the dictionary stays at most half full");
static_assert(kSmallDictPairs <= kDictPairs, "the small table is part of the large one");

constexpr uint32_t kIdFactor = 2531;  // odd, about 4096 / golden ratio
constexpr uint32_t kIdInverse = 971;  // kIdFactor * kIdInverse = 1 modulo 4096
static_assert((kIdFactor * kIdInverse) % kMaxMaxCode == 1, "ids must map back to codes");
constexpr uint32_t IdOf(uint32_t code) {
  return (code * kIdFactor) & (kMaxMaxCode - 1);
}
constexpr uint32_t CodeOf(uint32_t id) {
  return (id * kIdInverse) & (kMaxMaxCode - 1);
}
static_assert(IdOf(0) == 0, "key 0 is id 0 after pixel 0");

constexpr uint32_t Scramble(uint32_t pixel) {
  return (pixel * 2654435761u) >> (32 - kPairBits);
}
struct PixelTables {
  uint16_t first_pair[256];
  uint16_t id[256];  // a single pixel's id
};
constexpr PixelTables MakePixelTables() {
  PixelTables t{};
  for (uint32_t p = 0; p < 256; ++p) {
    t.first_pair[p] = uint16_t(Scramble(p));
    t.id[p] = uint16_t(IdOf(p));
  }
  return t;
}
constexpr PixelTables kPixel = MakePixelTables();

// The string `prefix_id` + `pixel` as the dictionary stores it, less its id.
inline uint32_t KeyBits(uint32_t prefix_id, uint32_t pixel) {
  return pixel << 24 | prefix_id << kMaxBits;
}
inline bool IsId(uint32_t v) {
  return v < uint32_t(kMaxMaxCode);
}

// ---- The table the output depends on ---------------------------------------
//
// Only key 0 can ever be lost, and only while a new string is placed: in the
// first table every other string sat before the first free slot of its own
// probe sequence, so a lookup never met key 0 on its way to a string that was
// there. Whether a new string took key 0's slot depends on which slots of that
// table were occupied, so this copy replays the placements into an occupancy
// map, but lazily: only once key 0 is in the dictionary and is asked for, or
// is about to be placed, and not at all while key 0 holds slot 0, where no
// string can take it over. Every code is replayed at most once per table
// clear.
constexpr int32_t kHashSize = 5003;  // prime, > 4096
static_assert(kMaxMaxCode < kHashSize, "a free slot must always exist for the next string");
// The first slot is pixel << 4 ^ prefix: inside the table for any 8-bit pixel
// and any prefix below 4096.
static_assert(((255 << 4) | (kMaxMaxCode - 1)) < kHashSize, "first slot out of the table");

// Pixel rows are gathered from the columns into this many bytes at a time, so
// that each column is visited once per block of rows rather than once per
// pixel, and the compressor runs over plain byte rows. Rows are padded so
// that those of one block do not all fall into the same cache sets. The
// buffer holds a whole block of 64 rows up to 4096 pixels wide: a column's
// 64 rows are one cache line, read once, and turned into rows sixteen at a
// time.
constexpr int32_t kGatherRows = 64;
constexpr int32_t kRowPad = 64;
constexpr int32_t kPixelBufferBytes = kGatherRows * (4096 + kRowPad);
static_assert(kPixelBufferBytes >= 65535 + kRowPad, "one row of the widest image must fit");

// Bytes of the code stream wait here before they are framed as sub-blocks
// and written out together: a quarter of a megabyte at a time, because a
// file system's cost per write call is what a large image's output pays most
// for once the codes are fast (writes of 16 KiB cost a sixth more on noise);
// an image touches only as much of the two buffers as its output fills. The
// bit writer stores eight bytes at a time and a row of codes may be written
// before the next check, hence the slack.
constexpr int32_t kStreamBlocks = 1024;
constexpr int32_t kStreamBytes = kBlockBytes * kStreamBlocks;
constexpr int32_t kStreamSlack = 16;

// A run of at least this many equal pixels is coded by the run cache (see
// code_run) instead of pixel by pixel.
constexpr int32_t kMinRun = 24;

struct EncoderState {
  const gifimgtype *image;
  FILE *g_outfile;
  uint16_t Width;
  gifcode::RowOrder order;  // the row the scan gathers next
  uint32_t rows_left;       // rows still to be gathered

  int32_t n_bits;
  int32_t maxcode;
  code_int free_ent;
  int32_t g_init_bits;
  int32_t ClearCode;
  int32_t EOFCode;
  bool full;  // all 4096 codes assigned: the next new string clears

  uint64_t cur_accum;  // waiting bits, zeros above them
  int32_t cur_bits;
  char_type *out;  // where the next byte of the code stream goes

  uint32_t dict[kDictSlots];
  PixelTables pixel;             // kPixel within pair_mask, beside the table
  uint32_t pair_mask;            // pairs in use - 1
  code_int zero_code;            // the code of key 0, or -1 when not in the dictionary
  uint32_t key_of[kMaxMaxCode];  // KeyBits of every code assigned since the clear

  bool shadow_started;   // occupied has been emptied since the clear
  code_int shadow_upto;  // codes below this have been placed in occupied
  int32_t zero_slot;     // key 0's slot in the first table, or -1
  uint8_t occupied[kHashSize];

  // Run cache, see code_run: run_code[k][p], for 0 < k < run_depth[p], is
  // the code of k + 1 pixels p in a row. 2 MiB of address space, of which an
  // image touches the lines its runs reach.
  uint16_t run_depth[256];
  uint16_t run_code[kMaxMaxCode][256];

  char_type stream[kStreamBytes + kStreamSlack];
  char_type framed[(kStreamBlocks + 1) * (kBlockBytes + 1)];  // + the short last one
  char_type pixbuf[kPixelBufferBytes];
  uint32_t rowsy[kGatherRows];  // the image rows of the block
};

// The width for the codes after one written while free_ent was `next`, in
// step with a decoder, which widens once the table it rebuilds has outgrown
// the current width. At 12 bits the limit becomes the code count itself,
// which free_ent never passes: no code is ever wider than 12 bits.
inline void widen_after(EncoderState &st, code_int next) {
  if (next > st.maxcode) {
    ++st.n_bits;
    st.maxcode = st.n_bits == kMaxBits ? kMaxMaxCode : (1 << st.n_bits) - 1;
  }
}

// Appends `code`, `width` bits of it, to the waiting bits; whole bytes go
// to the stream, eight at a time.
template <typename Bits>
inline void pack(uint64_t &accum, Bits &bits, char_type *&out, uint64_t code, Bits width) {
  accum |= code << bits;
  bits += width;
  std::memcpy(out, &accum, sizeof accum);
  out += bits >> 3;
  accum >>= bits & ~7;
  bits &= 7;
}

// lzw/encoder_codes.cpp: codes into bytes, bytes into sub-blocks.
void write_sub_blocks(EncoderState &st, bool partial);
void output(EncoderState &st, int32_t code, bool clear);
void pack_codes(EncoderState &st, code_int from, code_int to);

// lzw/encoder_dictionary.cpp: finding, adding and forgetting strings.
struct Found {
  bool found;
  uint32_t value;  // the code when found, else the free slot where the search ended
};
Found lookup(EncoderState &st, uint32_t prefix, uint32_t pixel);
void add_string(EncoderState &st, uint32_t prefix, uint32_t pixel, uint32_t slot);
void empty_dictionary(EncoderState &st);
void replay_placements(EncoderState &st, code_int upto);
void follow_key_zero(EncoderState &st);

// lzw/encoder_gather.cpp: the next rows of the scan, from the columns.
int32_t gather_rows(EncoderState &st, int32_t stride);

// lzw/encoder_compress.cpp: the pixels of the image as codes.
void compress(EncoderState &st, int32_t init_bits, FILE *outfile);

}  // namespace gifcode::encoder

#endif
