// The tool's output file on Windows, names outside the ANSI code page, and
// the commands' lines on a console and elsewhere:
// what a run leaves at the output path when it succeeds and when it cannot
// write (a read-only file, a file another program holds open, a temporary
// folder that takes no file), and the bound on what a declared image size
// can make the library take where mappings are committed whole. The rows of
// the policy are in platform/output_policy.cpp; the tool is run as a user
// runs it, on the committed sample portraits.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agif.h"
#include "output_steps.h"
#include "platform.h"
#include "testutil.h"

using platform::ConsoleCalls;
using testutil::Bytes;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = "Morvanta Portrait Palette Utility, v0.1\n";

// Names are UTF-8 throughout, as the tool prints them; the file system
// calls take them through fs::u8path, which reaches the wide calls.
Bytes Read(const std::string &path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Under Wine a name the host's locale cannot spell cannot be made at all
// (cmake/mingw-w64.cmake): the fixture says so rather than the tool.
void Write(const std::string &path, const Bytes &bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot make " << path;
}

class WindowsOutput : public testutil::ScratchTest {
 protected:
  WindowsOutput() : ScratchTest("morvport-windows-") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    const std::string examples = MORVPORT_EXAMPLES;
    result_ = Read(examples + "/result.gif");
    ASSERT_FALSE(result_.empty());
    Put("input.gif", Read(examples + "/input.gif"));
    Put("template.gif", Read(examples + "/template.gif"));
  }
  std::string Put(const std::string &name, const Bytes &bytes) const {
    Write(Path(name), bytes);
    return Path(name);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(fs::u8path(dir_)))
      names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsys::ProgramRun Run(const std::string &out, const std::string &input = "input.gif",
                          const std::string &tmpl = "template.gif") const {
    return testsys::RunProgram(MORVPORT_TOOL, {out, Path(input), Path(tmpl)});
  }
  std::string Through(const std::string &out, const std::string &input = "input.gif",
                      const std::string &tmpl = "template.gif") const {
    return kTitle + "Reading " + Path(input) + "...\nReading " + Path(tmpl) +
           "...\nUpdating...\nWriting to " + out + "...\n";
  }
  std::string WriteError(const std::string &out) const {
    return Through(out) + "Write Error! Can't write to " + out + "\n";
  }

  Bytes result_;  // what the tool makes of the samples
};

// How a rename over a file that another program holds open ends here:
// under Wine it cannot take the file's place; on Windows 10 from 1809 on
// NTFS it does, as POSIX renames do; elsewhere either may hold.
enum class RenameOverOpen { kRefused, kReplaces, kEither };

RenameOverOpen RenameOverOpenHere(const std::string &dir) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return RenameOverOpen::kEither;
  if (GetProcAddress(ntdll, "wine_get_version") != nullptr) return RenameOverOpen::kRefused;
  using GetVersionCall = LONG(WINAPI *)(OSVERSIONINFOW *);
  const auto get_version = reinterpret_cast<GetVersionCall>(
      reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  wchar_t file_system[MAX_PATH + 1] = {};
  const std::wstring root = std::filesystem::path(dir).root_path().wstring();
  const bool ntfs = GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                          file_system, MAX_PATH + 1) &&
                    std::wstring(file_system) == L"NTFS";
  const bool recent = get_version != nullptr && get_version(&version) == 0 &&
                      version.dwMajorVersion >= 10 && version.dwBuildNumber >= 17763;
  return ntfs && recent ? RenameOverOpen::kReplaces : RenameOverOpen::kEither;
}

