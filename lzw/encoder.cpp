// The LZW encoder: an image's pixel columns as GIF image data.
//
// What WriteLWZImage writes, right after the Image Descriptor or the local
// colour table:
//
//   +0     1 byte   LZW minimum code size, 2..8 (colour count bits, never < 2)
//   +1     1 byte   sub-block length n, 254 in every sub-block but the last,
//                   which holds 1..254
//   +2     n bytes  code stream, continued across sub-blocks
//   ...             further sub-blocks
//   last   1 byte   0, the block terminator
//
// The code stream opens with the clear code (1 << min code size) and closes
// with the end code (clear + 1). Codes are packed least significant bit first:
// bit 0 of a code lands in the lowest free bit of the current byte and a code
// runs on into the following bytes; the bits above the end code are 0. Codes
// start one bit wider than the minimum code size and widen by one whenever
// the next code to assign no longer fits, up to 12 bits. Once all 4096 codes
// are assigned, the next new string writes its code, then a clear code at 12
// bits, and assignment restarts at clear + 2 with the initial width.
//
// Which strings the encoder finds is fixed by the table it was first written
// with: 5003 slots, first slot (pixel << 4) ^ prefix, probing backwards by a
// step taken from the first slot. A slot holding the key 0 (pixel 0 after
// code 0) ends a probe and is taken over by the new string, so that string
// silently drops out of the dictionary. The dictionary here is faster but
// must drop the same string at the same moment; see the shadow table below.
//
// The encoder keeps its state here, in one place, reset by init_statics at
// the start of every image. Nothing is allocated. Of the larger tables, an
// image touches only what it can use: the dictionary is emptied at each
// clear, the run cache and the shadow table only where the image needs them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gifcode.h"
#include "roworder.h"

namespace {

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
// is about to be placed. Every code is replayed at most once per table clear.
constexpr int32_t kHashSize = 5003;  // prime, > 4096
static_assert(kMaxMaxCode < kHashSize, "a free slot must always exist for the next string");
// The first slot is pixel << 4 ^ prefix: inside the table for any 8-bit pixel
// and any prefix below 4096.
static_assert(((255 << 4) | (kMaxMaxCode - 1)) < kHashSize, "first slot out of the table");

// Pixel rows are gathered from the columns into this many bytes at a time, so
// that each column is visited once per block of rows rather than once per
// pixel, and the compressor runs over plain byte rows. Rows are padded so
// that those of one block do not all fall into the same cache sets.
constexpr int32_t kPixelBufferBytes = 1 << 18;
constexpr int32_t kGatherRows = 64;
constexpr int32_t kRowPad = 64;
static_assert(kPixelBufferBytes >= 65535 + kRowPad, "one row of the widest image must fit");

// Bytes of the code stream wait here before they are framed as sub-blocks
// and written out together. The bit writer stores eight bytes at a time and a
// row of codes may be written before the next check, hence the slack.
constexpr int32_t kStreamBlocks = 64;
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

  uint32_t dict[kDictSlots + 2];  // and a spare pair, see code_span
  PixelTables pixel;              // kPixel within pair_mask, beside the table
  uint32_t pair_mask;             // pairs in use - 1
  code_int zero_code;             // the code of key 0, or -1 when not in the dictionary
  uint32_t key_of[kMaxMaxCode];   // KeyBits of every code assigned since the clear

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
  uint32_t rowsy[kGatherRows];  // the rows of the block in pixbuf
};

EncoderState st;

// The tables are left as they are: compress empties the dictionary before the
// first code, and every other table is written before it is read.
void init_statics() {
  st.image = nullptr;
  st.g_outfile = nullptr;
  st.Width = 0;
  st.order = gifcode::FirstRow(0, false);
  st.rows_left = 0;
  st.n_bits = 0;
  st.maxcode = 0;
  st.free_ent = 0;
  st.g_init_bits = 0;
  st.ClearCode = 0;
  st.EOFCode = 0;
  st.full = false;
  st.cur_accum = 0;
  st.cur_bits = 0;
  st.out = st.stream;
  st.zero_code = -1;
  st.shadow_started = false;
  st.shadow_upto = 0;
  st.zero_slot = -1;
  st.pixel = kPixel;
  st.pair_mask = kDictPairs - 1;
}

