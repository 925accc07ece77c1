// The floor under the decoder on the machine it runs on, for each benchmark
// image (bench/images.cpp; --only=NAME,... and --image=FILE as codec_bench
// takes them), against the decoder's own time in the same run:
//
//   walk      the image data's code stream alone: every code extracted from
//             its sub-blocks (a group at a time from one 64-bit word, as
//             the decoder takes them), clear codes, widths and string
//             lengths followed, nothing written. No decoder reads less.
//   store     width x height bytes into the image's own columns (the same
//             storage the decoder writes, already faulted in), 64 rows at a
//             time from a block of rows in the cache, in the image's row
//             order, by the fastest of three ways of transposing them 16 x 16
//             (see Way); each is first checked to store every pixel
//   decoder   ReadLWZImage from a memory-backed stream into that image, as
//             codec_bench's decode/lzw times it
//
// The floor is walk + store: a decoder must at least do both. Each figure is
// the median over rounds that take them in turn, so that a drift of the
// machine's speed reaches all of them alike; each measurement repeats its
// work for at least 30 ms. Before anything is timed, the walk must count the
// image's pixels and the decoder must give them back.
#include <emmintrin.h>
#include <stdio.h>  // open_memstream, fmemopen

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agif.h"
#include "bitreader.h"
#include "gifcode.h"
#include "images.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "floor_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- The code walk ---------------------------------------------------------

struct Walked {
  uint64_t codes;
  uint64_t pixels;
};

// The walk's state between runs of codes.
struct WalkState {
  uint32_t m, clear, size, mask, next, curbit, lastbit, old;
  bool first;  // the next code starts the data or follows a clear code
  uint16_t length[4096];
};

// Codes of kSize bits while they lie whole in the buffer and, while entries
// are defined, before the width changes: the loop that bounds everything up
// front, as a decoder's fast path does, taking the codes a group at a time
// from one 64-bit word by shifts and masks by constants, as the decoder
// does. False at a clear or end code, left unread.
template <uint32_t kSize>
bool WalkRun(WalkState &w, const uint8_t *buf, Walked &out) {
  constexpr uint32_t kMask = (1u << kSize) - 1;
  constexpr uint32_t kGroup = gifcode::CodesInWord(kSize);
  const uint32_t in_buffer = (w.lastbit - w.curbit) / kSize;
  const bool defining = w.next < 4096;
  const uint32_t before_growth = kSize < 12 ? (1u << kSize) - w.next : in_buffer;
  const uint32_t n = defining && before_growth < in_buffer ? before_growth : in_buffer;
  uint32_t curbit = w.curbit;
  const uint32_t stop = curbit + n * kSize;
  uint32_t next = w.next;
  uint32_t old = w.old;
  const uint32_t clear = w.clear;
  uint64_t pixels = 0;
  bool at_clear_or_end = false;
  while (curbit < stop) {
    const uint64_t word = gifcode::PeekWord(buf, curbit);
    const uint32_t in_group = stop - curbit >= kGroup * kSize ? kGroup : (stop - curbit) / kSize;
    uint32_t j = 0;
#pragma GCC unroll 8
    for (; j < kGroup; ++j) {
      if (j == in_group) break;
      const uint32_t code = uint32_t(word >> (j * kSize)) & kMask;
      if (code - clear < 2) {
        at_clear_or_end = true;
        break;
      }
      const uint32_t len = code < next ? w.length[code] : w.length[old] + 1u;
      pixels += len;
      if (defining) w.length[next++] = uint16_t(w.length[old] + 1);
      old = code;
    }
    curbit += j * kSize;
    if (at_clear_or_end) break;
  }
  out.codes += (curbit - w.curbit) / kSize;
  out.pixels += pixels;
  w.curbit = curbit;
  w.old = old;
  w.next = next;
  if (w.next == (1u << w.size) && w.size < 12) w.mask = (1u << ++w.size) - 1;
  return !at_clear_or_end;
}

// WalkRun for the width in force, from 1 to 12 bits.
template <uint32_t... kSizes>
bool WalkRunSized(WalkState &w, const uint8_t *buf, Walked &out) {
  using Run = bool (*)(WalkState &, const uint8_t *, Walked &);
  static constexpr Run kRuns[] = {WalkRun<kSizes>...};
  return kRuns[w.size - 1](w, buf, out);
}

