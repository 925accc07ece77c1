// The pixel storage behind the image model (gif/pixel_slab.cpp) as a reader of
// many images meets it: what a thread keeps of a released image, how that
// is guarded, and mappings placed on huge pages. Linux: it reads the
// process's own memory figures and places mappings of its own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agif.h"
#include "resident.h"
#include "testutil.h"

// Whether mmap below hands back large reservations off a huge page.
std::atomic<bool> misalign_large_mappings{false};
std::atomic<int> misaligned_mappings{0};  // how many it handed back so

// The system's mmap, except that while misalign_large_mappings is set a
// large reservation (what the library asks for on huge pages) comes back
// 4 KiB past a huge page boundary, as a kernel that does not align large
// mappings may hand it out, with an inaccessible page right behind it, so
// that anything placed past its end faults. This program's own definition
// takes the place of the C library's for the library linked into it.
extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  const bool misalign = misalign_large_mappings && length >= (size_t(4) << 20) && addr == nullptr;
  if (!misalign)
    return reinterpret_cast<void *>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
  constexpr size_t kHuge = size_t(2) << 20, kSmall = 4096;
  // Room for an aligned start, the small offset, the mapping and its guard.
  void *room = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, length + 2 * kHuge, PROT_NONE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (room == MAP_FAILED) return MAP_FAILED;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(room) + kHuge - 1) / kHuge * kHuge;
  void *at = reinterpret_cast<void *>(aligned + kSmall);
  ++misaligned_mappings;
  return reinterpret_cast<void *>(
      syscall(SYS_mmap, at, length, prot, flags | MAP_FIXED, fd, offset));
}

#if defined(__SANITIZE_ADDRESS__)
#define STORAGE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STORAGE_TEST_ASAN 1
#endif
#endif

namespace {

using testutil::Bytes;

// A GIF file of one width x height image whose data reaches every pixel,
// pixel (x, y) = (x + 3y) mod 256, written by the library itself.
Bytes ImageFile(uint16_t width, uint16_t height) {
  testutil::ImagePtr image = testutil::PatternImage(
      width, height, [](uint32_t x, uint32_t y) { return uint8_t((x + 3 * y) & 0xFF); });
  gifglbltype *global = AllocateGlobal();
  global->width = width;
  global->height = height;
  global->palette = AllocatePalette();
  global->palette->totalcolors = 256;
  image->palette = global->palette;
  char *data = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&data, &size);
  WriteGlobal(global, fp);
  WriteImage(global, image.get(), fp);
  EndGIF(fp);
  Bytes bytes(data, data + size);
  std::free(data);
  DeallocateGlobal(global);
  return bytes;
}

// The first image of `file`, read as a program reads a file.
testutil::ImagePtr ReadFirst(const Bytes &file) {
  FILE *fp = testutil::OpenBytes(file);
  gifglbltype *global = AllocateGlobal();
  // The screen is read by hand: ReadGIF takes a name, the bytes are here.
  uint8_t screen[13];
  if (std::fread(screen, 1, sizeof screen, fp) != sizeof screen) return nullptr;
  DeallocatePalette(ReadPalette(screen[10] & 7, fp));  // the global table, passed over
  testutil::ImagePtr image(ReadImage(global, fp));
  std::fclose(fp);
  DeallocateGlobal(global);
  return image;
}

using testres::ResidentBytes;

// A thread keeps the storage of the image it released last for its next
// image of the same size; an image of another size must get storage of its
// own and the kept one go back whole, or each turn of a program that reads
// two sizes in turn would leave the larger one's tail behind.
TEST(KeptStorage, TwoSizesInTurnDoNotGrowTheProcess) {
  const Bytes large = ImageFile(2048, 2048), small = ImageFile(1500, 1500);
  // The sizes settle in after a first round.
  for (const Bytes *file : {&large, &small}) ASSERT_NE(ReadFirst(*file), nullptr);
  const uint64_t before = ResidentBytes();
  for (int round = 0; round < 50; ++round) {
    for (const Bytes *file : {&large, &small}) {
      testutil::ImagePtr image = ReadFirst(*file);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->pixels[image->width - 1][image->height - 1],
                uint8_t((image->width - 1 + 3 * (image->height - 1)) & 0xFF));
    }
  }
  const uint64_t grown = ResidentBytes() - before;
  EXPECT_LT(grown, uint64_t(8) << 20) << grown / 1024 << " KiB more after 50 rounds";
}

