// What the tool leaves at its output path, one test per row of the output
// policy in platform/output_policy.cpp and the manual page: the built binary run
// as a user runs it, in a scratch directory of its own, as root where the
// case needs a small file system of its own and as nobody where it needs a
// user whom the permissions stop.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agif.h"
#include "platform.h"
#include "testutil.h"

using testutil::Bytes;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// Owners no account of this machine needs to have.
constexpr uid_t kSomeone = 4321;
constexpr uid_t kSomeoneElse = 4322;
// A name too long for a temporary name built from it: ".name.XXXXXX" passes
// the system's 255 characters from a name of 249 on.
constexpr size_t kLongNameLength = 250;
constexpr char kTempPrefix[] = ".morvport-";
constexpr size_t kTempNameLength = 16;  // ".morvport-XXXXXX"
constexpr int kKills = 100;
constexpr size_t kPage = 4096;
constexpr uint32_t kKillSeed = 12;

const std::string kTitle = "Morvanta Portrait Palette Utility, v0.1\n";

std::string LongName() {
  return std::string(kLongNameLength - 4, 'n') + ".gif";
}

// A 95 x 95 portrait with a grey table; pixel (x, y) is pick(x, y).
template <typename Pick>
bool WritePortrait(const std::string &path, Pick pick) {
  testutil::GlobalPtr global(AllocateGlobal());
  global->width = global->height = 95;
  global->resolution = 7;
  global->palette = AllocatePalette();
  global->palette->totalcolors = 256;
  for (int n = 0; n < 256; ++n) global->palette->color[n] = {uint8_t(n), uint8_t(n), uint8_t(n)};
  testutil::ImagePtr image = testutil::PatternImage(95, 95, pick);
  image->palette = global->palette;
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  WriteGlobal(global.get(), fp);
  WriteImage(global.get(), image.get(), fp);
  return EndGIF(fp);
}

Bytes Read(const std::string &path) {
  return testutil::ReadFileBytes(path);
}

ino_t Inode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsTempName(const std::string &name) {
  return name.size() == kTempNameLength &&
         name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + seed + (i >> 8));
  return bytes;
}

// Hooks run in the tool's process just before it starts.
void AsNobody() {
  if (geteuid() != 0) return;  // already a user whom permissions stop
  if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(126);
}

// Writes past `bytes` fail with EFBIG, as they would on a disk that is full
// from there on, for any file the tool writes.
std::function<void()> FileSizeLimit(rlim_t bytes) {
  return [bytes] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &cap);
  };
}

// A file system without unnamed files, as far as the tool can tell: every
// open with O_TMPFILE fails with EOPNOTSUPP, as it does on vfat or NFS.
void WithoutUnnamedFiles() {
  const uint32_t tmpfile_bit = uint32_t(O_TMPFILE & ~O_DIRECTORY);
  // The low half of the flags argument; the filter reads 32 bits at a time.
  const uint32_t flags_at =
      uint32_t(offsetof(seccomp_data, args[2])) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_at),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(125);
}

// Every linkat fails with `error`, as it does across file systems (EXDEV),
// where the system lets no one link through /proc (EPERM) or where the
// directory cannot grow (ENOSPC). No other call is touched.
std::function<void()> LinkFailsWith(int error) {
  return [error] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(125);
  };
}

struct ToolRun {
  std::string out;
  int status = -1;  // the exit status, -1 when the tool did not exit
  bool Exited(int code) const { return status == code; }
};

