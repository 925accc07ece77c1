// The portrait kit and morvkit: palette files read back by Pillow and by
// their formats' layouts, the fitted portrait's mapping against a plain
// exhaustive search, its resampling against a plain integration, pictures of
// every kind made into portraits that morvport accepts, hostile pictures
// refused in bounded time and memory, and the command's conventions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agif.h"
#include "colour_space.h"
#include "fit.h"
#include "group_chart.h"
#include "morvpal.h"
#include "palette_files.h"
#include "resample.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::ImagePtr;
using testutil::PalettePtr;

namespace {

// The same path is opened by the test process from its own working directory and by child programs
// running in the scratch directory, so MORVPORT_EXAMPLES has to be absolute to name the same
// folder for both.
const std::string kSamples = MORVPORT_EXAMPLES;

using testsys::ProgramRun;

// Runs `program` with `args` in `dir`, as a user in that directory does.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::string &dir) {
  // The callback captures `dir` by reference, so it has to run before this call returns. Changing
  // directory there is what lets the tests pass bare names such as "out.gpl" and find the same
  // files again through Path().
  return testsys::RunProgram(program, args, [&dir] {
    // 126 is none of the statuses the tests expect (0, 1 or 2), so a failed chdir shows up as a
    // failure instead of passing for the program's own answer. _exit also skips exit handlers and
    // the flushing of stdio buffers, which in a forked child would be copies of the parent's.
    if (chdir(dir.c_str()) != 0) _exit(126);
  });
}

// The first image of a GIF and its screen, through the library.
struct Gif {
  // The image's palette pointer may be the very table that `global` holds or a separate one.
  // ImagePtr leaves a separate one alone, which is why TableOf releases it by hand.
  testutil::GlobalPtr global;
  ImagePtr image;
};
// Both members stay null when the file does not open as a GIF, and `image` alone stays null when
// the image cannot be read. A caller therefore tests `image` first: if it is set, `global` is set
// too.
Gif ReadGif(const std::string &path) {
  Gif gif;
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path.c_str());
  if (fp == nullptr) return gif;
  gif.global.reset(global);
  // ReadImage goes on from where ReadGIF left the stream, so the file is closed after this call
  // and not before.
  gif.image.reset(ReadImage(global, fp));
  std::fclose(fp);
  return gif;
}

// A scratch directory per test, removed with everything in it.
class Kit : public testutil::ScratchTest {
 protected:
  Kit() : ScratchTest("morvkit-test-") {}

  // Relative arguments and the files a command writes land in dir_, so Morvkit({"palette", gif,
  // "out.gpl"}) is checked by reading Path("out.gpl").
  ProgramRun Morvkit(const std::vector<std::string> &args) const {
    return RunProgram(MORVPORT_KIT_TOOL, args, dir_);
  }