// A reader that let the file be replaced keeps the file it opened. Where
// the system renames as POSIX does, the new file takes the name under it;
// where it cannot (Wine, Windows before 10), no rename takes the place of an
// open file, and the run fails with the old file whole rather than moving
// it aside for a moment in which the path would hold nothing.
TEST_F(WindowsOutput, FileOpenForReadingIsReplacedUnderItsReaderOrKept) {
  const std::string out = Put("out.gif", Bytes(5000, 0xAB));
  FILE *reader = testsys::OpenLettingReplace(out);
  ASSERT_NE(reader, nullptr);
  const testsys::ProgramRun run = Run(out);
  Bytes seen(6000);
  seen.resize(std::fread(seen.data(), 1, seen.size(), reader));
  std::fclose(reader);
  EXPECT_EQ(seen, Bytes(5000, 0xAB));
  const RenameOverOpen expected = RenameOverOpenHere(Path(""));
  if (expected != RenameOverOpen::kEither) {
    EXPECT_EQ(run.status, expected == RenameOverOpen::kReplaces ? 0 : 1) << run.out;
  }
  if (run.status == 0) {
    EXPECT_EQ(run.out, Through(out) + "Done.");
    EXPECT_EQ(Read(out), result_);
  } else {
    EXPECT_EQ(run.out, WriteError(out));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Read(out), Bytes(5000, 0xAB));
  }
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "out.gif", "template.gif"}));
}

// The new file takes the old one's name with what a user set on it: hidden,
// system, archived or not, as far as the file system keeps them (Wine keeps
// no system mark and shows every file archived); a new output gets what any
// new file gets.
TEST_F(WindowsOutput, ReplacementKeepsTheOldFilesAttributes) {
  const DWORD kept[] = {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN,
                        FILE_ATTRIBUTE_NORMAL};
  for (const DWORD attributes : kept) {
    const std::string out = Put("out.gif", Bytes(2000, 0x42));
    const std::wstring wide = fs::u8path(out).wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), attributes));
    const DWORD before = GetFileAttributesW(wide.c_str());
    const testsys::ProgramRun run = Run(out);
    EXPECT_EQ(run.out, Through(out) + "Done.") << attributes;
    EXPECT_EQ(run.status, 0) << attributes;
    EXPECT_EQ(Read(out), result_) << attributes;
    EXPECT_EQ(GetFileAttributesW(wide.c_str()), before) << attributes;
    EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "out.gif", "template.gif"}));
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(fs::u8path(out));
  }
  const std::string fresh = Path("fresh.gif");
  EXPECT_EQ(Run(fresh).status, 0);
  EXPECT_EQ(GetFileAttributesW(fs::u8path(fresh).wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// Each refusal leaves the old file whole and nothing beside it.
TEST_F(WindowsOutput, UnwritableTargetIsAWriteErrorAndStaysWhole) {
  const Bytes old(3000, 0x5C);
  struct Case {
    const char *name;
    void (*before)(const std::string &out, FILE **held);
    void (*after)(const std::string &out, FILE **held);
  };
  const Case cases[] = {
      {"read-only",
       [](const std::string &out, FILE **) {
         fs::permissions(fs::u8path(out),
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       [](const std::string &out, FILE **) {
         fs::permissions(fs::u8path(out), fs::perms::owner_write, fs::perm_options::add);
       }},
      // The C runtime's open shares reading and writing, but not renaming or
      // deleting: the file cannot be replaced while this stream is open.
      {"held open by another program",
       [](const std::string &out, FILE **held) { *held = std::fopen(out.c_str(), "rb"); },
       [](const std::string &, FILE **held) {
         if (*held != nullptr) std::fclose(*held);
       }},
  };
  for (const Case &c : cases) {
    const std::string out = Put("out.gif", old);
    FILE *held = nullptr;
    c.before(out, &held);
    const testsys::ProgramRun run = Run(out);
    c.after(out, &held);
    EXPECT_EQ(run.out, WriteError(out)) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(Read(out), old) << c.name;
    EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "out.gif", "template.gif"}))
        << c.name;
  }
}

// The result is encoded into a temporary file before the output is touched;
// where the temporary folder takes no file, the run fails and the old file
// stays as it was.
TEST_F(WindowsOutput, FailedWriteKeepsTheOldFileWhole) {
  const Bytes old(3000, 0x77);
  const std::string out = Put("out.gif", old);
  // A "folder" that is a file: nothing can be created in it.
  const std::string no_folder = Put("not-a-folder", Bytes{1}) + "\\";
  for (const char *name : {"TMP", "TEMP", "USERPROFILE"}) testsys::SetEnvironment(name, no_folder);
  const testsys::ProgramRun run = Run(out);
  for (const char *name : {"TMP", "TEMP", "USERPROFILE"}) testsys::SetEnvironment(name, "");
  EXPECT_EQ(run.out, WriteError(out));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Read(out), old);
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"input.gif", "not-a-folder", "out.gif", "template.gif"}));
}

