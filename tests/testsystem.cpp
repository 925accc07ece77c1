// What the processes of testsystem.h take on each system. POSIX starts a
// process as a copy of its parent (fork), so a piece of a test simply runs
// in the copy. Windows starts every process afresh: there a piece of a test
// runs as a GoogleTest death test, which starts the test program again and
// runs the test up to that piece, and programs start with CreateProcessW.
#include "testsystem.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testsys {
namespace {

#ifdef _WIN32

double Seconds(const FILETIME &time) {
  return double((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
}

Usage UsageOf(HANDLE process) {
  Usage usage;
  FILETIME created, ended, kernel, user;
  if (GetProcessTimes(process, &created, &ended, &kernel, &user))
    usage.cpu_seconds = Seconds(kernel) + Seconds(user);
  // Wine answers 0 for a process that has ended: no process ever peaks at
  // nothing, so 0 is taken for "cannot tell".
  PROCESS_MEMORY_COUNTERS counters{};
  if (GetProcessMemoryInfo(process, &counters, sizeof counters) && counters.PeakWorkingSetSize > 0)
    usage.peak_kib = long(counters.PeakWorkingSetSize / 1024);
  return usage;
}

std::wstring Widen(const std::string &text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], length);
  wide.pop_back();
  return wide;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted,
// with the backslashes before a quote, and before the closing quote,
// doubled.
void AppendQuoted(const std::wstring &arg, std::wstring *line) {
  line->push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(2 * backslashes, L'\\');
  line->push_back(L'"');
}

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char chunk[4096];
  DWORD n = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
  CloseHandle(pipe);
  return text;
}

// A death test's child writes both standard streams into the one file that
// its parent reads back as its standard error; in binary, so that the text
// comes back as written.
void StandardOutputToError() {
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  _setmode(_fileno(stdout), _O_BINARY);
}

// The death test's matcher, which takes whatever the child wrote.
class CaptureText : public testing::MatcherInterface<const std::string &> {
 public:
  explicit CaptureText(std::string *text) : text_(text) {}
  bool MatchAndExplain(const std::string &text, testing::MatchResultListener *) const override {
    *text_ = text;
    return true;
  }
  void DescribeTo(std::ostream *os) const override { *os << "anything"; }

 private:
  std::string *text_;
};

testing::Matcher<const std::string &> Capture(std::string *text) {
  return testing::Matcher<const std::string &>(new CaptureText(text));
}

// What a child of RunChild appends to its output: its usage, for the
// parent, which cannot ask the system once the child has ended.
constexpr char kUsageMark[] = "\n\x01usage ";

#else

// Captured in memory-backed files where the system has them, so that
// nothing but a test's own directory is written.
int CaptureFile() {
#ifdef __linux__
  return memfd_create("morvport-test-capture", 0);
#else
  FILE *fp = std::tmpfile();
  return fp == nullptr ? -1 : dup(fileno(fp));
#endif
}

std::string Captured(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  close(fd);
  return text;
}

Usage UsageOf(const rusage &ru) {
  Usage usage;
  usage.peak_kib = ru.ru_maxrss;
  usage.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return usage;
}

// Forks; the child runs `run` with its standard output into a pipe, and
// leaves with status 99 should `run` return. The parent reads the pipe to
// its end and waits.
std::string ForkWithOutput(const std::function<void()> &run, int *wait_status, rusage *ru) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    run();
    std::fflush(stdout);
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  wait4(pid, wait_status, 0, ru);
  return out;
}

int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// The soft limit on address space before CapAddressSpace.
rlimit uncapped{};

#endif

}  // namespace

Usage OwnUsage() {
#ifdef _WIN32
  return UsageOf(GetCurrentProcess());
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return UsageOf(ru);
#endif
}

std::string ChildOutput(const std::function<void()> &run, int *status) {
#ifdef _WIN32
  std::string out;
  EXPECT_EXIT(
      {
        StandardOutputToError();
        run();
        std::fflush(stdout);
        _exit(99);
      },
      [status](int code) {
        *status = code;
        return true;
      },
      Capture(&out));
  return out;
#else
  int wait_status = 0;
  rusage ru{};
  const std::string out = ForkWithOutput(run, &wait_status, &ru);
  *status = ExitStatus(wait_status);
  return out;
#endif
}

