// The storage an interlaced image's staged rows go to (see stage_rows): one
// anonymous mapping, recorded in the encoder's state and kept from image to
// image.
//
// Fresh pages cost a fault and zeroing each, for 16 MiB on small pages more
// than staging saves, so the mapping is kept for the next image that needs
// no more. It is asked for on huge pages, so that even a first image pays
// for a few faults, not thousands; and once an image is written its pages
// are marked free for the kernel to take back should it need memory, which
// costs the next image nothing while it does not. What it may hold is
// bounded by kStagedMax.
#include <sys/mman.h>

#include <cstddef>

#include "encoder_state.h"
#include "mapping.h"

namespace gifcode::encoder {
#ifndef __EMSCRIPTEN__
using gifmap::kHugePage;

// Storage for `bytes` bytes of staged rows, or null, when the image is then
// gathered pass by pass. Its content is whatever the last image left.
char_type *staging_for(size_t bytes) {
  const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (st.staging != nullptr && st.staging_length >= length) return st.staging;
  if (st.staging != nullptr) munmap(st.staging, st.staging_length);
  st.staging = gifmap::Map(length, true);
  st.staging_length = st.staging != nullptr ? length : 0;
  return st.staging;
}

// The staged rows have been coded: their pages may go back to the kernel,
// which then hands zeroed ones to the next image that writes them.
void release_staging() {
#ifdef MADV_FREE
  madvise(st.staging, st.staging_length, MADV_FREE);
#endif
}
#else
// WebAssembly's one linear memory gives mappings back only whole, so the
// trimming of a mapping to a huge page would leak: the page gathers pass by
// pass.
char_type *staging_for(size_t) {
  return nullptr;
}

void release_staging() {}
#endif

}  // namespace gifcode::encoder
