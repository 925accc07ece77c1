// The product's encoder beside the reference encoder: see encode_compare.h.
#include "encode_compare.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gifcode.h"
#include "platform.h"
#include "reference_encoder.h"

namespace encodecompare {

std::string CompareImageData(const gifimgtype &image) {
  platform::MemoryStream memory;
  if (!platform::BeginMemoryStream(&memory)) std::abort();
  WriteLWZImage(&image, memory.fp);
  // Closing comes before TakeMemoryBytes, because the written bytes are final only once the stream
  // is closed.
  std::fclose(memory.fp);
  if (!platform::TakeMemoryBytes(&memory)) std::abort();
  // Copied out here because memory.data is not used past EndMemoryStream.
  const std::vector<uint8_t> ours(memory.data, memory.data + memory.size);
  platform::EndMemoryStream(&memory);
  const std::vector<uint8_t> expected = reference::EncodeImageData(image);
  size_t at = 0;
  while (at < ours.size() && at < expected.size() && ours[at] == expected[at]) ++at;
  // Both ends must be reached, so a strict prefix still counts as a difference: 5 matching bytes
  // against 7 expected report byte 5 of 7 (ours 5).
  if (at == ours.size() && at == expected.size()) return "";
  return "image data differs from the reference encoder's at byte " + std::to_string(at) + " of " +
         std::to_string(expected.size()) + " (ours " + std::to_string(ours.size()) + ")";
}

}  // namespace encodecompare
