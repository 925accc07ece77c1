// The morvport binary, run as a user runs it: standard output byte for byte,
// the exit status and the output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agif.h"
#include "recolor.h"
#include "portraits.h"
#include "testutil.h"

using testutil::Bytes;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = "Morvanta Portrait Palette Utility, v0.1\n";
const std::string kUsage = "morvport <output GIF> <input GIF> <template GIF>\n";

// Runs the tool with `args`; `child` runs in the new process just before the
// tool starts (POSIX only).
testsys::ProgramRun RunTool(const std::vector<std::string> &args,
                            const std::function<void()> &child = {},
                            const std::string &tool = MORVPORT_TOOL) {
  return testsys::RunProgram(tool, args, child);
}

struct PortraitShape {
  uint16_t screen_w = 95, screen_h = 95;
  uint16_t image_w = 95, image_h = 95;
  int16_t colors = 256;
};

// Colour n is (n, n, n) except where the pattern says otherwise: 0 is black,
// 255 white, so the template's darkest and brightest are 0 and 255.
Bytes PortraitBytes(const PortraitShape &shape, uint8_t (*pick)(uint32_t, uint32_t)) {
  testutil::GlobalPtr global(AllocateGlobal());
  global->width = shape.screen_w;
  global->height = shape.screen_h;
  global->resolution = 7;
  global->palette = AllocatePalette();
  global->palette->totalcolors = shape.colors;
  for (int n = 0; n < 256; ++n) global->palette->color[n] = {uint8_t(n), uint8_t(n), uint8_t(n)};
  testutil::ImagePtr image = testutil::PatternImage(
      shape.image_w, shape.image_h,
      [&](uint32_t x, uint32_t y) { return uint8_t(pick(x, y) % shape.colors); });
  image->palette = global->palette;
  return testutil::CaptureWrites([&](FILE *fp) {
    WriteGlobal(global.get(), fp);
    WriteImage(global.get(), image.get(), fp);
    // EndGIF would close the stream: the Trailer alone.
    std::fputc(0x3B, fp);
  });
}

uint8_t InputPattern(uint32_t x, uint32_t y) {
  return uint8_t(x * 7 + y * 3);
}
uint8_t TemplatePattern(uint32_t x, uint32_t y) {
  return uint8_t((x / 5) * 11 + y * 13);
}

// A scratch directory per test, removed with everything in it.
class Tool : public testutil::ScratchTest {
 protected:
  Tool() : ScratchTest("morvport-test-") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    fs::permissions(dir_, fs::perms::all);
    input_ = Put("input.gif", PortraitBytes({}, InputPattern));
    template_ = Put("template.gif", PortraitBytes({}, TemplatePattern));
  }
  std::string Put(const std::string &name, const Bytes &bytes) const {
    EXPECT_TRUE(testutil::WriteFileBytes(Path(name), bytes));
    return Path(name);
  }
  std::vector<std::string> Files() const { return testutil::Names(dir_); }
  // What a successful run must write: the input recoloured in process.
  Bytes ExpectedResult() const {
    gifglbltype *inglobal = nullptr, *tglobal = nullptr;
    FILE *in = ReadGIF(&inglobal, input_.c_str());
    FILE *tp = ReadGIF(&tglobal, template_.c_str());
    gifimgtype *addimg = ReadImage(inglobal, in);
    gifimgtype *timg = ReadImage(tglobal, tp);
    std::fclose(in);
    std::fclose(tp);
    RecolorPortrait(addimg, timg);
    const std::string name = Path("expected.tmp");
    FILE *fp = std::fopen(name.c_str(), "wb");
    WriteGlobal(inglobal, fp);
    WriteImage(inglobal, addimg, fp);
    EndGIF(fp);
    DeallocateImage(addimg);
    DeallocateImage(timg);
    DeallocateGlobal(inglobal);
    DeallocateGlobal(tglobal);
    Bytes bytes = testutil::ReadFileBytes(name);
    std::remove(name.c_str());
    return bytes;
  }
  std::string Reading() const {
    return "Reading " + input_ + "...\nReading " + template_ + "...\n";
  }
  std::string Through(const std::string &out) const {
    return kTitle + Reading() + "Updating...\nWriting to " + out + "...\n";
  }

  std::string input_, template_;
};

