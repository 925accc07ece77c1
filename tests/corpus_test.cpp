// GIF files written by others, read the way a user's file is read, against
// what two independent decoders made of them (tests/corpus/MANIFEST.tsv).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agif.h"
#include "testutil.h"

using testutil::GlobalPtr;
using testutil::ImagePtr;

namespace {

const std::string kCorpus = MORVPORT_CORPUS;

// One manifest line, by column name.
struct Row {
  std::map<std::string, std::string> field;
  const std::string &operator[](const std::string &column) const { return field.at(column); }
  long Number(const std::string &column) const { return std::stol(field.at(column)); }
};

void PrintTo(const Row &row, std::ostream *os) {
  *os << row["file"];
}

std::vector<Row> Manifest(const std::string &status) {
  std::vector<Row> rows;
  for (const auto &fields : testutil::ManifestRows(kCorpus + "/MANIFEST.tsv")) {
    Row row{fields};
    if (row.field["status"] == status) rows.push_back(row);
  }
  return rows;
}

std::string TestName(const testing::TestParamInfo<Row> &info) {
  std::string name = info.param["file"];
  name = name.substr(0, name.rfind(".gif"));
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::string PaletteSha256(const gifpaltype &palette) {
  testutil::Bytes bytes;
  for (int i = 0; i < palette.totalcolors; ++i) {
    bytes.push_back(palette.color[i].red);
    bytes.push_back(palette.color[i].green);
    bytes.push_back(palette.color[i].blue);
  }
  return testutil::Sha256Hex(bytes);
}

// The images of one file, read to the end of its stream the way the tool
// reads its portraits.
struct ReadFile {
  GlobalPtr global;
  ImagePtr first;
  int images = 0;
  bool opened = false;

  explicit ReadFile(const std::string &name) {
    gifglbltype *screen = nullptr;
    FILE *fp = ReadGIF(&screen, (kCorpus + "/files/" + name).c_str());
    if (fp == nullptr) return;
    opened = true;
    global.reset(screen);
    while (gifimgtype *image = ReadImage(screen, fp)) {
      ++images;
      if (!first) {
        first.reset(image);
        continue;
      }
      if (image->palette != screen->palette) DeallocatePalette(image->palette);
      DeallocateImage(image);
    }
    std::fclose(fp);
  }
  ~ReadFile() {
    if (first && first->palette != global->palette) DeallocatePalette(first->palette);
  }
};

// Everything the manifest records of the first image but its indices.
void ExpectManifestFields(const Row &row, const ReadFile &file) {
  const gifglbltype &screen = *file.global;
  EXPECT_EQ(screen.width, row.Number("screen_w"));
  EXPECT_EQ(screen.height, row.Number("screen_h"));
  EXPECT_EQ(screen.bgcolor, row.Number("bg"));
  EXPECT_EQ(screen.palette != nullptr ? screen.palette->totalcolors : 0, row.Number("gct_size"));

  const gifimgtype &image = *file.first;
  EXPECT_EQ(image.xoff, row.Number("img_left"));
  EXPECT_EQ(image.yoff, row.Number("img_top"));
  EXPECT_EQ(image.width, row.Number("img_w"));
  EXPECT_EQ(image.height, row.Number("img_h"));
  EXPECT_EQ(image.interlace, row.Number("interlace"));
  EXPECT_EQ(image.disposal, row.Number("disposal"));
  EXPECT_EQ(image.delay, row["delay"] == "none" ? 1000 : row.Number("delay"));
  EXPECT_EQ(image.transparent, row["transparent"] == "none" ? -1 : row.Number("transparent"));

  if (row.Number("lct_size") > 0) {
    ASSERT_NE(image.palette, nullptr);
    EXPECT_NE(image.palette, screen.palette) << "a local table is the image's own";
    EXPECT_EQ(image.palette->totalcolors, row.Number("lct_size"));
  } else {
    EXPECT_EQ(image.palette, screen.palette) << "the screen's table is shared, not copied";
  }
  if (row["palette_sha256"] == "none") {
    EXPECT_EQ(image.palette, nullptr);
  } else {
    ASSERT_NE(image.palette, nullptr);
    EXPECT_EQ(PaletteSha256(*image.palette), row["palette_sha256"]);
  }
}

std::string IndexSha256(const gifimgtype &image) {
  return testutil::Sha256Hex(testutil::RowMajor(image));
}

// ---- Files both decoders read whole and alike ---------------------------

// Files where the scan, which passes over any byte that starts no block,
// finds more images than the manifest's strict block walk, which stops there.
struct ImageCount {
  const char *file;
  int images;
  const char *why;
};

const ImageCount kLenientScanCounts[] = {
    {"pl-test_extents_transparency.gif", 2,
     "a second file's header and screen follow the first image without a trailer; the scan "
     "passes over them as stray bytes and reads the image behind them"},
};

class AgreeFile : public testing::TestWithParam<Row> {};

TEST_P(AgreeFile, FirstImageAsBothOracles) {
  const Row &row = GetParam();
  ReadFile file(row["file"]);
  ASSERT_TRUE(file.opened);
  ASSERT_NE(file.first, nullptr);
  ExpectManifestFields(row, file);
  EXPECT_EQ(IndexSha256(*file.first), row["sha256"]);

  // Every image of the file is read, to the end of the stream.
  for (const ImageCount &count : kLenientScanCounts) {
    if (row["file"] == count.file) {
      EXPECT_EQ(file.images, count.images) << count.why;
      return;
    }
  }
  EXPECT_EQ(file.images, row.Number("images"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, AgreeFile, testing::ValuesIn(Manifest("agree")), TestName);

// ---- Sound files the two decoders read differently ----------------------

// Every such row must be listed here with what this reader is held to.
struct Divergence {
  const char *file;
  const char *expect;  // the manifest column holding the expected index hash
  const char *why;
};

const Divergence kDisagree[] = {
    {"pg-max-codes.gif", "pl_sha256",
     "giflib refuses minimum code size 11; this decoder takes it, as Pillow does"},
    {"pl-issue_2811.gif", "pl_sha256",
     "giflib refuses minimum code size 11; this decoder takes it, as Pillow does"},
};

const Divergence *FindDivergence(const std::string &file) {
  for (const Divergence &d : kDisagree)
    if (file == d.file) return &d;
  return nullptr;
}

class DisagreeFile : public testing::TestWithParam<Row> {};

TEST_P(DisagreeFile, FirstImageAsTheDecoderThatReadsIt) {
  const Row &row = GetParam();
  const Divergence *divergence = FindDivergence(row["file"]);
  ASSERT_NE(divergence, nullptr) << "say which decoder this reader follows, and why";
  ReadFile file(row["file"]);
  ASSERT_TRUE(file.opened);
  ASSERT_NE(file.first, nullptr);
  ExpectManifestFields(row, file);
  EXPECT_EQ(IndexSha256(*file.first), row[divergence->expect]) << divergence->why;
}

INSTANTIATE_TEST_SUITE_P(Corpus, DisagreeFile, testing::ValuesIn(Manifest("disagree")), TestName);

// ---- Damaged files ------------------------------------------------------

// Damaged files where this reader does not store what both decoders stored
// (the manifest's zero-filled `gl_sha256`, when its note says giflib and
// Pillow agree on it), with the pixels it stores instead, row by row.
struct DamagedOutcome {
  const char *file;
  testutil::Bytes pixels;
  const char *why;
};

const DamagedOutcome kDamagedOutcomes[] = {
    // Min code size 2, one sub-block FF FF: 3-bit codes 7, 7, 7, 7, 7, ...
    // Both oracles refuse the first code, 7, as no root. This decoder delivers
    // a first code as it stands (pixel 7); the second 7 is past the next
    // entry (6), so it decodes as the previous string, "7" taken as entry 7
    // of the cleared table (pixel 0, prefix root 0), plus its first pixel:
    // 0 0 7. That completes the 2 x 2 image.
    {"pg-invalid-code.gif",
     {7, 0, 0, 7},
     "a first code above the roots is delivered unchanged instead of refused"},
};

const DamagedOutcome *FindOutcome(const std::string &file) {
  for (const DamagedOutcome &d : kDamagedOutcomes)
    if (file == d.file) return &d;
  return nullptr;
}

class DamagedFile : public testing::TestWithParam<Row> {};

TEST_P(DamagedFile, ReadToTheEnd) {
  const Row &row = GetParam();
  const bool has_image = row["img_w"] != "-";
  const long width = has_image ? row.Number("img_w") : 0;
  const long height = has_image ? row.Number("img_h") : 0;
  if (width == 0 && height > 0) {
    // No image can be 0 columns wide and still have rows: the model ends the
    // program, as it does for any such descriptor.
    int status = 0;
    const std::string name = row["file"];
    const std::string out = testutil::ChildOutput([&] { ReadFile file(name); }, &status);
    EXPECT_EQ(out, "Can't Set Height1\n");
    EXPECT_EQ(status, 1);

    // A program that asked for storage failures back reads on in this very
    // process: a null image, nothing printed, and nothing left to leak.
    testing::internal::CaptureStdout();
    ReturnOnStorageFailure(true);
    bool opened = false;
    gifimgtype *first = nullptr;
    {
      ReadFile file(name);
      opened = file.opened;
      first = file.first.get();
    }
    ReturnOnStorageFailure(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(opened);
    EXPECT_EQ(first, nullptr);
    return;
  }

  ReadFile file(row["file"]);
  ASSERT_TRUE(file.opened) << "only the signature refuses a file";
  if (!has_image) {
    EXPECT_EQ(file.first, nullptr);
    EXPECT_EQ(file.images, 0);
    return;
  }
  ASSERT_NE(file.first, nullptr);
  EXPECT_EQ(file.first->width, width);
  EXPECT_EQ(file.first->height, height);

  const DamagedOutcome *outcome = FindOutcome(row["file"]);
  if (outcome != nullptr) {
    EXPECT_EQ(testutil::RowMajor(*file.first), outcome->pixels) << outcome->why;
  } else if (row["note"].find("giflib and Pillow give the same zero-filled indices") !=
             std::string::npos) {
    EXPECT_EQ(IndexSha256(*file.first), row["gl_sha256"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedFile, testing::ValuesIn(Manifest("damaged")), TestName);

}  // namespace
