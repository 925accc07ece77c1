// What a kill leaves at the output path on Windows: a program that replaces
// one file over and over through the tool's output path (replace_loop.cpp)
// is ended by TerminateProcess at delays spread over its replacements, again
// and again. Each time the path must hold the old file or the whole of one
// result, and beside it nothing but what the manual admits: a whole result
// under .morvport-XXXXXX.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Enough rounds that kills land in every step of a replacement, which takes
// well under a millisecond of the few each round gives it.
constexpr int kKills = 240;
// Small, so that a round's time goes to the steps that put a file in place
// rather than to writing it.
constexpr long kBytes = 4096;

std::string Contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Whole(const std::string &bytes, char letter) {
  return bytes == std::string(size_t(kBytes), letter);
}

// The loop, started with its standard output on a pipe, once it has said it
// is ready; false when it cannot be started.
bool StartLoop(const std::wstring &out, PROCESS_INFORMATION *process) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  const std::wstring program = fs::u8path(MORVPORT_REPLACE_LOOP).wstring();
  std::wstring line = L"\"" + program + L"\" \"" + out + L"\" " + std::to_wstring(kBytes);
  const bool started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, process) != 0;
  CloseHandle(write_end);
  char ready[6] = {};
  DWORD got = 0;
  const bool said = started && ReadFile(read_end, ready, sizeof ready, &got, nullptr) && got > 0;
  CloseHandle(read_end);
  return said && std::string(ready, got) == "ready\n";
}

class KilledReplacement : public testutil::ScratchTest {
 protected:
  KilledReplacement() : ScratchTest("morvport-kill-") {}
};

TEST_F(KilledReplacement, LeavesTheOldFileOrAWholeResult) {
  const fs::path dir = fs::u8path(dir_);
  const fs::path out = dir / "out.gif";
  const std::string old(size_t(kBytes), 'o');
  int results = 0, asides = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < kKills; ++round) {
    std::ofstream(out, std::ios::binary) << old;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartLoop(out.wstring(), &process))
        << "round " << round << ": error " << GetLastError();
    // 0 to 15 ms, each delay in its turn, so that kills land early and late
    // in a replacement and in replacements one after another.
    Sleep(DWORD(round % 16));
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    std::error_code error;
    ASSERT_TRUE(fs::exists(out, error)) << "no file at the output path after round " << round;
    const std::string now = Contents(out);
    EXPECT_TRUE(now == old || Whole(now, 'a') || Whole(now, 'b'))
        << "round " << round << ": " << now.size() << " bytes, not one whole file";
    results += now != old;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().u8string();
      if (name == "out.gif") continue;
      const std::string aside = Contents(entry.path());
      EXPECT_TRUE(name.rfind(".morvport-", 0) == 0 && (Whole(aside, 'a') || Whole(aside, 'b')))
          << "round " << round << " left " << name << " of " << aside.size() << " bytes";
      ++asides;
      fs::remove(entry.path(), error);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%d kills in %.1f s: %d left a result, %d a whole file aside\n", kKills, seconds,
              results, asides);
  // Kills that all landed before the first replacement would prove nothing.
  EXPECT_GT(results, kKills / 4);
}

}  // namespace
