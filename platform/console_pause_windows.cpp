// The tool's pause before a console window of its own closes, on Windows.
//
// A portrait dropped on morvport.exe in Explorer starts it with one
// argument in a console made for it alone, which closes the moment the
// program ends, usage line and all. Such a console holds one process, ours;
// one opened by cmd, PowerShell or a script holds theirs too. Only then,
// only when the console has a window that would close (Wine running the
// program in a Unix terminal gives a console of one process and no window,
// and the terminal stays), and only when both standard input and output are
// that console, is there a prompt and a wait for Enter: a redirected or
// piped run gets the tool's lines alone and never waits.
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace platform {

void PauseIfOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1 || GetConsoleWindow() == nullptr) return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode) || !GetConsoleMode(out, &mode)) return;
  std::fflush(stdout);
  static const wchar_t kPrompt[] = L"\r\nPress Enter to close this window.";
  DWORD written = 0;
  WriteConsoleW(out, kPrompt, DWORD(sizeof kPrompt / sizeof kPrompt[0] - 1), &written, nullptr);
  // A line-mode console returns a read only once Enter is pressed; a read
  // that fails (the console went away) or returns nothing ends the wait too.
  wchar_t line[64];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, line, DWORD(sizeof line / sizeof line[0]), &got, nullptr) || got == 0)
      return;
    for (DWORD i = 0; i < got; ++i)
      if (line[i] == L'\n' || line[i] == L'\r') return;
  }
}

}  // namespace platform
