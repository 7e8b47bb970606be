// The POSIX programs in hostile or unlucky surroundings: other users' locks,
// odd targets, ownership, resource limits and termination signals. Each case
// runs the real binaries; cases that need root, setpriv or strace skip
// cleanly where those are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_ops.h"
#include "process_runner.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;
using test::runCommand;
using test::RunResult;
using test::writeBytes;

const std::string installer = QEV_DEFAULT_INSTALLER;
const std::string packageTool = QEV_DEFAULT_PACKAGE_TOOL;
constexpr uid_t nobody = 65534;

bool isRoot() { return ::geteuid() == 0; }

bool have(const std::string& tool) {
  test::TempDir out;
  return runCommand({"sh", "-c", "command -v " + tool}, out.path()).status == 0;
}

// The id of a process that has ended and been reaped: package_update told
// to wait for it starts at once.
pid_t idOfAnEndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  return child;
}

// A write lock on `path` held by this test process, as a live installer would
// hold its temporary file.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0);
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

class Hostile : public testing::Test, protected test::InstallFiles {
 protected:
  Hostile() : InstallFiles("app") {}
  const Bytes image = test::makeImage(70000, 41);
  const Bytes package = test::makePackage(image);
  const Bytes oldTarget = Bytes(3000, 'o');

  void SetUp() override {
    // Others must be able to enter and read the directory for the cases
    // where an unprivileged user tries to get in the way.
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    writeBytes(pkg(), package);
    writeBytes(target(), oldTarget);
  }

  RunResult install(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {installer, pkg().string(), target().string()});
    return runCommand(argv, scratch.path());
  }
  void expectInstalled(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(target()), image);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
  }
  void expectUntouched(const RunResult& r) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readBytes(target()), oldTarget);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
  }
};

// Readers of the directory or of a leftover temporary file can take flock
// and read locks; none of them may stall or fail an install.
TEST_F(Hostile, LocksOthersCanTakeNeverStallTheInstall) {
  if (!have("flock")) GTEST_SKIP() << "flock(1) is missing";
  const bool canDrop = isRoot() && have("setpriv");
  const std::string asNobody = canDrop ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const struct {
    const char* name;
    bool needsLeftover;
    std::string holder;  // a shell command that holds a lock until killed
  } cases[] = {
      {"flock on the directory", false, asNobody + "flock " + dir.path().string() + " sleep 60"},
      {"shared flock on the directory", false,
       asNobody + "flock -s " + dir.path().string() + " sleep 60"},
      {"flock on a readable leftover", true,
       asNobody + "flock " + temporary().string() + " sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(target(), oldTarget);
    if (c.needsLeftover) {
      writeBytes(temporary(), Bytes(10, 's'));
      fs::permissions(temporary(), static_cast<fs::perms>(0644));
    }
    test::TempDir holderOut;
    test::Program::Running holder =
        test::startCommand({"sh", "-c", "exec " + c.holder}, holderOut.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it take the lock
    const auto start = std::chrono::steady_clock::now();
    expectInstalled(install());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::kill(holder.pid(), SIGKILL);
    holder.finish();
  }
}

// An update script serialised the usual way, with flock(1) on the directory.
TEST_F(Hostile, RunsUnderFlockOnItsOwnDirectory) {
  if (!have("flock")) GTEST_SKIP() << "flock(1) is missing";
  expectInstalled(install({"flock", dir.path().string()}));
}

// A live installer's temporary file: the next one waits for it, and gives up
// after the limit with nothing changed.
TEST_F(Hostile, WaitsForAnotherInstallerThenGivesUp) {
  writeBytes(temporary(), Bytes(10, 'h'));
  {
    HeldWriteLock held(temporary());
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = install();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readBytes(target()), oldTarget);
    EXPECT_EQ(readBytes(temporary()), Bytes(10, 'h')) << "another installer's file was touched";
    EXPECT_GE(waited, std::chrono::seconds(temporaryFileWaitSeconds));
    EXPECT_LT(waited, std::chrono::seconds(temporaryFileWaitSeconds + 10));
  }
  // Released while the next installer waits: it goes ahead.
  auto held = std::make_unique<HeldWriteLock>(temporary());
  test::Program::Running run =
      test::startCommand({installer, pkg().string(), target().string()}, scratch.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readBytes(target()), oldTarget) << "did not wait for the lock";
  held.reset();
  expectInstalled(run.finish());
}

// This process's write lease on `path` (which needs the file open for
// writing). A lease break is announced by SIGIO, which would end this test
// process: ignored while the lease exists.
class WriteLease {
 public:
  explicit WriteLease(const fs::path& path)
      : previous_(::signal(SIGIO, SIG_IGN)), fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return;
    error_ = errno;  // of the open or of the lease
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  ~WriteLease() {
    release();
    ::signal(SIGIO, previous_);
  }
  bool held() const { return fd_ >= 0; }
  std::string why() const { return std::strerror(error_); }
  // Whether an open by someone else has begun to break it.
  bool breaking() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
  void release() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(std::exchange(fd_, -1));
  }

 private:
  sighandler_t previous_;
  int fd_;
  int error_ = 0;
};