class Outfile : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/morvport-outfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Reachable for nobody, who runs the copy of the tool and reads the
    // portraits where a case needs a user whom permissions stop.
    chmod(dir_.c_str(), 0755);
    tool_ = Path("morvport");
    ASSERT_TRUE(testutil::WriteFileBytes(tool_, Read(MORVPORT_TOOL)));
    chmod(tool_.c_str(), 0755);
    // Noise shows through a template that is all brightest colour, so the
    // result spans several pages: large enough to fail part way on a full
    // file system.
    testutil::Noise noise{7, 256};
    ASSERT_TRUE(WritePortrait(Path("input.gif"), noise));
    ASSERT_TRUE(WritePortrait(Path("template.gif"), [](uint32_t, uint32_t) { return 255; }));
    const std::string fresh = Path("result.gif");
    ASSERT_TRUE(RunTool(fresh).Exited(0));
    result_ = Read(fresh);
    unlink(fresh.c_str());
    ASSERT_GT(result_.size(), 3 * kPage);
    ASSERT_LT(result_.size(), 4 * kPage);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped before it was made
    const std::string cmd = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  std::string MakeDir(const std::string &name, mode_t mode) const {
    const std::string path = Path(name);
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
  }

  ToolRun RunTool(const std::string &out, const std::function<void()> &hook = {}) const {
    ToolRun run;
    run.out = testutil::ChildOutput(
        [&] {
          if (hook) hook();
          const std::string in = Path("input.gif"), tmpl = Path("template.gif");
          execl(tool_.c_str(), tool_.c_str(), out.c_str(), in.c_str(), tmpl.c_str(), nullptr);
          _exit(127);
        },
        &run.status);
    return run;
  }

  std::string Through(const std::string &out) const {
    return kTitle + "Reading " + Path("input.gif") + "...\nReading " + Path("template.gif") +
           "...\nUpdating...\nWriting to " + out + "...\n";
  }
  std::string Done(const std::string &out) const { return Through(out) + "Done."; }
  std::string WriteError(const std::string &out) const {
    return Through(out) + "Write Error! Can't write to " + out + "\n";
  }

  std::string dir_, tool_;
  Bytes result_;
};

// Findings gathered in a child process, where gtest's assertions do not
// reach; empty when every check held.
struct Findings {
  std::string text;
  void Check(bool ok, const std::string &what) {
    if (!ok) text += what + "\n";
  }
};

// Runs `body` in a child process with a mount namespace of its own, so that
// a small tmpfs can be mounted inside the test's directory and vanishes with
// the child. Returns what the body found.
std::string InOwnMountNamespace(const std::function<void(Findings *)> &body) {
  int status = 0;
  std::string text = testutil::ChildOutput(
      [&] {
        Findings findings;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          findings.text = std::string("no mount namespace of its own: ") + strerror(errno);
        else
          body(&findings);
        std::fputs(findings.text.c_str(), stdout);
        std::fflush(stdout);
        _exit(0);
      },
      &status);
  if (status != 0) text += "the child did not finish\n";
  return text;
}

// Why the cases that mount a tmpfs of their own cannot run here, or empty
// when they can: they need root and a mount namespace, which a chroot or a
// restricted container may refuse even to root. CI runs as root on a full
// machine and fails on any skipped test, so there they always run.
std::string WhyNoOwnMounts() {
  if (geteuid() != 0) return "needs root: mounts a tmpfs of its own";
  const std::string why = InOwnMountNamespace([](Findings *) {});
  return why.empty() ? why : "cannot mount a tmpfs of its own here: " + why;
}

bool MountTmpfs(const std::string &at, unsigned long flags, const std::string &options,
                Findings *findings) {
  mkdir(at.c_str(), 0755);
  const bool mounted = mount("morvport-test", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
  findings->Check(mounted, "tmpfs not mounted at " + at + ": " + strerror(errno));
  return mounted;
}

// Takes every free page of the file system holding `dir`.
void FillBlocks(const std::string &dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::vector<char> page(kPage, 'f');
  while (write(fd, page.data(), page.size()) > 0) {
  }
  close(fd);
}

// Takes every free inode of the file system holding `dir`.
void FillInodes(const std::string &dir) {
  for (int n = 0; n < 10000; ++n) {
    const int fd = open((dir + "/inode" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return;
    close(fd);
  }
}

// ---- Rows replaced through a file aside ----------------------------------

TEST_F(Outfile, NothingYetIsLinkedWholeOrNotAtAll) {
  const std::string out = Path("new.gif");
  EXPECT_EQ(RunTool(out, FileSizeLimit(kPage)).out, WriteError(out));
  EXPECT_EQ(access(out.c_str(), F_OK), -1) << "a failed run left a file";

  const ToolRun run = RunTool(out);
  EXPECT_EQ(run.out, Done(out));
  EXPECT_TRUE(run.Exited(0));
  EXPECT_EQ(Read(out), result_);
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"input.gif", "morvport", "new.gif", "template.gif"}));
}