// The smallest number of bits, 1..8, that indexes `colors` colours; 0 for a
// count above 256. The comparison is signed 16-bit, so 0 and negative counts
// give 1.
int16_t colorstobpp(int16_t colors) {
  int16_t bits = 1;
  while (bits <= 8 && colors > (int16_t(1) << bits)) ++bits;
  return bits > 8 ? 0 : bits;
}

[[maybe_unused]] void put_word(uint16_t w, FILE *fp) {
  std::fputc(w & 0xFF, fp);
  std::fputc((w >> 8) & 0xFF, fp);
}

// ---- Sub-blocks ------------------------------------------------------------

// Frames the waiting bytes as sub-blocks and writes them with one call: every
// full 254 bytes, and with `partial` also the short rest. Never writes an
// empty sub-block: a block of zero length would read as the terminator. The
// bytes land in the stream in the same order and framing as if each block
// had gone out the moment its 254th byte arrived.
[[gnu::noinline]] void write_sub_blocks(bool partial) {
  const char_type *p = st.stream;
  int32_t n = int32_t(st.out - st.stream);
  char_type *to = st.framed;
  while (n >= kBlockBytes || (partial && n > 0)) {
    const int32_t len = n < kBlockBytes ? n : kBlockBytes;
    *to++ = char_type(len);
    std::memcpy(to, p, size_t(len));
    to += len;
    p += len;
    n -= len;
  }
  if (to != st.framed) std::fwrite(st.framed, 1, size_t(to - st.framed), st.g_outfile);
  std::memmove(st.stream, p, size_t(n));
  st.out = st.stream + n;
}

// ---- Codes -----------------------------------------------------------------

// The end code closes the image, but a pixel value equal to it (outside what
// the encoder accepts) arrives here mid-image and does the same: the waiting
// bits are padded to a byte and the short sub-block goes out.
[[gnu::noinline]] void end_codes() {
  if (st.cur_bits > 0) *st.out++ = char_type(st.cur_accum & 0xFF);
  st.cur_accum = 0;
  st.cur_bits = 0;
  write_sub_blocks(true);
  std::fflush(st.g_outfile);
}

// The width for the codes after one written while free_ent was `next`, in
// step with a decoder, which widens once the table it rebuilds has outgrown
// the current width. At 12 bits the limit becomes the code count itself,
// which free_ent never passes: no code is ever wider than 12 bits.
inline void widen_after(code_int next) {
  if (next > st.maxcode) {
    ++st.n_bits;
    st.maxcode = st.n_bits == kMaxBits ? kMaxMaxCode : (1 << st.n_bits) - 1;
  }
}

// Appends the waiting bits of `code` at the width in force; whole bytes go
// to the stream, eight at a time.
inline void pack(uint64_t &accum, int32_t &bits, char_type *&out, uint32_t code, int32_t width) {
  accum |= uint64_t(code) << bits;
  bits += width;
  std::memcpy(out, &accum, sizeof accum);
  out += bits >> 3;
  accum >>= bits & ~7;
  bits &= 7;
}

// Writes `code` at the width in force, then sets the width for the codes
// that follow; after a table clear (`clear`) the width returns to the
// initial one. A pixel value wider than the code width (outside what the
// encoder accepts) is cut to the width.
void output(int32_t code, bool clear) {
  pack(st.cur_accum, st.cur_bits, st.out, uint32_t(code) & ((1u << st.n_bits) - 1), st.n_bits);
  if (clear) {
    st.n_bits = st.g_init_bits;
    st.maxcode = (1 << st.n_bits) - 1;
  } else {
    widen_after(st.free_ent);
  }
  if (st.out >= st.stream + kStreamBytes) write_sub_blocks(false);
  if (code == st.EOFCode) end_codes();
}

// ---- The first table's placements ------------------------------------------