// A package under another process's write lease is opened as any program
// opens it: the open waits until the lease holder lets go, rather than
// failing at once because the installer opens with O_NONBLOCK.
TEST_F(Hostile, APackageUnderALeaseIsWaitedFor) {
  WriteLease lease(pkg());
  if (!lease.held()) GTEST_SKIP() << "no write lease here: " << lease.why();
  test::Program::Running run =
      test::startCommand({installer, pkg().string(), target().string()}, scratch.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readBytes(target()), oldTarget);
  lease.release();
  expectInstalled(run.finish());
}

TEST_F(Hostile, TargetsThatAreNotFilesAreRefusedUntouched) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socketPath = dir / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::vector<std::pair<const char*, fs::path>> cases = {{"fifo", fifo}, {"socket", socketPath}};
  const fs::path device = dir / "null";
  if (isRoot() && ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    cases.emplace_back("character device", device);
  }
  for (const auto& [name, node] : cases) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    EXPECT_EQ(runCommand({installer, pkg().string(), node.string()}, scratch.path()).status, 1);
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(fs::exists(fs::symlink_status(node.string() + ".installing")));
  }
  ::close(sock);
}

TEST_F(Hostile, KeepsOwnerGroupAndMode) {
  if (!isRoot()) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(target().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(target().c_str(), 0750), 0);
  expectInstalled(install());
  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(info.st_gid, nobody);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(Hostile, AFileSizeLimitIsAnOrdinaryFailure) {
  // 16 KiB, far below the 70 KB image: the write fails with EFBIG.
  const std::string limited = "ulimit -f 32; exec \"$0\" \"$@\"";
  expectUntouched(install({"sh", "-c", limited}));
  writeBytes(dir / "image", image);
  const RunResult create = runCommand({"sh", "-c", limited, packageTool, "create",
                                       (dir / "image").string(), (dir / "new.pkg").string()},
                                      scratch.path());
  EXPECT_EQ(create.status, 1);
  EXPECT_FALSE(fs::exists(dir / "new.pkg"));
  EXPECT_FALSE(fs::exists(dir / "new.pkg.installing"));
}

// strace with `options`, its output discarded.
std::vector<std::string> straced(std::vector<std::string> options) {
  options.insert(options.begin(), {"-o", "/dev/null"});
  return test::straced(options);
}

// An install held by strace at its first fsync, the temporary file's flush,
// for `seconds`: time for a case to act while the temporary file exists and
// its installer holds it. `prefix` runs before the installer (setpriv, a
// shell that ignores a signal).
class HeldInstall {
 public:
  HeldInstall(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
              const fs::path& temporary, double seconds = 1.5) {
    std::vector<std::string> argv =
        straced({"-e", "trace=fsync", "-e",
                 "inject=fsync:delay_enter=" + std::to_string(static_cast<long>(seconds * 1e6)) +
                     ":when=1"});
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(installer);
    argv.insert(argv.end(), args.begin(), args.end());
    traced_ = test::startCommand(argv, out_.path());
    // The installer is strace's child (setpriv and sh exec into it); wait for
    // it and for its temporary file.
    for (int i = 0; i < 300 && (child_ < 0 || !fs::exists(temporary)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream children("/proc/" + std::to_string(traced_.pid()) + "/task/" +
                             std::to_string(traced_.pid()) + "/children");
      children >> child_;
      if (!children) child_ = -1;
    }
  }
  bool started() const { return child_ > 0; }
  void signal(int number) const { ::kill(child_, number); }
  RunResult finish() { return traced_.finish(); }

 private:
  test::TempDir out_;
  test::Program::Running traced_;
  int child_ = -1;
};

// Every signal whose default ends the process, while the temporary file is
// being flushed: the file is removed and the run is a failure. A signal the
// caller ignores stays ignored.
TEST_F(Hostile, TerminatingSignalsRemoveTheTemporaryFile) {
  if (!test::straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const struct {
    int signal;
    bool ignoredByCaller;
    // The real binary's handler, and a caller's ignored signal; every other
    // signal at every step is Protocol.SignalsAtEveryStep's, in-process.
  } cases[] = {{SIGTERM, false}, {SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignoredByCaller ? ", ignored" : ""));
    writeBytes(target(), oldTarget);
    std::vector<std::string> prefix;
    if (c.ignoredByCaller) {
      prefix = {"sh", "-c", "trap '' " + std::to_string(c.signal) + "; exec \"$0\" \"$@\""};
    }
    HeldInstall held(prefix, {pkg().string(), target().string()}, temporary());
    ASSERT_TRUE(held.started());
    ASSERT_TRUE(fs::exists(temporary()));
    held.signal(c.signal);
    if (c.ignoredByCaller) {
      expectInstalled(held.finish());
    } else {
      expectUntouched(held.finish());
    }
  }
}

// What others may do while an installer holds its temporary file: none of it
// may make that installer move anything but its own, whole image.
TEST_F(Hostile, OthersActingDuringAnInstallNeverGetAWrongFileMoved) {
  if (!test::straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const bool canDrop = isRoot() && have("setpriv");
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  writeBytes(dir / "bad.pkg", Bytes(700, 'b'));
  const struct {
    const char* name;
    bool needsNobody;
    std::function<void()> act;
  } cases[] = {
      // A failed run deletes leftovers, never a live installer's file, even
      // one it can only read (a read-only target, an installer that is not root).
      {"a failing run beside it", false,
       [&] {
         EXPECT_EQ(
             runCommand({installer, (dir / "bad.pkg").string(), target().string()}, scratch.path())
                 .status,
             1);
       }},
      {"a failing run of the same user, read-only target", true,
       [&] {
         std::vector<std::string> argv = asNobody;
         argv.insert(argv.end(), {installer, (dir / "bad.pkg").string(), target().string()});
         EXPECT_EQ(runCommand(argv, scratch.path()).status, 1);
       }},
      // Something swaps the name under the held file: what stands there now is
      // never moved in the installer's name; it writes its image again.
      {"the temporary name taken over", false,
       [&] {
         fs::remove(temporary());
         writeBytes(temporary(), Bytes(64, 'x'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNobody && !canDrop) {
      std::printf("skipped \"%s\": needs root and setpriv\n", c.name);
      continue;
    }
    writeBytes(target(), oldTarget);
    std::vector<std::string> prefix;
    if (c.needsNobody) {
      ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chown(target().c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chmod(target().c_str(), 0555), 0);
      prefix = asNobody;
    }
    HeldInstall held(prefix, {pkg().string(), target().string()}, temporary());
    ASSERT_TRUE(held.started());
    c.act();
    expectInstalled(held.finish());
    if (c.needsNobody) {
      struct stat info {};
      ASSERT_EQ(::stat(target().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0555u);
      ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    }
  }
}

// Two installers judging one leftover at once, the slower one removing its
// name a moment late: Race.ALateRemovalNeverGetsAnotherRunsFileMoved, which
// stops each run at the exact step instead of slowing it with strace.

// The directory renamed while the install writes, then the installer is
// stopped: its cleanup follows the file into the renamed directory.
TEST_F(Hostile, CleanupFollowsARenamedDirectory) {
  if (!test::straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const fs::path moved = scratch / "moved";
  HeldInstall held({}, {pkg().string(), target().string()}, temporary());
  ASSERT_TRUE(held.started());
  fs::rename(dir.path(), moved);
  held.signal(SIGTERM);
  EXPECT_EQ(held.finish().status, 1);
  EXPECT_FALSE(fs::exists(moved / "app.installing"));
  EXPECT_EQ(readBytes(moved / "app"), oldTarget);
  fs::rename(moved, dir.path());
}

// A symbolic link is replaced only when what it leads to is a regular file or
// nothing: replacing a link to a directory or a device (merged /usr makes
// /lib64 one) would cut off everything reached through it.
TEST_F(Hostile, LinksToWhatIsNotAFileAreRefusedUntouched) {
  writeBytes(dir / "image", image);
  fs::create_directories(dir / "a-dir" / "child");
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  writeBytes(dir / "a-file", oldTarget);
  fs::create_symlink(dir / "a-dir", dir / "link-to-link-to-dir");
  const struct {
    const char* name;
    fs::path destination;  // what the link points to
    bool replaced;
  } cases[] = {
      {"directory", dir / "a-dir", false},
      {"link to a directory", dir / "link-to-link-to-dir", false},
      {"FIFO", dir / "a-fifo", false},
      {"character device", "/dev/null", false},
      {"itself (a loop)", dir / "link", false},
      {"regular file", dir / "a-file", true},
      {"nothing (dangling)", dir / "missing", true},
  };
  for (const auto& c : cases) {
    for (const bool tool : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tool ? ", package_tool create" : ", package_extract"));
      const fs::path link = dir / "link";
      fs::remove(link);
      fs::create_symlink(c.destination, link);
      const RunResult r =
          tool ? runCommand({packageTool, "create", (dir / "image").string(), link.string()},
                            scratch.path())
               : runCommand({installer, pkg().string(), link.string()}, scratch.path());
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.installing")));
      EXPECT_TRUE(fs::is_directory(dir / "a-dir" / "child"));
      EXPECT_TRUE(fs::is_fifo(dir / "a-fifo"));
      EXPECT_EQ(readBytes(dir / "a-file"), oldTarget);
      if (c.replaced) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(readBytes(link), tool ? package : image);
      } else {
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), c.destination);
      }
    }
  }
}

// Readers' fcntl read locks on a leftover, classic or open file description:
// they never stall an install, and a failed run still clears the leftover.
TEST_F(Hostile, ReadLocksOnALeftoverNeverStall) {
  for (const int command : {F_SETLK, F_OFD_SETLK}) {
    SCOPED_TRACE(command == F_SETLK ? "classic lock" : "open file description lock");
    for (const bool failingRun : {true, false}) {
      writeBytes(target(), oldTarget);
      writeBytes(temporary(), Bytes(10, 's'));
      const int fd = ::open(temporary().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd, command, &lock), 0);
      const auto start = std::chrono::steady_clock::now();
      if (failingRun) {
        writeBytes(dir / "bad.pkg", Bytes(700, 'b'));
        EXPECT_EQ(
            runCommand({installer, (dir / "bad.pkg").string(), target().string()}, scratch.path())
                .status,
            1);
        EXPECT_FALSE(fs::exists(temporary())) << "the leftover was kept";
      } else {
        expectInstalled(install());
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      ::close(fd);
    }
  }
}

// What stands at the temporary name and cannot be shown to be a leftover
// fails the install at once, untouched: a directory, a file this user cannot
// read (it may be another user's live install).
TEST_F(Hostile, WhatCannotBeShownALeftoverFailsAtOnceUntouched) {
  fs::create_directories(temporary() / "child");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install().status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(fs::is_directory(temporary() / "child"));
  EXPECT_EQ(readBytes(target()), oldTarget);
  fs::remove_all(temporary());

  if (!isRoot() || !have("setpriv")) return;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  writeBytes(temporary(), Bytes(10, 'r'));
  ASSERT_EQ(::chmod(temporary().c_str(), 0600), 0);  // root's, unreadable to nobody
  ASSERT_EQ(::chmod(target().c_str(), 0666), 0);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(install({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}).status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readBytes(temporary()), Bytes(10, 'r'));
  EXPECT_EQ(readBytes(target()), oldTarget);
}

// In a sticky directory only the target's owner, the directory's owner and
// root can replace the target: a locked file planted at the temporary name by
// anyone else is in the way, not an installer to wait for.
TEST_F(Hostile, AFilePlantedInAStickyDirectoryIsNotWaitedFor) {
  if (!isRoot()) GTEST_SKIP() << "needs root to plant another user's file";
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  writeBytes(temporary(), Bytes(10, 'p'));
  ASSERT_EQ(::chown(temporary().c_str(), nobody, nobody), 0);
  HeldWriteLock planted(temporary());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install().status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readBytes(target()), image);
}

// A lock error that does not mean "no locks here" (ENOLCK, from a lock
// service that is down) counts as held: a possibly live file is never
// deleted, and an installer that cannot lock its own file does not go on.
TEST_F(Hostile, UnknownLockErrorsCountAsHeld) {
  if (!test::straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<std::string> failLocks =
      straced({"-e", "trace=fcntl", "-e", "inject=fcntl:error=ENOLCK"});
  // A failed run's cleanup beside a live installer's file.
  writeBytes(temporary(), Bytes(10, 'h'));
  writeBytes(dir / "bad.pkg", Bytes(700, 'b'));
  {
    HeldWriteLock held(temporary());
    std::vector<std::string> argv = failLocks;
    argv.insert(argv.end(), {installer, (dir / "bad.pkg").string(), target().string()});
    EXPECT_EQ(runCommand(argv, scratch.path()).status, 1);
    EXPECT_EQ(readBytes(temporary()), Bytes(10, 'h')) << "a possibly live file was deleted";
  }
  fs::remove(temporary());
  // An install whose own lock fails: nothing written in place, nothing left.
  expectUntouched(install(failLocks));
}

// A package under a write lease whose name is swapped for a FIFO the moment
// the installer's first open breaks the lease: the installer reads the file
// it looked at or fails, and never opens the FIFO (where it would wait for a
// writer forever). strace slows every open, so that the swap lands before
// the installer's next one.
TEST_F(Hostile, APackageSwappedForAFifoUnderALeaseIsNeverOpened) {
  if (!test::straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
  WriteLease lease(pkg());
  if (!lease.held()) GTEST_SKIP() << "no write lease here: " << lease.why();
  std::vector<std::string> argv =
      straced({"-e", "trace=openat,open", "-e", "inject=openat,open:delay_enter=200000"});
  argv.insert(argv.end(), {installer, pkg().string(), target().string()});
  test::Program::Running run = test::startCommand(argv, scratch.path());

  for (int i = 0; i < 30000 && !lease.breaking(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lease.breaking()) << "the installer never opened the package";
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::rename(fifo, pkg());
  // Time for the installer's next opens; a reader blocked in the FIFO is
  // what a writer's non-blocking open finds.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int writer = ::open(pkg().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(writer, 0) << "the installer opened the FIFO that replaced the package";
  if (writer >= 0) ::close(writer);  // lets it go on: it reads an empty FIFO

  lease.release();
  const RunResult r = run.finish();
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
  EXPECT_EQ(readBytes(target()), r.status == 0 ? image : oldTarget);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
}

// The access ACL travels with the permission bits; file capabilities and
// other attributes never reach the new program.
TEST_F(Hostile, KeepsTheAclButNoCapabilitiesOrOtherAttributes) {
  if (!isRoot() || !have("setfacl") || !have("getfacl") || !have("setcap") || !have("getcap")) {
    GTEST_SKIP() << "needs root, setfacl/getfacl and setcap/getcap";
  }
  ASSERT_EQ(::chmod(target().c_str(), 0750), 0);
  if (runCommand({"setfacl", "-m", "u:nobody:r-x", target().string()}, scratch.path()).status !=
      0) {
    GTEST_SKIP() << "this file system has no ACLs";
  }
  ASSERT_EQ(runCommand({"setcap", "cap_net_raw+ep", target().string()}, scratch.path()).status, 0);
  ASSERT_EQ(::setxattr(target().c_str(), "user.note", "old", 3, 0), 0);
  const auto acl = [&] {
    return runCommand({"getfacl", "-c", "-n", target().string()}, scratch.path()).out;
  };
  const std::string aclBefore = acl();
  ASSERT_NE(aclBefore.find("user:65534:r-x"), std::string::npos) << aclBefore;

  expectInstalled(install());
  EXPECT_EQ(acl(), aclBefore);
  EXPECT_EQ(runCommand({"getcap", target().string()}, scratch.path()).out, "");
  EXPECT_LT(::getxattr(target().c_str(), "user.note", nullptr, 0), 0);
  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A link at the temporary name is only a name, also when it leads to the
// package: removed, and the install goes on with the package untouched.
TEST_F(Hostile, ALinkToThePackageAtTheTemporaryNameIsOnlyAName) {
  fs::create_symlink(pkg(), temporary());
  expectInstalled(install());
  EXPECT_EQ(readBytes(pkg()), package);
}

// A target without an ACL still has none after the update, although the new
// file inherits the directory's default ACL: that would grant others what the
// old file did not.
TEST_F(Hostile, ADirectorysDefaultAclNeverReachesAnUpdatedTarget) {
  if (!have("setfacl")) GTEST_SKIP() << "setfacl is missing";
  ASSERT_EQ(::chmod(target().c_str(), 0770), 0);
  if (runCommand({"setfacl", "-d", "-m", "u:nobody:rwx", dir.path().string()}, scratch.path())
          .status != 0) {
    GTEST_SKIP() << "this file system has no ACLs";
  }
  expectInstalled(install());
  EXPECT_LT(::getxattr(target().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0770u);
}

// An append-only directory allows the write but never the move nor the
// cleanup: found out before anything is written.
TEST_F(Hostile, AnAppendOnlyDirectoryIsFoundOutBeforeWriting) {
  if (!isRoot() || !have("chattr")) GTEST_SKIP() << "needs root and chattr";
  if (runCommand({"chattr", "+a", dir.path().string()}, scratch.path()).status != 0) {
    GTEST_SKIP() << "this file system has no append-only flag";
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    expectUntouched(install());
  }
  runCommand({"chattr", "-a", dir.path().string()}, scratch.path());
}

TEST_F(Hostile, TargetsThatNameNoFileTouchNothing) {
  const fs::path sub = dir / "sub";
  fs::create_directory(sub);
  const Bytes users(5, 'u');
  writeBytes(dir / ".installing", users);
  writeBytes(sub / ".installing", users);
  const auto entries = [](const fs::path& d) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto dirBefore = entries(dir.path());
  const auto subBefore = entries(sub);
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string& bad :
       {std::string(""), sub.string() + "/", std::string("sub/."), std::string("sub/..")}) {
    SCOPED_TRACE("target \"" + bad + "\"");
    EXPECT_EQ(runCommand({installer, pkg().string(), bad}, scratch.path()).status, 1);
    EXPECT_EQ(readBytes(dir / ".installing"), users);
    EXPECT_EQ(readBytes(sub / ".installing"), users);
    EXPECT_EQ(entries(dir.path()), dirBefore);
    EXPECT_EQ(entries(sub), subBefore);
  }
  fs::current_path(oldCwd);
}

// Under every address-space limit the installer either installs or fails
// cleanly: never an abort, never a temporary file left.
TEST_F(Hostile, MemoryLimitsAreOrdinaryFailures) {
#ifdef QEV_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes cannot start under an address-space limit";
#endif
  const Bytes bigImage = test::makeImage(8 << 20, 42);
  writeBytes(pkg(), test::makePackage(bigImage));
  for (int kib = 4000; kib <= 40000; kib += 1500) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    writeBytes(target(), oldTarget);
    const RunResult r =
        install({"sh", "-c", "ulimit -v " + std::to_string(kib) + "; exec \"$0\" \"$@\""});
    if (r.status == 127) {
      std::printf("skipped %d KiB: too little even to load the program\n", kib);
      continue;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    EXPECT_TRUE(readBytes(target()) == oldTarget || readBytes(target()) == bigImage);
    EXPECT_FALSE(fs::exists(temporary()));
  }
}

// A reader of the report that is gone before it is written (`| head`): exit
// 1, as for any lost report, never a death by SIGPIPE. The signal is set to
// its default in the child, whatever this test process inherited.
TEST_F(Hostile, PackageToolReportsAClosedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string tool = packageTool;
  std::string command = "inspect";
  std::string package = pkg().string();
  char* argv[] = {tool.data(), command.data(), package.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv, environ);
  ::close(fds[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Hostile, PackageToolReportsOutputErrorsAndUsage) {
  writeBytes(dir / "image", image);
  const std::string img = (dir / "image").string();
  const std::string out = (dir / "out.pkg").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"inspect to a full device", {"inspect", pkg().string()}, 1},
      {"help to a full device", {"--help"}, 1},
      {"--prefix without its file", {"create", "--prefix", img}, 2},
      {"--prefix from standard input", {"create", "--prefix", "-", img, out}, 2},
      {"--prefix after the operands", {"create", img, "--prefix"}, 2},
      {"unknown option", {"create", "--level=9", img, out}, 2},
      {"option for inspect", {"inspect", "--prefix", img, pkg().string()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = "exec \"$0\"";
    for (std::size_t i = 0; i < c.args.size(); ++i)
      command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"sh", "-c", command + " > /dev/full", packageTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runCommand(argv, scratch.path()).status, c.status);
    EXPECT_FALSE(fs::exists(dir / "--prefix"));
    EXPECT_FALSE(fs::exists(out));
  }
  // create's package is in place even when its report cannot be written.
  const RunResult full = runCommand(
      {"sh", "-c", "exec \"$0\" create \"$1\" \"$2\" > /dev/full", packageTool, img, out},
      scratch.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(readBytes(out), package);
}

// A directory chain whose own path stays under PATH_MAX while a leaf of
// `leafLength` bytes in it takes the whole past it: the directory can be
// opened by its path, the target cannot be looked at by its path. Made and
// looked at by descriptor.
class DeepDirectory {
 public:
  DeepDirectory(const fs::path& base, std::size_t leafLength) : path_(base) {
    fd_ = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (path_.native().size() + 1 + leafLength < PATH_MAX) {
      const std::size_t room = PATH_MAX - path_.native().size() - 1 - leafLength;
      const std::string component(std::min<std::size_t>(200, room), 'd');
      ::mkdirat(fd_, component.c_str(), 0755);
      const int next = ::openat(fd_, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd_);
      fd_ = next;
      path_ /= component;
    }
  }
  ~DeepDirectory() { ::close(fd_); }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Only "no such file" means the target is absent. A target path too long
// for the system to resolve can be checked by no name: the run fails with
// nothing touched, whatever stands there (a FIFO, the package itself).
TEST_F(Hostile, TargetsPastThePathLimitTouchNothing) {
  const std::string leaf(200, 'a');
  const std::string temporaryLeaf = leaf + ".installing";
  const DeepDirectory deep(dir.path(), leaf.size());
  const std::string longTarget = (deep.path() / leaf).string();
  ASSERT_LT(deep.path().native().size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GE(longTarget.size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_EQ(::mkfifoat(deep.fd(), leaf.c_str(), 0600), 0);
  {
    SCOPED_TRACE("a FIFO at the target");
    EXPECT_EQ(runCommand({installer, pkg().string(), longTarget}, scratch.path()).status, 1);
    struct stat fifo {};
    ASSERT_EQ(::fstatat(deep.fd(), leaf.c_str(), &fifo, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_NE(::faccessat(deep.fd(), temporaryLeaf.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(::unlinkat(deep.fd(), leaf.c_str(), 0), 0);
  {
    SCOPED_TRACE("the package at the temporary name");
    const int copy =
        ::openat(deep.fd(), temporaryLeaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(::write(copy, package.data(), package.size()), static_cast<ssize_t>(package.size()));
    ::close(copy);
    EXPECT_EQ(
        runCommand({installer, longTarget + ".installing", longTarget}, scratch.path()).status, 1);
    struct stat kept {};
    ASSERT_EQ(::fstatat(deep.fd(), temporaryLeaf.c_str(), &kept, 0), 0);
    EXPECT_EQ(kept.st_size, static_cast<off_t>(package.size()));
  }
}

// `package_tool create` refuses an input that is the file at PACKAGE's
// temporary name, which its claim would remove as a leftover, as install
// refuses such a package.
TEST_F(Hostile, PackageToolCreateRefusesAnInputAtTheTemporaryName) {
  const fs::path out = dir / "out.pkg";
  const fs::path atTemporary = dir / "out.pkg.installing";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"the image", {"create", atTemporary.string(), out.string()}},
      {"the prefix",
       {"create", "--prefix", atTemporary.string(), (dir / "image").string(), out.string()}},
  };
  writeBytes(dir / "image", image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(atTemporary, image);
    std::vector<std::string> argv = {packageTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = runCommand(argv, scratch.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readBytes(atTemporary), image);
    EXPECT_FALSE(fs::exists(out));
  }
}

// Root without CAP_FOWNER (CAP_CHOWN kept) updates a target another user
// owns: the mode and ACL are set while the file is still root's, the owner
// last.
TEST_F(Hostile, RootWithoutFownerUpdatesAnotherUsersTarget) {
  if (!isRoot() || !have("setpriv")) GTEST_SKIP() << "skipped: needs root and setpriv";
  ASSERT_EQ(::chown(target().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(target().c_str(), 0750), 0);
  const RunResult r = install({"setpriv", "--bounding-set=-fowner", "--inh-caps=-fowner"});
  expectInstalled(r);
  struct stat now {};
  ASSERT_EQ(::stat(target().c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, nobody);
  EXPECT_EQ(now.st_gid, nobody);
  EXPECT_EQ(now.st_mode & 07777, 0750u);
}

// In a sticky directory (/tmp, a shared folder) another user plants a file
// at the temporary name and holds a lock on it from a process of their own.
// The target's owner may neither remove that file nor tell it from a live
// install by the lock alone (its owner could never replace the target
// here), so the install fails at once instead of waiting out the deadline;
// the file, its holder and the target are left alone. Root, who may remove
// it, installs.
TEST_F(Hostile, AnotherUsersLockedFileInAStickyDirectory) {
  if (!isRoot() || !have("setpriv")) GTEST_SKIP() << "skipped: needs root and setpriv";
  constexpr uid_t owner = 65533;  // the target's owner: neither root nor nobody
  const Bytes planted(10, 'p');
  enum class Lock { none, ofd, classic, flock };
  const struct {
    const char* name;
    Lock lock;
  } locks[] = {
      {"no lock", Lock::none},
      {"an open file description write lock", Lock::ofd},
      {"a classic fcntl write lock", Lock::classic},
      {"an flock", Lock::flock},
  };
  for (const bool byRoot : {false, true}) {
    for (const auto& l : locks) {
      SCOPED_TRACE(std::string(l.name) + (byRoot ? ", root installs" : ", the owner installs"));
      SetUp();
      ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
      ASSERT_EQ(::chown(target().c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(pkg().c_str(), 0644), 0);
      writeBytes(temporary(), planted);
      ASSERT_EQ(::chown(temporary().c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chmod(temporary().c_str(), 0666), 0);
      // The holder: nobody's own process, holding its lock until killed.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(1);
        const int fd = ::open(temporary().c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const bool held =
            fd >= 0 && (l.lock == Lock::none ||
                        (l.lock == Lock::ofd && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) ||
                        (l.lock == Lock::classic && ::fcntl(fd, F_SETLK, &lock) == 0) ||
                        (l.lock == Lock::flock && ::flock(fd, LOCK_EX | LOCK_NB) == 0));
        if (!held || ::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      ::close(ready[1]);
      char byte = 0;
      const bool holding = ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      const auto start = std::chrono::steady_clock::now();
      const std::string ownerId = std::to_string(owner);
      const RunResult r =
          holding
              ? install(byRoot ? std::vector<std::string>{}
                               : std::vector<std::string>{"setpriv", "--reuid=" + ownerId,
                                                          "--regid=" + ownerId, "--clear-groups"})
              : RunResult{};
      const auto took = std::chrono::steady_clock::now() - start;
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      ASSERT_TRUE(holding) << "the holder could not take its lock";
      EXPECT_LT(took, std::chrono::seconds(5))
          << "waited for a file no installer of this target holds";
      if (byRoot) {
        expectInstalled(r);
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(readBytes(target()), oldTarget);
        EXPECT_EQ(readBytes(temporary()), planted);
        fs::remove(temporary());
      }
    }
  }
}

// A target name at the length limit: its temporary name must fit too. One
// that cannot fails at once with the target untouched, and package_tool
// says why; one that just fits installs, its second name cut short to fit.
TEST_F(Hostile, TargetNamesAtTheLengthLimit) {
  const struct {
    std::size_t length;
    bool fits;
  } cases[] = {{244, true}, {245, false}, {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes");
    const fs::path longTarget = dir / std::string(c.length, 'n');
    writeBytes(longTarget, oldTarget);
    const RunResult r =
        runCommand({installer, pkg().string(), longTarget.string()}, scratch.path());
    EXPECT_EQ(r.status, c.fits ? 0 : 1);
    EXPECT_EQ(readBytes(longTarget), c.fits ? image : oldTarget);
    const RunResult tool =
        runCommand({packageTool, "install", pkg().string(), longTarget.string()}, scratch.path());
    EXPECT_EQ(tool.status, c.fits ? 0 : 1);
    if (!c.fits) {
      EXPECT_NE(tool.err.find(temporaryNameTooLongReason), std::string::npos) << tool.err;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "app" && name != "app.pkg" && name != longTarget.filename().string()) {
        left.push_back(name);
      }
    }
    EXPECT_TRUE(left.empty()) << left.front();
    fs::remove(longTarget);
  }
}

// package_update's log usually lies where others may write (/tmp, a shared
// folder), and the updater often runs as root. Whatever is planted at the
// log's name, the update goes on without the log and nothing beyond that
// name is written: not a file a link leads to (root would append to any
// file), not a FIFO (the open would wait forever for a reader, and the
// application would never come back), not another file's second name.
TEST_F(Hostile, WhatIsPlantedAtTheUpdatersLogIsNeverWrittenThrough) {
  const fs::path log = dir / "update.log";
  const fs::path victim = dir / "victim";
  const Bytes victimBytes(100, 'v');
  const pid_t gone = idOfAnEndedProcess();
  const struct {
    const char* name;
    std::function<void()> plant;
    bool logged;
  } cases[] = {
      {"nothing: the log is created", [] {}, true},
      {"a file of its own", [&] { writeBytes(log, Bytes(3, 'x')); }, true},
      {"a link to another file", [&] { fs::create_symlink(victim, log); }, false},
      {"a dangling link", [&] { fs::create_symlink(dir / "elsewhere", log); }, false},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, false},
      {"a hard link to another file", [&] { fs::create_hard_link(victim, log); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(log);
    fs::remove(dir / "elsewhere");
    writeBytes(victim, victimBytes);
    c.plant();
    // timeout: a run blocked on the log must fail the case, not hang it.
    const RunResult r =
        runCommand({"timeout", "20", QEV_DEFAULT_PACKAGE_UPDATE, "--log", log.string(), "--wait",
                    std::to_string(gone), pkg().string(), target().string()},
                   scratch.path());
    expectInstalled(r);
    EXPECT_EQ(readBytes(victim), victimBytes);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    if (c.logged) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
      EXPECT_GT(fs::file_size(log), 10u);
    } else {
      EXPECT_NE(r.err.find("cannot open the log"), std::string::npos) << r.err;
    }
  }
}

// A FIFO at the log that someone holds open for reading: opening it succeeds
// at once, so only a look at what was opened keeps the lines from the reader.
TEST_F(Hostile, AFifoAtTheUpdatersLogIsRefusedEvenWithAReader) {
  const fs::path log = dir / "update.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t gone = idOfAnEndedProcess();
  const RunResult r =
      runCommand({"timeout", "20", QEV_DEFAULT_PACKAGE_UPDATE, "--log", log.string(), "--wait",
                  std::to_string(gone), pkg().string(), target().string()},
                 scratch.path());
  expectInstalled(r);
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "a line reached the FIFO's reader";
  ::close(reader);
}

// The application package_update starts again must not inherit what the
// updater did to its own signals: SIGXFSZ ignored (so that a file size limit
// fails the install's write instead of killing it), SIGPIPE ignored for its
// reports. An application that inherited an ignored SIGXFSZ would go on
// past its own file size limit with failed writes instead of stopping.
TEST_F(Hostile, TheRestartedApplicationGetsDefaultSignalActions) {
  const pid_t gone = idOfAnEndedProcess();
  const fs::path report = dir / "signals.txt";
  const RunResult r =
      runCommand({QEV_DEFAULT_PACKAGE_UPDATE, "--wait", std::to_string(gone), pkg().string(),
                  target().string(), "--", "/bin/sh", "-c",
                  "grep SigIgn /proc/$$/status > '" + report.string() + ".part' && mv '" +
                      report.string() + ".part' '" + report.string() + "'"},
                 scratch.path());
  expectInstalled(r);
  // The application outlives the updater: wait for its report, boundedly.
  for (int i = 0; i < 500 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Bytes text = readBytes(report);
  const std::string line(text.begin(), text.end());
  const auto colon = line.find(':');
  ASSERT_NE(colon, std::string::npos) << line;
  const unsigned long long ignored = std::stoull(line.substr(colon + 1), nullptr, 16);
  for (const int signal : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0u);
  }
}

// Without /proc the updater can only ask kill(ID, 0) whether a process has
// the id. An id past the largest process id would turn into a negative one
// there (-1: "every process this user may signal") and make it wait for
// processes that have nothing to do with the application, until the
// timeout, installing nothing. No process has such an id: it installs at
// once, as it does with /proc.
TEST_F(Hostile, AnUpdatersWaitForAnIdNoProcessCanHaveEndsAtOnceWithoutProc) {
  if (!isRoot() || !have("unshare")) GTEST_SKIP() << "skipped: hiding /proc needs root and unshare";
#ifdef QEV_SANITIZED
  GTEST_SKIP() << "skipped: sanitizer runtimes end a program that runs without /proc";
#endif
  // Making the namespace's mounts private needs "/" to be a mount point,
  // which it is not in a chroot: hiding /proc there would hide it for
  // everyone.
  if (runCommand({"unshare", "-m", "mount", "--make-rprivate", "/"}, scratch.path()).status != 0) {
    GTEST_SKIP() << "skipped: no private mount namespace here (a chroot?)";
  }
  const std::string command = "mount --make-rprivate / && umount -l /proc && exec " +
                              std::string(QEV_DEFAULT_PACKAGE_UPDATE) +
                              " --timeout 5 --wait 4294967295 '" + pkg().string() + "' '" +
                              target().string() + "'";
  const RunResult r = runCommand({"unshare", "-m", "sh", "-c", command}, scratch.path());
  expectInstalled(r);
}
}  // namespace
}  // namespace qev