TEST_F(Tool, CompletedRunWritesTheRecolouredInput) {
  const std::string out = Path("out.gif");
  const testsys::ProgramRun run = RunTool({out, input_, template_});
  EXPECT_EQ(run.out, Through(out) + "Done.");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const Bytes written = testutil::ReadFileBytes(out);
  EXPECT_EQ(written, ExpectedResult());
  // The recolouring did change pixels: the result is not the input again.
  EXPECT_NE(written, testutil::ReadFileBytes(input_));
}

TEST_F(Tool, ArgumentCountAndUnreadableFiles) {
  const std::string out = Path("out.gif");
  const std::string missing = Path("missing.gif");
  const std::string not_gif = Put("not.gif", Bytes{'g', 'i', 'f', '8', '9', 'a', 0, 0});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {out, input_},
      {out, input_, template_, "extra"},
      {out, missing, template_},
      {out, input_, missing},
      {out, not_gif, template_},
      {out, input_, not_gif},
  };
  for (const auto &args : cases) {
    const testsys::ProgramRun run = RunTool(args);
    EXPECT_EQ(run.out, kTitle + kUsage) << testing::PrintToString(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "not.gif", "template.gif"}));
}

// A header and a Trailer, no image.
const Bytes kNoImage = {'G', 'I', 'F', '8', '9', 'a', 95, 0, 95, 0, 0, 0, 0, 0x3B};
// A 95 x 95 image and no colour table anywhere; its data is a clear code and
// the end code at 3 bits (4 = 100, 5 = 101, packed low bit first: 0x2C).
const Bytes kNoTable = {'G', 'I', 'F', '8', '9', 'a', 95, 0, 95, 0, 0, 0,    0, 0x2C,
                        0,   0,   0,   0,   95,  0,   95, 0, 0,  2, 1, 0x2C, 0, 0x3B};

TEST_F(Tool, PortraitChecksInOrder) {
  struct Case {
    const char *name;
    Bytes input, tmpl;
    bool input_named;  // whose name the message carries
    const char *message;
  };
  const Bytes good_in = PortraitBytes({}, InputPattern);
  const Bytes good_t = PortraitBytes({}, TemplatePattern);
  const Bytes wide_screen = PortraitBytes({100, 95, 95, 95, 256}, InputPattern);
  const Bytes small_image = PortraitBytes({95, 95, 95, 94, 256}, InputPattern);
  // Each of the four sizes is checked on its own.
  const Bytes tall_screen = PortraitBytes({95, 96, 95, 95, 256}, InputPattern);
  const Bytes wide_image = PortraitBytes({95, 95, 96, 95, 256}, TemplatePattern);
  const Bytes colors128 = PortraitBytes({95, 95, 95, 95, 128}, TemplatePattern);
  const Case cases[] = {
      {"screen 100x95", wide_screen, good_t, true, " is not 95x95\n"},
      {"image 95x94", good_in, small_image, false, " is not 95x95\n"},
      {"screen 95x96", tall_screen, good_t, true, " is not 95x95\n"},
      {"image 96x95", good_in, wide_image, false, " is not 95x95\n"},
      {"template 128 colours", good_in, colors128, false, " is not 256 colors\n"},
      {"input 128 colours", colors128, good_t, true, " is not 256 colors\n"},
      {"both fail: input first", colors128, wide_screen, true, " is not 256 colors\n"},
      {"size before colours", wide_screen, colors128, true, " is not 95x95\n"},
      {"no image", kNoImage, good_t, true, " is not 95x95\n"},
      {"template without image", good_in, kNoImage, false, " is not 95x95\n"},
      {"no colour table", kNoTable, good_t, true, " is not 256 colors\n"},
  };
  const std::string out = Path("out.gif");
  for (const Case &c : cases) {
    Put("input.gif", c.input);
    Put("template.gif", c.tmpl);
    const testsys::ProgramRun run = RunTool({out, input_, template_});
    EXPECT_EQ(run.out, kTitle + Reading() + (c.input_named ? input_ : template_) + c.message)
        << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name << ": a refused run wrote the output";
  }
}