// Places the string `key` (KeyBits) where the first table put a new string:
// its first slot if empty, else the first slot of its probe that is empty or
// holds key 0, which it takes over.
void place(uint32_t key) {
  const int32_t pixel = int32_t(key >> 24);
  const int32_t prefix = int32_t(CodeOf((key >> kMaxBits) & 0xFFF));
  int32_t i = (pixel << 4) ^ prefix;
  if (st.occupied[i] != 0) {
    const int32_t disp = i == 0 ? 1 : kHashSize - i;
    do {
      i -= disp;
      if (i < 0) i += kHashSize;
      if (i == st.zero_slot) {
        st.zero_slot = -1;
        st.zero_code = -1;
        st.run_depth[0] = 1;  // the run 00 has gone, and every longer one with it
        return;
      }
    } while (st.occupied[i] != 0);
  }
  st.occupied[i] = 1;
}

// Brings the first table's placements up to the codes below `upto`.
[[gnu::noinline]] void replay_placements(code_int upto) {
  if (!st.shadow_started) {
    std::memset(st.occupied, 0, sizeof st.occupied);
    st.shadow_started = true;
    st.shadow_upto = st.ClearCode + 2;
    st.zero_slot = -1;
  }
  for (; st.shadow_upto < upto; ++st.shadow_upto) place(st.key_of[st.shadow_upto]);
}

// ---- Looking up and adding strings ------------------------------------------

struct Found {
  bool found;
  uint32_t value;  // the code when found, else the free slot where the search ended
};

Found lookup(uint32_t prefix, uint32_t pixel) {
  if ((prefix | pixel) == 0) {
    if (st.zero_code >= 0) replay_placements(st.free_ent);
    return Found{st.zero_code >= 0, uint32_t(st.zero_code)};
  }
  const uint32_t prefix_id = IdOf(prefix);
  const uint32_t key = KeyBits(prefix_id, pixel);
  uint32_t pair = prefix_id ^ st.pixel.first_pair[pixel];
  for (;;) {
    for (uint32_t slot = 2 * pair; slot < 2 * pair + 2; ++slot) {
      const uint32_t e = st.dict[slot];
      if (e == 0) return Found{false, slot};
      if (IsId(e ^ key)) return Found{true, CodeOf(e ^ key)};
    }
    pair = (pair + 1) & st.pair_mask;
  }
}

// Gives the string `prefix` + `pixel`, not in the dictionary, the next code;
// `slot` is where its search ended.
void add_string(uint32_t prefix, uint32_t pixel, uint32_t slot) {
  const uint32_t key = KeyBits(IdOf(prefix), pixel);
  st.key_of[st.free_ent] = key;
  if (key == 0) {
    replay_placements(st.free_ent);
    int32_t i = 0;
    while (st.occupied[i] != 0) i = i == 0 ? kHashSize - 1 : i - 1;
    st.occupied[i] = 1;
    st.zero_slot = i;
    st.zero_code = st.free_ent;
    st.shadow_upto = st.free_ent + 1;
  } else {
    st.dict[slot] = key | IdOf(uint32_t(st.free_ent));
  }
  ++st.free_ent;
  if (st.free_ent == kMaxMaxCode) st.full = true;
}

// Empties the dictionary: every slot, the string of key 0, the run cache and
// the first table's placements.
void empty_dictionary() {
  std::memset(st.dict, 0, 2 * (st.pair_mask + 1) * sizeof st.dict[0]);
  st.zero_code = -1;
  st.shadow_started = false;
  for (int32_t p = 0; p < 256; ++p) st.run_depth[p] = 1;
}

void cl_block() {
  empty_dictionary();
  st.free_ent = st.ClearCode + 2;
  st.full = false;
  output(st.ClearCode, true);
}

// ---- The compressor ---------------------------------------------------------

// One pixel, by the rules alone: extends the current string `ent` or writes
// it and starts a new one. Returns true when a new string began.
bool code_pixel(uint32_t &ent, uint32_t c) {
  const Found f = lookup(ent, c);
  if (f.found) {
    ent = f.value;
    return false;
  }
  output(int32_t(ent), false);
  if (!st.full) {
    add_string(ent, c, f.value);
  } else {
    cl_block();
  }
  ent = c;
  return true;
}