  // Runs a Python script with Pillow in the scratch directory.
  void Python(const std::string &script, const std::vector<std::string> &args = {}) const {
    // An ASSERT in a helper returns from the helper alone. A test that cannot go on without the
    // script's files wraps the call in ASSERT_NO_FATAL_FAILURE; one that calls it bare needs a
    // check of its own on what the script wrote.
    ASSERT_TRUE(testutil::WriteFileBytes(Path("script.py"), Bytes(script.begin(), script.end())));
    std::vector<std::string> all{Path("script.py")};
    all.insert(all.end(), args.begin(), args.end());
    // The interpreter's first argument is the script's path, so `args` begins at sys.argv[1]
    // inside the script.
    const ProgramRun run = RunProgram(MORVPORT_PYTHON, all, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
  }
};

// ---- Palette files ---------------------------------------------------------

PalettePtr TableOf(const std::string &path) {
  // Returns the image's effective colour table as a copy, held apart from the GIF it came from. A
  // file that cannot be read leaves the newly allocated palette as it is, so callers check
  // totalcolors or the picture itself before relying on the colours.
  Gif gif = ReadGif(path);
  PalettePtr table(AllocatePalette());
  // The structure holds its colour array inside itself, so this assignment copies the colours as
  // well, and the result stays valid after `gif` releases its own storage at the end of the
  // function.
  if (gif.image != nullptr && gif.image->palette != nullptr) *table = *gif.image->palette;
  // A table shared with the screen belongs to gif.global, and releasing it here as well would free
  // it twice. The null test comes first because gif.global may be null when there is no image.
  if (gif.image != nullptr && gif.image->palette != gif.global->palette)
    DeallocatePalette(gif.image->palette);
  return table;
}

// Splits at the exact terminator and marks a last line that lacks it: "a\nb" gives "a" and "b<no
// line end>", "a\n" gives just "a", and empty text gives no lines. With "\r\n" as the terminator,
// a line ended by a bare "\n" runs into the next one, so the count comes out short.
std::vector<std::string> Lines(const std::string &text, const std::string &end) {
  std::vector<std::string> lines;
  size_t at = 0, next;
  while ((next = text.find(end, at)) != std::string::npos) {
    lines.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  if (at != text.size()) lines.push_back(text.substr(at) + "<no line end>");
  return lines;
}

// Colours are compared as text so that a failed check prints readable numbers, and because the
// text is the same "r g b" form that a JASC line holds.
std::string Triple(const RGBtype &c) {
  return std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue);
}

// A 16-colour GIF, so that the formats' smaller tables are written too.
std::string SixteenColourGif(const std::string &path) {
  // Builds the file through the library's own writer, in the order the format needs: the screen
  // with its table, the image, then the end. The three channels follow different rules, so swapped
  // channels or shifted entries would show: entry 15 is 241, 150, 225, and no value leaves the
  // range of a byte.
  testutil::GlobalPtr global(AllocateGlobal());
  global->width = global->height = 4;
  global->palette = AllocatePalette();
  global->palette->totalcolors = 16;
  for (int i = 0; i < 16; ++i)
    global->palette->color[i] = {uint8_t(i * 16 + 1), uint8_t(255 - i * 7), uint8_t(i * i)};
  ImagePtr image = testutil::MakeImage(4, 4, 3);
  // The image borrows the screen's table, whose owner remains `global`. It must not be released
  // through the image as well.
  image->palette = global->palette;
  FILE *fp = std::fopen(path.c_str(), "wb");
  WriteGlobal(global.get(), fp);
  WriteImage(global.get(), image.get(), fp);
  EndGIF(fp);
  return path;
}

// Runs the three writers on a full table and on a short one, and holds the files against the table
// the library reads from the same GIF. The short table matters because the ACT layout changes
// below 256 colours, and because the line counts of the text formats follow the table's size.
TEST_F(Kit, PaletteFilesReadBackByPillowAndTheirLayouts) {
  const std::string samples = kSamples + "/input.gif";
  for (const std::string &gif : {samples, SixteenColourGif(Path("sixteen.gif"))}) {
    SCOPED_TRACE(gif);
    PalettePtr table = TableOf(gif);
    const int count = table->totalcolors;
    ASSERT_TRUE(count == 256 || count == 16);

    ASSERT_EQ(Morvkit({"palette", gif, "out.gpl", "--name", "Game colours"}).status, 0);
    // The capital extension is deliberate: the format has to be recognised whatever its case,
    // while the file keeps the name exactly as it was given.
    ASSERT_EQ(Morvkit({"palette", gif, "out.PAL"}).status, 0);
    ASSERT_EQ(Morvkit({"palette", gif, "out.act"}).status, 0);

    // GIMP: the header lines, then one line per colour named by its index.
    Bytes raw = testutil::ReadFileBytes(Path("out.gpl"));
    const std::vector<std::string> gpl = Lines(std::string(raw.begin(), raw.end()), "\n");
    // Three header lines and one per colour: 259 lines for the sample and 19 for the 16-colour
    // file. This has to stop the test on failure, since the loops below index gpl up to 3 + count
    // - 1.
    ASSERT_EQ(gpl.size(), size_t(3 + count));
    EXPECT_EQ(gpl[0], "GIMP Palette");
    EXPECT_EQ(gpl[1], "Name: Game colours");
    EXPECT_EQ(gpl[2], "Columns: 16");
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(gpl[3 + i], Triple(table->color[i]) + "\tIndex " + std::to_string(i));
    // Pillow's reader. Debian 12's (9.4) numbers colours by the file's line,
    // the Name and Columns lines included, so it is given the colour lines
    // under the magic line alone: the format's older form, which it reads
    // entry for entry.
    std::string plain = "GIMP Palette\n";
    for (int i = 0; i < count; ++i) plain += gpl[3 + i] + "\n";
    ASSERT_TRUE(testutil::WriteFileBytes(Path("plain.gpl"), Bytes(plain.begin(), plain.end())));
    Python(R"(
import sys
from PIL import GimpPaletteFile
data, mode = GimpPaletteFile.GimpPaletteFile(open(sys.argv[1], 'rb')).getpalette()
assert mode == 'RGB'
open(sys.argv[2], 'wb').write(data)
)",
           {"plain.gpl", "pillow.rgb"});
    const Bytes pillow = testutil::ReadFileBytes(Path("pillow.rgb"));
    // A lower bound, because the reader may hand back a fuller table than the file lists; the
    // first `count` triples are the ones compared. It also stops the test if the script failed and
    // left no data.
    ASSERT_GE(pillow.size(), size_t(3 * count));
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(Triple({pillow[3 * i], pillow[3 * i + 1], pillow[3 * i + 2]}),
                Triple(table->color[i]))
          << "entry " << i;

    // JASC: signature, version, count, then "r g b" lines, all CRLF.
    raw = testutil::ReadFileBytes(Path("out.PAL"));
    const std::vector<std::string> pal = Lines(std::string(raw.begin(), raw.end()), "\r\n");
    ASSERT_EQ(pal.size(), size_t(3 + count));
    EXPECT_EQ(pal[0], "JASC-PAL");
    EXPECT_EQ(pal[1], "0100");
    EXPECT_EQ(pal[2], std::to_string(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(pal[3 + i], Triple(table->color[i]));

    // ACT: 256 triples, the unused ones black; a shorter table adds its
    // count and "no transparent index", high byte first.
    const Bytes act = testutil::ReadFileBytes(Path("out.act"));
    // 256 triples make 768 bytes, and the short form adds two 16-bit numbers, making 772. For 16
    // colours the count is stored as the bytes 0x00 0x10.
    ASSERT_EQ(act.size(), count == 256 ? 768u : 772u);
    for (int i = 0; i < 256; ++i) {
      const RGBtype want = i < count ? table->color[i] : RGBtype{0, 0, 0};
      EXPECT_EQ(Triple({act[3 * i], act[3 * i + 1], act[3 * i + 2]}), Triple(want)) << i;
    }
    if (count < 256) {
      EXPECT_EQ(act[768] << 8 | act[769], count);
      EXPECT_EQ(act[770] << 8 | act[771], 0xFFFF);
    }
  }
}

TEST(PaletteFormat, ByExtension) {
  // The unknown rows pin down what counts as an extension: the text after the last dot of the last
  // path component, with both kinds of slash ending a folder name. So "dir.gpl/palette" has none,
  // and "colours.gpl.txt" is judged by "txt".
  struct Row {
    const char *name;
    bool known;
    PaletteFormat format;
  } rows[] = {
      {"colours.gpl", true, PaletteFormat::kGimp},
      {"C.GPL", true, PaletteFormat::kGimp},
      {"x.pal", true, PaletteFormat::kJasc},
      {"a.b.Act", true, PaletteFormat::kAct},
      {"palette", false, {}},
      {"dir.gpl/palette", false, {}},
      {"dir.gpl\\palette", false, {}},
      {"colours.gif", false, {}},
      {"colours.gpl.txt", false, {}},
  };
  for (const Row &row : rows) {
    PaletteFormat format = PaletteFormat::kAct;
    EXPECT_EQ(PaletteFormatFor(row.name, &format), row.known) << row.name;
    // For an unknown name the value left in `format` is not part of the contract being tested, so
    // it is not looked at.
    if (row.known) {
      EXPECT_EQ(format, row.format) << row.name;
    }
  }
}

// A line end copied from the name would start a new line in the header and shift what follows it.
// Each one becomes a space, the trailing "\r" too.
TEST(PaletteFile, LineEndsInANameStayInItsLine) {
  PalettePtr table(AllocatePalette());
  table->totalcolors = 2;
  const std::string gpl = PaletteFileBytes(*table, PaletteFormat::kGimp, "two\nlines\r");
  EXPECT_EQ(gpl.substr(0, 32), "GIMP Palette\nName: two lines \nCo");
}

// ---- Resampling and mapping ------------------------------------------------

double PlainLinear(uint8_t c) {
  // The sRGB decoding curve, written out here so that the library's own conversion is not checked
  // against itself. The straight part covers bytes up to 10 (10 / 255 is about 0.0392); 11 (about
  // 0.0431) already takes the power curve.
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// OKLab from linear sRGB, as its author publishes it.
Oklab PlainOklab(double r, double g, double b) {
  // The weights in each of these rows add up to 1 within rounding, so white (1, 1, 1) gives cube
  // roots of about 1 and comes out as L about 1 with a and b about 0. That is a quick check after
  // touching a constant.
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// The squared distance puts entries in the same order as the distance itself, so no square root is
// needed. Tolerances applied to it are in squared units.
double Distance2(const Oklab &x, const Oklab &y) {
  return (x.L - y.L) * (x.L - y.L) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. view()
// points into `rgba`, so the picture must outlive the view and its vector must not be resized
// meanwhile.
struct RandomPicture {
  uint32_t width, height;
  std::vector<uint8_t> rgba;
  FitPicture view() const { return {width, height, rgba.data()}; }
};

// Everything comes from the caller's generator, so a fixed seed repeats the same pictures. Adding,
// removing or reordering a draw changes this picture and whatever the caller draws afterwards.
RandomPicture MakeRandomPicture(std::mt19937 &rng, uint32_t width, uint32_t height) {
  RandomPicture p{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  // Blocks of one colour, so that areas of a colour survive the averaging,
  // and one pixel in eight of its own; some alpha, mostly opaque.
  const uint32_t block = 1 + rng() % 6;
  std::vector<uint8_t> colours(4 * 64);
  for (uint8_t &c : colours) c = uint8_t(rng());
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *px = &p.rgba[(size_t(y) * width + x) * 4];
      // Picks one of the 64 colours per block. With blocks of 3, pixel (7, 4) lies in block (2, 1)
      // and takes colour 2 * 7 + 1 * 13 = 27.
      const size_t pick = ((x / block) * 7 + (y / block) * 13) % 64;
      // The draw is made per channel, so a pixel may keep some of its block's channels and have
      // others replaced.
      for (int c = 0; c < 4; ++c) px[c] = rng() % 8 == 0 ? uint8_t(rng()) : colours[pick * 4 + c];
      // Two pixels in three are forced opaque; the others keep the alpha from their block or from
      // the draw above. This has to follow the channel loop, which writes px[3] as well.
      if (rng() % 3 != 0) px[3] = 255;
    }
  return p;
}

// Compares the resampler with a direct sum over every source pixel that touches an output pixel.
// That is slow but has no shortcuts to get wrong. The random sizes include crops smaller than the
// output, so enlarging is covered as well as reducing.
TEST(Resample, IsTheAreaMeanInLinearLightWeightedByAlpha) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const uint32_t width = 1 + rng() % 70, height = 1 + rng() % 70;
    const RandomPicture picture = MakeRandomPicture(rng, width, height);
    const uint32_t size = 1 + rng() % std::min(width, height);
    // The offsets are drawn from 0 to the room left over, so the crop lies wholly inside the
    // picture; a crop as wide as the picture leaves the single choice 0. Braces evaluate their
    // members from left to right, which keeps the order of the draws fixed.
    const FitCrop crop{uint32_t(rng() % (width - size + 1)), uint32_t(rng() % (height - size + 1)),
                       size};
    // Every third trial uses the portrait's real side of 95, and the others a side from 1 to 40.
    const uint32_t side = trial % 3 == 0 ? 95 : 1 + rng() % 40;
    SCOPED_TRACE(testing::Message() << width << "x" << height << " crop " << crop.x << "," << crop.y
                                    << "," << crop.size << " to " << side);
    const std::vector<CoveredPixel> got = ResampleSquare(picture.view(), crop, side);
    ASSERT_EQ(got.size(), size_t(side) * side);
    // Source pixels per output pixel along one axis: a crop of 3 made into a side of 2 gives 1.5.
    // It falls below 1 when the picture is enlarged.
    const double scale = double(size) / side;
    for (uint32_t oy = 0; oy < side; ++oy)
      for (uint32_t ox = 0; ox < side; ++ox) {
        // The output pixel's square in the crop, and each source pixel's
        // share of it.
        const double x0 = ox * scale, x1 = (ox + 1) * scale, y0 = oy * scale, y1 = (oy + 1) * scale;
        double sums[4] = {0, 0, 0, 0};
        // The minimum with `size` matters when rounding puts (oy + 1) * scale a hair above the
        // crop's edge: its ceiling would then name a row beyond the crop, and perhaps beyond the
        // picture.
        for (uint32_t j = uint32_t(y0); j < std::min<double>(size, std::ceil(y1)); ++j)
          for (uint32_t i = uint32_t(x0); i < std::min<double>(size, std::ceil(x1)); ++i) {
            // The overlap of the two squares, as a fraction of the output pixel's area, so the
            // weights of one output pixel add up to 1. Along one axis with a scale of 1.5, the
            // first output pixel spans 0 to 1.5 and takes 1 / 1.5 = 2/3 of source pixel 0 and 1/3
            // of source pixel 1.
            const double w = std::max(0.0, std::min(x1, i + 1.0) - std::max(x0, double(i))) *
                             std::max(0.0, std::min(y1, j + 1.0) - std::max(y0, double(j))) /
                             (scale * scale);
            const uint8_t *px = &picture.rgba[(size_t(crop.y + j) * width + crop.x + i) * 4];
            // Colour counts in proportion to alpha, so the hidden colour of a transparent pixel
            // does not bleed into its neighbours. Dividing by the summed alpha further down turns
            // the weighted sum back into a plain colour.
            const double wa = w * px[3] / 255.0;
            for (int c = 0; c < 3; ++c) sums[c] += wa * PlainLinear(px[c]);
            sums[3] += wa;
          }
        const CoveredPixel &p = got[size_t(oy) * side + ox];
        ASSERT_NEAR(p.alpha, sums[3], 1e-9) << ox << "," << oy;
        // With practically no coverage there is no colour to compare, and the division would be by
        // zero or blow up rounding error.
        if (sums[3] > 1e-9) {
          ASSERT_NEAR(p.colour.r, sums[0] / sums[3], 1e-9) << ox << "," << oy;
          ASSERT_NEAR(p.colour.g, sums[1] / sums[3], 1e-9) << ox << "," << oy;
          ASSERT_NEAR(p.colour.b, sums[2] / sums[3], 1e-9) << ox << "," << oy;
        }
      }
  }
}

// The search goes through all the entries in use for every opaque pixel, using the conversions
// written out above, so any shortcut in the fitter's own search has to give the same answer. It
// runs undithered, because carried error would move the colours aimed at.
TEST(Fit, MapsEveryPixelToTheNearestEntryInOklab) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t width = 60 + rng() % 300, height = 60 + rng() % 300;
    const RandomPicture picture = MakeRandomPicture(rng, width, height);
    PalettePtr palette(AllocatePalette());
    // The counts go round with trial % 4 and the odd trials set a crop, so crops meet palettes of
    // 256 and 2 colours, while the 64-colour palette is tried with the default crop.
    const int16_t counts[] = {256, 256, 64, 2};
    palette->totalcolors = counts[trial % 4];
    // Fills the slots beyond totalcolors too. Those are bait: a search that runs past the count
    // would find nearer colours there and return an index that the checks below reject.
    for (RGBtype &c : palette->color) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    FitOptions options;
    if (trial % 2 == 1) {
      // The size runs from 20 up to the shorter side. As both sides are at least 60, the modulus
      // is at least 41, and the offsets below stay in range without being moved.
      options.crop_size = 20 + rng() % (std::min(width, height) - 19);
      options.crop_x = int32_t(rng() % (width - options.crop_size + 1));
      options.crop_y = int32_t(rng() % (height - options.crop_size + 1));
    }
    options.transparent_index = uint8_t(rng());
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << width << "x" << height);

    ImagePtr portrait(FitPortrait(picture.view(), *palette, options));
    ASSERT_NE(portrait, nullptr);
    // Releasing the portrait does not release its palette, so the palette gets an owner of its
    // own. The name fits: it is a copy, and `palette` remains the caller's.
    PalettePtr copy(portrait->palette);
    ASSERT_EQ(portrait->width, 95);
    ASSERT_EQ(portrait->height, 95);
    // A portrait carries a full table even when fewer entries took part in the mapping, and the
    // comparison after this covers the unused slots as well.
    ASSERT_EQ(copy->totalcolors, 256);
    ASSERT_EQ(std::memcmp(copy->color, palette->color, sizeof palette->color), 0);

    // The colours to be mapped are the resampler's, checked above.
    const std::vector<CoveredPixel> pixels =
        ResampleSquare(picture.view(), CropFor(picture.view(), options), 95);
    std::vector<Oklab> entries;
    for (int i = 0; i < palette->totalcolors; ++i)
      entries.push_back(PlainOklab(PlainLinear(palette->color[i].red),
                                   PlainLinear(palette->color[i].green),
                                   PlainLinear(palette->color[i].blue)));
    int transparent = 0;
    for (uint32_t y = 0; y < 95; ++y)
      for (uint32_t x = 0; x < 95; ++x) {
        const CoveredPixel &p = pixels[y * 95 + x];
        const uint8_t got = portrait->pixels[x][y];
        // Alpha here is a mean from 0 to 1, and the cut is at 128 / 255, about 0.502. The
        // transparent index is random and may also be the number of a colour in use, so
        // transparency is decided from the resampled alpha and not from the index found.
        if (p.alpha < 128 / 255.0) {
          ++transparent;
          ASSERT_EQ(got, options.transparent_index) << x << "," << y;
          continue;
        }
        const Oklab want = PlainOklab(p.colour.r, p.colour.g, p.colour.b);
        size_t best = 0;
        // The strict comparison keeps the lowest index among equal distances, which matters when
        // the random palette holds a colour twice.
        for (size_t i = 1; i < entries.size(); ++i)
          if (Distance2(entries[i], want) < Distance2(entries[best], want)) best = i;
        ASSERT_LT(got, entries.size()) << x << "," << y;
        // Another index is right only where it is as near, to rounding.
        if (got != best) {
          // The library's arithmetic and the one written here may round differently, so two
          // entries at nearly the same distance can swap places. The distances are compared in
          // that case, not the indices.
          ASSERT_NEAR(Distance2(entries[got], want), Distance2(entries[best], want), 1e-12)
              << x << "," << y << ": " << int(got) << " for " << best;
        }
      }
    // If every pixel came out transparent, the loop above would have compared no colours at all
    // and the trial would prove nothing.
    EXPECT_LT(transparent, 95 * 95) << "a picture that is mostly opaque";
  }
}

