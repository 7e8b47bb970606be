// The POSIX file layer against real conditions on a real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "file_ops.h"
#include "package_format.h"
#include "paused_run.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::expectFailure;
using test::readBytes;
using test::writeBytes;

class FileOpsPosix : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes content = test::makeImage(5000, 3);
  NativePath at(const char* name) const { return (dir / name).native(); }
  TemporaryFile write(const NativePath& path, const Bytes& bytes = {}) {
    return writeFileDurably(path, bytes.empty() ? content : bytes, at("no-model"));
  }
};

TEST_F(FileOpsPosix, ReadFailuresCarryTheirMessages) {
  fs::create_directory(dir / "a-directory");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // must not block the read
  writeBytes(dir / "empty", {});
  {
    std::ofstream(dir / "too-big");
    fs::resize_file(dir / "too-big", maxPackageSize + 1);  // sparse: costs no disk
  }
  expectFailure([&] { readWholeFile(at("missing"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("a-directory"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("fifo"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("empty"), maxPackageSize); }, "Invalid file size");
  expectFailure([&] { readWholeFile(at("too-big"), maxPackageSize); }, "Invalid file size");
}

TEST_F(FileOpsPosix, ReadsAFileOfExactlyTheLimit) {
  {
    std::ofstream(dir / "limit");
    fs::resize_file(dir / "limit", maxPackageSize);
  }
  const PackageImage image = readWholeFile(at("limit"), maxPackageSize);
  ASSERT_EQ(image.size(), maxPackageSize);
  EXPECT_TRUE(std::all_of(image.data(), image.data() + image.size(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(FileOpsPosix, ReadsExactlyTheFileBytes) {
  writeBytes(dir / "package", content);
  const PackageImage image = readWholeFile(at("package"), maxPackageSize);
  EXPECT_EQ(Bytes(image.data(), image.data() + image.size()), content);
}

TEST_F(FileOpsPosix, WriteCreatesAFreshFileAndReplacesAStaleOne) {
  const TemporaryFile fresh = write(at("fresh"));
  EXPECT_EQ(readBytes(dir / "fresh"), content);
  writeBytes(dir / "stale", Bytes(20000, 0xEE));  // longer than the new content
  const TemporaryFile replaced = write(at("stale"));
  EXPECT_EQ(readBytes(dir / "stale"), content);
}

TEST_F(FileOpsPosix, AFileThatIsNotMovedIsDeleted) {
  { const TemporaryFile dropped = write(at("dropped")); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dropped")));
}

TEST_F(FileOpsPosix, CreateFailures) {
  expectFailure([&] { write(at("missing-dir/app.installing")); }, "Could not create file");
  fs::create_directories(dir / "busy.installing" / "child");
  expectFailure([&] { write(at("busy.installing")); }, "Could not create file");
  EXPECT_TRUE(fs::is_directory(dir / "busy.installing" / "child"));
}

TEST_F(FileOpsPosix, PlantedLinksNeverRedirectTheWrite) {
  const Bytes victimBytes(100, 'v');
  const Bytes targetBytes(100, 't');
  writeBytes(dir / "victim", victimBytes);
  writeBytes(dir / "target", targetBytes);
  fs::create_symlink(dir / "victim", dir / "sym.installing");
  fs::create_hard_link(dir / "target", dir / "target.installing");

  const TemporaryFile sym = write(at("sym.installing"));
  const TemporaryFile hard = write(at("target.installing"));

  EXPECT_EQ(readBytes(dir / "victim"), victimBytes);
  EXPECT_EQ(readBytes(dir / "target"), targetBytes);
  EXPECT_FALSE(fs::is_symlink(dir / "sym.installing"));
  EXPECT_EQ(readBytes(dir / "sym.installing"), content);
  EXPECT_EQ(fs::hard_link_count(dir / "target"), 1u);
  EXPECT_EQ(readBytes(dir / "target.installing"), content);
}

TEST_F(FileOpsPosix, PermissionBitsComeFromTheModelWithoutSetuid) {
  writeBytes(dir / "app", {1});
  ASSERT_EQ(::chmod(at("app").c_str(), 04751), 0);
  const TemporaryFile kept = writeFileDurably(at("app.installing"), content, at("app"));
  EXPECT_EQ(fs::status(dir / "app.installing").permissions(), static_cast<fs::perms>(0751));

  const mode_t oldMask = ::umask(027);
  const TemporaryFile fresh = writeFileDurably(at("new.installing"), content, at("new"));
  ::umask(oldMask);
  EXPECT_EQ(fs::status(dir / "new.installing").permissions(), static_cast<fs::perms>(0750));
}

TEST_F(FileOpsPosix, ReplaceMovesTheFileOver) {
  writeBytes(dir / "app", Bytes(10, 'o'));
  replaceFile(write(at("app.installing")), at("app"));
  EXPECT_EQ(readBytes(dir / "app"), content);
  EXPECT_FALSE(fs::exists(dir / "app.installing"));

  // A bare file name resolves against the working directory.
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  replaceFile(write("relative.installing"), "relative");
  fs::current_path(oldCwd);
  EXPECT_EQ(readBytes(dir / "relative"), content);
}

TEST_F(FileOpsPosix, ReplaceFailuresLeaveTheTargetAloneAndNoFile) {
  // A directory is refused before anything is created.
  fs::create_directories(dir / "app-dir" / "child");
  expectFailure([&] { writeFileDurably(at("app-dir.installing"), content, at("app-dir")); },
                "Could not replace application");
  EXPECT_TRUE(fs::is_directory(dir / "app-dir" / "child"));
  EXPECT_FALSE(fs::exists(dir / "app-dir.installing"));

  // The move itself fails: the temporary file goes with the failure.
  expectFailure([&] { replaceFile(write(at("app.installing")), at("missing-dir/app")); },
                "Could not replace application");
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
}

TEST_F(FileOpsPosix, DeleteIsQuietAndLeavesAHeldFileAlone) {
  writeBytes(dir / "x.installing", content);
  deleteFileQuietly(at("x.installing"));
  EXPECT_FALSE(fs::exists(dir / "x.installing"));
  deleteFileQuietly(at("x.installing"));  // missing: no error

  // Another installer's file, still being worked on, is not ours to delete.
  const TemporaryFile held = write(at("held.installing"));
  deleteFileQuietly(at("held.installing"));
  EXPECT_EQ(readBytes(dir / "held.installing"), content);
}

// A temporary file whose name is no longer its own to remove (marked moved:
// after a move, or a failed one that kept both names) leaves the signal
// handler disarmed: a later signal ends the process as it would without
// one, and removes nothing. In a fork, so that the signal ends only it.
TEST_F(FileOpsPosix, TheHandlerIsDisarmedOnEveryPathOutOfTheDestructor) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "marked moved" : "not moved");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        TemporaryFile file = write(at("app.installing"));
        if (moved) file.markMoved();
      }
      ::raise(SIGTERM);
      ::_exit(0);  // not reached when SIGTERM has its default action
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Not moved: the destructor removed it. Moved: left to whoever moved it.
    EXPECT_EQ(fs::exists(dir / "app.installing"), moved);
    fs::remove(dir / "app.installing");
  }
}

// --- The protocol under conditions the earlier rounds missed ---------------
// Each run is a fork of the test, stopped at the protocol's steps where a
// case needs it (paused_run.h).

using posix::Step;
using test::PausedRun;
using test::RunOptions;

constexpr uid_t nobody = 65534;
bool isRoot() { return ::geteuid() == 0; }

class Protocol : public testing::Test, protected test::ScheduleFiles {
 protected:
  void SetUp() override { reset(); }
  // Runs as another user than the directory's owner need: nobody where the
  // test is root (who would pass every permission check), else the caller.
  RunOptions asAnOrdinaryUser() {
    RunOptions options;
    if (isRoot()) {
      options.user = nobody;
      EXPECT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
      EXPECT_EQ(::chown(target().c_str(), nobody, nobody), 0);
    }
    return options;
  }
};

// A umask that takes the owner's read bit must not make the temporary file
// one its own user's next installer cannot probe: that installer waits for
// the live one instead of failing, and takes over once it is killed.
TEST_F(Protocol, AUmaskNeverChangesTheTemporaryFilesMode) {
  for (const mode_t mask : {0477, 0577, 0777}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask >> 6) + std::to_string((mask >> 3) & 7) +
                 std::to_string(mask & 7));
    SetUp();
    RunOptions options = asAnOrdinaryUser();
    options.umask = mask;
    PausedRun a(packageA(), target(), options);
    ASSERT_TRUE(a.runTo(Step::written));
    struct stat temporaryStatus {};
    ASSERT_EQ(::stat(temporary().c_str(), &temporaryStatus), 0);
    EXPECT_EQ(temporaryStatus.st_mode & 07777, 0600u);
    PausedRun b(packageB(), target(), options);
    const auto at = b.advance(10);
    ASSERT_TRUE(at.has_value()) << "the second installer gave up at once";
    EXPECT_EQ(*at, Step::waiting);
    a.kill();
    EXPECT_EQ(b.finish(), 0);
    EXPECT_EQ(readBytes(target()), imageB);
    EXPECT_TRUE(strays().empty());
  }
}

// A directory its user may write and search but not read (cp and mv work
// there) takes an install too.
TEST_F(Protocol, DirectoriesThatCannotBeReadStillTakeAnInstall) {
  for (const mode_t mode : {0333, 0300, 0700}) {
    SCOPED_TRACE("directory mode 0" + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                 std::to_string(mode & 7));
    SetUp();
    const RunOptions options = asAnOrdinaryUser();
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    PausedRun a(packageA(), target(), options);
    EXPECT_EQ(a.finish(), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(readBytes(target()), imageA);
    EXPECT_TRUE(strays().empty());
  }
}

// The owner and group the target had: a chown that would change nothing is
// never made (FAT over FUSE says ENOSYS to every chown), and one the file
// system cannot make leaves the file the caller's, as one not permitted
// does. Any other failure fails the install.
TEST_F(Protocol, GivingTheFileItsOwner) {
  const struct {
    const char* name;
    bool ownedByAnother;
    int chownError;
    int status;
  } cases[] = {
      {"the caller's own target, chown would fail", false, EIO, 0},
      {"not supported (ENOSYS)", true, ENOSYS, 0},
      {"not supported (EOPNOTSUPP)", true, EOPNOTSUPP, 0},
      {"not permitted", true, EPERM, 0},
      {"an I/O error", true, EIO, 1},
  };
  if (!isRoot()) GTEST_SKIP() << "skipped all: giving the target to another user needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.ownedByAnother) {
      ASSERT_EQ(::chown(target().c_str(), nobody, nobody), 0);
    }
    RunOptions options;
    options.faults[Step::beforeChown] = c.chownError;
    PausedRun a(packageA(), target(), options);
    bool chowned = false;
    while (const auto step = a.next()) chowned = chowned || *step == Step::beforeChown;
    EXPECT_EQ(a.finish(), c.status);
    EXPECT_EQ(chowned, c.ownedByAnother);
    EXPECT_EQ(readBytes(target()), c.status == 0 ? imageA : oldImage);
    EXPECT_EQ(fs::status(target()).permissions(), static_cast<fs::perms>(0755));
    EXPECT_TRUE(strays().empty());
  }
}

// Second names left without their temporary name: by a run killed after a
// late removal took its temporary name, or in the middle of a move without
// links. The next run removes them; a live installer's, and a user's file
// that merely looks like one, it leaves alone.
TEST_F(Protocol, OrphanedSecondNamesAreRemovedByTheNextRun) {
  RunOptions withoutLinks;
  withoutLinks.faults[Step::beforeLink] = EXDEV;
  const struct {
    const char* name;
    RunOptions options;
    bool lateRemoval;
  } cases[] = {
      {"killed between link and rename after a late removal", RunOptions(), true},
      {"killed between the two renames of a move without links", withoutLinks, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PausedRun a(packageA(), target(), c.options);
    ASSERT_TRUE(a.runTo(Step::linked));
    if (c.lateRemoval) {
      ASSERT_EQ(::unlink(temporary().c_str()), 0);
    }
    a.kill();
    ASSERT_EQ(strays().size(), 1u);
    const std::string orphan = strays().front();
    EXPECT_EQ(orphan.rfind("app.installing.", 0), 0u) << orphan;
    PausedRun b(packageB(), target());
    EXPECT_EQ(b.finish(), 0);
    EXPECT_EQ(readBytes(target()), imageB);
    EXPECT_TRUE(strays().empty());
  }

  SCOPED_TRACE("a live installer's second name, and a look-alike");
  SetUp();
  writeBytes(dir / "app.installing.1", Bytes(10, 'u'));  // inode 1 is no file's here
  PausedRun a(packageA(), target(), withoutLinks);
  ASSERT_TRUE(a.runTo(Step::linked));
  const std::vector<std::string> live = strays();
  PausedRun b(packageB(), target());
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(strays(), live);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(readBytes(target()), imageA);
  EXPECT_EQ(strays(), std::vector<std::string>{"app.installing.1"});
}

// Signals at each step. Those a program may catch remove the temporary file
// before the move (exit 1), and wait for the move's end during it. The
// kernel's real-time signals 32 and 33, which the C library keeps for
// itself, cannot be caught: like SIGKILL, they leave what the next run
// removes.
TEST_F(Protocol, SignalsAtEveryStep) {
  enum class Fate { removed, ignored, notCaught };
  const struct {
    const char* name;
    int number;
    Fate fate;
  } signals[] = {
      {"SIGTERM", SIGTERM, Fate::removed},
      {"SIGINT", SIGINT, Fate::removed},
      {"SIGHUP", SIGHUP, Fate::removed},
      {"SIGQUIT", SIGQUIT, Fate::removed},
      {"SIGUSR1", SIGUSR1, Fate::removed},
      {"SIGALRM", SIGALRM, Fate::removed},
      {"SIGPIPE", SIGPIPE, Fate::removed},
      {"SIGRTMIN", SIGRTMIN, Fate::removed},
      {"SIGRTMIN+2", SIGRTMIN + 2, Fate::removed},
      {"SIGRTMAX", SIGRTMAX, Fate::removed},
      {"SIGUSR1, ignored by the caller", SIGUSR1, Fate::ignored},
      {"SIGHUP, ignored by the caller", SIGHUP, Fate::ignored},
      {"signal 32", 32, Fate::notCaught},
      {"signal 33", 33, Fate::notCaught},
      {"SIGKILL", SIGKILL, Fate::notCaught},
  };
  const struct {
    Step step;
    bool duringTheMove;
  } steps[] = {
      {Step::claimed, false}, {Step::written, false}, {Step::flushed, false},
      {Step::linked, true},   {Step::renamed, true},
  };
  // qemu-user keeps the highest real-time signal for itself: a guest's
  // SIGRTMAX never arrives.
  const bool underAnEmulator = std::getenv("QEV_WRAPPER") != nullptr;
  for (const auto& signal : signals) {
    if (underAnEmulator && signal.number == SIGRTMAX) {
      std::printf("skipped under the emulator: %s (it never arrives)\n", signal.name);
      continue;
    }
    for (const auto& at : steps) {
      SCOPED_TRACE(std::string(signal.name) + " at " + test::stepName(at.step));
      SetUp();
      RunOptions options;
      if (signal.fate == Fate::ignored) options.ignoredSignal = signal.number;
      PausedRun a(packageA(), target(), options);
      ASSERT_TRUE(a.runTo(at.step));
      const int status = a.kill(signal.number);
      const Bytes now = readBytes(target());
      switch (signal.fate) {
        case Fate::removed:
          // Before the move: removed, exit 1. During it: deferred until the
          // new image is in place, then the default action.
          EXPECT_EQ(status, at.duringTheMove ? -1 : 1);
          EXPECT_EQ(now, at.duringTheMove ? imageA : oldImage);
          EXPECT_TRUE(strays().empty());
          break;
        case Fate::ignored:
          EXPECT_EQ(status, 0);
          EXPECT_EQ(now, imageA);
          EXPECT_TRUE(strays().empty());
          break;
        case Fate::notCaught:
          EXPECT_TRUE(now == oldImage || now == imageA);
          break;
      }
      PausedRun next(packageB(), target());
      EXPECT_EQ(next.finish(), 0);
      EXPECT_EQ(readBytes(target()), imageB);
      EXPECT_TRUE(strays().empty());
    }
  }
}

// A move whose rename fails keeps the handler armed only while the temporary
// name is still this file's to remove. A signal held back during that move
// arrives once it has failed: where the second name could be removed, the
// handler removes the temporary name too (exit 1, nothing left); where it
// could not (the directory made read-only at that moment), both names stay
// for the next run, and the handler removes neither: taking the temporary
// name alone would leave the second name an orphan, which no run finds in a
// directory it cannot list.
TEST_F(Protocol, ASignalDuringAFailedMoveRemovesOnlyWhatIsStillTheRunsOwn) {
  const struct {
    const char* name;
    bool secondNameRemovable;
  } cases[] = {
      {"a directory put at the target: the rename fails, the second name goes", true},
      {"the directory made read-only: neither the rename nor the removal can be done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PausedRun a(packageA(), target(), asAnOrdinaryUser());
    ASSERT_TRUE(a.runTo(Step::linked));
    struct stat temporaryStatus {};
    ASSERT_EQ(::stat(temporary().c_str(), &temporaryStatus), 0);
    const std::string second = "app.installing." + std::to_string(temporaryStatus.st_ino);
    if (c.secondNameRemovable) {
      fs::remove(target());
      fs::create_directory(target());
      writeBytes(target() / "keep", oldImage);  // not empty: no rename may replace it
    } else {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    }
    const int status = a.kill(SIGTERM);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    if (c.secondNameRemovable) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(strays().empty());
      fs::remove_all(target());
      writeBytes(target(), oldImage);
    } else {
      EXPECT_EQ(status, -1);  // nothing armed: the signal's own default action
      EXPECT_EQ(readBytes(target()), oldImage);
      std::vector<std::string> left = strays();
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"app.installing", second}));
    }
    PausedRun next(packageB(), target(), asAnOrdinaryUser());
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(readBytes(target()), imageB);
    EXPECT_TRUE(strays().empty());
  }
}

