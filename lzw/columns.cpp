// The decoder's row-to-column store. The image data gives pixels row by row;
// the model keeps them column by column, each column a block of its own:
//
//   rows in the window          columns
//   y0: a0 b0 c0 ... h0         pixels[0]: a0 a1 ... a7
//   y1: a1 b1 c1 ... h1   ==>   pixels[1]: b0 b1 ... b7
//   ...                         ...
//   y7: a7 b7 c7 ... h7         pixels[7]: h0 h1 ... h7
//
// Squares of 8 rows by 8 columns are transposed in registers and each column
// takes its 8 pixels in one store where the rows are consecutive, byte by
// byte where they are an interlace step apart. Where SSE2 is at hand,
// consecutive rows go 16 by 16 columns at a time first.
#include "columns.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#define MORVPORT_SSE2 1
#endif

namespace gifcode {
namespace {

// kStrip columns are done together, square after square down the block: the
// source rows' cache lines are used up before the next square's are read
// (rows a multiple of 4096 bytes apart would fight over one cache set), while
// the columns' lines stay at hand until every square has written them.
constexpr uint32_t kStrip = 64;

// Eight bytes as one value, the first byte lowest, on any host.
inline uint64_t Load64(const uint8_t *p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

inline void Store64(uint8_t *p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = uint8_t(v >> (8 * k));
}

// Swaps the bytes that `mask` does not select in `a` with those it selects
// in `b` shifted down by `shift`: one step of a transposition.
inline void SwapAcross(uint64_t &a, uint64_t &b, int shift, uint64_t mask) {
  const uint64_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// Byte j of a[i] becomes byte i of a[j]: 2 x 2 blocks of bytes, then of
// byte pairs, then of quads, each swapped across the diagonal.
inline void Transpose8x8(uint64_t (&a)[8]) {
  constexpr uint64_t kBytes = 0x00FF00FF00FF00FFull;
  constexpr uint64_t kPairs = 0x0000FFFF0000FFFFull;
  constexpr uint64_t kQuads = 0x00000000FFFFFFFFull;
  for (int i : {0, 2, 4, 6}) SwapAcross(a[i], a[i + 1], 8, kBytes);
  for (int i : {0, 1, 4, 5}) SwapAcross(a[i], a[i + 2], 16, kPairs);
  for (int i : {0, 1, 2, 3}) SwapAcross(a[i], a[i + 4], 32, kQuads);
}

// How the eight rows of a square lie in the columns.
enum class Rows {
  kConsecutive,  // one after another
  kEveryOther,   // 2 apart (the last interlace pass), below a row already stored
  kEveryFourth,  // 4 apart (the third pass), 2 below a row already stored
  kScattered,    // anything else
};

// Eight rows at `src` (`width` apart), columns `x` to `end` (a multiple of
// eight past `x`), into the columns at rows `ys`.
template <Rows kRows>
void StoreSquares(uint8_t **columns, const uint8_t *src, uint32_t width, uint32_t x, uint32_t end,
                  const uint32_t *ys) {
  // In locals: a store of pixels could otherwise be taken to change them.
  // measured: interlaced flat 1.03x, shapes 1.03x (ReadImage, in time and callgrind instructions)
  const uint32_t y0 = ys[0], y1 = ys[1], y2 = ys[2], y3 = ys[3];
  const uint32_t y4 = ys[4], y5 = ys[5], y6 = ys[6], y7 = ys[7];
  for (uint32_t t = x; t < end; t += 8) {
    uint64_t a[8];
    uint64_t differ = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      a[k] = Load64(src + t + k * width);
      differ |= a[k] ^ a[0];
    }
    if (differ == 0) {
      // Eight equal rows, as flat areas give: each column takes one pixel
      // eight times.
      // measured: interlaced flat 1.08x, shapes 1.08x (bench/codec_bench --image, decode/lzw)
      constexpr uint64_t kEveryByte = 0x0101010101010101ull;
      const uint64_t row = a[0];
      for (uint32_t k = 0; k < 8; ++k) a[k] = (row >> (8 * k) & 0xFF) * kEveryByte;
    } else {
      Transpose8x8(a);
    }
    for (uint32_t k = 0; k < 8; ++k) {
      uint8_t *const c = columns[t + k];
      const uint64_t v = a[k];
      if (kRows == Rows::kConsecutive) {
        Store64(c + y0, v);
#ifdef MORVPORT_SSE2
      } else if (kRows == Rows::kEveryOther) {
        // The 16 bytes from the row above: the new pixels go between the
        // rows the earlier passes stored, which stay.
        const __m128i spread =
            _mm_unpacklo_epi8(_mm_setzero_si128(), _mm_set_epi64x(0, int64_t(v)));
        const __m128i keep = _mm_set1_epi16(0x00FF);
        __m128i *const at = reinterpret_cast<__m128i *>(c + y0 - 1);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), keep), spread));
      } else if (kRows == Rows::kEveryFourth) {
        // The 32 bytes from two rows above, every fourth byte new.
        const __m128i pairs = _mm_unpacklo_epi8(_mm_set_epi64x(0, int64_t(v)), _mm_setzero_si128());
        const __m128i low = _mm_unpacklo_epi16(_mm_setzero_si128(), pairs);
        const __m128i high = _mm_unpackhi_epi16(_mm_setzero_si128(), pairs);
        const __m128i keep = _mm_set1_epi32(int32_t(0xFF00FFFF));
        __m128i *const at = reinterpret_cast<__m128i *>(c + y0 - 2);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), keep), low));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at + 1), keep), high));
