// The encoder's dictionary, its out-of-line parts: the look-up by the rules,
// the insert that may give key 0 its code, the clear, and the one quirk of
// the first table that decides which string drops out.
//
// One slot, 32 bits (see lzw/encoder_keys.h):
//
//   bits 24-31  pixel       bits 12-23  prefix code       bits 0-11  code
//
// Which strings the encoder finds is fixed by the first table (5003 slots,
// lzw/encoder_keys.h). A slot holding the key 0 (pixel 0 after code 0) ends
// a probe there and is taken over by the new string, so that string silently
// drops out of the dictionary. The dictionary here is faster but must drop
// the same string at the same moment: `occupied` replays the first table's
// placements, lazily, wherever key 0 is at stake.
//
// Only key 0 can ever be lost, and only while a new string is placed: in the
// first table every other string sat before the first free slot of its own
// probe sequence, so a lookup never met key 0 on its way to a string that was
// there. Whether a new string took key 0's slot depends on which slots of that
// table were occupied, so the replay runs only once key 0 is in the
// dictionary and is asked for, or is about to be placed, and not at all while
// key 0 holds slot 0, where no string can take it over. Every code is
// replayed at most once per table clear. Against placing every string:
// measured: noise 3.12x, photo-dithered 1.66x, photo 1.55x (bench/codec_bench, encode/lzw)
#include "encoder_dictionary.h"

#include <cstring>

#include "encoder_keys.h"
#include "encoder_state.h"

namespace gifcode::encoder {

// ---- The first table's placements ------------------------------------------

namespace {

// occupied[] holds, for each slot of the first table:
constexpr uint8_t kFree = 0;
constexpr uint8_t kTaken = 1;
constexpr uint8_t kKeyZero = 2;  // taken by key 0, which a probe takes over

// A new string has taken key 0's slot: key 0 is no longer in the dictionary.
void drop_key_zero(EncoderState &st) {
  st.occupied[st.zero_slot] = kTaken;
  st.zero_slot = -1;
  st.zero_code = -1;
  st.run_depth[0] = 1;  // the run 00 has gone, and every longer one with it
}

// Places the string `key` (KeyBits) where the first table put a new string:
// its first slot if empty, else the first slot of its probe that is empty or
// holds key 0, which it takes over (the first slot is not taken over: a
// string that starts at key 0's slot goes on past it).
void place(EncoderState &st, uint32_t key) {
  const int32_t first = FirstSlot(key);
  const int32_t disp = first == 0 ? 1 : kHashSize - first;
  int32_t i = first;
  while (st.occupied[i] != kFree) {
    i -= disp;
    if (i < 0) i += kHashSize;
    if (i == st.zero_slot) {
      drop_key_zero(st);
      return;
    }
  }
  st.occupied[i] = kTaken;
}

// Brings the first table's placements up to the codes below `upto`.
void replay_placements(EncoderState &st, code_int upto) {
  if (!st.shadow_started) {
    std::memset(st.occupied, kFree, sizeof st.occupied);
    st.shadow_started = true;
    st.shadow_upto = st.ClearCode + 2;
    st.zero_slot = -1;
  }
  for (; st.shadow_upto < upto; ++st.shadow_upto) place(st, st.key_of[st.shadow_upto]);
}

// Whether a string given one of the codes [from, to) has its first slot at 0.
bool starts_at_slot_zero(EncoderState &st, code_int from, code_int to) {
  uint32_t any = 0;
  for (code_int k = from; k < to; ++k) any |= uint32_t(FirstSlot(st.key_of[k]) == 0);
  return any != 0;
}

// Key 0 takes the next code: in slot 0 of the first table where no string
// can have taken that slot, else where the first table would put it.
void place_key_zero(EncoderState &st) {
  st.key_of[st.free_ent] = 0;
  if (!st.shadow_started && !starts_at_slot_zero(st, st.ClearCode + 2, st.free_ent)) {
    st.zero_slot = 0;  // for good: see follow_key_zero
  } else {
    replay_placements(st, st.free_ent);
    int32_t i = 0;
    while (st.occupied[i] != kFree) i = i == 0 ? kHashSize - 1 : i - 1;
    st.occupied[i] = kKeyZero;
    st.zero_slot = i;
    st.shadow_upto = st.free_ent + 1;
  }
  st.zero_code = st.free_ent;
}

}  // namespace

// Key 0 in slot 0 stays until the clear: a probe that starts at slot f != 0
// visits (k + 1) * f modulo 5003, a prime, and meets a free slot long before
// it could come round to 0, and a string that starts at slot 0 goes on past
// key 0 there. Only strings whose first slot is 0 ever take slot 0, so while
// none has been given a code since the clear, key 0 can go there without a
// replay of the placements, and none is ever needed until the next clear.
// Most images place key 0 so; the others replay.
void follow_key_zero(EncoderState &st) {
  if (st.zero_code >= 0 && st.zero_slot != 0) replay_placements(st, st.free_ent);
}

// ---- Looking up and adding strings ------------------------------------------

Found lookup(EncoderState &st, uint32_t prefix, uint32_t pixel) {
  if ((prefix | pixel) == 0) {
    follow_key_zero(st);
    return Found{st.zero_code >= 0, uint32_t(st.zero_code)};
  }
  Search s = start_search(st, prefix, pixel);
  const uint32_t code = find(st, s, KeyBits(prefix, pixel));
  return Found{IsCode(code), IsCode(code) ? code : uint32_t(s.pair)};
}

void add_string(EncoderState &st, uint32_t prefix, uint32_t pixel, const Found &f) {
  const uint32_t key = KeyBits(prefix, pixel);
  if (key == 0) {
    place_key_zero(st);
  } else {
    insert(st, f.value, st.dict[2 * f.value] != 0, key, st.free_ent);
  }
  ++st.free_ent;
  if (st.free_ent == kMaxMaxCode) st.full = true;
}

void empty_dictionary(EncoderState &st) {
  std::memset(st.dict, 0, 2 * (st.pair_mask + 1) * sizeof st.dict[0]);
  st.zero_code = -1;
  st.shadow_started = false;
  for (int32_t p = 0; p < 256; ++p) st.run_depth[p] = 1;
}

}  // namespace gifcode::encoder