TEST_F(Outfile, RegularFileIsReplacedByRenameWhateverTheNameLength) {
  for (const std::string &name : {std::string("out.gif"), LongName()}) {
    const std::string out = Path(name);
    const Bytes old = Pattern(2000, 1);
    ASSERT_TRUE(testutil::WriteFileBytes(out, old));
    chmod(out.c_str(), 0640);
    const ino_t before = Inode(out);

    const ToolRun failed = RunTool(out, FileSizeLimit(3 * kPage));
    EXPECT_EQ(failed.out, WriteError(out));
    EXPECT_TRUE(failed.Exited(1));
    EXPECT_EQ(Read(out), old) << name.size() << " characters";

    const ToolRun run = RunTool(out);
    EXPECT_EQ(run.out, Done(out));
    EXPECT_EQ(Read(out), result_) << name.size() << " characters";
    EXPECT_NE(Inode(out), before) << name.size() << " characters: written in place";
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(dir_),
              (std::vector<std::string>{"input.gif", "morvport", name, "template.gif"}));
    unlink(out.c_str());
  }
}

// Every way of putting the result in place keeps every mode bit the old
// file had, the set-user-ID and set-group-ID bits too, which the kernel
// clears when an ordinary user writes a file or gives it an owner. So the
// tool runs as an ordinary user, its own file's owner and in its group: as
// nobody where the suite runs as root.
TEST_F(Outfile, ReplacedFileKeepsItsModeBitsSetIdsIncluded) {
  struct Way {
    const char *what;
    std::function<void()> hook;
    bool hard_link;  // a second name, so that the file is written in place
  };
  const Way ways[] = {
      {"through an unnamed file", AsNobody, false},
      {"through a named file", [] { WithoutUnnamedFiles(), AsNobody(); }, false},
      {"in place", AsNobody, true},
  };
  const std::string dir = MakeDir("open", 0777);
  const std::string out = dir + "/out.gif", other = dir + "/other-name.gif";
  for (const Way &way : ways) {
    for (const mode_t mode : {mode_t(0640), mode_t(04755), mode_t(02755), mode_t(06711)}) {
      ASSERT_TRUE(testutil::WriteFileBytes(out, Pattern(2000, 3)));
      if (geteuid() == 0) {
        ASSERT_EQ(chown(out.c_str(), kNobody, kNoGroup), 0);
      }
      ASSERT_EQ(chmod(out.c_str(), mode), 0);
      if (way.hard_link) {
        ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
      }
      const ino_t before = Inode(out);
      EXPECT_EQ(RunTool(out, way.hook).out, Done(out)) << way.what << std::oct << ", " << mode;
      EXPECT_EQ(Inode(out) == before, way.hard_link) << way.what << std::oct << ", " << mode;
      EXPECT_EQ(Read(out), result_) << way.what << std::oct << ", " << mode;
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << way.what << std::oct << ", " << mode;
      EXPECT_EQ(Names(dir).size(), way.hard_link ? 2u : 1u) << way.what << ": a name left aside";
      unlink(out.c_str());
      unlink(other.c_str());
    }
  }
}

// Where no unnamed file can be had the file aside has a name from the
// start; a write that fails must take that name away again, for the old
// file and for a new one alike.
TEST_F(Outfile, FailedWriteWithoutUnnamedFilesLeavesNoNameAside) {
  const std::function<void()> limit = FileSizeLimit(kPage);
  const auto without_unnamed_and_full = [&] {
    WithoutUnnamedFiles();
    limit();
  };
  const std::string out = Path("out.gif"), fresh = Path("new.gif");
  const Bytes old = Pattern(2000, 4);
  ASSERT_TRUE(testutil::WriteFileBytes(out, old));
  for (const std::string &target : {out, fresh}) {
    const ToolRun run = RunTool(target, without_unnamed_and_full);
    EXPECT_EQ(run.out, WriteError(target));
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(Names(dir_),
              (std::vector<std::string>{"input.gif", "morvport", "out.gif", "template.gif"}))
        << target;
  }
  EXPECT_EQ(Read(out), old);
}

// A new output gets what "wb" gives a new file: 0666 under the creation
// mask, whichever way it is made.
TEST_F(Outfile, NewOutputTakesTheCreationMask) {
  struct Way {
    const char *what;
    std::function<void()> hook;
  };
  const Way ways[] = {
      {"through an unnamed file", [] {}},
      {"through a named file", WithoutUnnamedFiles},
  };
  const std::string out = Path("new.gif");
  for (const Way &way : ways) {
    for (const mode_t mask : {mode_t(002), mode_t(077), mode_t(027), mode_t(0)}) {
      const ToolRun run = RunTool(out, [&] {
        umask(mask);
        way.hook();
      });
      EXPECT_EQ(run.out, Done(out)) << way.what << std::oct << ", umask " << mask;
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << way.what << std::oct << ", umask " << mask;
      unlink(out.c_str());
    }
  }
}