// A stream into memory is a file in the temporary folder, deleted with its
// handles: however many streams a process opens, none is left behind.
TEST_F(WindowsOutput, StreamsIntoMemoryLeaveNoTemporaryFile) {
  testsys::SetEnvironment("TMP", dir_);
  std::vector<std::string> while_open;
  for (int n = 0; n < 100; ++n) {
    platform::MemoryStream stream;
    ASSERT_TRUE(platform::BeginMemoryStream(&stream)) << n;
    if (n == 0) while_open = Files();
    const std::string text = "stream " + std::to_string(n);
    std::fputs(text.c_str(), stream.fp);
    EXPECT_EQ(std::fclose(stream.fp), 0) << n;
    ASSERT_TRUE(platform::TakeMemoryBytes(&stream)) << n;
    EXPECT_EQ(std::string(stream.data, stream.size), text);
    platform::EndMemoryStream(&stream);
  }
  testsys::SetEnvironment("TMP", "");
  ASSERT_EQ(while_open.size(), 3u) << "the stream's file is not in the temporary folder";
  EXPECT_EQ(while_open[0].rfind(".morvport-", 0), 0u) << while_open[0];
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "template.gif"}));
}

// A write in place that fails leaves an old file as it was, and removes the
// file where the write itself created it. A result the system may not read
// fails WriteFile once the file is open, as a full disk would.
TEST_F(WindowsOutput, FailedWriteInPlaceRemovesTheFileItCreated) {
  constexpr size_t kResult = 1 << 16;
  char *result = static_cast<char *>(VirtualAlloc(nullptr, kResult, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(result, nullptr);
  const platform::steps::Output out{result, kResult};
  const Bytes old(3000, 0x3C);
  const std::string existing = Put("out.gif", old);
  for (const std::string &path : {Path("fresh.gif"), existing}) {
    platform::steps::Target target;
    ASSERT_TRUE(platform::steps::LookAt(path.c_str(), &target)) << path;
    EXPECT_FALSE(platform::steps::WriteInPlace(target, out)) << path;
  }
  VirtualFree(result, 0, MEM_RELEASE);
  EXPECT_EQ(Read(existing), old);
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "out.gif", "template.gif"}));
}

// A file with a second name is written in place, so that both names see
// the result, as "wb" would have it.
TEST_F(WindowsOutput, HardLinkedTargetIsWrittenInPlace) {
  const std::string out = Put("out.gif", Bytes(4000, 0x11));
  fs::create_hard_link(fs::u8path(out), fs::u8path(Path("twin.gif")));
  const testsys::ProgramRun run = Run(out);
  EXPECT_EQ(run.out, Through(out) + "Done.");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Read(out), result_);
  EXPECT_EQ(Read(Path("twin.gif")), result_);
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"input.gif", "out.gif", "template.gif", "twin.gif"}));
}

// A device takes the result as "wb" writes it.
TEST_F(WindowsOutput, DeviceIsWrittenPlainly) {
  const testsys::ProgramRun run = Run("NUL");
  EXPECT_EQ(run.out, Through("NUL") + "Done.");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"input.gif", "template.gif"}));
}