#endif
      } else {
        c[y0] = uint8_t(v);
        c[y1] = uint8_t(v >> 8);
        c[y2] = uint8_t(v >> 16);
        c[y3] = uint8_t(v >> 24);
        c[y4] = uint8_t(v >> 32);
        c[y5] = uint8_t(v >> 40);
        c[y6] = uint8_t(v >> 48);
        c[y7] = uint8_t(v >> 56);
      }
    }
  }
}

#ifdef MORVPORT_SSE2
constexpr uint32_t kWideTranspose = 16;

// Sixteen rows of `count` bytes (a multiple of 16), `stride` apart from
// `src`, transposed into `count` runs of 16 bytes, `transposed_stride` apart from
// `transposed`. Four rounds of interleaving vector i with vector i + 8
// transpose 16 x 16 bytes: each round rotates the eight bits of (vector, byte) left by one,
// and four of them swap the two.
// measured: photo 1.13x, flat 1.50x, shapes 1.46x (bench/codec_bench, decode/lzw)
void TransposeSquares(const uint8_t *src, uint32_t stride, uint32_t count, uint8_t *transposed,
                      uint32_t transposed_stride) {
  for (uint32_t t = 0; t < count; t += kWideTranspose) {
    __m128i a[kWideTranspose];
    __m128i b[kWideTranspose];
    for (uint32_t k = 0; k < kWideTranspose; ++k)
      a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + t + k * stride));
    for (int round = 0; round < 4; ++round) {
      for (uint32_t i = 0; i < kWideTranspose / 2; ++i) {
        b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
        b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
      }
      for (uint32_t k = 0; k < kWideTranspose; ++k) a[k] = b[k];
    }
    for (uint32_t k = 0; k < kWideTranspose; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(transposed + (t + k) * transposed_stride), a[k]);
  }
}

// `n` transposed pixels of one column, at `dst`. A whole aligned cache line
// goes straight to memory: written whole, it need not be read in first, and
// the decoder never comes back to it. EndStores orders these stores before
// the image is handed on.
// measured: photo 1.09x, flat 1.80x, shapes 1.68x (bench/codec_bench, decode/lzw)
void WriteColumn(uint8_t *dst, const uint8_t *transposed, uint32_t n) {
  constexpr uint32_t kLine = 64;
  if (n == kLine && reinterpret_cast<uintptr_t>(dst) % kLine == 0) {
    for (uint32_t i = 0; i < kLine; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i),
                       _mm_load_si128(reinterpret_cast<const __m128i *>(transposed + i)));
  } else {
    std::memcpy(dst, transposed, n);
  }
}
#endif

#ifdef MORVPORT_SSE2
// Whether the group's rows are `step` apart, starting at or below `above`.
bool Spaced(const uint32_t *ys, uint32_t step, uint32_t above) {
  for (uint32_t k = 1; k < kTransposeRows; ++k)
    if (ys[k] != ys[0] + k * step) return false;
  return ys[0] >= above;
}
#endif

// The rows of a group as StoreSquares takes them. The wider stores of the
// interlace passes cover the rows between and above the group's, which the
// earlier passes stored: those must lie inside the column.
Rows Placement(const ColumnStore &store, const uint32_t *ys) {
  if (!store.order.interlaced) return Rows::kConsecutive;
#ifdef MORVPORT_SSE2
  // Rows 2 apart are odd, so the row above was stored by an earlier pass;
  // rows 4 apart are 2 mod 4, two below an earlier pass's row, and the 32
  // bytes end a row past the last, at most the row the next pass stores.
  // Against byte stores, with no loss beyond the noise where rows differ:
  // measured: flat-interlaced 1.17x, photo-interlaced 0.97x-1.03x (bench/codec_bench, decode/lzw)
  if (Spaced(ys, 2, 1) && ys[0] % 2 == 1) return Rows::kEveryOther;
  if (Spaced(ys, 4, 2) && ys[0] % 4 == 2 && ys[7] + 1 < store.order.height)
    return Rows::kEveryFourth;
#else
  (void)ys;
#endif
  return Rows::kScattered;
}