// A position of -1 asks for centring and a size of 0 for the largest square. For 300 x 200 that is
// (300 - 200) / 2 = 50 across; for 200 x 301 it is 101 / 2, rounded down to 50. A square at 250
// with size 100 would end at 350, so it moves back to 200.
TEST(Fit, CropDefaultsAndLimits) {
  // One pixel stands behind pictures declared far larger. That works as long as CropFor uses just
  // the dimensions and FitPortrait turns down an empty side before it reads any pixels.
  const uint8_t pixel[4] = {0, 0, 0, 255};
  struct Row {
    uint32_t width, height;
    int32_t x, y;
    uint32_t size;
    FitCrop want;
  } rows[] = {
      {300, 200, -1, -1, 0, {50, 0, 200}},         // centred, the largest square
      {200, 301, -1, -1, 0, {0, 50, 200}},         // the odd pixel left below
      {300, 200, 10, 20, 100, {10, 20, 100}},      // as asked
      {300, 200, -1, 5, 100, {100, 5, 100}},       // centred on one axis only
      {300, 200, 250, 150, 100, {200, 100, 100}},  // moved back inside
      {300, 200, 0, 0, 500, {0, 0, 200}},          // shrunk to fit
  };
  for (const Row &row : rows) {
    FitOptions options;
    options.crop_x = row.x;
    options.crop_y = row.y;
    options.crop_size = row.size;
    const FitCrop got = CropFor({row.width, row.height, pixel}, options);
    EXPECT_EQ(got.x, row.want.x) << row.width << "x" << row.height;
    EXPECT_EQ(got.y, row.want.y) << row.width << "x" << row.height;
    EXPECT_EQ(got.size, row.want.size) << row.width << "x" << row.height;
  }
  PalettePtr palette(AllocatePalette());
  // A picture with an empty side has no square to crop, and the answer is a null portrait.
  EXPECT_EQ(FitPortrait({0, 10, pixel}, *palette, {}), nullptr);
  EXPECT_EQ(FitPortrait({10, 0, pixel}, *palette, {}), nullptr);
}