// Cyrillic, CJK and a character beyond the Basic Multilingual Plane: no ANSI
// code page holds all three, so only the wide calls reach these files.
TEST_F(WindowsOutput, NamesOutsideTheAnsiCodePage) {
  const std::string input = u8"портрет-入力-\U0001F3A8.gif";
  const std::string tmpl = u8"шаблон-型.gif";
  const std::string out = u8"результат-出力-\U0001F3A8.gif";
  ASSERT_NO_FATAL_FAILURE(Put(input, Read(Path("input.gif"))));
  ASSERT_NO_FATAL_FAILURE(Put(tmpl, Read(Path("template.gif"))));
  for (const bool existing : {false, true}) {
    if (existing) Put(out, Bytes(100, 0xEE));
    const testsys::ProgramRun run = Run(Path(out), input, tmpl);
    EXPECT_EQ(run.out, Through(Path(out), input, tmpl) + "Done.") << existing;
    EXPECT_EQ(run.status, 0) << existing;
    EXPECT_EQ(Read(Path(out)), result_) << existing;
  }
  std::vector<std::string> names = {"input.gif", "template.gif", input, tmpl, out};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Files(), names);

  // A name that cannot be opened is still a refusal in the tool's words.
  const std::string missing = u8"нет-такого-\U0001F3A8.gif";
  const testsys::ProgramRun run = Run(Path(out), missing, tmpl);
  EXPECT_EQ(run.out, kTitle + "morvport <output GIF> <input GIF> <template GIF>\n");
  EXPECT_EQ(run.status, 0);
}

// A console cannot be had under Wine by a program whose output is not a
// terminal, so a stand-in takes its place: a stream that counts as a
// console, and what reaches it through the wide call.
struct ConsoleStandIn {
  static FILE *console;
  static std::wstring shown;
  static long long flushed_before;  // the stream's bytes on disk at the wide call
  static bool IsConsole(FILE *stream) { return stream == console; }
  static bool WriteWide(FILE *stream, const wchar_t *text, size_t length) {
    flushed_before = _filelengthi64(_fileno(stream));
    shown.append(text, length);
    return true;
  }
};
FILE *ConsoleStandIn::console = nullptr;
std::wstring ConsoleStandIn::shown;
long long ConsoleStandIn::flushed_before = -1;

class WindowsConsole : public testutil::ScratchTest {
 protected:
  WindowsConsole() : ScratchTest("morvport-console-") {}
  void TearDown() override {
    platform::SetConsoleCalls(nullptr);
    ScratchTest::TearDown();
  }
};

// A name in Latin-1 and names that no single code page holds: a console
// gets each character whole, as UTF-16 (the emoji as its surrogate
// pair); a file gets the UTF-8 bytes untouched.
TEST_F(WindowsConsole, NamesReachAConsoleWholeAndAFileAsBytes) {
  const ConsoleCalls calls = {ConsoleStandIn::IsConsole, ConsoleStandIn::WriteWide};
  platform::SetConsoleCalls(&calls);
  const std::string name = u8"café-портрет-入力-\U0001F3A8.gif";
  for (const bool console : {true, false}) {
    FILE *stream = std::fopen(Path("stream").c_str(), "wb+");
    ASSERT_NE(stream, nullptr);
    ConsoleStandIn::console = console ? stream : nullptr;
    ConsoleStandIn::shown.clear();
    // The library's own lines go through the C runtime; they come first.
    std::fputs("held\n", stream);
    platform::PrintText(stream, "Writing to %s...\n", name.c_str());
    std::fclose(stream);
    const Bytes bytes = Read(Path("stream"));
    if (console) {
      EXPECT_EQ(ConsoleStandIn::shown, L"Writing to café-портрет-入力-\U0001F3A8.gif...\n");
      EXPECT_EQ(ConsoleStandIn::flushed_before, 5);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "held\n");
    } else {
      EXPECT_EQ(ConsoleStandIn::shown, L"");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "held\nWriting to " + name + "...\n");
    }
  }
}