TEST_F(Tool, ImpossibleImageSizeIsFatalAfterItsReadingLine) {
  // Width 0 and height 5: the pixel columns cannot be sized.
  Put("input.gif", {'G', 'I', 'F', '8', '9', 'a', 95, 0, 95, 0, 0, 0,    0, 0x2C,
                    0,   0,   0,   0,   0,   0,   5,  0, 0,  2, 1, 0x2C, 0, 0x3B});
  const testsys::ProgramRun run = RunTool({Path("out.gif"), input_, template_});
  EXPECT_EQ(run.out, kTitle + "Reading " + input_ + "...\nCan't Set Height1\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(Tool, OutputMayBeTheInputOrTheTemplate) {
  const Bytes input = testutil::ReadFileBytes(input_);
  const Bytes tmpl = testutil::ReadFileBytes(template_);
  const Bytes result = ExpectedResult();
  for (const std::string *same : {&input_, &template_}) {
    Put("input.gif", input);
    Put("template.gif", tmpl);
    const testsys::ProgramRun run = RunTool({*same, input_, template_});
    EXPECT_EQ(run.out, Through(*same) + "Done.");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(testutil::ReadFileBytes(*same), result);
  }
}

TEST_F(Tool, UnwritableOutputIsAWriteError) {
  const std::string blocker = Put("plain-file", Bytes{1, 2, 3});
  fs::create_directory(Path("a-directory"));
  const std::string cases[] = {
      Path("no/such/dir/out.gif"),
      blocker + "/out.gif",  // a file where a directory should be
      Path("a-directory"),   // never replaced by a rename
  };
  for (const std::string &out : cases) {
    const testsys::ProgramRun run = RunTool({out, input_, template_});
    EXPECT_EQ(run.out, Through(out) + "Write Error! Can't write to " + out + "\n") << out;
    EXPECT_EQ(run.status, 1) << out;
    EXPECT_EQ(run.err, "") << out;
  }
  EXPECT_TRUE(fs::is_directory(Path("a-directory")));
  EXPECT_EQ(testutil::ReadFileBytes(blocker), (Bytes{1, 2, 3}));
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"a-directory", "input.gif", "plain-file", "template.gif"}));
}

TEST_F(Tool, FailedWriteLeavesTheExistingOutputWhole) {
  const std::string out = Put("out.gif", Bytes(2000, 0xAB));
  // A file-size limit below the result's size makes a write fail half way,
  // as a full disk would.
  const testsys::ProgramRun run =
      RunTool({out, input_, template_}, [] { testsys::LimitFileSize(500); });
  EXPECT_EQ(run.out, Through(out) + "Write Error! Can't write to " + out + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testutil::ReadFileBytes(out), Bytes(2000, 0xAB));
  // No temporary file is left behind.
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "out.gif", "template.gif"}));
}

TEST_F(Tool, ExistingOutputKeepsItsPermissions) {
  const std::string out = Put("out.gif", Bytes{0});
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(out, mode);
  ASSERT_EQ(RunTool({out, input_, template_}).status, 0);
  EXPECT_EQ(fs::status(out).permissions(), mode);
  EXPECT_EQ(testutil::ReadFileBytes(out), ExpectedResult());
}

TEST_F(Tool, NewOutputGetsTheUsualPermissions) {
  const std::string out = Path("new.gif");
  ASSERT_EQ(RunTool({out, input_, template_}, [] { testsys::SetFileCreationMask(022); }).status, 0);
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
}