// A pixel is opaque from alpha 128 up, dithered or not: a 95 x 95 picture
// is fitted pixel for pixel, so each alpha reaches the fitter as it is.
TEST(Fit, TransparentBelowAlpha128) {
  // The values around the threshold and the two extremes, laid out in diagonal stripes by (x + y)
  // % 5, so that every row and column meets all five.
  const uint8_t alphas[] = {0, 127, 128, 129, 255};
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < kPortraitSide; ++y)
    for (uint32_t x = 0; x < kPortraitSide; ++x)
      rgba.insert(rgba.end(), {255, 255, 255, alphas[(x + y) % 5]});
  // The opaque pixels are exactly the white of entry 1, so dithering has no error to carry, and a
  // 0 in the portrait can come only from the transparent index. That makes the expected index the
  // same with and without dithering.
  PalettePtr palette(AllocatePalette());
  palette->totalcolors = 2;
  palette->color[0] = {0, 0, 0};
  palette->color[1] = {255, 255, 255};
  for (bool dither : {false, true}) {
    FitOptions options;
    options.dither = dither;
    options.transparent_index = 0;
    ImagePtr portrait(FitPortrait({kPortraitSide, kPortraitSide, rgba.data()}, *palette, options));
    ASSERT_NE(portrait, nullptr);
    PalettePtr copy(portrait->palette);
    for (uint32_t y = 0; y < kPortraitSide; ++y)
      for (uint32_t x = 0; x < kPortraitSide; ++x) {
        const uint8_t alpha = alphas[(x + y) % 5];
        ASSERT_EQ(portrait->pixels[x][y], alpha < 128 ? 0 : 1)
            << "alpha " << int(alpha) << " at " << x << "," << y << (dither ? ", dithered" : "");
      }
  }
}

