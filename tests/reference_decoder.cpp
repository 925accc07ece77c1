// The reference decoder: a bit reader (GetCode over GetDataBlock), an
// expander (LWZReadByte) that hands out one pixel per call from a stack,
// and a loop that places each pixel. Module-level state, reset per image.
//
// Choices where the format leaves one open (the product makes the same):
// - a minimum code size above 11, or an image without pixels: the data is
//   passed over through its terminator;
// - a code the terminator cuts off ends the data; one that a 1-byte
//   sub-block leaves short is completed from the sub-blocks after it;
// - an end code where a root is due ends the data as an end code does;
// - a prefix chain longer than the stack (it never reaches a root) ends the
//   data as an end code does;
// - after the last pixel the rest of the data is passed over as after an
//   end code.
#include "reference_decoder.h"

#include <cstdint>

namespace reference {
namespace {

constexpr int kTableSize = 4096;
constexpr int kStackSize = 8192;

// Bit reader.
unsigned char buf[280];
int curbit, lastbit, last_byte, done;
int ZeroDataBlock;

// Expander.
int fresh, set_code_size, code_size, clear_code, end_code, max_code, max_code_size;
int firstcode, oldcode;
int table[2][kTableSize];
int stack[kStackSize];
int *sp;

int GetDataBlock(FILE *fd, unsigned char *dst) {
  const int count = std::fgetc(fd);
  if (count == EOF) return -1;
  ZeroDataBlock = count == 0;
  if (count != 0 && std::fread(dst, 1, size_t(count), fd) != size_t(count)) return -1;
  return count;
}

int GetCode(FILE *fd, int size, int flag) {
  if (flag) {
    curbit = 0;
    lastbit = 0;
    done = 0;
    return 0;
  }
  // A code that would end exactly on the last valid bit refills first. A
  // refill brings one sub-block; while the code is still not whole, the
  // next one is read, up to the terminator.
  if (curbit + size >= lastbit) {
    do {
      if (done) return -1;
      if (last_byte >= 2) {
        buf[0] = buf[last_byte - 2];
        buf[1] = buf[last_byte - 1];
      }
      int count = GetDataBlock(fd, &buf[2]);
      if (count < 0) count = 0;
      if (count == 0) done = 1;
      last_byte = 2 + count;
      curbit = (curbit - lastbit) + 16;
      lastbit = (2 + count) * 8;
    } while (curbit + size > lastbit);
  }
  int code = 0;
  for (int j = 0; j < size; ++j)
    if (buf[(curbit + j) / 8] & (1 << ((curbit + j) % 8))) code |= 1 << j;
  curbit += size;
  return code;
}

void SkipToTerminator(FILE *fd) {
  unsigned char skip[260];
  if (ZeroDataBlock) return;
  while (GetDataBlock(fd, skip) > 0) {
  }
}

void ResetTable() {
  for (int k = 0; k < kTableSize; ++k) {
    table[0][k] = 0;
    table[1][k] = k < clear_code ? k : 0;
  }
}

int FirstCode(FILE *fd) {
  int code;
  do {
    code = GetCode(fd, code_size, 0);
  } while (code == clear_code);
  if (code == end_code) {
    SkipToTerminator(fd);
    return -2;
  }
  firstcode = oldcode = code;
  return code;
}

int LWZReadByte(FILE *fd, int flag, int input_code_size) {
  if (flag) {
    set_code_size = input_code_size;
    code_size = set_code_size + 1;
    clear_code = 1 << set_code_size;
    end_code = clear_code + 1;
    max_code_size = 2 * clear_code;
    max_code = clear_code + 2;
    GetCode(fd, 0, 1);
    fresh = 1;
    ResetTable();
    sp = stack;
    return 0;
  }
  if (fresh) {
    fresh = 0;
    return FirstCode(fd);
  }
  if (sp > stack) return *--sp;

  int code = GetCode(fd, code_size, 0);
  if (code < 0) return -1;
  if (code == clear_code) {
    ResetTable();
    code_size = set_code_size + 1;
    max_code_size = 2 * clear_code;
    max_code = clear_code + 2;
    sp = stack;
    return FirstCode(fd);
  }
  if (code == end_code) {
    SkipToTerminator(fd);
    return -2;
  }
  const int incode = code;
  if (code >= max_code) {
    *sp++ = firstcode;
    code = oldcode;
  }
  while (code >= clear_code) {
    if (sp == stack + kStackSize) {
      SkipToTerminator(fd);
      return -2;
    }
    *sp++ = table[1][code];
    code = table[0][code];
  }
  if (sp == stack + kStackSize) {
    SkipToTerminator(fd);
    return -2;
  }
  *sp++ = firstcode = table[1][code];
  if (max_code < kTableSize) {
    table[0][max_code] = oldcode;
    table[1][max_code] = firstcode;
    ++max_code;
    if (max_code >= max_code_size && max_code_size < kTableSize) {
      max_code_size *= 2;
      ++code_size;
    }
  }
  oldcode = incode;
  return *--sp;
}

}  // namespace

void ReadLWZImage(gifimgtype *image, FILE *fd) {
  const int c = std::fgetc(fd);
  if (c == EOF) return;
  if (image->width == 0 || image->height == 0 || c > 11) {
    ZeroDataBlock = 0;
    SkipToTerminator(fd);
    return;
  }
  for (unsigned char &b : buf) b = 0;
  last_byte = 0;
  ZeroDataBlock = 0;
  LWZReadByte(fd, 1, c);

  const uint32_t width = image->width;
  const uint32_t height = image->height;
  uint32_t xpos = 0, ypos = 0;
  int pass = 0;
  for (;;) {
    const int v = LWZReadByte(fd, 0, c);
    if (v < 0) return;
    image->pixels[xpos][ypos] = uint8_t(v);
    if (++xpos < width) continue;
    xpos = 0;
    if (image->interlace == 0) {
      if (++ypos >= height) break;
      continue;
    }
    static const uint32_t step[4] = {8, 8, 4, 2};
    static const uint32_t start[4] = {0, 4, 2, 1};
    ypos += step[pass];
    while (ypos >= height && pass < 3) ypos = start[++pass];
    if (ypos >= height) break;
  }
  SkipToTerminator(fd);
}

}  // namespace reference