// Keeps the compiler from turning a select back into a branch: the string
// ends at no predictable pixel, and a mispredicted branch costs more than
// doing both sides.
template <typename T>
inline T opaque(T v) {
#if defined(__GNUC__)
  asm("" : "+r"(v));
#endif
  return v;
}

// Packs the codes written while free_ent went from `from` to `to`: each new
// string's prefix, recorded in key_of, at the width in force.
void pack_codes(code_int from, code_int to) {
  uint64_t accum = st.cur_accum;
  uint32_t bits = uint32_t(st.cur_bits);
  char_type *out = st.out;
  const uint32_t width = uint32_t(st.n_bits);
  for (code_int k = from; k < to; ++k) {
    accum |= uint64_t(CodeOf((st.key_of[k] >> kMaxBits) & 0xFFF)) << bits;
    bits += width;
    std::memcpy(out, &accum, sizeof accum);
    out += bits >> 3;
    accum >>= bits & ~7u;
    bits &= 7;
  }
  st.cur_accum = accum;
  st.cur_bits = int32_t(bits);
  st.out = out;
}

// The pixels [p, end) of a row, all below the clear code, with no pixel 0
// right after a pixel 0 (key 0 needs code_pixel), while codes remain to
// assign. Every pixel costs the same few instructions whether it extends the
// string or ends it, without a branch on which: the mispredictions would cost
// more than the work. The loop writes no code: the code of a string that ends
// is the prefix of the new string, which key_of records anyway, so the codes
// are packed afterwards, once per stretch of pixels that cannot reach the
// next change of width or the end of the output room.
void code_span(uint32_t &ent_io, const char_type *p, const char_type *const end) {
  uint32_t ent = ent_io;
  EncoderState &s = st;

  while (p < end) {
    if (s.full) {
      code_pixel(ent, *p++);
      continue;
    }
    if (s.out >= s.stream + kStreamBytes - 2) write_sub_blocks(false);
    // After the assignment that takes free_ent past `limit` the width
    // changes or, at 12 bits, the table is full; a pixel assigns at most one
    // code, and a code takes at most two bytes.
    const uint32_t n_bits = uint32_t(s.n_bits);
    const uint32_t limit = n_bits == kMaxBits ? kMaxMaxCode - 1 : (1u << n_bits);
    const uint32_t first = uint32_t(s.free_ent);
    size_t count = size_t(end - p);
    if (count > limit + 1 - first) count = limit + 1 - first;
    const size_t room = size_t(s.stream + kStreamBytes - s.out) / 2;
    if (count > room) count = room;
    const char_type *const stop = p + count;
    uint32_t free_ent = first;
    uint32_t ent_id = IdOf(ent);
    while (p < stop) {
      const uint32_t c = *p++;
      const uint32_t key = KeyBits(ent_id, c);
      uint32_t pair = ent_id ^ s.pixel.first_pair[c];
      uint64_t both;
      std::memcpy(&both, &s.dict[2 * pair], sizeof both);
      uint32_t first_code = uint32_t(both) ^ key;
      uint32_t id = IsId(first_code) ? first_code : uint32_t(both >> 32) ^ key;
      if (!IsId(id) && (both >> 32) != 0) {
        // Both slots taken by other strings: on to the next pairs.
        do {
          pair = (pair + 1) & s.pair_mask;
          std::memcpy(&both, &s.dict[2 * pair], sizeof both);
          first_code = uint32_t(both) ^ key;
          id = IsId(first_code) ? first_code : uint32_t(both >> 32) ^ key;
        } while (!IsId(id) && (both >> 32) != 0);
      }
      const bool miss = opaque(uint32_t(!IsId(id))) != 0;
      s.key_of[free_ent] = key;
      // A string that goes on stores into the spare pair past the table.
      const uint32_t slot = 2 * pair + (uint32_t(both) != 0 ? 1 : 0);
      s.dict[miss ? slot : kDictSlots] = key | IdOf(free_ent);
      free_ent += miss ? 1 : 0;
      ent_id = miss ? s.pixel.id[c] : id;
    }
    ent = CodeOf(ent_id);
    pack_codes(code_int(first), code_int(free_ent));
    s.free_ent = code_int(free_ent);
    if (free_ent > limit) {
      if (free_ent == kMaxMaxCode) {
        s.full = true;
      } else {
        widen_after(code_int(free_ent - 1));
      }
    }
  }
  ent_io = ent;
}

