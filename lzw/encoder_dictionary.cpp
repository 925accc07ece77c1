// The encoder's dictionary: which strings have codes, and the one quirk of
// the first table that decides which string drops out.
//
// One slot, 32 bits (see lzw/encoder_state.h):
//
//   bits 24-31  pixel       bits 12-23  prefix id       bits 0-11  id
//
// Which strings the encoder finds is fixed by the table it was first written
// with: 5003 slots, first slot (pixel << 4) ^ prefix, probing backwards by a
// step taken from the first slot. A slot holding the key 0 (pixel 0 after
// code 0) ends a probe and is taken over by the new string, so that string
// silently drops out of the dictionary. The dictionary here is faster but
// must drop the same string at the same moment: `occupied` replays the first
// table's placements, lazily, wherever key 0 is at stake.
#include <cstring>

#include "encoder_state.h"

namespace gifcode::encoder {

// ---- The first table's placements ------------------------------------------

namespace {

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

}  // namespace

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

}  // namespace gifcode::encoder
