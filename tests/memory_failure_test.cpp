// A GIF encoded into a stream in memory whose writes fail is a failed run,
// for each path that encodes into one: the tool's and the page's result
// (RecolorAndEncode) and the kit's portrait files (PortraitFileBytes). The
// test links with open_memstream wrapped (-Wl,--wrap), so that while
// `fail_streams` is set every stream into memory is one onto /dev/full,
// which takes the bytes and fails them at the latest when it is closed:
// what a stream that runs out of memory does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agif.h"
#include "platform.h"
#include "portrait_file.h"
#include "portraits.h"
#include "run.h"
#include "testutil.h"

namespace {
bool fail_streams = false;
}  // namespace

extern "C" FILE *__real_open_memstream(char **data, size_t *size);
extern "C" FILE *__wrap_open_memstream(char **data, size_t *size) {
  if (fail_streams) return std::fopen("/dev/full", "w");
  return __real_open_memstream(data, size);
}

namespace {

// Streams fail for the length of a test body, never for gtest's own output.
class FailingStreams : public testing::Test {
 protected:
  void SetUp() override {
    palette_ = AllocatePalette();
    palette_->totalcolors = 256;
    for (int n = 0; n < 256; ++n) palette_->color[n] = {uint8_t(n), uint8_t(n), uint8_t(n)};
  }
  void TearDown() override {
    fail_streams = false;
    DeallocatePalette(palette_);
  }
  gifpaltype *palette_ = nullptr;
};

TEST_F(FailingStreams, RecolouredResultIsAWriteError) {
  testutil::GlobalPtr inglobal(AllocateGlobal()), tglobal(AllocateGlobal());
  inglobal->width = inglobal->height = 95;
  inglobal->resolution = 7;
  inglobal->palette = palette_;
  testutil::ImagePtr input = testutil::PatternImage(95, 95, testutil::Noise{5, 256});
  testutil::ImagePtr tmpl = testutil::MakeImage(95, 95, 255);
  input->palette = tmpl->palette = palette_;
  const PortraitPair pair{inglobal.get(), tglobal.get(), input.get(), tmpl.get()};

  // The same pair encodes when streams work: the failure is the stream's.
  for (const bool failing : {false, true}) {
    fail_streams = failing;
    platform::MemoryStream out;
    testing::internal::CaptureStdout();
    const bool encoded = RecolorAndEncode(pair, "out.gif", &out);
    testing::internal::GetCapturedStdout();
    fail_streams = false;
    EXPECT_EQ(encoded, !failing) << (failing ? "failing" : "working") << " stream";
    if (!failing) {
      EXPECT_GT(out.size, 95u * 95u / 8);
    }
    platform::EndMemoryStream(&out);
  }
  inglobal->palette = nullptr;
  input->palette = tmpl->palette = nullptr;
}

TEST_F(FailingStreams, PortraitFileIsRefusedAndTheBytesStayUntouched) {
  testutil::ImagePtr image = testutil::PatternImage(95, 95, testutil::Noise{9, 256});
  image->palette = palette_;
  for (const bool failing : {false, true}) {
    std::string bytes = "untouched";
    fail_streams = failing;
    const bool made = PortraitFileBytes(*image, &bytes);
    fail_streams = false;
    EXPECT_EQ(made, !failing) << (failing ? "failing" : "working") << " stream";
    EXPECT_EQ(failing ? bytes : bytes.substr(0, 6), failing ? "untouched" : "GIF89a");
  }
  image->palette = nullptr;
}

}  // namespace
