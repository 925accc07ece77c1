// The picture reader against Pillow: PNGs of every colour type, depth and
// interlacing, and JPEGs of every subsampling, progressive, grey and CMYK,
// decoded by ReadPicture to the very RGBA pixels Pillow gives (the same
// libjpeg decodes Pillow's JPEGs, with the same exact transform and
// upsampling), and the reader from memory on what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "picture.h"
#include "testsystem.h"
#include "testutil.h"

namespace {

// Each picture beside NAME.rgba: what Pillow decodes it to, RGBA rows top
// first. A 16-bit PNG's values are rounded to 8 bits (v * 255 / 65535), a
// CMYK JPEG's inks mixed as the reader mixes them without a profile.
const char kPictures[] = R"(
import sys
from PIL import Image
def drawing(size):
    w, h = size
    im = Image.new('RGBA', size)
    im.putdata([((x * 53 + y * 7) & 255, (y * 31) & 255, (x * y * 5) & 255, (x * 40 + y * 9) & 255)
                for y in range(h) for x in range(w)])
    return im
def expect(name, rgba):
    open(name + '.rgba', 'wb').write(rgba.tobytes())
def keep(name, im, **options):
    im.save(name, **options)
    expect(name, Image.open(name).convert('RGBA'))
# Pillow writes no interlaced PNG: these are put together by hand.
sys.dont_write_bytecode = True  # nothing written beside the module
sys.path.insert(0, sys.argv[1])
from adam7_png import write_adam7_png
def interlaced(name, im):
    write_adam7_png(name, im)
    expect(name, Image.open(name).convert('RGBA'))
for size in [(1, 1), (2, 3), (5, 9), (9, 5), (17, 11)]:
    interlaced('rgba-interlaced-%dx%d.png' % size, drawing(size))
keep('rgb.png', drawing((13, 7)).convert('RGB'))
keep('grey-alpha.png', drawing((6, 5)).convert('LA'))
keep('one-bit.png', drawing((19, 3)).convert('1'))
keep('palette-trns.png', drawing((7, 7)).convert('RGB').quantize(12), transparency=3)
deep = Image.new('I', (11, 4))
deep.putdata([x * 5957 + y * 101 for y in range(4) for x in range(11)])
deep.save('deep.png')
grey = [(v * 255 + 32767) // 65535 for v in Image.open('deep.png').getdata()]
expect('deep.png', Image.frombytes('RGBA', (11, 4), bytes(b for g in grey for b in (g, g, g, 255))))
photo = drawing((37, 23)).convert('RGB')
for name, options in [('420.jpg', {}), ('444.jpg', {'subsampling': 0}), ('422.jpg', {'subsampling': 1}),
                      ('progressive.jpg', {'progressive': True}),
                      ('restarts.jpg', {'restart_marker_blocks': 2})]:
    keep(name, photo, quality=80, **options)
keep('grey.jpg', photo.convert('L'), quality=80)
photo.convert('CMYK').save('cmyk.jpg', quality=90)
inks = list(Image.open('cmyk.jpg').getdata())
mix = lambda i, k: ((255 - i) * (255 - k) + 127) // 255
expect('cmyk.jpg', Image.frombytes('RGBA', (37, 23), bytes(
    b for c, m, y, k in inks for b in (mix(c, k), mix(m, k), mix(y, k), 255))))
)";

// The script saves its pictures under bare names and the tests open them through Path, so the
// child process and Path have to mean the same directory.
class PictureReader : public testutil::ScratchTest {
 protected:
  PictureReader() : ScratchTest("picture-test-") {}
};

// One run of the script makes all the pictures. Each is then decoded and held byte for byte
// against the raw pixels stored beside it, so a failure in the script stops the test before any
// picture is read.
TEST_F(PictureReader, DecodesEveryKindToPillowsPixels) {
  const std::string script = Path("pictures.py");
  // sizeof counts the literal's terminating NUL, and the minus 1 keeps it out of the script file.
  ASSERT_TRUE(testutil::WriteFileBytes(
      script, testutil::Bytes(kPictures, kPictures + sizeof kPictures - 1)));
  // The oracle directory arrives as sys.argv[1], which the script puts on its module path to
  // import adam7_png.
  const testsys::ProgramRun run =
      testsys::RunProgram(MORVPORT_PYTHON, {script, MORVPORT_ORACLE_DIR}, [this] {
        // _exit leaves at once, without the exit handlers and stdio flushing that exit would
        // bring. Going on in another directory would scatter the pictures there.
        if (chdir(dir_.c_str()) != 0) _exit(126);
      });
  ASSERT_EQ(run.status, 0) << run.err;
  // These names repeat what the script writes, the interlaced ones built from its size list, so
  // (5, 9) becomes rgba-interlaced-5x9.png. A picture added to the script is checked only once it
  // is listed here too.
  for (const char *name :
       {"rgba-interlaced-1x1.png", "rgba-interlaced-2x3.png", "rgba-interlaced-5x9.png",
        "rgba-interlaced-9x5.png", "rgba-interlaced-17x11.png", "rgb.png", "grey-alpha.png",
        "one-bit.png", "palette-trns.png", "deep.png", "420.jpg", "444.jpg", "422.jpg",
        "progressive.jpg", "restarts.jpg", "grey.jpg", "cmyk.jpg"}) {
    SCOPED_TRACE(name);
    Picture picture;
    std::string error;
    ASSERT_TRUE(ReadPicture(Path(name).c_str(), &picture, &error)) << error;
    const testutil::Bytes expected = testutil::ReadFileBytes(Path(std::string(name) + ".rgba"));
    // Equal sizes must be certain before the loop below, which indexes both buffers with one
    // counter.
    ASSERT_EQ(picture.rgba.size(), expected.size());
    // Four bytes a pixel: rgb.png, 13 by 7, needs 364. The cast makes the whole product size_t.
    ASSERT_EQ(size_t(picture.width) * picture.height * 4, expected.size());
    // Counting the differing bytes gives one failure with a total, where a check per byte could
    // print thousands: a 37 by 23 photo has 3404.
    size_t differ = 0;
    for (size_t i = 0; i < expected.size(); ++i) differ += picture.rgba[i] != expected[i];
    EXPECT_EQ(differ, 0u);
  }
}

// A refusal has three parts, checked for every row: a false return, a message that opens with the
// expected words, and no pixels in the picture.
TEST_F(PictureReader, FromMemoryRefusesWhatItCannotRead) {
  struct Row {
    std::string bytes;
    const char *says;
  } rows[] = {
      {"GIF89a\1\0\1\0\0\0\0;", "is a GIF picture, which morvkit reads from its file"},
      {"", "is not a PNG, JPEG or GIF picture"},
      {"\x89PNG\r\n\x1a\n", "is not a readable PNG picture (the file ends before its image data)"},
      {"\xff\xd8\xff", "is not a readable JPEG picture ("},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.says);
    Picture picture;
    std::string error;
    // The empty row passes a size of 0 with a pointer that is still valid, since data() of an
    // empty string is not null.
    EXPECT_FALSE(ReadPictureFromMemory(reinterpret_cast<const uint8_t *>(row.bytes.data()),
                                       row.bytes.size(), &picture, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The JPEG row stops at its opening parenthesis and leaves the reason after it open.
    EXPECT_EQ(error.rfind(row.says, 0), 0u) << error;
    EXPECT_EQ(picture.rgba.size(), 0u);
  }
}

}  // namespace
