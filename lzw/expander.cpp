// The decoder's expander. See expander.h for what the codes mean and how
// the table holds their strings.
//
// Each code's string is written whole into the window, straight after the
// string before it. The entry the next code defines is that previous string
// and the first pixel of the next, which lie side by side there: defining it
// costs a head, a position and a length. A string of up to kHead pixels is
// one 64-bit store from its entry; a longer one is copied from where it was
// last written.
#include "expander.h"

#include <cstring>

namespace gifcode {
namespace {

constexpr int32_t kNever = kTableSize + 1;  // a grow_at that max_code never reaches

void Store64(uint8_t *p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = uint8_t(v >> (8 * k));
}

// A string of `len` pixels from `src` to `dst`, in whole chunks. The source
// ends at or before `dst`, so every byte of the string is read before this
// copy writes over it; what the chunks carry past the string's end lands
// where the strings after it go.
inline void CopyString(uint8_t *dst, const uint8_t *src, uint32_t len) {
  uint32_t i = 0;
  do {
    uint8_t chunk[kChunk];
    std::memcpy(chunk, src + i, kChunk);
    std::memcpy(dst + i, chunk, kChunk);
    i += kChunk;
  } while (i < len);
}

uint32_t Position(const Expander &e, const uint8_t *p) {
  return e.base + uint32_t(p - e.window);
}

// The code widths and table size of the start, and of every clear code.
void StartSizes(Expander &e) {
  e.code_size = e.min_code_size + 1;
  e.code_mask = (1u << e.code_size) - 1;
  e.max_code_size = 2 * e.clear_code;
  e.max_code = e.clear_code + 2;
  e.grow_at = e.max_code_size < kTableSize ? e.max_code_size : kNever;
}

// Entry `n` of `s` becomes the previous string, of `prev` pixels from
// `prev_head` (0: walked) and code `oldcode`, which ends at `end` in the
// window whose first byte is stream position `base`, and the pixel `first`
// after it.
inline void DefineEntry(DecoderStorage &s, Entry &n, uint64_t prev_head, uint32_t prev,
                        int32_t oldcode, uint8_t first, const uint8_t *end, uint32_t base) {
  // Field by field: an aggregate with padding is built on the stack and
  // copied. A string of up to a head needs nothing but its head; a longer
  // one its position and, to be rebuilt, its chain; one to be walked its
  // chain alone.
  if (prev != 0 && prev < kHead) {
    n.head = prev_head | uint64_t(first) << (8 * prev);
    n.length = uint16_t(prev + 1);
  } else {
    if (prev != 0) {
      n.head = prev_head;
      n.at = base + uint32_t(end - s.window) - prev;
    }
    n.length = uint16_t(prev == 0 ? 0 : prev + 1);
    n.prefix = uint16_t(oldcode);
    s.last[&n - s.table] = first;
  }
}

// The string of `code` has just been written at e.w, `length` pixels from
// `head` (length as its entry gives it, 0 for one that was walked). The
// entry after the last defined becomes the previous string and this one's
// first pixel, the codes widen when it is time, and this string becomes the
// previous one. With the table full, decoding goes on at 12 bits and
// defines nothing.
inline void Advance(Expander &e, int32_t code, uint64_t head, uint32_t written, uint32_t length) {
  if (e.max_code < kTableSize) {
    DefineEntry(*e.storage, e.storage->table[e.max_code], e.prev_head, e.prev_length, e.oldcode,
                uint8_t(head), e.w, e.base);
    if (++e.max_code >= e.grow_at) {
      e.max_code_size *= 2;
      e.grow_at = e.max_code_size < kTableSize ? e.max_code_size : kNever;
      ++e.code_size;
      e.code_mask = (1u << e.code_size) - 1;
    }
  }
  e.oldcode = code;
  e.prev_head = head;
  e.prev_length = length;
  e.w += written;
}

// The string of `code`, longer than its head and slid out of the window,
// written at `dst`: its last pixels back along the prefix chain, which
// shortens the string by one pixel a step, to an entry still in the window
// or one of kHead pixels, whose head gives the first pixels whole. Every
// entry passed on the way is then found at `dst`.
void RebuildString(Expander &e, int32_t code, uint8_t *dst) {
  for (;;) {
    Entry &n = e.storage->table[code];
    // Lengths fall by one a step, so the first short entry is kHead long:
    // both copies end where the pixels already written begin.
    if (n.length <= kHead) {
      Store64(dst, n.head);
      return;
    }
    if (n.at >= e.base) {
      std::memcpy(dst, e.window + (n.at - e.base), n.length);
      return;
    }
    dst[n.length - 1] = e.storage->last[code];
    n.at = Position(e, dst);
    code = n.prefix;
  }
}

// The data has ended: by the end code, by the terminator (or a failed
// read), or by damage treated as the end code.
void EndData(Expander &e, FILE *fd, bool end_code) {
  if (end_code) SkipRestOfData(e.bits, fd);
  e.ended = true;
}

// Writes the string of `code`, one the table holds whole (defined, with a
// length), at e.w.
void WriteWholeString(Expander &e, int32_t code) {
  Entry &n = e.storage->table[code];
  if (n.length <= kHead) {
    Store64(e.w, n.head);
    return;
  }
  if (n.at >= e.base) {
    CopyString(e.w, e.window + (n.at - e.base), n.length);
  } else {
    RebuildString(e, code, e.w);
  }
  n.at = Position(e, e.w);
}

// A code whose string the table does not hold whole: one at or past the
// next entry whose previous string must be walked, or an entry whose chain
// runs through entries not defined when it was. Its pixels come from the
// prefix chain as it stands now, back to the first entry on it that the
// table holds whole (a root at the latest). A string longer than the
// stack's kStackSize pixels is one whose chain never reaches a root (only
// damaged data makes one: an entry its own prefix, or a cycle), and the data
// ends there as at an end code.
void WalkString(Expander &e, FILE *fd, int32_t code) {
  uint8_t tail[kStackSize];  // the pixels after that entry's, last first
  int32_t count = 0;
  const int32_t incode = code;
  // The entry about to be defined, or any code past it (which only damaged
  // data holds), decodes as the previous string plus its own first pixel.
  if (code >= e.max_code) {
    tail[count++] = uint8_t(e.prev_head);
    code = e.oldcode;
  }
  for (;;) {
    // An entry not defined since the start or the last clear code is pixel
    // 0 after root 0, whatever an earlier use of it left.
    const bool defined = code < e.max_code;
    if (defined && e.storage->table[code].length != 0) break;
    if (count == kStackSize) return EndData(e, fd, true);
    tail[count++] = defined ? e.storage->last[code] : 0;
    code = defined ? e.storage->table[code].prefix : 0;
  }
  const int32_t whole = e.storage->table[code].length;
  if (whole + count > kStackSize) return EndData(e, fd, true);
  WriteWholeString(e, code);
  for (int32_t k = 0; k < count; ++k) e.w[whole + k] = tail[count - 1 - k];
  // Walked, the string has no head the next entry could extend: that entry
  // is walked too.
  Advance(e, incode, e.w[0], uint32_t(whole + count), 0);
}

// The first code of the data, or of the data after a clear code. Clear codes
// in a row are all skipped; each takes bits, so the stream bounds the run.
// A root was due: an end code ends the data as it does anywhere else, and a
// code above the roots is delivered as it stands (the image keeps its low 8
// bits) and, being no string of the table, is walked when it is the prefix
// of what follows.
void FirstCode(Expander &e, FILE *fd) {
  int32_t code;
  do {
    code = ReadCode(e.bits, fd, e.code_size);
  } while (code == e.clear_code);
  if (code < 0 || code == e.clear_code + 1) return EndData(e, fd, code >= 0);
  e.w[0] = uint8_t(code);
  e.oldcode = code;
  e.prev_head = uint8_t(code);
  e.prev_length = code < e.max_code ? e.storage->table[code].length : 0;
  ++e.w;
}

// A clear code: the sizes of the start. The entries defined since are
// forgotten by max_code alone: nothing reads an entry from max_code up.
void Clear(Expander &e, FILE *fd) {
  StartSizes(e);
  FirstCode(e, fd);
}

// The decoding as far as the string of the next code needs it: where it
// goes, the table's extent and the string before it.
struct Previous {
  uint8_t *w;
  uint32_t base;
  DecoderStorage *s;
  Entry *next;  // the entry about to be defined: max_code
  uint64_t head;
  uint32_t length;
};

// Writes the string of `code` at p.w and gives its head and length, when the
// table holds it whole and at hand: an entry's head, an entry's last copy
// still in the window, or the entry about to be defined when the previous
// string is one of those. Anything else is left untouched for ExpandCode.
inline bool PutString(const Previous &p, uint32_t code, uint64_t &head, uint32_t &length) {
  Entry &n = p.s->table[code];
  head = n.head;
  length = n.length;
  // Compared as addresses, which the loop has at hand.
  const bool defined = &n < p.next;
  if (defined && length - 1 < kHead) {
    Store64(p.w, head);
  } else if (defined && length > kHead && n.at >= p.base) {
    CopyString(p.w, p.s->window + (n.at - p.base), length);
    n.at = p.base + uint32_t(p.w - p.s->window);
  } else if (&n == p.next && p.length != 0) {
    // The previous string and its own first pixel.
    const uint32_t prev = p.length;
    length = prev + 1;
    head = prev < kHead ? p.head | (p.head & 0xFF) << (8 * prev) : p.head;
    if (length <= kHead) {
      Store64(p.w, head);
    } else {
      CopyString(p.w, p.w - prev, prev);
      p.w[prev] = uint8_t(p.head);
    }
  } else {
    return false;
  }
  return true;
}

// Writes the string of `code` at e.w and moves on, as PutString can.
inline bool TakeString(Expander &e, uint32_t code) {
  uint64_t head;
  uint32_t length;
  const Previous p{e.w,         e.base,       e.storage, e.storage->table + e.max_code,
                   e.prev_head, e.prev_length};
  if (!PutString(p, code, head, length)) return false;
  Advance(e, int32_t(code), head, length, length);
  return true;
}

// One code of any kind, read with whatever refills it takes.
void ExpandCode(Expander &e, FILE *fd) {
  const int32_t code = ReadCode(e.bits, fd, e.code_size);
  if (code < 0) {
    EndData(e, fd, false);
  } else if (code == e.clear_code) {
    Clear(e, fd);
  } else if (code == e.clear_code + 1) {
    EndData(e, fd, true);
  } else if (TakeString(e, uint32_t(code))) {
  } else if (code < e.max_code && e.storage->table[code].length > kHead) {
    // A string the table holds whole, slid out of the window.
    const Entry &n = e.storage->table[code];
    WriteWholeString(e, code);
    Advance(e, code, n.head, n.length, n.length);
  } else {
    WalkString(e, fd, code);
  }
}

}  // namespace

Expander StartExpander(int32_t min_code_size, DecoderStorage &storage) {
  Expander e{};
  e.bits = StartBits(storage.bit_buf);
  e.storage = &storage;
  e.window = storage.window;
  e.base = 0;
  e.w = storage.window;
  e.min_code_size = min_code_size;
  e.clear_code = 1 << min_code_size;
  StartSizes(e);
  // Roots are their own pixel, the clear and end codes no string; nothing
  // reads the entries above them before they are defined.
  for (int32_t k = 0; k < e.clear_code + 2; ++k) {
    const bool root = k < e.clear_code;
    storage.table[k] = Entry{uint8_t(root ? k : 0), 0, uint16_t(root ? 1 : 0), 0};
    storage.last[k] = uint8_t(root ? k : 0);
  }
  e.ended = false;
  return e;
}

Expander BeginData(Expander e, FILE *fd) {
  FirstCode(e, fd);
  return e;
}

namespace {

// The common case: `count` codes at most, from inside the sub-block and
// before the codes widen, whose strings the table holds, in a loop that
// calls nothing and keeps what it changes in registers. With `kDefine` each
// code defines an entry; without, the table is full.
// measured: photo 2.30x, noise 2.77x, flat 1.22x (bench/codec_bench, decode/lzw)
// GCC's induction-variable pass ties the bit position to the next entry and
// rebuilds one from the other on every turn, which spills the loop's state
// to the stack: without it the loop keeps its registers and runs 4% fewer
// instructions on photo and noise.
// measured: photo 1.05x, noise 1.09x, portrait 1.08x (bench/codec_bench, decode/lzw)
#if defined(__GNUC__) && !defined(__clang__)
#define MORVPORT_PLAIN_LOOP __attribute__((optimize("no-ivopts")))
#else
#define MORVPORT_PLAIN_LOOP
#endif

template <bool kDefine>
MORVPORT_PLAIN_LOOP void TakeStrings(Expander &e, const uint8_t *limit, int32_t count) {
  const uint32_t size = uint32_t(e.code_size);
  const uint32_t mask = e.code_mask;
  uint32_t curbit = uint32_t(e.bits.curbit);
  const uint32_t stop = count > 0 ? curbit + uint32_t(count) * size : curbit;
  Previous p{e.w, e.base, e.storage, e.storage->table + e.max_code, e.prev_head, e.prev_length};
  int32_t oldcode = e.oldcode;
  while (curbit < stop && p.w < limit) {
    const uint32_t code = PeekCode(p.s->bit_buf, curbit, mask);
    uint64_t head;
    uint32_t length;
    if (!PutString(p, code, head, length)) break;
    curbit += size;
    if (kDefine) {
      DefineEntry(*p.s, *p.next, p.head, p.length, oldcode, uint8_t(head), p.w, p.base);
      ++p.next;
    }
    oldcode = int32_t(code);
    p.head = head;
    p.length = length;
    p.w += size_t(length);
  }
  e.bits.curbit = int32_t(curbit);
  e.w = p.w;
  e.max_code = int32_t(p.next - p.s->table);
  e.prev_head = p.head;
  e.prev_length = p.length;
  e.oldcode = oldcode;
}

// As many codes through TakeStrings as lie whole in the sub-block before a
// refill and, while entries are defined, before the one that widens the
// codes, which Advance must see.
void TakeRun(Expander &e, const uint8_t *limit) {
  static_assert(kNever == kTableSize + 1, "codes that never widen run to the full table");
  const int32_t room = e.bits.lastbit - 1 - e.bits.curbit;  // a code must end before lastbit
  const int32_t in_buffer = room > 0 ? room / e.code_size : 0;
  if (e.max_code < kTableSize) {
    const int32_t before_growth = e.grow_at - 1 - e.max_code;
    TakeStrings<true>(e, limit, in_buffer < before_growth ? in_buffer : before_growth);
  } else {
    TakeStrings<false>(e, limit, in_buffer);
  }
}

}  // namespace

Expander ExpandUntil(Expander e, FILE *fd, const uint8_t *limit) {
  for (;;) {
    TakeRun(e, limit);
    if (e.w >= limit) break;
    ExpandCode(e, fd);
    if (e.ended) break;
  }
  return e;
}

Expander SlideWindow(Expander e, uint32_t shift) {
  std::memmove(e.window, e.window + shift, size_t(e.w - e.window) - shift);
  e.w -= shift;
  e.base += shift;
  return e;
}

}  // namespace gifcode