TEST_F(Tool, SymbolicLinkIsWrittenThrough) {
  const std::string target = Put("target.gif", Bytes{0});
  fs::create_symlink("target.gif", Path("link.gif"));
  fs::create_symlink("later.gif", Path("dangling.gif"));
  ASSERT_EQ(RunTool({Path("link.gif"), input_, template_}).status, 0);
  ASSERT_EQ(RunTool({Path("dangling.gif"), input_, template_}).status, 0);

  for (const char *link : {"link.gif", "dangling.gif"})
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link << " was replaced";
  EXPECT_EQ(testutil::ReadFileBytes(target), ExpectedResult());
  EXPECT_EQ(testutil::ReadFileBytes(Path("later.gif")), ExpectedResult());
}

TEST_F(Tool, ReadOnlyOutputIsAWriteErrorAndStaysUnchanged) {
  const std::string out = Put("out.gif", Bytes{7, 7});
  fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root may write anything, so the check runs as an unprivileged user,
  // with a copy of the tool that such a user can surely run.
  const std::string tool = Path("morvport");
  ASSERT_TRUE(testutil::WriteFileBytes(tool, testutil::ReadFileBytes(MORVPORT_TOOL)));
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const testsys::ProgramRun run = RunTool(
      {out, input_, template_},
      [] {
        if (!testsys::DropRoot()) std::_Exit(126);
      },
      tool);
  EXPECT_EQ(run.out, Through(out) + "Write Error! Can't write to " + out + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testutil::ReadFileBytes(out), (Bytes{7, 7}));
}

// The committed samples (both portraits and the chart of the colour groups)
// are exactly what their generator draws, and the committed result is what
// the tool makes of the portraits.
TEST_F(Tool, SamplesAreReproducible) {
  const std::string examples = MORVPORT_EXAMPLES;
  const testsys::ProgramRun made =
      RunTool({Path("input.gif"), Path("template.gif"), Path("colour-groups.gif")}, {},
              MORVPORT_MAKE_SAMPLES);
  ASSERT_EQ(made.status, 0) << made.out;
  for (const char *name : {"input.gif", "template.gif", "colour-groups.gif"}) {
    EXPECT_EQ(testutil::ReadFileBytes(Path(name)), testutil::ReadFileBytes(examples + "/" + name))
        << name << " differs from what examples/make_samples draws";
  }

  const testsys::ProgramRun run = RunTool({Path("result.gif"), input_, template_});
  EXPECT_EQ(run.out, Through(Path("result.gif")) + "Done.");
  EXPECT_EQ(testutil::ReadFileBytes(Path("result.gif")),
            testutil::ReadFileBytes(examples + "/result.gif"));
}

// ---- A refused portrait costs no decoding ---------------------------------

// A 95 x 95 screen with 256 colours whose image declares 65535 x 65535 and
// holds 66 KB of image data that decodes to pixel 0 for about 2,450 rows:
// after a clear code (256) and a root (0), every code the decoder is about to
// define (258 to 4095, each a run one pixel longer than the last, 9 bits wide
// up to entry 511, 10 to 1023, 11 to 2047, then 12), then code 4095, 3,839
// pixels in 12 bits, 40,000 times. Decoded, those rows touch a page of every
// one of the 65535 columns: 256 MiB at least.
Bytes LargestImageWithData() {
  std::vector<std::pair<uint16_t, uint8_t>> codes = {{256, 9}, {0, 9}};
  uint8_t width = 9;
  for (uint32_t next = 258; next < 4096; ++next) {
    codes.push_back({uint16_t(next), width});
    if (next + 1 == (1u << width) && width < 12) ++width;
  }
  codes.insert(codes.end(), 40000, {4095, 12});
  Bytes data;
  uint32_t bits = 0, pending = 0;
  for (const auto &[code, size] : codes) {
    bits |= uint32_t(code) << pending;
    for (pending += size; pending >= 8; pending -= 8, bits >>= 8) data.push_back(uint8_t(bits));
  }
  if (pending > 0) data.push_back(uint8_t(bits));

  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 95, 0, 95, 0, 0xF7, 0, 0};
  for (int n = 0; n < 256; ++n) gif.insert(gif.end(), 3, uint8_t(n));
  // At (0, 0), 65535 x 65535, no local table; code size 8.
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8});
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    gif.push_back(uint8_t(n));
    gif.insert(gif.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  gif.insert(gif.end(), {0, 0x3B});
  return gif;
}