// An unnamed file that cannot be linked, for any reason but a taken name,
// goes through a named file aside, which is renamed over the target: the
// target is never written in place for it, which a kill could leave a mix.
TEST_F(Outfile, UnnamedFileThatCannotBeLinkedGoesThroughANamedFile) {
  const std::string out = Path("out.gif"), fresh = Path("new.gif");
  for (const int error : {EXDEV, EPERM, ENOSPC}) {
    ASSERT_TRUE(testutil::WriteFileBytes(out, Pattern(5000, 5)));
    const ino_t before = Inode(out);
    EXPECT_EQ(RunTool(out, LinkFailsWith(error)).out, Done(out)) << strerror(error);
    EXPECT_EQ(Read(out), result_) << strerror(error);
    EXPECT_NE(Inode(out), before) << strerror(error) << ": written in place";

    EXPECT_EQ(RunTool(fresh, LinkFailsWith(error)).out, Done(fresh)) << strerror(error);
    EXPECT_EQ(Read(fresh), result_) << strerror(error);
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"input.gif", "morvport", "new.gif", "out.gif",
                                                     "template.gif"}))
        << strerror(error);
    unlink(fresh.c_str());
  }
}

// ---- Rows written in place -----------------------------------------------

TEST_F(Outfile, FileWithMoreThanOneHardLinkIsWrittenInPlace) {
  const std::string out = Path("out.gif"), other = Path("other-name.gif");
  const Bytes old = Pattern(5000, 2);
  ASSERT_TRUE(testutil::WriteFileBytes(out, old));
  ASSERT_EQ(link(out.c_str(), other.c_str()), 0);

  // The write fails part way, past the old content: both names keep it.
  EXPECT_EQ(RunTool(out, FileSizeLimit(3 * kPage)).out, WriteError(out));
  EXPECT_EQ(Read(out), old);
  EXPECT_EQ(Read(other), old);

  EXPECT_EQ(RunTool(out).out, Done(out));
  EXPECT_EQ(Read(out), result_);
  EXPECT_EQ(Read(other), result_) << "the hard links were split";
  EXPECT_EQ(Inode(out), Inode(other));
}

// A result shorter than the old file leaves none of the old file's tail,
// down to a single byte.
TEST_F(Outfile, InPlaceResultShorterThanTheOldFileCutsItToTheResult) {
  const std::string out = Path("out.gif"), other = Path("other-name.gif");
  for (const size_t longer : {size_t(1), 3 * kPage}) {
    ASSERT_TRUE(testutil::WriteFileBytes(out, Pattern(result_.size() + longer, 6)));
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    EXPECT_EQ(RunTool(out).out, Done(out)) << longer << " bytes longer";
    EXPECT_EQ(Read(out), result_) << longer << " bytes longer";
    EXPECT_EQ(Inode(out), Inode(other)) << "not written in place";
    unlink(out.c_str());
    unlink(other.c_str());
  }
}

TEST_F(Outfile, FileWhoseOwnerOrGroupCannotBeKeptIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: hands files to other users";
  // Run as nobody, who may write each file but cannot give a new one away.
  struct Case {
    const char *what;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {{"another owner", kSomeone, kNoGroup}, {"another group", kNobody, 0}};
  MakeDir("open", 0777);
  for (const Case &c : cases) {
    const std::string out = Path("open/out.gif");
    const Bytes old = Pattern(9000, 3);
    ASSERT_TRUE(testutil::WriteFileBytes(out, old));
    ASSERT_EQ(chown(out.c_str(), c.uid, c.gid), 0);
    chmod(out.c_str(), 0666);
    const ino_t before = Inode(out);

    // Old content longer than the point where the write fails: what was
    // written over is put back, and nothing is cut off.
    EXPECT_EQ(RunTool(out, [] { FileSizeLimit(2 * kPage)(), AsNobody(); }).out, WriteError(out))
        << c.what;
    EXPECT_EQ(Read(out), old) << c.what;

    EXPECT_EQ(RunTool(out, AsNobody).out, Done(out)) << c.what;
    EXPECT_EQ(Read(out), result_) << c.what;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid) << c.what;
    EXPECT_EQ(st.st_gid, c.gid) << c.what;
    EXPECT_EQ(st.st_ino, before) << c.what;
    EXPECT_EQ(Names(Path("open")), (std::vector<std::string>{"out.gif"})) << c.what;
    unlink(out.c_str());
  }
}