// The squares of 8 of the rows `from` to `to` (multiples of 8) and the
// columns `x0` to `x1` (multiples of 8), a strip of columns at a time.
void StoreSquareRange(const ColumnStore &store, const uint8_t *src, const uint32_t *ys,
                      uint32_t from, uint32_t to, uint32_t x0, uint32_t x1) {
  const uint32_t width = store.width;
  for (uint32_t x = x0; x < x1; x += kStrip) {
    const uint32_t end = x1 - x > kStrip ? x + kStrip : x1;
    for (uint32_t g = from; g < to; g += kTransposeRows) {
      const uint8_t *const rows = src + g * width;
      switch (Placement(store, ys + g)) {
        case Rows::kConsecutive:
          StoreSquares<Rows::kConsecutive>(store.columns, rows, width, x, end, ys + g);
          break;
        case Rows::kEveryOther:
          StoreSquares<Rows::kEveryOther>(store.columns, rows, width, x, end, ys + g);
          break;
        case Rows::kEveryFourth:
          StoreSquares<Rows::kEveryFourth>(store.columns, rows, width, x, end, ys + g);
          break;
        case Rows::kScattered:
          StoreSquares<Rows::kScattered>(store.columns, rows, width, x, end, ys + g);
          break;
      }
    }
  }
}

#ifdef MORVPORT_SSE2
// Consecutive rows ys[0] .. ys[0] + wide_rows - 1 of the columns 0 to
// wide_columns - 1 (multiples of 16), 16 by 16, a strip of columns at a time.
void StoreWideSquares(uint8_t **columns, const uint8_t *src, uint32_t width, uint32_t first_row,
                      uint32_t wide_rows, uint32_t wide_columns) {
  for (uint32_t x = 0; x < wide_columns; x += kStrip) {
    const uint32_t end = wide_columns - x > kStrip ? x + kStrip : wide_columns;
    alignas(64) uint8_t transposed[kStrip * kMaxBlockRows];  // a strip's columns
    for (uint32_t g = 0; g < wide_rows; g += kWideTranspose) {
      // Rows a multiple of 4096 bytes apart share one cache set, whose 8
      // ways cannot hold 16 of them from one square to the next: the strip
      // is copied out first, so that each of its lines is read once.
      // measured: flat 1.11x, shapes 1.10x, photo 1.02x (bench/codec_bench, decode/lzw)
      alignas(16) uint8_t strip[kWideTranspose * kStrip];
      for (uint32_t k = 0; k < kWideTranspose; ++k) {
        const uint8_t *const row = src + (g + k) * width + x;
        // A whole strip's copy has a constant length, which the compiler
        // turns into a few vector moves instead of a call.
        // measured: flat 1.17x, shapes 1.13x, photo 1.03x (bench/codec_bench, decode/lzw)
        if (end - x == kStrip) {
          std::memcpy(strip + k * kStrip, row, kStrip);
        } else {
          std::memcpy(strip + k * kStrip, row, end - x);
        }
      }
      TransposeSquares(strip, kStrip, end - x, transposed + g, kMaxBlockRows);
    }
    for (uint32_t c = x; c < end; ++c)
      WriteColumn(columns[c] + first_row, transposed + (c - x) * kMaxBlockRows, wide_rows);
  }
}
#endif

}  // namespace

void StoreRows(ColumnStore &store, const uint8_t *src, uint32_t n) {
  const uint32_t width = store.width;
  uint8_t **const columns = store.columns;
  const uint32_t squared = width / kTransposeRows * kTransposeRows;
  while (n > 0) {
    const uint32_t count = n < kMaxBlockRows ? n : kMaxBlockRows;
    const uint32_t grouped = count / kTransposeRows * kTransposeRows;
    uint32_t ys[kMaxBlockRows];
    for (uint32_t k = 0; k < count; ++k) {
      ys[k] = store.order.row;
      NextRow(store.order);
    }
    // Rows and columns in whole wide squares first, where rows are
    // consecutive; then squares of 8 for the rest of the whole groups.
    uint32_t wide_rows = 0;
    uint32_t wide_columns = 0;
#ifdef MORVPORT_SSE2
    if (!store.order.interlaced) {
      wide_rows = count / kWideTranspose * kWideTranspose;
      wide_columns = width / kWideTranspose * kWideTranspose;
    }
    StoreWideSquares(columns, src, width, ys[0], wide_rows, wide_columns);
#endif
    StoreSquareRange(store, src, ys, 0, wide_rows, wide_columns, squared);
    StoreSquareRange(store, src, ys, wide_rows, grouped, 0, squared);
    // The columns past the last whole square, and the rows past the last
    // group of eight: pixel by pixel, column by column.
    for (uint32_t x = squared; x < width; ++x)
      for (uint32_t k = 0; k < grouped; ++k) columns[x][ys[k]] = src[k * width + x];
    if (grouped < count) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t *const c = columns[x];
        for (uint32_t k = grouped; k < count; ++k) c[ys[k]] = src[k * width + x];
      }
    }
    src += count * width;
    n -= count;
  }
}

void StorePartRow(const ColumnStore &store, const uint8_t *src, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) store.columns[x][store.order.row] = src[x];
}

void EndStores() {
#ifdef MORVPORT_SSE2
  // Streamed lines are weakly ordered: once fenced, another thread that is
  // handed the image sees them as it sees every other store.
  _mm_sfence();
#endif
}

}  // namespace gifcode