// Sizing 65535 columns costs address space and at most a mapping each (about
// 0.2 s of system time); decoding into them costs far more than either bound.
// The peak is the child's whole life, the forked test runner's pages before
// the exec included.
constexpr double kRefusalCpuSeconds = 0.5;
constexpr long kRefusalPeakKiB = 8 * 1024;

TEST_F(Tool, LargestDeclaredPortraitIsRefusedWithoutDecoding) {
  if (testutil::kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer's shadow memory and heap make the figures its own; "
                    "the plain build measures this";
  const Bytes largest = LargestImageWithData();
  const Bytes input = testutil::ReadFileBytes(input_);
  const Bytes tmpl = testutil::ReadFileBytes(template_);
  struct Case {
    const char *name;
    const Bytes &input, &tmpl;
    bool input_named;
  };
  // The template's pixels go undecoded too, whichever of the two is refused.
  const Case cases[] = {
      {"largest input", largest, tmpl, true},
      {"largest template", input, largest, false},
  };
  const std::string out = Path("out.gif");
  for (const Case &c : cases) {
    Put("input.gif", c.input);
    Put("template.gif", c.tmpl);
    const testsys::ProgramRun run = RunTool({out, input_, template_});
    EXPECT_EQ(run.out,
              kTitle + Reading() + (c.input_named ? input_ : template_) + " is not 95x95\n")
        << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_LT(run.usage.cpu_seconds, kRefusalCpuSeconds) << c.name;
    EXPECT_LT(run.usage.peak_kib, kRefusalPeakKiB) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

// The template is still read up to its sizing when the input will be
// refused, so a template that cannot be sized still ends the run first.
TEST_F(Tool, TemplateSizingComesBeforeTheInputsRefusal) {
  Put("input.gif", PortraitBytes({100, 95, 95, 95, 256}, InputPattern));
  // Width 0 and height 5, as in the input's case above.
  Put("template.gif", {'G', 'I', 'F', '8', '9', 'a', 95, 0, 95, 0, 0, 0,    0, 0x2C,
                       0,   0,   0,   0,   0,   0,   5,  0, 0,  2, 1, 0x2C, 0, 0x3B});
  const testsys::ProgramRun run = RunTool({Path("out.gif"), input_, template_});
  EXPECT_EQ(run.out, kTitle + Reading() + "Can't Set Height1\n");
  EXPECT_EQ(run.status, 1);
}

// The run's steps as the page takes them, in process: the samples' images
// use their screens' colour tables, which ReleasePortraits must release once
// each, with the screens, and never again through the images.
TEST(Portraits, ReleaseFreesASharedColourTableOnce) {
  const std::string examples = MORVPORT_EXAMPLES;
  const std::string in = examples + "/input.gif", tmpl = examples + "/template.gif";
  PortraitPair pair{};
  testing::internal::CaptureStdout();
  const PortraitsRead read = ReadPortraits(in.c_str(), "in", tmpl.c_str(), "t", &pair);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(read, kPortraitsReady);
  ASSERT_EQ(pair.addimg->palette, pair.inglobal->palette);
  ASSERT_EQ(pair.timg->palette, pair.tglobal->palette);
  // A second release of a table is an abort in the C library's allocator,
  // and a report under the sanitizers.
  ReleasePortraits(&pair);
  EXPECT_EQ(pair.inglobal, nullptr);
  EXPECT_EQ(pair.addimg, nullptr);
}

}  // namespace