TEST_F(Outfile, FileInAStickyDirectoryThatRefusesTheRenameIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: hands files and directories to other users";
  // The file belongs to the directory's owner, so no protection of files in
  // sticky directories keeps "wb" from opening it.
  const std::string sticky = MakeDir("sticky", 01777);
  ASSERT_EQ(chown(sticky.c_str(), kSomeoneElse, kSomeoneElse), 0);
  const std::string out = sticky + "/out.gif";
  struct Case {
    const char *what;
    std::function<void()> hook;
  };
  const Case cases[] = {
      // The usual caller: the new file's fchown fails first.
      {"nobody", AsNobody},
      // A caller who may give files away but not rename over another's file
      // in a sticky directory: the rename itself is refused.
      {"root without CAP_FOWNER", [] { prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0); }},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(testutil::WriteFileBytes(out, Pattern(300, 4)));
    ASSERT_EQ(chown(out.c_str(), kSomeoneElse, kSomeoneElse), 0);
    chmod(out.c_str(), 0666);
    const ino_t before = Inode(out);
    const ToolRun run = RunTool(out, c.hook);
    EXPECT_EQ(run.out, Done(out)) << c.what;
    EXPECT_EQ(Read(out), result_) << c.what;
    EXPECT_EQ(Inode(out), before) << c.what;
    EXPECT_EQ(Names(sticky), (std::vector<std::string>{"out.gif"})) << c.what;
  }
}

TEST_F(Outfile, FileInADirectoryTheUserCannotWriteIsWrittenInPlace) {
  const std::string locked = MakeDir("locked", 0777);
  const std::string out = locked + "/out.gif";
  const Bytes old = Pattern(6554, 5);
  ASSERT_TRUE(testutil::WriteFileBytes(out, old));
  chmod(out.c_str(), 0666);
  chmod(locked.c_str(), 0555);

  // Where "wb" would leave the file cut short and half written.
  EXPECT_EQ(RunTool(out, [] { FileSizeLimit(kPage)(), AsNobody(); }).out, WriteError(out));
  EXPECT_EQ(Read(out), old);

  EXPECT_EQ(RunTool(out, AsNobody).out, Done(out));
  EXPECT_EQ(Read(out), result_);
  EXPECT_EQ(Names(locked), (std::vector<std::string>{"out.gif"}));
}

// As root, on a tmpfs of 32 pages and 64 inodes mounted in the test's own
// directory; the result takes four pages.
class OutfileOnSmallFileSystem : public Outfile {
 protected:
  void SetUp() override {
    const std::string why = WhyNoOwnMounts();
    if (!why.empty()) GTEST_SKIP() << why;
    Outfile::SetUp();
    fs_ = Path("fs");
  }
  // Runs the tool on fs/out.gif, which first holds `old`, after `fill` took
  // what the case takes away.
  std::string Case(const Bytes &old, const std::function<void(const std::string &)> &fill,
                   bool succeeds) {
    return InOwnMountNamespace([&](Findings *findings) {
      if (!MountTmpfs(fs_, MS_NOSUID | MS_NODEV, "size=128k,nr_inodes=64,mode=0755", findings))
        return;
      const std::string out = fs_ + "/out.gif";
      findings->Check(testutil::WriteFileBytes(out, old), "old content not written");
      const ino_t before = Inode(out);
      fill(fs_);
      const std::vector<std::string> names = Names(fs_);
      const ToolRun run = RunTool(out);
      findings->Check(run.out == (succeeds ? Done(out) : WriteError(out)), "output: " + run.out);
      findings->Check(run.Exited(succeeds ? 0 : 1), "exit status");
      findings->Check(Read(out) == (succeeds ? result_ : old),
                      succeeds ? "not the whole result" : "the old content was lost");
      findings->Check(Inode(out) == before, "not written in place");
      findings->Check(Names(fs_) == names, "files were left behind");
    });
  }
  std::string fs_;
};