// The image data at [p, end): the code size byte, sub-blocks, terminator.
// The sub-blocks are taken one at a time behind the last two bytes of the
// one before, as a decoder reading a stream must.
//
// Other walks were timed against this one, each in a build of its own,
// pinned to one CPU, taken in turn (floor_bench --only=photo,noise
// --rounds=5). Taking the codes a group at a time from one word, as the
// decoder came to, beat taking each by a load and a shift worked out from
// its bit position (photo 7.6 to 8.0 ms against 8.6 to 8.7, noise 14.1 to
// 15.8 against 16.5 to 17.5), and is the walk now. Before it, against that
// one code a load: the sub-blocks joined first and each code taken by one
// unaligned 8-byte load at its bit position, in runs up to the next width
// change, ran no faster (photo 7.2 to 7.3 ms against 7.3 to 7.5, noise 13.5
// to 14.7 against 13.4 to 13.6). Taking the codes one by one with a check
// for a width change on each was slower (photo 9.9 to 10.1 ms), carrying
// each string's length over to the next entry slower still (11.4 to 11.7:
// it chains each code's look-up to the one before), and a 64-bit bit buffer
// topped up by one 8-byte load per code in that loop slower again (13.5 to
// 14.1: each load's address waits on the bits the code before took). The
// walk's cost is its work per code, not its reading of sub-blocks.
Walked WalkCodes(const uint8_t *p, const uint8_t *end) {
  WalkState w;
  w.m = *p++;
  w.clear = 1u << w.m;
  for (uint32_t k = 0; k < w.clear; ++k) w.length[k] = 1;
  uint8_t buf[2 + 255 + 8] = {};
  w.size = w.m + 1;
  w.mask = (1u << w.size) - 1;
  w.next = w.clear + 2;
  w.curbit = 0;
  w.lastbit = 0;
  w.old = 0;
  w.first = true;
  Walked out{0, 0};
  for (;;) {
    while (w.curbit + w.size <= w.lastbit) {
      if (!w.first && WalkRunSized<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>(w, buf, out)) continue;
      if (w.curbit + w.size > w.lastbit) break;
      const uint32_t code = uint32_t(gifcode::PeekWord(buf, w.curbit)) & w.mask;
      w.curbit += w.size;
      ++out.codes;
      if (code == w.clear) {
        w.size = w.m + 1;
        w.mask = (1u << w.size) - 1;
        w.next = w.clear + 2;
        w.first = true;
      } else if (code == w.clear + 1) {
        return out;
      } else {
        // A first code: a root, which defines nothing.
        w.first = false;
        w.old = code;
        out.pixels += 1;
      }
    }
    if (p >= end || *p == 0) return out;
    const uint32_t n = *p++;
    if (n > uint32_t(end - p)) return out;
    const uint32_t last_byte = w.lastbit / 8;
    if (last_byte >= 2) {
      buf[0] = buf[last_byte - 2];
      buf[1] = buf[last_byte - 1];
    }
    std::memcpy(buf + 2, p, n);
    p += n;
    w.curbit = w.curbit - w.lastbit + 16;
    w.lastbit = 8 * (2 + n);
  }
}

// ---- The column stores -----------------------------------------------------

constexpr uint32_t kBlockRows = 64;
constexpr uint32_t kSquare = 16;

// Sixteen rows of 16 bytes, `stride` apart from `src`, as sixteen columns of
// 16 rows: four rounds of interleaving vector i with vector i + 8.
inline void Transpose16(const uint8_t *src, size_t stride, __m128i (&a)[kSquare]) {
  for (uint32_t k = 0; k < kSquare; ++k)
    a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k * stride));
  for (int round = 0; round < 4; ++round) {
    __m128i b[kSquare];
    for (uint32_t i = 0; i < kSquare / 2; ++i) {
      b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
      b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
    }
    for (uint32_t k = 0; k < kSquare; ++k) a[k] = b[k];
  }
}

enum class Way {
  kDirect,    // squares straight from the block of rows, ordinary stores
  kStrip,     // a strip of 64 columns copied out first (rows 4096 bytes
              // apart share a cache set), ordinary stores
  kStreamed,  // as kStrip, whole aligned column lines streamed to memory
};
// Rows an interlace step apart go into the columns byte by byte whatever the
// way. Reading the spans between them back to merge whole vectors in was
// tried, and ran at half the speed: the earlier passes' lines have left the
// cache by then.
const char *const kWayNames[] = {"direct", "strip", "streamed"};

struct Target {
  uint8_t **columns;
  uint32_t width;
  uint32_t height;
  const uint32_t *rows;  // image row of each row of the data, in its order
};

// Column x's `count` transposed pixels `t`, rows rows[0..count) of the data.
inline void PutColumn(const Target &to, uint32_t x, const uint32_t *rows, const uint8_t *t,
                      uint32_t count, bool consecutive, bool stream) {
  uint8_t *const c = to.columns[x];
  if (!consecutive) {
    for (uint32_t k = 0; k < count; ++k) c[rows[k]] = t[k];
  } else if (stream && count == kBlockRows && reinterpret_cast<uintptr_t>(c + rows[0]) % 64 == 0) {
    for (uint32_t i = 0; i < kBlockRows; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i *>(c + rows[0] + i),
                       _mm_load_si128(reinterpret_cast<const __m128i *>(t + i)));
  } else if (count == kBlockRows) {
    std::memcpy(c + rows[0], t, kBlockRows);  // a few vector moves, not a call
  } else {
    std::memcpy(c + rows[0], t, count);
  }
}