// A run [p, end) of one pixel value c. Within a run the strings are runs of c
// too: from a single c the dictionary leads on through cc, ccc and so on, as
// far as such runs have been given codes. The run cache remembers that chain,
// so that a run is coded at the cost of its codes rather than its pixels; the
// dictionary stays the authority, asked at the top of the chain, and every
// code the cache holds is one the dictionary gave. Key 0 is the first step of
// the chain of 0s: place() cuts that chain when key 0 drops out.
void code_run(uint32_t &ent, const char_type *p, const char_type *end) {
  const uint32_t c = *p;
  // Up to a new string, which starts with c alone.
  while (p < end && !code_pixel(ent, *p++)) {
  }
  uint32_t remaining = uint32_t(end - p);
  uint32_t depth = 1;  // ent is depth pixels c
  while (remaining > 0) {
    if (c == 0 && st.zero_code >= 0) replay_placements(st.free_ent);
    const uint32_t top = st.run_depth[c];
    if (depth + remaining <= top) {
      depth += remaining;
      ent = depth == 1 ? c : st.run_code[depth - 1][c];
      return;
    }
    remaining -= top - depth + 1;
    ent = top == 1 ? c : st.run_code[top - 1][c];
    const Found f = lookup(ent, c);
    if (f.found) {
      st.run_code[top][c] = uint16_t(f.value);
      st.run_depth[c] = uint16_t(top + 1);
      ent = f.value;
      depth = top + 1;
      continue;
    }
    output(int32_t(ent), false);
    if (!st.full) {
      st.run_code[top][c] = uint16_t(st.free_ent);
      st.run_depth[c] = uint16_t(top + 1);
      add_string(ent, c, f.value);
    } else {
      cl_block();
    }
    ent = c;
    depth = 1;
  }
}

// What code_row must hand to code_run or code_pixel: a run of at least
// kMinRun equal pixels [at, run_end), or (run_end null) a pixel 0 at `at`
// right after a pixel 0, where key 0 may be asked for. `at` is `end` when
// neither comes before it. Eight pixels are compared with their right
// neighbours at a time; the pixel before `p` is `before`.
struct Event {
  const char_type *at;
  const char_type *run_end;
};

inline bool has_zero_byte(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

Event find_event(const char_type *p, const char_type *end, uint32_t before) {
  if (p < end && before == 0 && *p == 0) return Event{p, nullptr};
  const char_type *x = p;
  while (end - x >= 9) {
    uint64_t a, b;
    std::memcpy(&a, x, 8);
    std::memcpy(&b, x + 1, 8);
    if (a == b) {
      const char_type c = *x;
      const char_type *from = x;
      while (from > p && from[-1] == c) --from;
      const char_type *to = x + 9;
      while (to < end && *to == c) ++to;
      if (to - from >= kMinRun) return Event{from, to};
      if (c == 0) return Event{x + 1, nullptr};
      x = to - 1;
      continue;
    }
    if (has_zero_byte(a | b)) {
      for (int32_t i = 0; i < 8; ++i)
        if (x[i] == 0 && x[i + 1] == 0) return Event{x + i + 1, nullptr};
    }
    x += 8;
  }
  for (; x + 1 < end; ++x)
    if (x[0] == 0 && x[1] == 0) return Event{x + 1, nullptr};
  return Event{end, nullptr};
}

// One row of pixels; `before` is the pixel coded just before it.
void code_row(uint32_t &ent, const char_type *p, const char_type *end, uint32_t before) {
  // A row with a pixel value at or above the clear code (outside what the
  // encoder accepts) goes pixel by pixel, where output() cuts such values.
  if (st.ClearCode < 256) {
    uint32_t any = 0;
    for (const char_type *q = p; q < end; ++q) any |= *q;
    if (any >= uint32_t(st.ClearCode)) {
      while (p < end) code_pixel(ent, *p++);
      return;
    }
  }
  while (p < end) {
    const Event event = find_event(p, end, before);
    code_span(ent, p, event.at);
    if (event.at == end) return;
    if (event.run_end != nullptr) {
      code_run(ent, event.at, event.run_end);
      p = event.run_end;
    } else {
      code_pixel(ent, *event.at);
      p = event.at + 1;
    }
    before = p[-1];
  }
}

// ---- Pixel scan ------------------------------------------------------------

#if defined(__SSE2__)
// Every `step`-th byte of `column` from row y, 16 of them: `step` loads, then
// halving the bytes kept until one in `step` is left.
inline __m128i load_rows(const uint8_t *column, uint32_t y, uint32_t step) {
  __m128i v[8];
  for (uint32_t k = 0; k < step; ++k)
    v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + y + 16 * k));
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (uint32_t n = step; n > 1; n /= 2)
    for (uint32_t k = 0; k < n / 2; ++k)
      v[k] = _mm_packus_epi16(_mm_and_si128(v[2 * k], low), _mm_and_si128(v[2 * k + 1], low));
  return v[0];
}