// Two images of one size alive at once and then released: the second's
// storage is kept in place of the first's, which must go back, or every such
// pair leaves a megabyte behind.
TEST(KeptStorage, StorageReplacedByAnotherGoesBack) {
  const Bytes file = ImageFile(1024, 1024);
  for (int round = 0; round < 2; ++round) {
    testutil::ImagePtr first = ReadFirst(file), second = ReadFirst(file);
  }
  const uint64_t before = ResidentBytes();
  for (int round = 0; round < 50; ++round) {
    testutil::ImagePtr first = ReadFirst(file), second = ReadFirst(file);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->pixels[1023][1023], uint8_t((1023 + 3 * 1023) & 0xFF));
  }
  const uint64_t grown = ResidentBytes() - before;
  EXPECT_LT(grown, uint64_t(8) << 20) << grown / 1024 << " KiB more after 50 pairs";
}

// The descriptors the process holds now.
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Storage too large for the heap is a mapping; where the system has no
// anonymous ones (the plain-posix build) it maps /dev/zero, whose descriptor
// must not outlive the call, or a program that reads a few thousand images
// runs out of descriptors.
TEST(MappedStorage, LeavesNoDescriptorOpen) {
  const size_t before = OpenDescriptors();
  for (int n = 0; n < 2000; ++n) {
    testutil::ImagePtr image(AllocateImage());
    ASSERT_TRUE(SetImageWidth(image.get(), 300));
    ASSERT_TRUE(SetImageHeight(image.get(), 300));
    image->pixels[299][299] = 1;
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// While a thread keeps released storage, nobody may use it: a column kept
// past its image's release is a use after free, which the address
// sanitizer reports there as it would for a heap block. (Built only where
// that sanitizer is, as nothing else could see it.)
#ifdef STORAGE_TEST_ASAN
TEST(KeptStorageDeathTest, ReadingAReleasedImagesPixelsIsReported) {
  const Bytes file = ImageFile(600, 600);  // a mapping, which is kept
  EXPECT_DEATH(
      {
        testutil::ImagePtr image = ReadFirst(file);
        volatile uint8_t *column = image->pixels[17];
        image.reset();
        (void)column[5];
      },
      "use-after-poison");
}
#endif

// Storage for columns no longer than a small page, 2 MiB or more of it, is
// placed on huge pages, starting on one wherever the system's mapping
// happened to fall: the whole image must lie inside what was mapped, however
// far the start had to move. (This kernel aligns large mappings itself, so
// the test hands out unaligned ones.)
TEST(HugePageStorage, WholeImageFitsWhereverTheMappingFalls) {
  for (int turn = 0; turn < 4; ++turn) {
    misalign_large_mappings = true;
    testutil::ImagePtr image(AllocateImage());
    SetImageWidth(image.get(), 1024);
    SetImageHeight(image.get(), 2048);
    misalign_large_mappings = false;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image->pixels[0]) % (uintptr_t(2) << 20), 0u)
        << "turn " << turn << ": not on a huge page";
    // The last column's last row lies a few KiB short of the storage's end.
    for (uint32_t x = 0; x < image->width; ++x)
      for (uint32_t y = 0; y < image->height; y += 511) image->pixels[x][y] = uint8_t(x + y);
    image->pixels[1023][2047] = 0xA5;
    for (uint32_t x = 0; x < image->width; x += 97)
      ASSERT_EQ(image->pixels[x][511], uint8_t(x + 511)) << "turn " << turn;
    ASSERT_EQ(image->pixels[1023][2047], 0xA5) << "turn " << turn;
  }
  EXPECT_EQ(misaligned_mappings, 4) << "the storage did not come from such mappings";
}

// Columns taller than a small page stay off huge pages, whatever the size of
// their storage: one row written then brings in a small page per column,
// not the huge pages that hold every column whole.
TEST(HugePageStorage, OneRowOfTallColumnsTouchesOnlyItsPages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos)
    GTEST_SKIP() << "this system gives no huge pages, so none can be touched";
  // 64 columns of 65535 rows: 4 MiB of storage, 64 KiB a column.
  testutil::ImagePtr image(AllocateImage());
  ASSERT_TRUE(SetImageWidth(image.get(), 64));
  ASSERT_TRUE(SetImageHeight(image.get(), 65535));
  const uint64_t before = ResidentBytes();
  for (uint32_t x = 0; x < image->width; ++x) image->pixels[x][0] = 1;
  const uint64_t touched = ResidentBytes() - before;
  EXPECT_LT(touched, uint64_t(1) << 20) << touched / 1024 << " KiB for one row of 64 columns";
}

}  // namespace