// morvkit's lines end alike on both streams, in "\n" alone, as on Linux.
TEST(WindowsKit, LinesEndInNewlineOnBothStreams) {
  const testsys::ProgramRun version = testsys::RunProgram(MORVPORT_KIT, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("morvkit ") + MORVPORT_VERSION + "\n");
  const testsys::ProgramRun unknown = testsys::RunProgram(MORVPORT_KIT, {"paint"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("\nTry 'morvkit --help'.\n"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.err.find('\r'), std::string::npos) << unknown.err;
}

// Windows commits a mapping whole (platform/windows.cpp): a file that declares
// 65535 x 65535 makes the library ask for about 4 GiB of commit charge for
// its pixels. Either the system grants it, and the image is read without a
// page of it touched, or it does not, and the reader ends with its storage
// failure. Either way in bounded time and memory.
TEST(WindowsDeclaredSize, LargestImageIsReadCheaplyOrRefusedAsStorage) {
  const std::string file = std::string(MORVPORT_REGRESS) + "/slow/max-size-no-data.gif";
  const testsys::ChildRun idle = testsys::RunChild([] { return 0; });
  const testsys::ChildRun child = testsys::RunChild([&] {
    gifglbltype *global = nullptr;
    FILE *fp = ReadGIF(&global, file.c_str());
    if (fp == nullptr) return 2;
    gifimgtype *image = ReadImage(global, fp);
    const bool largest = image != nullptr && image->width == 65535 && image->height == 65535 &&
                         image->pixels[65534][65534] == 0;
    DeallocateImage(image);
    std::fclose(fp);
    DeallocateGlobal(global);
    return largest ? 0 : 3;
  });
  std::printf("reading 65535 x 65535: status %d, peak %ld KiB (idle %ld KiB), CPU %.3f s\n",
              child.status, child.usage.peak_kib, idle.usage.peak_kib, child.usage.cpu_seconds);
  if (child.status == 1) {
    EXPECT_EQ(child.out, "Can't Set Height2\n");
  } else {
    EXPECT_EQ(child.status, 0) << "2: refused, 3: not the one 65535 x 65535 image, all 0";
    EXPECT_EQ(child.out, "");
  }
  ASSERT_GT(idle.usage.peak_kib, 0);
  EXPECT_LT(child.usage.peak_kib, idle.usage.peak_kib + 32 * 1024);
  EXPECT_LT(child.usage.cpu_seconds, 1.0);
}

// An image made a little shorter moves its pixels into new storage, and the
// old pages go back behind the copy (Windows decommits them): the process
// then needs little more than the larger of the two sizes, not both. The
// image is 17 MiB, the shorter one 16.
TEST(WindowsStorage, PagesGoBackWhileAnImageShrinks) {
  const testsys::ChildRun idle = testsys::RunChild([] { return 0; });
  const testsys::ChildRun child = testsys::RunChild([] {
    testutil::ImagePtr image(AllocateImage());
    if (!SetImageWidth(image.get(), 4096) || !SetImageHeight(image.get(), 4000)) return 2;
    for (uint32_t x = 0; x < image->width; ++x)
      std::fill(image->pixels[x], image->pixels[x] + image->height, uint8_t(x));
    if (!SetImageHeight(image.get(), 3900)) return 3;
    for (uint32_t x = 0; x < image->width; x += 511)
      if (image->pixels[x][3899] != uint8_t(x)) return 4;
    return 0;
  });
  ASSERT_EQ(child.status, 0) << "2, 3: no storage; 4: the pixels did not move with it";
  ASSERT_GT(idle.usage.peak_kib, 0);
  const long image_kib = 4096L * 4160 / 1024;
  EXPECT_LT(child.usage.peak_kib, idle.usage.peak_kib + image_kib + 8 * 1024)
      << "idle " << idle.usage.peak_kib << " KiB";
}

}  // namespace
