// Files this library writes, decoded by two independent GIF decoders: giflib
// (linked in) and Pillow (run as a script). Each must give exactly the pixels
// that were written.
//
// Configure made sure both are there; a Pillow that is broken all the same
// gives no decoding, and the test fails on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agif.h"
#include "testutil.h"

#include <gif_lib.h>

using testutil::Bytes;
using testutil::GlobalPtr;
using testutil::ImagePtr;
using testutil::PalettePtr;

namespace {

// ---- The oracles -------------------------------------------------------------------

struct Decoded {
  std::string sha256;  // of the first image's indices, row by row
  int width = -1;
  int height = -1;
  std::string error;  // empty on success
};

Decoded GiflibDecode(const std::string &path) {
  Decoded d;
  int error = 0;
  GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) {
    d.error = std::string("open: ") + GifErrorString(error);
    return d;
  }
  // DGifSlurp de-interlaces into RasterBits.
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    d.error = std::string("slurp: ") + GifErrorString(gif->Error);
  } else {
    const SavedImage &image = gif->SavedImages[0];
    d.width = image.ImageDesc.Width;
    d.height = image.ImageDesc.Height;
    d.sha256 = testutil::Sha256Hex(image.RasterBits, size_t(d.width) * size_t(d.height));
  }
  DGifCloseFile(gif, &error);
  return d;
}

std::string Quote(const std::string &s) {
  return "'" + s + "'";
}

// One interpreter for all the files: a line of output per file.
std::vector<Decoded> PillowDecode(const std::vector<std::string> &paths) {
  std::string command =
      Quote(MORVPORT_PYTHON) + " " + Quote(MORVPORT_ORACLE_DIR "/pillow_indices.py");
  for (const std::string &path : paths) command += " " + Quote(path);
  std::vector<Decoded> out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Decoded d;
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "error") {
      d.error = line;
    } else {
      d.sha256 = first;
      fields >> d.width >> d.height;
    }
    out.push_back(d);
  }
  return out;
}

// ---- Writing the files ---------------------------------------------------------------

class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("peer_test-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

PalettePtr Ramp(int16_t totalcolors, uint8_t seed) {
  PalettePtr palette(AllocatePalette());
  for (int n = 0; n < 256; ++n)
    palette->color[n] = RGBtype{uint8_t(n * 3 + seed), uint8_t(255 - n), uint8_t(n ^ seed)};
  palette->totalcolors = totalcolors;
  return palette;
}

enum class Table { kGlobal, kLocal, kNone };

struct FileCase {
  const char *name;
  uint16_t width, height;
  int16_t colours;  // of the table the pixels index
  bool interlace;
  Table table;
  bool noise;  // random pixels rather than a smooth pattern
  bool loop;   // a looping extension before the image
  int16_t transparent;
};

void PrintTo(const FileCase &c, std::ostream *os) {
  *os << c.name;
}

// Writes the case as a file the way the tool does and returns its pixels in
// row order.
Bytes WriteCase(const FileCase &c, const std::string &path) {
  GlobalPtr global(AllocateGlobal());
  global->width = c.width;
  global->height = c.height;
  global->resolution = 7;
  PalettePtr local;
  if (c.table != Table::kNone)
    global->palette = Ramp(c.table == Table::kLocal ? 256 : c.colours, 0).release();
  if (c.table == Table::kLocal) local = Ramp(c.colours, 77);

  const uint32_t colours = c.table == Table::kNone ? 256u : uint32_t(c.colours);
  ImagePtr image =
      c.noise ? testutil::PatternImage(c.width, c.height,
                                       testutil::Noise{uint32_t(c.width) * 31 + c.height, colours})
              : testutil::PatternImage(c.width, c.height, [&](uint32_t x, uint32_t y) {
                  return (x / 3 + y * y / 7 + (x ^ y)) % colours;
                });
  image->palette = c.table == Table::kLocal ? local.get() : global->palette;
  image->interlace = c.interlace ? 1 : 0;
  image->transparent = c.transparent;
  image->delay = 7;

  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return {};
  WriteGlobal(global.get(), fp);
  if (c.loop) WriteNSLoop(0, fp);
  WriteImage(global.get(), image.get(), fp);
  if (!EndGIF(fp)) return {};
  return testutil::RowMajor(*image);
}

// Writes the case into a directory of its own and names the file.
class PeerDecode : public testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    path_ = dir_.File(std::string(GetParam().name) + ".gif");
    const Bytes pixels = WriteCase(GetParam(), path_);
    ASSERT_EQ(pixels.size(), size_t(GetParam().width) * GetParam().height)
        << "the file could not be written";
    expected_ = testutil::Sha256Hex(pixels);
  }

  void Check(const Decoded &d) const {
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.width, GetParam().width);
    EXPECT_EQ(d.height, GetParam().height);
    EXPECT_EQ(d.sha256, expected_);
  }

  TempDir dir_;
  std::string path_;
  std::string expected_;
};