// One block of `count` rows (`width` apart at `src`), the data's rows
// `first` on, into the columns.
void StoreBlock(const Target &to, const uint8_t *src, uint32_t first, uint32_t count, Way way,
                bool consecutive) {
  const uint32_t width = to.width;
  const uint32_t *const rows = to.rows + first;
  const uint32_t squares = count / kSquare * kSquare;
  const uint32_t wide = width / kSquare * kSquare;
  alignas(64) uint8_t strip[kBlockRows * 64];
  alignas(64) uint8_t t[64][kBlockRows];  // a strip's columns
  for (uint32_t x = 0; x < wide; x += 64) {
    const uint32_t cols = std::min<uint32_t>(64, wide - x);
    const uint8_t *from = src + x;
    size_t stride = width;
    if (way != Way::kDirect) {
      for (uint32_t r = 0; r < squares; ++r) std::memcpy(strip + r * 64, src + r * width + x, 64);
      from = strip;
      stride = 64;
    }
    for (uint32_t g = 0; g < squares; g += kSquare) {
      for (uint32_t s = 0; s < cols; s += kSquare) {
        __m128i a[kSquare];
        Transpose16(from + g * stride + s, stride, a);
        for (uint32_t k = 0; k < kSquare; ++k)
          _mm_store_si128(reinterpret_cast<__m128i *>(&t[s + k][g]), a[k]);
      }
    }
    for (uint32_t k = 0; k < cols; ++k)
      PutColumn(to, x + k, rows, t[k], squares, consecutive, way == Way::kStreamed);
  }
  // The columns past the last square, and the rows past the last square.
  for (uint32_t x = wide; x < width; ++x)
    for (uint32_t k = 0; k < squares; ++k) to.columns[x][rows[k]] = src[k * width + x];
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t k = squares; k < count; ++k) to.columns[x][rows[k]] = src[k * width + x];
}

// Every row of the image: from the one block of rows `src` again and again,
// as the decoder's window gives them, or with `advance` from the data's rows
// one after another at `src`, to check that the way stores every pixel.
void StoreAll(const Target &to, const uint8_t *src, bool advance, Way way, bool consecutive) {
  for (uint32_t y = 0; y < to.height; y += kBlockRows) {
    const uint32_t count = std::min(kBlockRows, to.height - y);
    StoreBlock(to, src, y, count, way, consecutive);
    if (advance) src += size_t(count) * to.width;
  }
  _mm_sfence();
}

// ---- Images and timing -----------------------------------------------------

struct Subject {
  bench::TestImage t;
  Bytes data;  // the image data: code size byte, sub-blocks, terminator
};

Subject Make(bench::TestImage t) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&buffer, &size);
  if (fp == nullptr) Fail("cannot open a memory stream");
  WriteGlobal(t.global, fp);
  WriteImage(t.global, t.image, fp);
  if (std::fclose(fp) != 0) Fail(t.name + ": cannot write");
  const size_t data_at = 13 + 3 * 256 + 8 + 10;  // screen, table, control, descriptor
  if (size <= data_at || uint8_t(buffer[data_at - 10]) != 0x2C)
    Fail(t.name + ": unexpected file layout");
  Subject s{std::move(t), Bytes(buffer + data_at, buffer + size)};
  std::free(buffer);
  return s;
}

template <typename F>
double SecondsPerCall(F &&f) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint64_t calls = 0;
  double elapsed = 0;
  do {
    f();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.03);
  return elapsed / double(calls);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Decode(gifimgtype *image, const Bytes &data) {
  FILE *fp = fmemopen(const_cast<uint8_t *>(data.data()), data.size(), "rb");
  ReadLWZImage(image, fp);
  std::fclose(fp);
}

bool SamePixels(const gifimgtype *image, const Bytes &rows) {
  for (uint32_t x = 0; x < image->width; ++x)
    for (uint32_t y = 0; y < image->height; ++y)
      if (image->pixels[x][y] != rows[size_t(y) * image->width + x]) return false;
  return true;
}

void ClearImage(gifimgtype *image) {
  for (uint32_t x = 0; x < image->width; ++x) std::memset(image->pixels[x], 0, image->height);
}

// The data's rows in the order they arrive.
std::vector<uint32_t> ScanRows(uint32_t height, bool interlaced) {
  std::vector<uint32_t> order;
  const uint32_t start[] = {0, 4, 2, 1};
  const uint32_t step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass)
    for (uint32_t y = start[pass]; y < height; y += interlaced ? step[pass] : 1) order.push_back(y);
  return order;
}