// ---- The colour-group chart ------------------------------------------------

TEST_F(Kit, ChartOfAnyPaletteTakesItsOwnInkAndPaper) {
  // The samples' chart from the command is the README's picture.
  ASSERT_EQ(Morvkit({"chart", kSamples + "/input.gif", "chart.gif"}).status, 0);
  EXPECT_EQ(testutil::ReadFileBytes(Path("chart.gif")),
            testutil::ReadFileBytes(kSamples + "/colour-groups.gif"));

  // Greys reversed: black now at 255, and the light grey 207 at 48, inside
  // a group, so the paper is the grey outside every group nearest to it:
  // 240 at index 15.
  PalettePtr reversed(AllocatePalette());
  // Entry i holds the grey 255 - i, so an ink or paper taken by a fixed index, and not by its
  // colour, would come out wrong.
  reversed->totalcolors = 256;
  for (int i = 0; i < 256; ++i)
    reversed->color[i] = {uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)};
  PalettePtr samples = TableOf(kSamples + "/input.gif");
  ImagePtr want(DrawGroupChart(*samples));
  ImagePtr got(DrawGroupChart(*reversed));
  ASSERT_NE(want, nullptr);
  ASSERT_NE(got, nullptr);
  // As with the fitted portraits, the palettes of the two charts need owners of their own.
  PalettePtr want_palette(want->palette), got_palette(got->palette);
  EXPECT_EQ(std::memcmp(got_palette->color, reversed->color, sizeof reversed->color), 0);
  ASSERT_EQ(got->width, want->width);
  ASSERT_EQ(got->height, want->height);
  // Every pixel as in the samples' chart, but the ink (0 there) and the
  // paper (207 there), except inside the squares of entries 0 and 207.
  int swatch0 = 0, swatch207 = 0;
  for (int x = 0; x < want->width; ++x)
    for (int y = 0; y < want->height; ++y) {
      const uint8_t w = want->pixels[x][y], g = got->pixels[x][y];
      // Index 0 in both charts can only be right inside the square that shows entry 0, because the
      // ink has moved to 255. The same goes for 207, the old paper. These pixels are counted here
      // and judged after the loop.
      if (w == 0 && g == 0) {
        ++swatch0;
      } else if (w == 207 && g == 207) {
        ++swatch207;
      } else {
        // What is left must be ink moved from 0 to 255, paper moved from 207 to 15, or a swatch
        // that kept its index.
        ASSERT_EQ(g, w == 0 ? 255 : w == 207 ? 15 : w) << x << "," << y;
      }
    }
  // The square of one entry is 20 x 20, or 400 pixels. A higher count would mean ink that stayed
  // at index 0 somewhere else, which the loop alone lets through.
  EXPECT_EQ(swatch0, 20 * 20);
  EXPECT_EQ(swatch207, 20 * 20);
}

// ---- Pictures made into portraits by the command ---------------------------

// Pictures of other sizes and modes, drawn from the sample input's colours
// where the result can be foretold: exact.png is the portrait itself,
// tripled.png the portrait three times as large in a frame of noise.
const char kPictures[] = R"(
import random, sys
from PIL import Image
random.seed(5)
src = Image.open(sys.argv[1]).convert('RGB')
src.save('exact.png')
big = Image.new('RGBA', (300, 300))
big.putdata([(random.randrange(256), random.randrange(256), random.randrange(256), 255)
             for _ in range(300 * 300)])
big.paste(src.resize((285, 285), Image.NEAREST), (6, 9))
big.save('tripled.png')
grad = Image.new('RGB', (200, 150))
grad.putdata([(x, y, (x + y) % 256) for y in range(150) for x in range(200)])
grad.save('photo.jpg', quality=85)
grad.save('progressive.jpg', quality=85, progressive=True)
grad.convert('L').save('grey.png')
grad.convert('L').transpose(Image.ROTATE_90).save('grey.jpg')
grad.convert('CMYK').save('cmyk.jpg')
grad.convert('I').point(lambda v: v * 200).save('deep.png')  # 16-bit grey
# Indexed, with index 0, transparent, over the top of the crop and nowhere
# else: the quantised colours move up one index.
indexed = grad.resize((120, 300)).quantize(15)
indexed.putpalette([0, 0, 0] + indexed.getpalette()[:45])
indexed.putdata([i + 1 for i in indexed.getdata()])
indexed.paste(0, (0, 0, 120, 150))
indexed.save('indexed.png', transparency=0)
indexed.save('indexed.gif', transparency=0)
)";