TEST_P(PeerDecode, Giflib) {
  Check(GiflibDecode(path_));
}

TEST_P(PeerDecode, Pillow) {
  const std::vector<Decoded> all = PillowDecode({path_});
  ASSERT_EQ(all.size(), 1u);
  Check(all[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, PeerDecode,
    testing::Values(
        FileCase{"Portrait256Colours", 95, 95, 256, false, Table::kGlobal, false, false, -1},
        FileCase{"PortraitInterlaced", 95, 95, 256, true, Table::kGlobal, false, false, -1},
        FileCase{"LocalTable", 95, 95, 16, false, Table::kLocal, false, false, -1},
        FileCase{"TwoColours", 95, 95, 2, false, Table::kGlobal, false, false, -1},
        FileCase{"SixteenColours", 95, 95, 16, true, Table::kGlobal, true, false, 3},
        FileCase{"ThreeColoursInAFourColourTable", 31, 17, 3, false, Table::kGlobal, true, false,
                 -1},
        FileCase{"LoopingExtension", 40, 30, 64, false, Table::kGlobal, true, true, 5},
        FileCase{"NoColourTable", 50, 40, 256, false, Table::kNone, true, false, -1},
        FileCase{"OnePixel", 1, 1, 2, true, Table::kGlobal, false, false, -1},
        // Random pixels fill the 4096 codes and clear the table many times.
        FileCase{"LargeRandom256Colours", 1200, 900, 256, false, Table::kGlobal, true, false, -1},
        FileCase{"LargeRandomTwoColours", 1500, 1000, 2, true, Table::kGlobal, true, false, -1},
        FileCase{"WiderThan32767", 40000, 3, 16, false, Table::kGlobal, true, false, -1},
        FileCase{"TallerThan32767Interlaced", 3, 40000, 16, true, Table::kGlobal, true, false, -1}),
    [](const testing::TestParamInfo<FileCase> &info) { return info.param.name; });

// ---- The corpus, read and written back -------------------------------------------------

struct CorpusFile {
  std::string name;
  std::string sha256;   // the indices both peers gave for the original
  std::string written;  // path of the file written back, empty if it was not
};

// Reads every file that both peers decoded alike, writes its logical screen
// and first image back as a new file, and keeps the original's indices.
class CorpusRewrite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    files_ = new std::vector<CorpusFile>;
    std::ifstream manifest(MORVPORT_CORPUS "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);
    std::map<std::string, size_t> column;
    {
      std::istringstream header(line);
      std::string name;
      for (size_t k = 0; std::getline(header, name, '\t'); ++k) column[name] = k;
    }
    while (std::getline(manifest, line)) {
      std::vector<std::string> fields;
      std::istringstream row(line);
      std::string field;
      while (std::getline(row, field, '\t')) fields.push_back(field);
      if (fields.size() <= column["sha256"] || fields[column["status"]] != "agree") continue;
      CorpusFile f{fields[column["file"]], fields[column["sha256"]], ""};
      const std::string source = std::string(MORVPORT_CORPUS "/files/") + f.name;
      gifglbltype *global = nullptr;
      FILE *in = ReadGIF(&global, source.c_str());
      if (in != nullptr) {
        gifimgtype *image = ReadImage(global, in);
        std::fclose(in);
        const std::string out = dir_->File(f.name);
        FILE *fp = image != nullptr ? std::fopen(out.c_str(), "wb") : nullptr;
        if (fp != nullptr) {
          WriteGlobal(global, fp);
          WriteImage(global, image, fp);
          if (EndGIF(fp)) f.written = out;
        }
        if (image != nullptr && image->palette != global->palette)
          DeallocatePalette(image->palette);
        DeallocateImage(image);
        DeallocateGlobal(global);
      }
      files_->push_back(f);
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  static TempDir *dir_;
  static std::vector<CorpusFile> *files_;
};

TempDir *CorpusRewrite::dir_ = nullptr;
std::vector<CorpusFile> *CorpusRewrite::files_ = nullptr;

TEST_F(CorpusRewrite, GiflibReadsTheSameIndices) {
  ASSERT_GT(files_->size(), 100u) << "the manifest lists the corpus's agreeing files";
  for (const CorpusFile &f : *files_) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.written, "") << "not read and written back";
    const Decoded d = GiflibDecode(f.written);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.sha256, f.sha256);
  }
}

TEST_F(CorpusRewrite, PillowReadsTheSameIndices) {
  ASSERT_GT(files_->size(), 100u) << "the manifest lists the corpus's agreeing files";
  std::vector<std::string> paths;
  for (const CorpusFile &f : *files_) {
    ASSERT_NE(f.written, "") << f.name << " not read and written back";
    paths.push_back(f.written);
  }
  const std::vector<Decoded> all = PillowDecode(paths);
  ASSERT_EQ(all.size(), files_->size());
  for (size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE((*files_)[k].name);
    EXPECT_EQ(all[k].error, "");
    EXPECT_EQ(all[k].sha256, (*files_)[k].sha256);
  }
}

}  // namespace
