// The encoder's scan: the image's pixel columns gathered into rows, in the
// order GIF image data gives them (lzw/roworder.h).
//
//   pixbuf   row r of the block at r * stride, stride = width + 64 bytes of
//            padding (the first of them 0), up to 64 rows or 260 KiB;
//            rowsy[r] is its image row
//
// Columns are read sixteen at a time, each column's bytes for the block
// fetched together, and sixteen evenly spaced rows (consecutive ones, or one
// interlace pass's) are turned from columns into rows in SSE2 registers where
// the processor has them; other rows go byte by byte.
// measured: flat 1.59x, noise 1.05x, photo 1.04x (bench/codec_bench, encode/lzw)
#include "encoder_gather.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder_state.h"

namespace gifcode::encoder {
namespace {

#if defined(__SSE2__)
// Every kStep-th byte of `column` from row y, 16 of them: kStep loads, then
// halving the bytes kept until one in kStep is left.
template <uint32_t kStep>
inline __m128i load_rows(const uint8_t *column, uint32_t y) {
  __m128i v[kStep];
  for (uint32_t k = 0; k < kStep; ++k)
    v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + y + 16 * k));
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (uint32_t n = kStep; n > 1; n /= 2)
    for (uint32_t k = 0; k < n / 2; ++k)
      v[k] = _mm_packus_epi16(_mm_and_si128(v[2 * k], low), _mm_and_si128(v[2 * k + 1], low));
  return v[0];
}

// Sixteen columns by sixteen rows, from a[j] holding column j's rows to row
// i's columns at to + i * stride: bytes, then pairs, quads and halves
// interleaved in turn.
inline void transpose_16x16(const __m128i a[16], char_type *to, int32_t stride) {
  __m128i b[16], c[16], d[16];
  for (int k = 0; k < 8; ++k) {
    b[2 * k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);      // rows 0-7
    b[2 * k + 1] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);  // rows 8-15
  }
  for (int g = 0; g < 4; ++g) {                                     // columns 4g..4g+3
    c[4 * g + 0] = _mm_unpacklo_epi16(b[4 * g], b[4 * g + 2]);      // rows 0-3
    c[4 * g + 1] = _mm_unpackhi_epi16(b[4 * g], b[4 * g + 2]);      // rows 4-7
    c[4 * g + 2] = _mm_unpacklo_epi16(b[4 * g + 1], b[4 * g + 3]);  // rows 8-11
    c[4 * g + 3] = _mm_unpackhi_epi16(b[4 * g + 1], b[4 * g + 3]);  // rows 12-15
  }
  for (int h = 0; h < 2; ++h) {  // columns 8h..8h+7
    for (int q = 0; q < 4; ++q) {
      d[8 * h + 2 * q] = _mm_unpacklo_epi32(c[8 * h + q], c[8 * h + 4 + q]);      // rows 4q, 4q+1
      d[8 * h + 2 * q + 1] = _mm_unpackhi_epi32(c[8 * h + q], c[8 * h + 4 + q]);  // 4q+2, 4q+3
    }
  }
  for (int q = 0; q < 4; ++q) {
    for (int half = 0; half < 2; ++half) {
      const __m128i left = d[2 * q + half];
      const __m128i right = d[8 + 2 * q + half];
      const int row = 4 * q + 2 * half;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + row * stride),
                       _mm_unpacklo_epi64(left, right));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + (row + 1) * stride),
                       _mm_unpackhi_epi64(left, right));
    }
  }
}

// Rows y, y + kStep, ... (sixteen of them) of the sixteen columns `cols`, as
// sixteen rows at `to`, `stride` apart.
template <uint32_t kStep>
inline void transpose_tile(const uint8_t *const cols[16], uint32_t y, char_type *to,
                           int32_t stride) {
  __m128i a[16];
  for (int32_t j = 0; j < 16; ++j) a[j] = load_rows<kStep>(cols[j], y);
  transpose_16x16(a, to, stride);
}

// The step between the 16 rows of the block from `r` when they are evenly
// spaced, one interlace pass's rows or consecutive ones, and the loads that
// fetch them stay inside the columns; 0 when they are not.
uint32_t even_step(EncoderState &st, const uint32_t *rowsy, int32_t r, int32_t rows) {
  if (r + 16 > rows) return 0;
  const uint32_t y = rowsy[r];
  const uint32_t step = rowsy[r + 1] - y;
  if (step != 1 && step != 2 && step != 4 && step != 8) return 0;
  if (rowsy[r + 15] != y + 15 * step || y + 16 * step > st.order.height) return 0;
  return step;
}
#endif

// The image rows rowsy[0, rows) into rows at to_rows, `stride` apart.
void gather_block(EncoderState &st, const uint32_t *rowsy, int32_t rows, char_type *to_rows,
                  int32_t stride) {
  const int32_t width = st.Width;
  const gifimgtype *image = st.image;
  constexpr int32_t kGroup = 16;
  int32_t x0 = 0;
  for (; x0 + kGroup <= width; x0 += kGroup) {
    const uint8_t *cols[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) cols[j] = image->pixels[x0 + j];
    int32_t r = 0;
#if defined(__SSE2__)
    for (uint32_t step; (step = even_step(st, rowsy, r, rows)) != 0; r += 16) {
      switch (step) {
        case 1:
          transpose_tile<1>(cols, rowsy[r], to_rows + r * stride + x0, stride);
          break;
        case 2:
          transpose_tile<2>(cols, rowsy[r], to_rows + r * stride + x0, stride);
          break;
        case 4:
          transpose_tile<4>(cols, rowsy[r], to_rows + r * stride + x0, stride);
          break;
        default:
          transpose_tile<8>(cols, rowsy[r], to_rows + r * stride + x0, stride);
          break;
      }
    }
#endif
    for (; r < rows; ++r) {
      const uint32_t y = rowsy[r];
      char_type *to = to_rows + r * stride + x0;
      for (int32_t j = 0; j < kGroup; ++j) to[j] = cols[j][y];
    }
  }
  for (; x0 < width; ++x0) {
    const uint8_t *column = image->pixels[x0];
    for (int32_t r = 0; r < rows; ++r) to_rows[r * stride + x0] = column[rowsy[r]];
  }
}

}  // namespace

int32_t gather_rows(EncoderState &st, int32_t stride) {
  int32_t rows = kPixelBufferBytes / stride;
  if (rows > kGatherRows) rows = kGatherRows;
  if (uint32_t(rows) > st.rows_left) rows = int32_t(st.rows_left);
  for (int32_t r = 0; r < rows; ++r) {
    st.rowsy[r] = st.order.row;
    gifcode::NextRow(st.order);
  }
  st.rows_left -= uint32_t(rows);
  gather_block(st, st.rowsy, rows, st.pixbuf, stride);
  for (int32_t r = 0; r < rows; ++r) st.pixbuf[r * stride + st.Width] = 0;
  return rows;
}

}  // namespace gifcode::encoder