TEST_F(OutfileOnSmallFileSystem, FullFileSystemIsWrittenInPlace) {
  // No page for a file aside. The old content's own pages hold a result that
  // fits in them; a longer result fails and the old content is put back.
  EXPECT_EQ(Case(Pattern(5 * kPage, 6), FillBlocks, true), "");
  EXPECT_EQ(Case(Pattern(kPage, 7), FillBlocks, false), "");
}

TEST_F(OutfileOnSmallFileSystem, FileSystemWithoutAFreeInodeIsWrittenInPlace) {
  EXPECT_EQ(Case(Pattern(kPage, 8), FillInodes, true), "");
  // No inode and no room either.
  const auto both = [](const std::string &dir) {
    FillBlocks(dir);
    FillInodes(dir);
  };
  EXPECT_EQ(Case(Pattern(kPage, 9), both, false), "");
}

// ---- What the call promises its caller -----------------------------------

// errno stays as the caller had it, success or not: of the ways the call
// tries, the last one's error would not say why the run failed.
TEST_F(Outfile, ReplacementLeavesErrnoAsItWas) {
  struct Case {
    std::string path;
    bool done;
  };
  const Case cases[] = {{Path("no-such-directory/out.gif"), false}, {Path("new.gif"), true}};
  for (const Case &c : cases) {
    errno = EDOM;
    EXPECT_EQ(platform::ReplaceFile(c.path.c_str(), "GIF", 3), c.done) << c.path;
    EXPECT_EQ(errno, EDOM) << c.path;
  }
}

// ---- Rows that are not regular files -------------------------------------

TEST_F(Outfile, DevicesAndPipesAreWrittenAsWbWould) {
  // A pipe the test drains: it receives the result as it is, nothing more.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  Bytes drained;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      drained.insert(drained.end(), buffer, buffer + n);
    close(fd);
  });
  EXPECT_EQ(RunTool(fifo).out, Done(fifo));
  // Should the tool never have opened the pipe, this lets the reader go.
  const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  reader.join();
  EXPECT_EQ(drained, result_);

  const std::string why = WhyNoOwnMounts();
  if (!why.empty()) GTEST_SKIP() << why << ", where it makes device nodes";
  // The devices that discard every write and fail every write, made on a
  // file system of the test's own, which honours device nodes.
  EXPECT_EQ(
      InOwnMountNamespace([&](Findings *findings) {
        const std::string dev = Path("dev");
        if (!MountTmpfs(dev, MS_NOSUID, "size=16k", findings)) return;
        const std::string null = dev + "/null", full = dev + "/full";
        findings->Check(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod null");
        findings->Check(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0, "mknod full");
        const ToolRun discarded = RunTool(null), refused = RunTool(full);
        findings->Check(discarded.out == Done(null) && discarded.Exited(0), discarded.out);
        findings->Check(refused.out == WriteError(full) && refused.Exited(1), refused.out);
        for (const std::string &device : {null, full}) {
          struct stat st;
          findings->Check(lstat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode),
                          device + " was replaced");
        }
      }),
      "");
}

TEST_F(Outfile, LoopOfSymbolicLinksIsAWriteError) {
  ASSERT_EQ(symlink("b.gif", Path("a.gif").c_str()), 0);
  ASSERT_EQ(symlink("a.gif", Path("b.gif").c_str()), 0);
  ASSERT_EQ(symlink("self.gif", Path("self.gif").c_str()), 0);
  for (const char *name : {"a.gif", "self.gif"}) {
    const ToolRun run = RunTool(Path(name));
    EXPECT_EQ(run.out, WriteError(Path(name)));
    EXPECT_TRUE(run.Exited(1));
  }
  for (const char *name : {"a.gif", "b.gif", "self.gif"}) {
    struct stat st;
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " was replaced";
  }
  EXPECT_EQ(Names(dir_).size(), 6u);
}

// ---- Runs that end early --------------------------------------------------