// Sixteen columns by sixteen rows, from a[j] holding column j's rows to row
// i's columns at to + i * stride: bytes, then pairs, quads and halves
// interleaved in turn.
inline void transpose_16x16(const __m128i a[16], char_type *to, int32_t stride) {
  __m128i b[16], c[16], d[16];
  for (int k = 0; k < 8; ++k) {
    b[2 * k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);      // rows 0-7
    b[2 * k + 1] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);  // rows 8-15
  }
  for (int g = 0; g < 4; ++g) {                                     // columns 4g..4g+3
    c[4 * g + 0] = _mm_unpacklo_epi16(b[4 * g], b[4 * g + 2]);      // rows 0-3
    c[4 * g + 1] = _mm_unpackhi_epi16(b[4 * g], b[4 * g + 2]);      // rows 4-7
    c[4 * g + 2] = _mm_unpacklo_epi16(b[4 * g + 1], b[4 * g + 3]);  // rows 8-11
    c[4 * g + 3] = _mm_unpackhi_epi16(b[4 * g + 1], b[4 * g + 3]);  // rows 12-15
  }
  for (int h = 0; h < 2; ++h) {  // columns 8h..8h+7
    for (int q = 0; q < 4; ++q) {
      d[8 * h + 2 * q] = _mm_unpacklo_epi32(c[8 * h + q], c[8 * h + 4 + q]);      // rows 4q, 4q+1
      d[8 * h + 2 * q + 1] = _mm_unpackhi_epi32(c[8 * h + q], c[8 * h + 4 + q]);  // 4q+2, 4q+3
    }
  }
  for (int q = 0; q < 4; ++q) {
    for (int half = 0; half < 2; ++half) {
      const __m128i left = d[2 * q + half];
      const __m128i right = d[8 + 2 * q + half];
      const int row = 4 * q + 2 * half;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + row * stride),
                       _mm_unpacklo_epi64(left, right));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + (row + 1) * stride),
                       _mm_unpackhi_epi64(left, right));
    }
  }
}
#endif

// The step between the 16 rows of the block from `r` when they are evenly
// spaced, one interlace pass's rows or consecutive ones, and the loads that
// fetch them stay inside the columns; 0 when they are not.
uint32_t even_step(int32_t r, int32_t rows) {
  if (r + 16 > rows) return 0;
  const uint32_t y = st.rowsy[r];
  const uint32_t step = st.rowsy[r + 1] - y;
  if (step != 1 && step != 2 && step != 4 && step != 8) return 0;
  if (st.rowsy[r + 15] != y + 15 * step || y + 16 * step > st.order.height) return 0;
  return step;
}

