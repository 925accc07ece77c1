// The decoder's expander. See expander.h for what the codes mean and how
// the table holds their strings.
//
// Each code's string is written whole into the window, straight after the
// string before it. The entry the next code defines is that previous string
// and the first pixel of the next, which lie side by side there: defining it
// costs one head for a short string, a position and a length for a longer
// one. A string of up to kHead pixels is one 64-bit store from its head
// (the length byte after it lands where the next string goes); a longer
// one is copied from where it was last written.
#include "expander.h"

#include <cstring>
#include <utility>

namespace gifcode {
namespace {

constexpr int32_t kNever = kTableSize + 1;  // a grow_at that max_code never reaches

// Where the host's byte order is the stream's, one store: GCC 12 does not
// merge the bytes' stores into one in the fast loop, and stores them one by
// one there:
// measured: photo 1.78x, noise 2.31x (bench/floor_bench, decoder)
void Store64(uint8_t *p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, sizeof v);
#else
  for (int k = 0; k < 8; ++k) p[k] = uint8_t(v >> (8 * k));
#endif
}

// The `length` pixels of a head and nothing after them.
void StorePixels(uint8_t *p, uint64_t head, uint32_t length) {
  for (uint32_t k = 0; k < length; ++k) p[k] = uint8_t(head >> (8 * k));
}

// Whether a string of `length` pixels (0: walked) and one pixel more still
// lie within one head.
inline bool GrowsInHead(uint32_t length) {
  return length - 1 < kHead - 1;
}

// The length of a short string's head, 0 for any other.
inline uint32_t ShortLength(uint64_t head) {
  return uint32_t(head >> kLengthShift) & 0x7F;
}

// Whether a head is one the fast loop takes: a short string whose next
// entry is one head too. Then its top byte is its length. One sign test,
// against testing the length for 1 to 6:
// measured: noise 1.10x, photo 1.02x, photo-dithered 1.09x (bench/floor_bench, decoder)
inline bool Fast(uint64_t head) {
  return (head & kNotFast) == 0;
}

// What a short string's head, of `length` pixels (1 to 6), gains besides a
// pixel when it is made one longer: a count, and for length 7 the top bit.
// A look-up, where a constant would be rebuilt in the fast loop each time.
constexpr uint64_t kLonger[kHead] = {0,          kOneLonger, kOneLonger,           kOneLonger,
                                     kOneLonger, kOneLonger, kOneLonger + kNotFast};

// The head of a short string of `length` pixels (1 to 6) and one pixel more.
inline uint64_t OneLonger(uint64_t head, uint32_t length, uint8_t pixel) {
  return head + (uint64_t(pixel) << (8 * length)) + kLonger[length];
}

// The length of a defined entry's string as the table holds it (0: walked).
uint32_t LengthOf(const DecoderStorage &s, int32_t code) {
  const uint32_t length = ShortLength(s.head[code]);
  return length != 0 ? length : s.table[code].length;
}

// Entries [from, to) undefined again: no look-up takes their heads for a
// short string.
void Forget(DecoderStorage &s, int32_t from, int32_t to) {
  if (from < to) std::memset(s.head + from, kNotFastByte, sizeof s.head[0] * size_t(to - from));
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
  e.max_code_size = 2 * e.clear_code;
  e.max_code = e.clear_code + 2;
  e.grow_at = e.max_code_size < kTableSize ? e.max_code_size : kNever;
}

// A string longer than a head, or one to be walked: its head keeps its
// first pixels under a top byte of 0, its entry its position and, to be
// rebuilt or walked, its chain.
void DefineLong(DecoderStorage &s, int32_t n, uint64_t prev_head, uint32_t prev, int32_t oldcode,
                uint8_t first, const uint8_t *end, uint32_t base) {
  Entry &e = s.table[n];
  s.head[n] = (prev_head & kPixels) | kNotFast;
  if (prev != 0) e.at = base + uint32_t(end - s.window) - prev;
  e.length = uint16_t(prev == 0 ? 0 : prev + 1);
  e.prefix = uint16_t(oldcode);
  s.last[n] = first;
}

// Entry `n` of `s` becomes the previous string, of `prev` pixels from
// `prev_head` (0: walked) and code `oldcode`, which ends at `end` in the
// window whose first byte is stream position `base`, and the pixel `first`
// after it. A string that stays within a head is that head one pixel and
// one count longer.
inline void DefineEntry(DecoderStorage &s, int32_t n, uint64_t prev_head, uint32_t prev,
                        int32_t oldcode, uint8_t first, const uint8_t *end, uint32_t base) {
  if (GrowsInHead(prev)) {
    s.head[n] = OneLonger(prev_head, prev, first);
  } else {
    DefineLong(s, n, prev_head, prev, oldcode, first, end, base);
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
    DefineEntry(*e.storage, e.max_code, e.prev_head, e.prev_length, e.oldcode, uint8_t(head), e.w,
                e.base);
    if (++e.max_code >= e.grow_at) {
      e.max_code_size *= 2;
      e.grow_at = e.max_code_size < kTableSize ? e.max_code_size : kNever;
      ++e.code_size;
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
    const uint64_t head = e.storage->head[code];
    // Lengths fall by one a step, so the first short entry is kHead long:
    // both copies end where the pixels already written begin.
    if (ShortLength(head) != 0) {
      StorePixels(dst, head, ShortLength(head));
      return;
    }
    Entry &n = e.storage->table[code];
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
  const uint64_t head = e.storage->head[code];
  if (ShortLength(head) != 0) {
    Store64(e.w, head);
    return;
  }
  Entry &n = e.storage->table[code];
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
    if (defined && LengthOf(*e.storage, code) != 0) break;
    if (count == kStackSize) return EndData(e, fd, true);
    tail[count++] = defined ? e.storage->last[code] : 0;
    code = defined ? e.storage->table[code].prefix : 0;
  }
  const int32_t whole = int32_t(LengthOf(*e.storage, code));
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
  const bool defined = code < e.max_code;
  e.prev_head = defined ? e.storage->head[code] : uint8_t(code);
  e.prev_length = defined ? LengthOf(*e.storage, code) : 0;
  ++e.w;
}

// A clear code: the sizes of the start, and the entries defined since
// undefined again.
void Clear(Expander &e, FILE *fd) {
  Forget(*e.storage, e.clear_code + 2, e.max_code);
  StartSizes(e);
  FirstCode(e, fd);
}

// The decoding as far as the string of the next code needs it: where it
// goes, the table's extent and the string before it.
struct Previous {
  uint8_t *w;
  uint32_t base;
  DecoderStorage *s;
  uint32_t next;  // the entry about to be defined: max_code
  uint64_t head;
  uint32_t length;
};

// Writes the string of `code` at p.w and gives its head and length, when the
// table holds it whole and at hand: a short string's head, an entry's last
// copy still in the window, or the entry about to be defined when the
// previous string is one of those. Anything else is left untouched for
// ExpandCode.
inline bool PutString(const Previous &p, uint32_t code, uint64_t &head, uint32_t &length) {
  // Undefined entries have no short length: one is a defined string.
  head = p.s->head[code];
  length = ShortLength(head);
  if (length != 0) {
    Store64(p.w, head);
    return true;
  }
  Entry &n = p.s->table[code];
  length = n.length;
  if (code < p.next && length > kHead && n.at >= p.base) {
    CopyString(p.w, p.s->window + (n.at - p.base), length);
    n.at = p.base + uint32_t(p.w - p.s->window);
  } else if (code == p.next && p.length != 0) {
    // The previous string and its own first pixel.
    const uint32_t prev = p.length;
    const uint8_t first = uint8_t(p.head);
    length = prev + 1;
    if (length <= kHead) {
      head = OneLonger(p.head, prev, first);
      Store64(p.w, head);
    } else {
      head = (p.head & kPixels) | kNotFast;
      CopyString(p.w, p.w - prev, prev);
      p.w[prev] = first;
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
  const Previous p{e.w, e.base, e.storage, uint32_t(e.max_code), e.prev_head, e.prev_length};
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
  } else if (code < e.max_code && LengthOf(*e.storage, code) > kHead) {
    // A string the table holds whole, slid out of the window.
    const uint32_t length = e.storage->table[code].length;
    WriteWholeString(e, code);
    Advance(e, code, e.storage->head[code], length, length);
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
  // Roots are their own pixel, the clear and end codes no string, and the
  // entries above them undefined, whatever an earlier image left.
  for (int32_t k = 0; k < e.clear_code + 2; ++k) {
    const bool root = k < e.clear_code;
    storage.head[k] = root ? uint8_t(k) | kOneLonger : kNotFast;
    storage.table[k] = Entry{0, uint16_t(root ? 1 : 0), 0};
    storage.last[k] = uint8_t(root ? k : 0);
  }
  Forget(storage, e.clear_code + 2, kTableSize);
  e.ended = false;
  return e;
}

Expander BeginData(Expander e, FILE *fd) {
  FirstCode(e, fd);
  return e;
}

namespace {

// What the short loop changes, kept in registers.
struct Short {
  uint8_t *w;
  uint32_t next;
  uint64_t prev_head;
  uint32_t prev_length;
};

// The string of `head` and `length`, just written, becomes the previous one.
inline void MoveOn(Short &r, uint64_t head, uint32_t length) {
  r.prev_head = head;
  r.prev_length = length;
  r.w += length;
}

// The code at bit `shift` of `word`, when its string is short and extends a
// string shorter than a head (so that the entry it defines is one head):
// written, and false with nothing done for any other. The entry about to
// be defined is taken here too, where it is short: it is the previous
// string and that string's first pixel, common where a colour runs on.
// Against leaving it to TakeLong:
// measured: photo 1.07x, photo-dithered 1.01x (bench/floor_bench, decoder)
template <bool kDefine, uint32_t kSize>
inline bool TakeShort(Short &r, DecoderStorage *s, uint64_t word, uint32_t shift) {
  const uint32_t code = uint32_t(word >> shift) & ((1u << kSize) - 1);
  uint64_t head = s->head[code];
  uint32_t length = uint32_t(head >> kLengthShift);
  if (!Fast(head)) {
    if (code != r.next || !GrowsInHead(r.prev_length + 1)) return false;
    head = OneLonger(r.prev_head, r.prev_length, uint8_t(r.prev_head));
    length = r.prev_length + 1;
  }
  Store64(r.w, head);
  if (kDefine) {
    s->head[r.next] = OneLonger(r.prev_head, r.prev_length, uint8_t(head));
    ++r.next;
  }
  MoveOn(r, head, length);
  return true;
}

// Codes of one width are taken a group at a time from one 64-bit word: a
// code is then a shift and a mask by constants. Against one code a load,
// at a shift worked out from its bit position:
// measured: noise 1.23x, photo 1.15x, photo-dithered 1.17x (bench/floor_bench, decoder)
template <uint32_t kSize>
constexpr uint32_t kGroup = CodesInWord(kSize);

// A group of kGroup codes from bit `curbit`; the codes of it taken.
template <bool kDefine, uint32_t kSize, size_t... kJ>
inline uint32_t TakeGroup(Short &r, DecoderStorage *s, uint32_t curbit,
                          std::index_sequence<kJ...>) {
  const uint64_t word = PeekWord(s->bit_buf, curbit);
  uint32_t taken = 0;
  (void)((TakeShort<kDefine, kSize>(r, s, word, uint32_t(kJ) * kSize) && ++taken) && ...);
  return taken;
}

// The codes from `curbit` on, up to `stop`, while each is a short string
// extending a string shorter than a head: a group at a time while whole
// groups fit, then one at a time. Gives the bit after the last code taken.
template <bool kDefine, uint32_t kSize>
inline uint32_t TakeShorts(Short &r, DecoderStorage *s, uint32_t curbit, uint32_t stop) {
  constexpr uint32_t kGroupBits = kGroup<kSize> * kSize;
  uint32_t taken = kGroup<kSize>;
  while (curbit + kGroupBits <= stop && taken == kGroup<kSize>) {
    taken = TakeGroup<kDefine, kSize>(r, s, curbit, std::make_index_sequence<kGroup<kSize>>());
    curbit += taken * kSize;
  }
  for (; curbit < stop && taken == kGroup<kSize>; curbit += kSize) {
    if (!TakeShort<kDefine, kSize>(r, s, PeekWord(s->bit_buf, curbit), 0)) break;
  }
  return curbit;
}

// The code `code` that TakeShorts left, when PutString can write it:
// written, and its entry defined whatever its length, after the string of
// `oldcode`. False, with nothing done, for any other.
template <bool kDefine>
inline bool TakeLong(Short &r, DecoderStorage *s, uint32_t base, uint32_t code, int32_t oldcode) {
  uint64_t head;
  uint32_t length;
  if (!PutString(Previous{r.w, base, s, r.next, r.prev_head, r.prev_length}, code, head, length))
    return false;
  if (kDefine) {
    DefineEntry(*s, int32_t(r.next), r.prev_head, r.prev_length, oldcode, uint8_t(head), r.w, base);
    ++r.next;
  }
  MoveOn(r, head, length);
  return true;
}

// A short string writes at most kHead pixels: the bit where the codes from
// `curbit` that cannot take them past `limit` from `w` end, at most `end`.
template <uint32_t kSize>
uint32_t ShortStop(uint32_t curbit, const uint8_t *w, const uint8_t *limit, uint32_t end) {
  const uint32_t room = w < limit ? uint32_t(limit - w) / kHead : 0;
  return room < (end - curbit) / kSize ? curbit + room * kSize : end;
}

// The common case: `count` codes of kSize bits at most, from inside the
// sub-block held and before the codes widen, in a loop that calls nothing
// and keeps what it changes in registers. Most codes are a short string
// extending a string shorter than a head: one look-up and two stores each
// (TakeShorts). The codes it leaves that PutString can write come next, one
// at a time (TakeLong); anything else is left to ExpandCode. With `kDefine`
// each code defines an entry; without, the table is full. Against
// ExpandCode alone:
// measured: photo 2.39x, noise 3.49x, flat 1.16x (bench/floor_bench, decoder)
// The heads and this loop against the 16-byte entries (head, position,
// length, prefix; two loads and two stores a code) and the loop of one
// code at a time before them, in paired builds taken in turn:
// measured: photo 1.28x, noise 1.62x, photo-dithered 1.47x (bench/floor_bench, decoder)
template <bool kDefine, uint32_t kSize>
void TakeStrings(Expander &e, const uint8_t *limit, uint32_t count) {
  constexpr uint32_t kMask = (1u << kSize) - 1;
  const uint32_t start = uint32_t(e.bits.curbit);
  const uint32_t end = start + count * kSize;
  DecoderStorage *const s = e.storage;
  Short r{e.w, uint32_t(e.max_code), e.prev_head, e.prev_length};
  uint32_t curbit = start;
  for (;;) {
    if (GrowsInHead(r.prev_length))
      curbit = TakeShorts<kDefine, kSize>(r, s, curbit, ShortStop<kSize>(curbit, r.w, limit, end));
    if (curbit >= end || r.w >= limit) break;
    const uint32_t code = PeekCode(s->bit_buf, curbit, kMask);
    const int32_t oldcode =
        curbit != start ? int32_t(PeekCode(s->bit_buf, curbit - kSize, kMask)) : e.oldcode;
    if (!TakeLong<kDefine>(r, s, e.base, code, oldcode)) break;
    curbit += kSize;
  }
  e.bits.curbit = int32_t(curbit);
  e.w = r.w;
  e.max_code = int32_t(r.next);
  e.prev_head = r.prev_head;
  e.prev_length = r.prev_length;
  if (curbit != start) e.oldcode = int32_t(PeekCode(s->bit_buf, curbit - kSize, kMask));
}

// TakeStrings for the code width in force, from 1 to 12 bits.
template <uint32_t... kSizes>
void TakeDefining(Expander &e, const uint8_t *limit, uint32_t count) {
  using Take = void (*)(Expander &, const uint8_t *, uint32_t);
  static constexpr Take kTakes[] = {TakeStrings<true, kSizes>...};
  kTakes[e.code_size - 1](e, limit, count);
}

// As many codes through TakeStrings as lie whole in the sub-block before a
// refill and, while entries are defined, before the one that widens the
// codes, which Advance must see.
void TakeRun(Expander &e, const uint8_t *limit) {
  static_assert(kNever == kTableSize + 1, "codes that never widen run to the full table");
  const int32_t room = e.bits.lastbit - 1 - e.bits.curbit;  // a code must end before lastbit
  const int32_t in_buffer = room > 0 ? room / e.code_size : 0;
  if (e.max_code < kTableSize) {
    // Below 0 where the first entry already widens the codes (1-bit codes).
    const int32_t before_growth = e.grow_at - 1 - e.max_code;
    const int32_t count = in_buffer < before_growth ? in_buffer : before_growth;
    TakeDefining<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>(e, limit, count > 0 ? uint32_t(count) : 0);
  } else {
    // A full table is reached at 12 bits, where the codes stay.
    TakeStrings<false, kMaxCodeBits>(e, limit, uint32_t(in_buffer));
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