void Measure(const Subject &s, int rounds) {
  const gifimgtype *source = s.t.image;
  const uint32_t width = source->width;
  const uint32_t height = source->height;
  const bool interlaced = source->interlace != 0;
  gifimgtype *image = AllocateImage();
  image->interlace = source->interlace;
  SetImageWidth(image, uint16_t(width));
  SetImageHeight(image, uint16_t(height));

  const Walked walked = WalkCodes(s.data.data(), s.data.data() + s.data.size());
  if (walked.pixels < uint64_t(width) * height) Fail(s.t.name + ": the walk misses pixels");
  Decode(image, s.data);
  if (!SamePixels(image, s.t.rows)) Fail(s.t.name + ": the decoder differs");

  const std::vector<uint32_t> rows = ScanRows(height, interlaced);
  const Target to{image->pixels, width, height, rows.data()};
  // A block of rows as the decoder's window holds one: the data's first rows.
  std::vector<uint8_t> block(size_t(kBlockRows) * width + 64);
  std::copy_n(s.t.rows.begin(), std::min(block.size(), s.t.rows.size()), block.begin());

  // Each way stores every pixel where it belongs.
  std::vector<uint8_t> ordered(s.t.rows.size());
  for (size_t k = 0; k < rows.size(); ++k)
    std::copy_n(s.t.rows.begin() + long(rows[k]) * width, width, ordered.begin() + long(k * width));
  for (int w = 0; w < 3; ++w) {
    ClearImage(image);
    StoreAll(to, ordered.data(), true, Way(w), !interlaced);
    if (!SamePixels(image, s.t.rows)) Fail(s.t.name + ": a column store differs");
  }

  std::vector<double> walk, decode, store[3];
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    walk.push_back(SecondsPerCall(
        [&] { sink += WalkCodes(s.data.data(), s.data.data() + s.data.size()).pixels; }));
    for (int w = 0; w < 3; ++w)
      store[w].push_back(
          SecondsPerCall([&] { StoreAll(to, block.data(), false, Way(w), !interlaced); }));
    decode.push_back(SecondsPerCall([&] { Decode(image, s.data); }));
  }
  if (sink == 0) Fail("nothing walked");
  DeallocateImage(image);

  int best = 0;
  double stores[3];
  for (int w = 0; w < 3; ++w) {
    stores[w] = Median(store[w]);
    if (stores[w] < stores[best]) best = w;
  }
  const double floor = Median(walk) + stores[best];
  std::printf("| %s | %.2f | %.2f (%s) | %.2f | %.2f | %.2f |\n", s.t.name.c_str(),
              Median(walk) * 1e3, stores[best] * 1e3, kWayNames[best], floor * 1e3,
              Median(decode) * 1e3, Median(decode) / floor);
  std::fflush(stdout);
}

// ---- Flags -----------------------------------------------------------------

const char kHelp[] =
    "usage: floor_bench [--only=NAME,...] [--image=FILE]... [--rounds=N]\n"
    "\n"
    "For each image, the time to walk its code stream alone, the fastest store of\n"
    "its pixels into its columns, their sum (the floor), and ReadLWZImage's time\n"
    "from memory as a multiple of that floor; medians of N rounds (default 9).\n"
    "  --only=NAME,...  generate only these images\n"
    "  --image=FILE     add the first image of a GIF file (repeatable)\n"
    "  --rounds=N       rounds of measurements\n";

}  // namespace

int main(int argc, char **argv) {
  std::set<std::string> only;
  std::vector<std::string> files;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--only=", 0) == 0) {
      for (size_t at = 7; at <= arg.size();) {
        const size_t comma = std::min(arg.find(',', at), arg.size());
        only.insert(arg.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg.rfind("--image=", 0) == 0) {
      files.push_back(arg.substr(8));
    } else if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) > 0) {
      rounds = std::atoi(arg.c_str() + 9);
    } else {
      std::fputs(kHelp, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  std::printf("Milliseconds, median of %d rounds; ratio = decoder / (walk + store)\n\n", rounds);
  std::printf("| image | walk | store (way) | floor | decoder | ratio |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  for (size_t k = 0; k < bench::kGeneratedCount; ++k) {
    const bench::Generated &g = bench::kGenerated[k];
    if (!only.empty() && only.count(g.name) == 0) continue;
    Subject s = Make(g.make(g.name));
    Measure(s, rounds);
    bench::Release(s.t);
  }
  for (const std::string &path : files) {
    Subject s = Make(bench::FromFile(path));
    Measure(s, rounds);
    bench::Release(s.t);
  }
  return 0;
}