ChildRun RunChild(const std::function<int()> &child) {
  ChildRun result;
#ifdef _WIN32
  std::string out;
  EXPECT_EXIT(
      {
        StandardOutputToError();
        const int code = child();
        std::fflush(stdout);
        const Usage usage = OwnUsage();
        std::printf("%s%ld %.6f\n", kUsageMark, usage.peak_kib, usage.cpu_seconds);
        std::fflush(stdout);
        _exit(code);
      },
      [&result](int code) {
        result.status = code;
        return true;
      },
      Capture(&out));
  const size_t mark = out.rfind(kUsageMark);
  if (mark != std::string::npos) {
    std::sscanf(out.c_str() + mark + sizeof kUsageMark - 1, "%ld %lf", &result.usage.peak_kib,
                &result.usage.cpu_seconds);
    out.resize(mark);
  }
  result.out = out;
#else
  int wait_status = 0;
  rusage ru{};
  result.out = ForkWithOutput(
      [&child] {
        const int code = child();
        std::fflush(stdout);
        _exit(code);
      },
      &wait_status, &ru);
  result.status = ExitStatus(wait_status);
  result.usage = UsageOf(ru);
#endif
  return result;
}

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::function<void()> &before) {
  ProgramRun run;
#ifdef _WIN32
  if (before) {
    ADD_FAILURE() << "a new process here cannot run code of its parent before its program";
    return run;
  }
  const std::wstring path = Widen(program);
  std::wstring line;
  AppendQuoted(path, &line);
  for (const std::string &arg : args) {
    line.push_back(L' ');
    AppendQuoted(Widen(arg), &line);
  }

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0)) return run;
  if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return run;
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process) != 0;
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    ADD_FAILURE() << program << " could not be started: error " << GetLastError();
    return run;
  }
  // Both pipes are drained at once, so that neither can fill and stall the
  // program.
  std::thread errors([&] { run.err = ReadAll(err_read); });
  run.out = ReadAll(out_read);
  errors.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) run.status = int(code);
  run.usage = UsageOf(process.hProcess);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
#else
  const int out_fd = CaptureFile();
  const int err_fd = CaptureFile();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (before) before();
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wait_status = 0;
  rusage ru{};
  wait4(pid, &wait_status, 0, &ru);
  run.out = Captured(out_fd);
  run.err = Captured(err_fd);
  run.status = ExitStatus(wait_status);
  run.usage = UsageOf(ru);
#endif
  return run;
}

void SetEnvironment(const std::string &name, const std::string &value) {
#ifdef _WIN32
  // The C runtime's copy, for getenv, and the process's own, which new
  // processes inherit.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(Widen(name).c_str(), value.empty() ? nullptr : Widen(value).c_str());
#else
  if (value.empty())
    unsetenv(name.c_str());
  else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

FILE *OpenLettingReplace(const std::string &path) {
#ifdef _WIN32
  // The C runtime's own opens keep others from deleting or renaming the file.
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(intptr_t(file), _O_BINARY | _O_RDONLY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE *fp = _fdopen(fd, "rb");
  if (fp == nullptr) _close(fd);
  return fp;
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// ---- POSIX only ------------------------------------------------------------

#ifdef _WIN32

void LimitFileSize(size_t) {
  ADD_FAILURE() << "no limit on file sizes here";
}

void SetFileCreationMask(unsigned) {
  ADD_FAILURE() << "no permission bits here";
}

bool DropRoot() {
  ADD_FAILURE() << "no root here";
  return false;
}

void CapAddressSpace() {
  ADD_FAILURE() << "no cap on the address space here";
}

void UncapAddressSpace() {}

#else

void LimitFileSize(size_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit cap{rlim_t(bytes), rlim_t(bytes)};
  setrlimit(RLIMIT_FSIZE, &cap);
}

void SetFileCreationMask(unsigned mask) {
  umask(mode_t(mask));
}

bool DropRoot() {
  constexpr uid_t kNobody = 65534;
  return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// The margin leaves the sanitizer's leak check room to run at exit; only
// the soft limit moves, so that the cap can be lifted again.
void CapAddressSpace() {
  constexpr rlim_t kCapMargin = rlim_t(32) << 20;
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  getrlimit(RLIMIT_AS, &uncapped);
  const rlimit cap{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + kCapMargin, uncapped.rlim_max};
  setrlimit(RLIMIT_AS, &cap);
}

void UncapAddressSpace() {
  setrlimit(RLIMIT_AS, &uncapped);
}

#endif

}  // namespace testsys