// Without /proc the second name is linked from the descriptor itself (root
// may). A name planted there fails the install: it must never bring back a
// move by the temporary name.
TEST_F(Protocol, WithoutProcANamePlantedAtTheSecondNameFailsTheInstall) {
  if (!isRoot()) GTEST_SKIP() << "skipped: a system without /proc is made in a mount namespace";
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a file planted at the second name" : "nothing planted");
    SetUp();
    RunOptions options;
    options.withoutProc = true;
    PausedRun a(packageA(), target(), options);
    if (!a.runTo(Step::flushed)) {
      // Making the namespace's mounts private needs "/" to be a mount point,
      // which it is not in a chroot: hiding /proc there would hide it for
      // everyone.
      if (a.finish() == 99) GTEST_SKIP() << "skipped: no private mount namespace here (a chroot?)";
      FAIL() << "the run ended before its flush";
    }
    struct stat temporaryStatus {};
    ASSERT_EQ(::stat(temporary().c_str(), &temporaryStatus), 0);
    const fs::path second = dir / ("app.installing." + std::to_string(temporaryStatus.st_ino));
    const Bytes plantedBytes(10, 'p');
    if (planted) writeBytes(second, plantedBytes);
    const int status = a.finish();
    ASSERT_NE(status, 99) << "could not set up a system without /proc";
    EXPECT_EQ(status, planted ? 1 : 0);
    EXPECT_EQ(readBytes(target()), planted ? oldImage : imageA);
    if (planted) {
      EXPECT_EQ(readBytes(second), plantedBytes);
      fs::remove(second);
    }
    EXPECT_TRUE(strays().empty());
  }
}

}  // namespace
}  // namespace qev
