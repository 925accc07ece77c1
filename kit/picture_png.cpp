// PNG by libpng, from the file's bytes in memory. A PNG is its signature,
// then chunks: a 4-byte length (high byte first, at most 2^31 - 1), a
// 4-byte type, the data and a CRC. IHDR comes first (width, height, bit
// depth, colour type, interlace), IDAT holds the zlib stream of filtered
// rows, IEND ends it. libpng reads the chunks and inflates the rows; this
// file sets its limits, charges its storage to a budget, chooses its
// transformations to RGBA8 and turns its errors into a sentence.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "picture_decoders.h"

namespace picture_decoders {
namespace {

// Every chunk's data libpng would allocate whole is refused above this:
// libpng's own default, far above a palette or transparency chunk, and
// above what other chunks hold in photographs that carry metadata (which
// are skipped unread, but whose length is still checked).
constexpr png_alloc_size_t kPngMaxChunkBytes = 8000000;
// Ancillary chunks libpng keeps, at most; this reader keeps none but tRNS.
constexpr png_uint_32 kPngMaxCachedChunks = 128;

// Chunks that change nothing in the pixels morvkit uses, skipped unread.
// gAMA, cHRM, sRGB and iCCP among them: the stored values are taken as the
// colours, as a portrait's palette is, so a PNG is fitted to what its
// bytes say and two files with equal bytes make equal portraits.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0"
    "sRGB\0sTER\0tEXt\0tIME\0zTXt";
constexpr int kSkippedChunkCount = int(sizeof kSkippedChunks / 5);

// Each block carries its size in front, so that a release can be counted;
// 16 bytes keep the block aligned as malloc's are.
constexpr size_t kBlockHeader = 16;

struct PngRead {
  Canvas *canvas;
  size_t budget_limit;  // what libpng may hold at once
  size_t budget_used;
  bool budget_refused;  // a block was refused for the limit
  bool header_read;     // IHDR was read and the size checked
  int last_pass;        // the last pass that holds pixels (0 unless interlaced)
  bool rows_done;       // that pass reached the last row
  char message[200];    // libpng's reason, when it stopped
};

png_voidp BudgetMalloc(png_structp png, png_alloc_size_t size) {
  PngRead *r = static_cast<PngRead *>(png_get_mem_ptr(png));
  if (size > r->budget_limit || r->budget_used > r->budget_limit - size) {
    r->budget_refused = true;
    return nullptr;
  }
  uint8_t *block = static_cast<uint8_t *>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  r->budget_used += size;
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void BudgetFree(png_structp png, png_voidp p) {
  if (p == nullptr) return;
  PngRead *r = static_cast<PngRead *>(png_get_mem_ptr(png));
  uint8_t *base = static_cast<uint8_t *>(p) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  r->budget_used -= size;
  std::free(base);
}

// libpng calls this for every error and expects it not to return.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  PngRead *r = static_cast<PngRead *>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (a damaged ancillary chunk, data after the last row) leave the
// pixels whole, so they are let pass, as viewers let them pass.
void OnWarning(png_structp, png_const_charp) {}

void SetLimits(png_structp png) {
  png_set_user_limits(png, kPictureMaxSide, kPictureMaxSide);
  png_set_chunk_cache_max(png, kPngMaxCachedChunks);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
}

void SetTransforms(png_structp png) {
  // Palette to RGB, grey below 8 bits to 8, a tRNS chunk to alpha.
  png_set_expand(png);
  // 16 bits to 8 by rounding to the nearest value, as an editor that saves
  // a 16-bit picture as 8 bits does; the high byte alone would be biased
  // down by up to one level.
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
}

// The header is read: the transformations are chosen and the storage for
// the rows reserved.
void OnHeader(png_structp png, png_infop info) {
  PngRead *r = static_cast<PngRead *>(png_get_progressive_ptr(png));
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Checked before libpng was called, and so only in case: no object with
  // a destructor may live here, as png_error leaves by longjmp.
  if (!FitsLimits(width, height)) png_error(png, "the size is beyond the limits");
  r->header_read = true;
  r->budget_limit = DecodeBudget(uint64_t(width) * height);
  SetTransforms(png);
  const int passes = png_set_interlace_handling(png);
  r->last_pass = 0;
  for (int pass = 1; pass < passes; ++pass)
    if (PNG_PASS_COLS(width, pass) > 0 && PNG_PASS_ROWS(height, pass) > 0) r->last_pass = pass;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "rows are not RGBA8");
  if (!r->canvas->Allocate(width, height)) png_error(png, "no storage for the pixels");
}

// A row of a pass: each of an interlaced picture's seven passes fills its
// own pixels of the rows it covers (a row it does not cover comes as null).
void OnRow(png_structp png, png_bytep row, png_uint_32 y, int pass) {
  PngRead *r = static_cast<PngRead *>(png_get_progressive_ptr(png));
  if (row != nullptr) png_progressive_combine_row(png, r->canvas->Row(y), row);
  if (pass == r->last_pass && y + 1 == r->canvas->Height()) r->rows_done = true;
}

// The decode proper: no object here has a destructor, as libpng's errors
// leave it by longjmp. The whole file is handed over at once; libpng's
// reader for data that arrives in parts stops inflating once the last row
// is out, where its reader that asks for data goes on to the end of the
// compressed stream, which may be a thousand times the file's size.
bool Run(PngRead *r, const uint8_t *data, size_t size) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, r, OnError, OnWarning, r,
                                             BudgetMalloc, BudgetFree);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  SetLimits(png);
  png_set_progressive_read_fn(png, r, OnHeader, OnRow, nullptr);
  // libpng reads these bytes and does not write them.
  png_process_data(png, info, const_cast<png_bytep>(data), size);
  png_destroy_read_struct(&png, &info, nullptr);
  // What follows the pixels (IEND, trailing chunks) need not be there: a
  // file whose every pixel arrived is taken even when its end is damaged.
  if (!r->rows_done)
    std::snprintf(r->message, sizeof r->message, "the file ends before its %s",
                  r->header_read ? "last row" : "image data");
  return r->rows_done;
}

}  // namespace

bool DecodePng(const uint8_t *data, size_t size, Picture *picture, std::string *error) {
  // A PNG opens with IHDR. libpng lets a chunk it is told to skip come
  // first, so the order is checked here, before the bytes where IHDR's size
  // would be are taken as one. A file too short to name its first chunk is
  // left to libpng, which says where it ends.
  if (size >= 16 && std::memcmp(data + 12, "IHDR", 4) != 0) {
    *error = "is not a readable PNG picture (its first chunk is not IHDR)";
    return false;
  }
  // IHDR's size, bytes 16..23, high byte first, is read here too, so that a
  // size beyond libpng's limits is refused with the sentence that names it.
  if (size >= 24) {
    auto big_endian = [&](size_t at) {
      return uint64_t(data[at]) << 24 | uint64_t(data[at + 1]) << 16 | uint64_t(data[at + 2]) << 8 |
             uint64_t(data[at + 3]);
    };
    if (!WithinLimits(big_endian(16), big_endian(20), error)) return false;
  }
  Canvas canvas;
  PngRead r = {&canvas, kPictureDecodeSlack,         0, false, false, 0,
               false,   "no storage for its decoder"};
  if (Run(&r, data, size)) {
    canvas.MoveTo(picture);
    return true;
  }
  const Stop stop = r.budget_refused ? Stop::kStorage
                    : !r.header_read ? Stop::kHeader
                                     : Stop::kData;
  *error = StopSentence("PNG", stop, r.message);
  return false;
}

}  // namespace picture_decoders