// A tool built for plain POSIX (MORVPORT_PLAIN_POSIX) never asks for them.
bool HasUnnamedFiles(const std::string &dir) {
  if (MORVPORT_PLAIN_POSIX_TOOL) return false;
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(Outfile, KilledReplacementLeavesTheOldOrTheNewFileWhole) {
  const std::vector<std::string> names = {"out.gif", LongName()};
  const bool unnamed = HasUnnamedFiles(dir_);
  const Bytes old = Pattern(5000, 10);
  // Kills spread over a whole run and a little past it: most land before
  // the rename, some after, a few within the write.
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RunTool(Path("calibration.gif"));
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  unlink(Path("calibration.gif").c_str());
  std::sort(runs.begin(), runs.end());
  std::mt19937 random(kKillSeed);
  std::uniform_real_distribution<double> delay(0, runs[2] * 1.2);

  int kept = 0, replaced = 0, named_between_link_and_rename = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    const std::string &name = names[size_t(kill_number) % names.size()];
    const std::string out = Path(name);
    ASSERT_TRUE(testutil::WriteFileBytes(out, old));
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string in = Path("input.gif"), tmpl = Path("template.gif");
      const int sink = open(Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(sink, STDOUT_FILENO);
      execl(tool_.c_str(), tool_.c_str(), out.c_str(), in.c_str(), tmpl.c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const Bytes now = Read(out);
    unlink(out.c_str());
    ASSERT_TRUE(now == old || now == result_) << "kill " << kill_number << " left " << now.size()
                                              << " bytes at " << name.size() << "-character name";
    (now == old ? kept : replaced)++;
    std::vector<std::string> left;
    for (const std::string &n : Names(dir_))
      if (n != "input.gif" && n != "template.gif" && n != "morvport" && n != "stdout")
        left.push_back(n);
    if (left.empty()) continue;
    ASSERT_EQ(left.size(), 1u) << "kill " << kill_number << " left " << left[0] << " and more";
    ASSERT_TRUE(IsTempName(left[0])) << "kill " << kill_number << " left " << left[0];
    if (unnamed) {
      // The one instant a file has a name aside: a kill during the link
      // finds it whole and flushed, and the target not yet replaced. No
      // call names a file and replaces another at once.
      EXPECT_EQ(Read(Path(left[0])), result_) << "kill " << kill_number;
      EXPECT_EQ(now, old) << "kill " << kill_number;
      ++named_between_link_and_rename;
    }
    unlink(Path(left[0]).c_str());
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(replaced, 0);
  // That instant is one system call of a run; were the file named before
  // its write or its flush, far more kills would find it.
  EXPECT_LE(named_between_link_and_rename, kKills / 10);
  std::printf("%d kills: %d kept the old file, %d found the new one, %d between link and rename\n",
              kKills, kept, replaced, named_between_link_and_rename);
}

// Stops the tool at its first fsync, where the named temporary file holds
// the whole result, sends `sig` and lets it go on. Returns the wait status.
int SignalAtFirstFsync(const std::string &tool, const std::vector<std::string> &args, int sig,
                       std::vector<std::string> *seen, const std::string &dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int sink = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(sink, STDOUT_FILENO);
    close(sink);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    WithoutUnnamedFiles();
    std::vector<char *> argv{const_cast<char *>(tool.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int pass = 0;
  while (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(intptr_t(pass))) == 0) {
    pass = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == __NR_fsync) {
      *seen = Names(dir);
      kill(pid, sig);
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      break;
    }
  }
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(Outfile, SignalsRemoveTheNamedTemporaryFile) {
  const std::string out = Path("out.gif");
  const Bytes old = Pattern(700, 11);
  const std::vector<std::string> others = {"input.gif", "morvport", "out.gif", "stdout",
                                           "template.gif"};

  // Where there are no unnamed files the result is written under a name
  // aside and renamed like any other.
  ASSERT_TRUE(testutil::WriteFileBytes(out, old));
  const ino_t before = Inode(out);
  EXPECT_EQ(RunTool(out, WithoutUnnamedFiles).out, Done(out));
  EXPECT_EQ(Read(out), result_);
  EXPECT_NE(Inode(out), before);

  const std::vector<std::string> args = {out, Path("input.gif"), Path("template.gif")};
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_TRUE(testutil::WriteFileBytes(out, old));
    std::vector<std::string> seen;
    const int status = SignalAtFirstFsync(tool_, args, sig, &seen, dir_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": " << status;
    // The stop came where the file aside has its name...
    ASSERT_EQ(seen.size(), others.size() + 1) << strsignal(sig);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), IsTempName)) << strsignal(sig);
    // ...and the signal took it away, leaving the old file.
    EXPECT_EQ(Names(dir_), others) << strsignal(sig);
    EXPECT_EQ(Read(out), old) << strsignal(sig);
  }
}

}  // namespace
