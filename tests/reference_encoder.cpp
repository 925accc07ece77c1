// The reference encoder: the rules of GIF image data as this system writes
// it, spelt out one step at a time. See reference_encoder.h.
#include "reference_encoder.h"

#include <cstdint>
#include <vector>

namespace reference {
namespace {

// Turns an image's pixels into LZW-coded GIF data held in memory. Encode picks the code size and
// runs Compress, which pulls pixels in scan order, finds the longest known string through a hash
// table and hands its code to Output. Output packs codes low bit first into bytes, which CharOut
// gathers into length-prefixed sub-blocks. Code width, free code and clear flag are shared between
// Compress and Output, so the order of their updates decides the width of each code.
constexpr int kMaxBits = 12;
constexpr int kMaxMaxCode = 1 << kMaxBits;
constexpr int kHashSize = 5003;
constexpr int kBlockBytes = 254;

// Counters, bit buffer and output are not reset by Encode, so one object serves one call.
class Encoder {
 public:
  explicit Encoder(const gifimgtype &image) : image_(image) {}

  std::vector<uint8_t> Encode() {
    const int colors = image_.palette != nullptr ? image_.palette->totalcolors : 256;
    const int bits_per_pixel = ColorsToBpp(int16_t(colors));
    width_ = image_.width;
    height_ = image_.height;
    interlace_ = image_.interlace != 0;
    count_down_ = uint32_t(width_) * uint32_t(height_);
    // Two colours give 1 bit but are coded with size 2, so codes start 3 bits wide with clear code
    // 4; 16 colours give 4, 5 and 16.
    const int init_code_size = bits_per_pixel <= 1 ? 2 : bits_per_pixel;
    bytes_.push_back(uint8_t(init_code_size));
    Compress(init_code_size + 1);
    bytes_.push_back(0);
    return bytes_;
  }

 private:
  static int ColorsToBpp(int16_t colors) {
    for (int bits = 1; bits <= 8; ++bits)
      if (colors <= (1 << bits)) return bits;
    return 0;
  }

  // The pixels in scan order, -1 after the last. Rows count past 65535 in
  // 32 bits, so an interlace step beyond the bottom ends its pass.
  int NextPixel() {
    if (count_down_ == 0) return -1;
    --count_down_;
    const int value = image_.pixels[curx_][cury_];
    BumpPixel();
    return value;
  }

  void BumpPixel() {
    if (++curx_ < width_) return;
    curx_ = 0;
    if (!interlace_) {
      ++cury_;
      return;
    }
    static const uint32_t kStep[4] = {8, 8, 4, 2};
    static const uint32_t kStart[4] = {0, 4, 2, 1};
    cury_ += kStep[pass_];
    // With height 5 the rows run 0, 4, 2, 1, 3: row 8 is past the bottom, so pass 1 starts at 4.
    while (cury_ >= height_ && pass_ < 3) {
      ++pass_;
      cury_ = kStart[pass_];
    }
  }

  void Compress(int init_bits) {
    init_bits_ = init_bits;
    n_bits_ = init_bits;
    maxcode_ = (1 << n_bits_) - 1;
    clear_code_ = 1 << (init_bits - 1);
    eof_code_ = clear_code_ + 1;
    free_ent_ = clear_code_ + 2;

    int ent = NextPixel();
    ClearHash();
    Output(clear_code_);
    if (ent == -1) {  // no pixels: the clear code and the end code alone
      Output(eof_code_);
      return;
    }
    for (int c; (c = NextPixel()) != -1;) {
      const int32_t fcode = (int32_t(c) << kMaxBits) + ent;
      // Both operands stay below 4096, so the first slot is always inside the 5003.
      int i = (c << 4) ^ ent;
      if (htab_[i] == fcode) {
        ent = codetab_[i];
        continue;
      }
      if (htab_[i] >= 0) {  // taken: probe backwards by a fixed step
        // From slot 16 the step is 4987, which wraps to 32, then 48. Slot 0 would step by 5003 and
        // never move, hence the 1.
        const int disp = i == 0 ? 1 : kHashSize - i;
        bool found = false;
        for (;;) {
          i -= disp;
          if (i < 0) i += kHashSize;
          if (htab_[i] == fcode) {
            found = true;
            break;
          }
          if (htab_[i] <= 0) break;  // empty, or key 0, which is taken over
        }
        if (found) {
          ent = codetab_[i];
          continue;
        }
      }
      Output(ent);
      ent = c;
      // The new string gets its code after the prefix was written; at 4096 the table starts over.
      if (free_ent_ < kMaxMaxCode) {
        codetab_[i] = uint16_t(free_ent_++);
        htab_[i] = fcode;
      } else {
        ClearBlock();
      }
    }
    Output(ent);
    Output(eof_code_);
  }

  void ClearHash() {
    for (int32_t &slot : htab_) slot = -1;
  }

  void ClearBlock() {
    ClearHash();
    free_ent_ = clear_code_ + 2;
    clear_flg_ = true;
    Output(clear_code_);
  }

  void Output(int code) {
    cur_accum_ &= (uint32_t(1) << cur_bits_) - 1;
    cur_accum_ |= uint32_t(code) << cur_bits_;
    cur_bits_ += n_bits_;
    while (cur_bits_ >= 8) {
      CharOut(uint8_t(cur_accum_ & 0xFF));
      cur_accum_ >>= 8;
      cur_bits_ -= 8;
    }
    // Runs after the code is packed, so a clear code still goes out at the old width.
    if (free_ent_ > maxcode_ || clear_flg_) {
      if (clear_flg_) {
        n_bits_ = init_bits_;
        maxcode_ = (1 << n_bits_) - 1;
        clear_flg_ = false;
      } else {
        ++n_bits_;
        // At 12 bits the limit is 4096, which free_ent_ never exceeds, so the width stops growing.
        maxcode_ = n_bits_ == kMaxBits ? kMaxMaxCode : (1 << n_bits_) - 1;
      }
    }
    if (code == eof_code_) {
      while (cur_bits_ > 0) {
        CharOut(uint8_t(cur_accum_ & 0xFF));
        cur_accum_ >>= 8;
        cur_bits_ -= 8;
      }
      FlushChar();
    }
  }

  void CharOut(uint8_t c) {
    accum_.push_back(c);
    if (int(accum_.size()) >= kBlockBytes) FlushChar();
  }

  void FlushChar() {
    // An empty block would write length 0, which readers take as the terminator.
    if (accum_.empty()) return;
    bytes_.push_back(uint8_t(accum_.size()));
    bytes_.insert(bytes_.end(), accum_.begin(), accum_.end());
    accum_.clear();
  }

  const gifimgtype &image_;
  std::vector<uint8_t> bytes_;
  uint32_t width_ = 0, height_ = 0;
  bool interlace_ = false;
  uint32_t count_down_ = 0;
  uint32_t curx_ = 0, cury_ = 0;
  int pass_ = 0;

  int init_bits_ = 0, n_bits_ = 0, maxcode_ = 0;
  int clear_code_ = 0, eof_code_ = 0, free_ent_ = 0;
  bool clear_flg_ = false;
  int32_t htab_[kHashSize] = {};
  uint16_t codetab_[kHashSize] = {};
  uint32_t cur_accum_ = 0;
  int cur_bits_ = 0;
  std::vector<uint8_t> accum_;
};

}  // namespace

std::vector<uint8_t> EncodeImageData(const gifimgtype &image) {
  return Encoder(image).Encode();
}

}  // namespace reference