// Gathers the next whole rows in scan order into pixbuf, row r at
// r * stride, as many as fit, and returns the number of rows gathered; 0 once
// every row has been given. Columns are read sixteen at a time, so each
// column's bytes for the block are fetched together, and sixteen evenly
// spaced rows are turned from columns into rows in registers where the
// processor has the instructions for it.
int32_t gather_rows(int32_t stride) {
  const int32_t width = st.Width;
  int32_t rows = kPixelBufferBytes / stride;
  if (rows > kGatherRows) rows = kGatherRows;
  if (uint32_t(rows) > st.rows_left) rows = int32_t(st.rows_left);
  for (int32_t r = 0; r < rows; ++r) {
    st.rowsy[r] = st.order.row;
    gifcode::NextRow(st.order);
  }
  st.rows_left -= uint32_t(rows);

  const gifimgtype *image = st.image;
  constexpr int32_t kGroup = 16;
  int32_t x0 = 0;
  for (; x0 + kGroup <= width; x0 += kGroup) {
    const uint8_t *cols[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) cols[j] = image->pixels[x0 + j];
    int32_t r = 0;
#if defined(__SSE2__)
    for (uint32_t step; (step = even_step(r, rows)) != 0; r += 16) {
      __m128i a[kGroup];
      for (int32_t j = 0; j < kGroup; ++j) a[j] = load_rows(cols[j], st.rowsy[r], step);
      transpose_16x16(a, st.pixbuf + r * stride + x0, stride);
    }
#endif
    for (; r < rows; ++r) {
      const uint32_t y = st.rowsy[r];
      char_type *to = st.pixbuf + r * stride + x0;
      for (int32_t j = 0; j < kGroup; ++j) to[j] = cols[j][y];
    }
  }
  for (; x0 < width; ++x0) {
    const uint8_t *column = image->pixels[x0];
    for (int32_t r = 0; r < rows; ++r) st.pixbuf[r * stride + x0] = column[st.rowsy[r]];
  }
  return rows;
}

// ---- Compression -----------------------------------------------------------

void compress(int32_t init_bits, FILE *outfile) {
  st.g_init_bits = init_bits;
  st.g_outfile = outfile;
  st.n_bits = st.g_init_bits;
  st.maxcode = (1 << st.n_bits) - 1;
  st.ClearCode = 1 << (init_bits - 1);
  st.EOFCode = st.ClearCode + 1;
  st.free_ent = st.ClearCode + 2;
  st.out = st.stream;

  empty_dictionary();
  output(st.ClearCode, false);

  const int32_t width = st.Width;
  const int32_t stride = width + kRowPad;

  // The string being extended; none until the first pixel has been taken.
  bool started = false;
  uint32_t ent = 0;
  uint32_t before = 0;
  int32_t rows;
  while (width != 0 && (rows = gather_rows(stride)) > 0) {
    for (int32_t r = 0; r < rows; ++r) {
      const char_type *p = st.pixbuf + r * stride;
      if (!started) {
        ent = *p++;
        before = ent;
        started = true;
      }
      code_row(ent, p, st.pixbuf + r * stride + width, before);
      before = st.pixbuf[r * stride + width - 1];
    }
  }

  // An image without pixels has no first string: its code stream is the
  // clear code and the end code alone, which every decoder reads as empty.
  if (started) output(int32_t(ent), false);
  output(st.EOFCode, false);
}

void GIFEncode(const gifimgtype *image, int16_t BitsPerPixel, FILE *fp) {
  st.image = image;
  if (uint32_t(image->width) * image->height <= kSmallImagePixels) {
    st.pair_mask = kSmallDictPairs - 1;
    for (int32_t p = 0; p < 256; ++p) st.pixel.first_pair[p] &= uint16_t(st.pair_mask);
  }
  st.Width = image->width;
  st.order = gifcode::FirstRow(image->height, image->interlace != 0);
  st.rows_left = st.Width != 0 ? image->height : 0;

  const int16_t InitCodeSize = BitsPerPixel <= 1 ? int16_t(2) : BitsPerPixel;

  std::fputc(InitCodeSize, fp);
  compress(InitCodeSize + 1, fp);
  std::fputc(0, fp);
}

}  // namespace

// An image without a colour table is coded as if it had 256 colours: code
// size 8 takes any pixel value, so its data stays decodable whatever table the
// reader ends up applying.
void WriteLWZImage(const gifimgtype *image, FILE *fp) {
  const int16_t colors = image->palette != nullptr ? image->palette->totalcolors : int16_t(256);
  const int16_t BitsPerPixel = colorstobpp(colors);
  init_statics();
  GIFEncode(image, BitsPerPixel, fp);
}