TEST_F(Kit, PicturesOfEveryKindBecomePortraitsThatMorvportAccepts) {
  const std::string input = kSamples + "/input.gif";
  ASSERT_NO_FATAL_FAILURE(Python(kPictures, {input}));
  const Bytes samples = testutil::ReadFileBytes(input);
  // The header and screen descriptor take 6 + 7 = 13 bytes, and a table of 256 colours follows
  // with 768. Checking the size first keeps the comparison below within the buffer.
  ASSERT_GT(samples.size(), size_t(13 + 768));
  PalettePtr table = TableOf(input);
  Gif original = ReadGif(input);
  ASSERT_NE(original.image, nullptr);

  struct Row {
    const char *picture;
    std::vector<std::string> options;
    bool exact;  // the portrait's colours are the sample input's
  } rows[] = {
      {"exact.png", {}, true},
      {"tripled.png", {"--crop", "6,9,285"}, true},
      {"tripled.png", {"--dither"}, false},
      {"photo.jpg", {"--dither"}, false},
      {"progressive.jpg", {}, false},
      {"grey.png", {}, false},
      {"grey.jpg", {"--crop=10,20,100"}, false},
      {"cmyk.jpg", {}, false},
      {"deep.png", {"--no-dither"}, false},
      {"indexed.png", {"--transparent", "255"}, false},
      {"indexed.gif", {"--transparent", "255"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.picture);
    // The row's options come after the operands and the required options, so this also shows that
    // the command accepts options in any of these places.
    std::vector<std::string> args{"fit", row.picture, "--palette", input, "-o", "portrait.gif"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ProgramRun fit = Morvkit(args);
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_EQ(fit.out + fit.err, "");

    // The colour table, byte for byte the palette GIF's.
    const Bytes out = testutil::ReadFileBytes(Path("portrait.gif"));
    ASSERT_GT(out.size(), size_t(13 + 768));
    // Byte 10 is the packed field of the screen descriptor: the top bit says that a global table
    // follows, and the low three bits, 7 here, give its size as 2^(7 + 1) = 256.
    EXPECT_EQ(out[10] & 0x87, 0x87) << "a global table of 256 colours";
    EXPECT_TRUE(std::equal(out.begin() + 13, out.begin() + 13 + 768, samples.begin() + 13));

    Gif portrait = ReadGif(Path("portrait.gif"));
    ASSERT_NE(portrait.image, nullptr);
    ASSERT_EQ(portrait.image->width, 95);
    ASSERT_EQ(portrait.image->height, 95);
    // Colours are compared, not indices, because a palette may hold the same colour twice and
    // either entry is then correct.
    if (row.exact) {
      for (int x = 0; x < 95; ++x)
        for (int y = 0; y < 95; ++y)
          ASSERT_EQ(Triple(table->color[portrait.image->pixels[x][y]]),
                    Triple(table->color[original.image->pixels[x][y]]))
              << x << "," << y;
    }
    // Picks out the two indexed pictures. They are 120 x 300, so the default crop is the 120-pixel
    // square starting at row 90, and the transparent part ends at row 150, halfway down it.
    // Portrait row 20 falls near source row 115, inside the transparent part, and row 80 near row
    // 191, well below it.
    if (row.options.size() == 2 && row.options[1] == "255") {
      // The top half of the crop is transparent: the top rows take the index.
      for (int x = 0; x < 95; ++x) ASSERT_EQ(portrait.image->pixels[x][20], 255) << x;
      int elsewhere = 0;
      for (int x = 0; x < 95; ++x) elsewhere += portrait.image->pixels[x][80] == 255;
      EXPECT_EQ(elsewhere, 0);
    }

    // Passes the portrait on to the other program as its input, which shows that the file works
    // where it is meant to be used and not just in this library's reader.
    const ProgramRun recolour =
        RunProgram(MORVPORT_TOOL, {"result.gif", "portrait.gif", kSamples + "/template.gif"}, dir_);
    EXPECT_EQ(recolour.status, 0);
    EXPECT_EQ(recolour.out.substr(recolour.out.size() - 6), "\nDone.") << recolour.out;
  }
}

// The README's recipe makes the sample portrait from the sample photograph,
// byte for byte; the Windows build and the page are held to the same bytes.
TEST_F(Kit, SamplePhotographMakesTheSamplePortrait) {
  // The comparison is exact, so any change to decoding, resampling, dithering or the GIF writer
  // that moves a single byte shows up here. The crop is the 136-pixel square whose corner is at
  // (44, 0).
  const ProgramRun fit =
      Morvkit({"fit", kSamples + "/photo.jpg", "--palette", kSamples + "/input.gif", "--crop",
               "44,0,136", "--dither", "-o", "portrait.gif"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  EXPECT_TRUE(testutil::ReadFileBytes(Path("portrait.gif")) ==
              testutil::ReadFileBytes(kSamples + "/photo-portrait.gif"));
}

// ---- Hostile pictures -------------------------------------------------------

// Files made to break a decoder or cost what they declare, and damaged or
// odd files that must still be read, each a few kilobytes at most.
const char kHostile[] = R"(
import struct, zlib
from PIL import Image
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def png(width, height, idat, after=b''):
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + after + chunk(b'IDAT', idat) + chunk(b'IEND', b'')
open('huge.png', 'wb').write(png(65535, 65535, zlib.compress(b'\0' * 4096)))
open('tall.png', 'wb').write(png(1, 100000, zlib.compress(b'\0\0\0\0' * 100000)))
# A chunk that says it holds 2^31 - 1 bytes, in a file of a hundred.
open('long-chunk.png', 'wb').write(png(10, 10, b'', struct.pack('>I', 0x7fffffff) + b'tEXtabc'))
# 100 x 100 pixels declared, 1 GiB of data in 1 MB: the rows are taken, the
# rest never inflated (which takes seconds).
packer = zlib.compressobj(9)
zeros = b'\0' * (1 << 20)
open('bomb.png', 'wb').write(png(100, 100, b''.join([packer.compress(zeros) for _ in range(1024)]) + packer.flush()))

def seg(marker, body):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(body) + 2) + body
def before_scan(jpeg, extra):
    at = jpeg.index(b'\xff\xda')
    return jpeg[:at] + extra + jpeg[at:]
noise = Image.effect_noise((64, 64), 60).convert('RGB')
noise.save('photo.jpg', quality=85)
photo = open('photo.jpg', 'rb').read()
noise.save('progressive.jpg', quality=85, progressive=True)
# A Huffman table whose 16 counts add up to 800, more than the 256 codes
# there can be: for the AC table the scan uses (class 1, id 0), and for one
# no scan uses (id 3).
counts = bytes([0] * 11 + [255, 255, 255, 35, 0])
open('huffman-used.jpg', 'wb').write(before_scan(photo, seg(0xc4, b'\x10' + counts + b'\x7f' * 800)))
open('huffman-unused.jpg', 'wb').write(before_scan(photo, seg(0xc4, b'\x13' + counts + b'\x7f' * 800)))
scan = photo.index(b'\xff\xda')
open('truncated.jpg', 'wb').write(photo[:scan + (len(photo) - scan) // 2])
# A comment made of scan markers, which only a byte scan would count.
open('comment-of-scans.jpg', 'wb').write(photo[:2] + seg(0xfe, b'\xff\xda' * 101) + photo[2:])

# Progressive grey pictures whose every coefficient is zero: a DC scan,
# then AC scans of one coefficient each, first to bit 1 then refined to bit
# 0, each one end-of-band code '0' padded with ones, which covers the one
# 8 x 8 block of the picture, but not the blocks of a larger one.
def many_scans(count, width=8, height=8):
    out = b'\xff\xd8' + seg(0xdb, b'\x00' + b'\x01' * 64)
    out += seg(0xc2, struct.pack('>BHHB', 8, height, width, 1) + b'\x01\x11\x00')
    one_code = bytes([1] + [0] * 15) + b'\x00'
    out += seg(0xc4, b'\x00' + one_code) + seg(0xc4, b'\x10' + one_code)
    scans = [(0, 0, 0)] + [(k, 0, 1) for k in range(1, 64)] + [(k, 1, 0) for k in range(1, 64)]
    for ss, ah, al in scans[:count]:
        out += seg(0xda, b'\x01\x01\x00' + bytes([ss, ss, ah << 4 | al])) + b'\x7f'
    return out + b'\xff\xd9'
open('100-scans.jpg', 'wb').write(many_scans(100))
open('101-scans.jpg', 'wb').write(many_scans(101))
open('large-little-data.jpg', 'wb').write(many_scans(100, 8192, 4096))
# One row more than the pixel limit, each side well within its own.
open('over-pixels.jpg', 'wb').write(many_scans(1, 8192, 4097))
# Arithmetic-coded data decodes on past its end as zeros, without a warning.
open('arithmetic.jpg', 'wb').write(b'\xff\xd8' + seg(0xdb, b'\x00' + b'\x01' * 64) +
    seg(0xc9, struct.pack('>BHHB', 8, 4096, 8192, 1) + b'\x01\x11\x00') +
    seg(0xda, b'\x01\x01\x00\x00\x3f\x00') + b'\x00' * 4 + b'\xff\xd9')

with open('oversized.png', 'wb') as f:
    f.write(png(10, 10, zlib.compress(b'\0' * 310)))
    f.write(b'\0' * (65 << 20))
open('text.png', 'wb').write(b'just some words\n')
open('over-pixels.png', 'wb').write(png(8192, 4097, zlib.compress(b'\0' * 4096)))
# A chunk before IHDR whose first eight bytes, where IHDR's size would be,
# read as 70000 x 70000: the file breaks the format before any size counts.
with open('ihdr-second.png', 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'tEXt', struct.pack('>II', 70000, 70000) + b'a\0b'))
    f.write(png(10, 10, zlib.compress(b'\0' * 310))[8:])
# GIFs that declare more than morvkit reads, with one clear and end code of
# data: refused before their pixels are sized.
def gif(width, height):
    return (b'GIF89a' + struct.pack('<HHBBB', width, height, 0x80, 0, 0) + b'\0\0\0\xff\xff\xff' +
            b',' + struct.pack('<HHHHB', 0, 0, width, height, 0) + b'\x02\x01\x2c\x00;')
open('wide.gif', 'wb').write(gif(8193, 4096))
open('over-pixels.gif', 'wb').write(gif(8192, 4097))
open('huge.gif', 'wb').write(gif(65535, 65535))
)";

TEST_F(Kit, HostilePicturesAreReadOrRefusedInBoundedTimeAndMemory) {
  ASSERT_NO_FATAL_FAILURE(Python(kHostile));
  // The sanitizer build's shadow memory and guards cost more; the bounds
  // are stated for the plain build.
  const long kMaxKiB = testutil::kAddressSanitizer ? 512 * 1024 : 32 * 1024;
  // Several rows sit just over a limit: 8192 x 4096 is exactly 33554432 pixels, so one more row or
  // column is refused. The oversized file is 65 MiB against a limit of 64, and its memory bound
  // allows 72 MiB extra for the part that is read before the refusal.
  struct Row {
    const char *picture;
    const char *says;  // null: it makes a portrait
    long max_kib;
    // Rows that leave this out get two seconds of processor time. bomb.png is held to half a
    // second: its 100 rows need 100 * (1 + 300) = 30100 bytes of the inflated data, and going on
    // through the whole gigabyte would break the bound.
    double max_cpu_seconds = 2.0;
  } rows[] = {
      {"huge.png", "is 65535 x 65535 pixels; morvkit reads pictures of at most 16384 pixels a side",
       kMaxKiB},
      {"tall.png", "is 1 x 100000 pixels", kMaxKiB},
      {"long-chunk.png", "is not a readable PNG picture (the file ends before its image data)",
       kMaxKiB},
      {"bomb.png", nullptr, kMaxKiB, 0.5},
      {"huffman-used.jpg", "is not a readable JPEG picture (Bogus Huffman table definition)",
       kMaxKiB},
      {"huffman-unused.jpg", "is not a readable JPEG picture (Bogus Huffman table definition)",
       kMaxKiB},
      {"truncated.jpg", "cannot be decoded as JPEG: it is damaged or cut short (Premature end",
       kMaxKiB},
      {"progressive.jpg", nullptr, kMaxKiB},
      {"comment-of-scans.jpg", nullptr, kMaxKiB},
      {"100-scans.jpg", nullptr, kMaxKiB},
      {"101-scans.jpg", "has more than 100 scans", kMaxKiB},
      // 32 Mi pixels declared, one block's data: refused at the first scan
      // that ends early, before a pixel is stored.
      {"large-little-data.jpg",
       "cannot be decoded as JPEG: it is damaged or cut short (Corrupt JPEG data: premature end "
       "of data segment)",
       kMaxKiB},
      {"over-pixels.jpg", "is 8192 x 4097 pixels; morvkit reads pictures of at most", kMaxKiB},
      {"arithmetic.jpg", "uses arithmetic coding, which morvkit does not read", kMaxKiB},
      // Read up to the limit before it is refused.
      {"oversized.png", "is larger than 64 MiB, the most morvkit reads", kMaxKiB + 72 * 1024},
      {"wide.gif", "holds an image of more than 33554432 pixels", kMaxKiB},
      {"over-pixels.gif", "holds an image of more than 33554432 pixels", kMaxKiB},
      {"huge.gif", "holds an image of more than 33554432 pixels", kMaxKiB},
      {"over-pixels.png", "is 8192 x 4097 pixels; morvkit reads pictures of at most", kMaxKiB},
      {"ihdr-second.png", "is not a readable PNG picture (", kMaxKiB},
      {"text.png", "is not a PNG, JPEG or GIF picture", kMaxKiB},
      {"missing.png", "cannot be opened", kMaxKiB},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.picture);
    const ProgramRun run = Morvkit(
        {"fit", row.picture, "--palette", kSamples + "/input.gif", "--output", "portrait.gif"});
    // A negative peak means that none was measured, and it would slip under the upper bound below
    // without testing anything.
    ASSERT_GE(run.usage.peak_kib, 0) << "no peak to check";
    EXPECT_LT(run.usage.cpu_seconds, row.max_cpu_seconds);
    EXPECT_LT(run.usage.peak_kib, row.max_kib);
    EXPECT_EQ(run.out, "");
    struct stat st;
    if (row.says == nullptr) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(stat(Path("portrait.gif").c_str(), &st), 0) << "a portrait written";
      // Clears the way for the next rows: a portrait left from this one would make a later refusal
      // look as if it had written a file.
      std::remove(Path("portrait.gif").c_str());
      continue;
    }
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test: the
    // message must open with the command's name and the picture's name as given.
    EXPECT_EQ(run.err.rfind(std::string("morvkit: ") + row.picture + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("()"), std::string::npos) << "a reason left empty: " << run.err;
    // One line break means one message, so decoder warnings or a second complaint must not leak
    // out beside it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(stat(Path("portrait.gif").c_str(), &st), 0) << "nothing written";
  }
}

// ---- The command line ------------------------------------------------------

TEST_F(Kit, HelpVersionAndErrors) {
  const ProgramRun help = Morvkit({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: morvkit <command> [options]\n", 0), 0u) << help.out;
  for (const char *command : {"palette", "fit", "chart", "--crop", "--dither", "--transparent"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  // Asking for help after a command, in the short form, gives the same text as the general
  // request.
  EXPECT_EQ(Morvkit({"fit", "-h"}).out, help.out);
  const ProgramRun version = Morvkit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("morvkit ") + MORVPORT_VERSION + "\n");

  const std::string gif = kSamples + "/input.gif";
  ASSERT_NO_FATAL_FAILURE(
      Python("from PIL import Image\nImage.new('RGB', (50, 40)).save('small.png')\n"));
  SixteenColourGif(Path("sixteen.gif"));
  // Status 2 is for a command line that cannot be understood, and status 1 for one that is well
  // formed but fails on its files. A crop of size 0 belongs to the first kind, although 0 in
  // FitOptions stands for the largest square. The crop 20,0,31 belongs to the second: it ends at
  // 51 in a picture 50 wide.
  struct Row {
    std::vector<std::string> args;
    int status;
    const char *says;
  } rows[] = {
      {{}, 2, "no command given"},
      {{"recolour"}, 2, "unknown command 'recolour'"},
      {{"palette", gif}, 2, "palette needs a GIF and a palette file"},
      {{"palette", gif, "colours.txt"}, 2, "cannot tell the palette format of 'colours.txt'"},
      {{"palette", gif, "out.gpl", "--colour"}, 2, "unknown option '--colour'"},
      {{"palette", gif, "out.gpl", "--name"}, 2, "option '--name' needs a value"},
      {{"palette", "small.png", "out.gpl"}, 1, "small.png: is not a readable GIF file"},
      {{"palette", gif, "no-such-folder/out.gpl"}, 1, "no-such-folder/out.gpl: cannot be written"},
      {{"fit", "small.png", "-o", "p.gif"}, 2, "fit needs --palette <GIF>"},
      {{"fit", "small.png", "--palette", gif}, 2, "fit needs --output <GIF>"},
      {{"fit", "--palette", gif, "-o", "p.gif"}, 2, "fit needs one picture"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--crop", "1,2"},
       2,
       "--crop takes X,Y,SIZE"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--crop", "0,0,0"},
       2,
       "--crop takes X,Y,SIZE"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--crop", "20,0,31"},
       1,
       "small.png: is 50 x 40 pixels: the square 20,0,31 does not fit"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--transparent", "256"},
       2,
       "--transparent takes an index 0..255"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--transparent="},
       2,
       "--transparent takes an index 0..255"},
      {{"fit", "small.png", "--palette", gif, "-o", "p.gif", "--dither=yes"},
       2,
       "option '--dither' takes no value"},
      {{"fit", "small.png", "--palette", "sixteen.gif", "-o", "p.gif"},
       1,
       "sixteen.gif: has 16 colours; a portrait's palette has 256"},
      {{"fit", "small.png", "--palette", "small.png", "-o", "p.gif"},
       1,
       "small.png: is not a readable GIF file"},
      {{"chart", gif}, 2, "chart needs a GIF and a GIF to write"},
  };
  for (const Row &row : rows) {
    std::string line;
    for (const std::string &a : row.args) line += " " + a;
    SCOPED_TRACE(line);
    const ProgramRun run = Morvkit(row.args);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("morvkit: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    // The hint to read the help appears exactly when the status is 2; where a file is at fault, it
    // would not be of use.
    EXPECT_EQ(run.err.find("Try 'morvkit --help'.") != std::string::npos, row.status == 2)
        << run.err;
  }
  // A portrait from the one good command line, and nothing from the others.
  struct stat st;
  // Several of the refused rows name p.gif as their output, and this shows that none of them
  // created it.
  EXPECT_NE(stat(Path("p.gif").c_str(), &st), 0);
  // One step left of the refused crop: 19 + 31 = 50 just fits the width. It also shows that
  // small.png and the palette are good, so the refusals above came from what each row changed.
  EXPECT_EQ(
      Morvkit({"fit", "small.png", "--palette", gif, "-o", "p.gif", "--crop", "19,0,31"}).status,
      0);
  EXPECT_EQ(stat(Path("p.gif").c_str(), &st), 0);
}

// A file named like an option is an operand after "--", and a name that
// starts with a dot is the palette's name whole, not an empty stem.
TEST_F(Kit, PaletteOperandsAndNamesFromTheirFiles) {
  const Bytes gif = testutil::ReadFileBytes(kSamples + "/input.gif");
  struct Row {
    std::vector<std::string> args;
    const char *source, *written, *name_line;
  } rows[] = {
      {{"palette", "--", "-p.gif", "x.gpl"}, "-p.gif", "x.gpl", "Name: -p"},
      {{"palette", ".hero", "h.gpl"}, ".hero", "h.gpl", "Name: .hero"},
  };
  // Both names hold the bytes of the sample GIF. ".hero" has no GIF extension, so its success also
  // shows that the input is recognised by content and not by name.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.source);
    ASSERT_TRUE(testutil::WriteFileBytes(Path(row.source), gif));
    const ProgramRun run = Morvkit(row.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Bytes written = testutil::ReadFileBytes(Path(row.written));
    const std::vector<std::string> lines = Lines(std::string(written.begin(), written.end()), "\n");
    // Stops the test before lines[1] is read from a file that is missing or too short.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], row.name_line);
  }
}

}  // namespace
