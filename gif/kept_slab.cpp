// The released slab each thread keeps for its next image of the same shape.
//
// Faulting in a fresh mapping means the kernel zeroes every page the decoder
// then overwrites, and on small pages takes a fault for each 4 KiB, which
// for a quickly decoded image costs about as much as the decoding, or for an
// image of a megabyte or so more than twice as much. So the mapped slab of
// the image released last on a thread, if its data reached every pixel and it is no
// larger than kKeptSlabMax, is kept, and that thread's next image whose slab
// would be the same (length and pages) takes it as it is: the decoder then
// zeroes only the pixels the data does not reach. The frames of an animation
// are read so, one size after another. Everyone else gets fresh storage.
// Each thread keeps its own (see KeptSlab).
#include "kept_slab.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform.h"
#include "slab_guards.h"

namespace pixelslab {
namespace {

// What a kept slab may hold of touched memory once its image is released.
constexpr size_t kKeptSlabMax = size_t(32) << 20;

void UnmapWhole(const Slab &slab) {
  platform::Unmap(slab.base, slab.length, 0, slab.length);
}

// The released slab kept for this thread's next image: base null when none.
// Each thread keeps its own, so that threads reading at once neither wait for
// one another nor take each other's storage, and it goes back to the system
// when its thread ends, or when the library is unloaded while the thread
// lives on. An image released on another thread than the one that read it
// leaves its slab to the releasing thread.
struct KeptSlab : platform::ThreadOwned {
  Slab slab;
};

void ReleaseKeptSlab(platform::ThreadOwned *owned) {
  auto *kept = static_cast<KeptSlab *>(owned);
  if (kept->slab.base != nullptr) {
    PoisonWhole(kept->slab, false);
    UnmapWhole(kept->slab);
  }
  delete kept;
}

platform::ThreadSlot &KeptSlot() {
  static platform::ThreadSlot slot;
  return slot;
}

// This thread's kept slab, in use until KeptSlot().Leave, made the first
// time it keeps one; null where none can be had, and then nothing is kept.
KeptSlab *EnterKeptSlab(bool make) {
  platform::ThreadSlot &slot = KeptSlot();
  auto *kept = static_cast<KeptSlab *>(slot.Enter());
  if (kept != nullptr || !make) return kept;
  kept = new (std::nothrow) KeptSlab;
  if (kept == nullptr) return nullptr;
  kept->release = ReleaseKeptSlab;
  kept->slab = Slab{};
  if (slot.Set(kept)) return kept;
  delete kept;
  return nullptr;
}

}  // namespace

uint8_t *TakeKeptSlab(size_t length, bool huge) {
  KeptSlab *holder = EnterKeptSlab(false);
  if (holder == nullptr) return nullptr;
  const Slab kept = holder->slab;
  holder->slab = Slab{};
  KeptSlot().Leave(holder);
  if (kept.base == nullptr) return nullptr;
  PoisonWhole(kept, false);
  if (kept.length == length && kept.huge == huge) return kept.base;
  UnmapWhole(kept);
  return nullptr;
}

// measured: photo 1.08x, flat 1.24x, shapes 1.20x (bench/codec_bench, decode/file)
bool KeepSlab(const Slab &slab) {
  // Only a slab whose every pixel its image's data wrote: one that came back
  // with pixels unwritten would cost the next image zeroing them, again and
  // again for a file of images that declare a size and carry no data.
  if (!slab.mapped || !slab.whole || slab.length > kKeptSlabMax) return false;
  KeptSlab *holder = EnterKeptSlab(true);
  if (holder == nullptr) return false;
  PoisonWhole(slab, true);
  const Slab before = holder->slab;
  holder->slab = slab;
  KeptSlot().Leave(holder);
  if (before.base != nullptr) {
    PoisonWhole(before, false);
    UnmapWhole(before);
  }
  return true;
}

}  // namespace pixelslab
