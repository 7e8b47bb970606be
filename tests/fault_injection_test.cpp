// The installer's promise, checked at every system call it makes: exit 0
// means the target holds the new image and no temporary file is left;
// exit 1 means the target is as it was and no temporary file is left; a
// process killed at any point leaves the old or the new image, whole.
// strace records a clean install, then fails (or kills) each call in turn.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The file-related calls, with an errno each that the real world produces.
const std::map<std::string, std::string> faults = {
    {"openat", "EACCES"}, {"newfstatat", "EIO"}, {"fstat", "EIO"},       {"statx", "EIO"},
    {"read", "EIO"},      {"write", "ENOSPC"},   {"fsync", "EIO"},       {"fdatasync", "EIO"},
    {"fchmod", "EPERM"},  {"rename", "EBUSY"},   {"renameat", "EBUSY"},  {"renameat2", "EBUSY"},
    {"close", "EIO"},     {"unlink", "EACCES"},  {"fcntl", "ENOLCK"},    {"mmap", "ENOMEM"},
    {"brk", "ENOMEM"},    {"fchown", "EPERM"},   {"lstat", "EIO"},       {"unlinkat", "EACCES"},
    {"ioctl", "EIO"},     {"getxattr", "EIO"},   {"fsetxattr", "EPERM"}, {"fremovexattr", "EPERM"},
    {"linkat", "ENOSPC"},
};

std::string traceSet() {
  std::string set;
  for (const auto& [name, error] : faults) set += (set.empty() ? "" : ",") + name;
  return set;
}

struct Call {
  std::string name;
  int ordinal;   // 1-based among calls of this name since the process started
  int position;  // index in the whole trace
};

struct Trace {
  std::vector<std::string> lines;
  std::vector<Call> calls;
};

Trace parseTrace(const fs::path& file) {
  const Bytes bytes = readBytes(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  static const std::regex callLine(R"(^(?:\d+\s+)?([a-z0-9_]+)\()");
  Trace trace;
  std::map<std::string, int> counts;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, callLine)) continue;
    const int position = static_cast<int>(trace.lines.size());
    trace.lines.push_back(line);
    trace.calls.push_back({m[1], ++counts[m[1]], position});
  }
  return trace;
}

int findLine(const Trace& trace, const std::string& needle, int from = 0) {
  for (int i = from; i < static_cast<int>(trace.lines.size()); ++i) {
    if (trace.lines[i].find(needle) != std::string::npos) return i;
  }
  return -1;
}

class FaultInjection : public testing::Test, protected test::InstallFiles {
 protected:
  FaultInjection() : InstallFiles("app.exe") {}
  // Over 128 KiB, so the package buffer comes from mmap, not the heap.
  Bytes image = test::makeImage(300000, 31);
  Bytes package = test::makePackage(image);
  const Bytes oldImage = test::makeImage(5000, 32);

  void reset() {
    fs::remove(temporary());
    writeBytes(pkg(), package);
    writeBytes(target(), oldImage);
  }

  // Installs `package` over the target under strace with `options`.
  RunResult strace(const std::vector<std::string>& options) {
    return strace(options, pkg(), scratch.path());
  }
  RunResult strace(const std::vector<std::string>& options, const fs::path& package,
                   const fs::path& out) {
    std::vector<std::string> argv = test::straced(options);
    argv.insert(argv.end(), {installer, package.string(), target().string()});
    return runCommand(argv, out);
  }

  // Records a clean install tracing `traced`, then fails (with the call's
  // errno from `errors`) and kills in turn each call named there made after
  // the package is opened, checking the promise after each; at least
  // `fewest` calls must have been reached.
  void injectEveryCall(const std::string& traced, const std::map<std::string, std::string>& errors,
                       int fewest) {
    const fs::path traceFile = scratch / "trace.txt";
    ASSERT_EQ(strace({"-o", traceFile.string(), "-e", "trace=" + traced}).status, 0);
    const Trace trace = parseTrace(traceFile);
    // Calls before the package is opened belong to the dynamic loader and the
    // C runtime starting up, not to the install.
    const int start = findLine(trace, "\"" + pkg().string() + "\"");
    const int renamed = findLine(trace, "rename");
    ASSERT_GE(start, 0);
    ASSERT_GT(renamed, start);

    int injected = 0;
    std::vector<std::string> violations;
    const auto check = [&](bool ok, const Call& call, const std::string& mode,
                           const std::string& what) {
      if (!ok) violations.push_back(mode + " at " + trace.lines[call.position] + ": " + what);
    };
    for (const Call& call : trace.calls) {
      if (call.position < start || !errors.contains(call.name)) continue;
      ++injected;
      const std::string when = ":when=" + std::to_string(call.ordinal);

      reset();
      const RunResult failed =
          strace({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                  "inject=" + call.name + ":error=" + errors.at(call.name) + when});
      const Bytes after = readBytes(target());
      check(failed.status == 0 || failed.status == 1, call, "error",
            "exit status " + std::to_string(failed.status));
      check(strays().empty(), call, "error", "temporary file left");
      if (failed.status == 0) check(after == image, call, "error", "exit 0 without the new image");
      if (failed.status == 1) {
        // Only a failure after the rename (the directory flush) may leave the
        // new image in place, and it must still be reported.
        const bool allowedNew = call.position > renamed;
        check(after == oldImage || (allowedNew && after == image), call, "error",
              "exit 1 with the target changed");
      }

      reset();
      const RunResult killed = strace({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                       "inject=" + call.name + ":signal=KILL" + when});
      const Bytes afterKill = readBytes(target());
      check(killed.status == -1, call, "kill", "not killed? exit " + std::to_string(killed.status));
      check(afterKill == oldImage || afterKill == image, call, "kill", "target torn");
      // The next run repairs whatever the killed one left behind.
      const RunResult next =
          runCommand({installer, pkg().string(), target().string()}, scratch.path());
      check(next.status == 0 && readBytes(target()) == image && strays().empty(), call, "kill",
            "the next install did not recover");
    }
    std::printf("[ figures  ] %d calls injected x {error, kill}, %zu violations\n", injected,
                violations.size());
    EXPECT_GE(injected, fewest);
    for (const auto& v : violations) ADD_FAILURE() << v;
  }

  void SetUp() override {
    // strace needs ptrace, which some sandboxes forbid.
    if (!test::straceCanTrace()) {
      GTEST_SKIP() << "strace cannot trace here";
    }
    reset();
  }
};

TEST_F(FaultInjection, EveryCallFailedOrKilledKeepsThePromise) {
  injectEveryCall(traceSet(), faults, 11);
}

// A package of 2 MiB or more is read into memory mapped for huge pages
// (mmap, trimmed to alignment with munmap, advised with madvise): a failure
// of any of those calls must fall back to an ordinary buffer or fail the run
// cleanly, and a kill there keeps the promise like anywhere else.
TEST_F(FaultInjection, ALargePackagesMemoryFailedOrKilledKeepsThePromise) {
  image = test::makeImage(3 << 20, 34);
  package = test::makePackage(image);
  reset();
  injectEveryCall("openat,mmap,munmap,madvise,rename,renameat,renameat2",
                  {{"mmap", "ENOMEM"}, {"munmap", "EINVAL"}, {"madvise", "EINVAL"}}, 3);
  // The clean run took the huge-page path, where the system offers it.
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string offered;
  std::getline(setting, offered);
  if (!setting || offered.find("[never]") != std::string::npos) {
    std::printf("note: no huge pages offered here; the mapping path was not reached\n");
    return;
  }
  const Bytes trace = readBytes(scratch / "trace.txt");
  EXPECT_NE(std::string(trace.begin(), trace.end()).find("MADV_HUGEPAGE"), std::string::npos);
}

TEST_F(FaultInjection, FlushesBeforeTheRenameAndTheDirectoryAfterIt) {
  const fs::path traceFile = scratch / "trace.txt";
  ASSERT_EQ(
      strace({"-y", "-o", traceFile.string(), "-e",
              "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,close,exit_group"})
          .status,
      0);
  const Trace trace = parseTrace(traceFile);
  const std::string tmp = "<" + temporary().string() + ">";
  int lastWrite = -1;
  for (int i = 0; i < static_cast<int>(trace.lines.size()); ++i) {
    if (trace.lines[i].find("write(") != std::string::npos &&
        trace.lines[i].find(tmp) != std::string::npos) {
      lastWrite = i;
    }
  }
  const int fileFlush = findLine(trace, "fsync(", lastWrite);
  const int rename = findLine(trace, "rename");
  const int dirFlush = findLine(trace, "fsync(", rename);
  const int exit0 = findLine(trace, "exit_group(0)");
  ASSERT_GE(lastWrite, 0);
  ASSERT_GE(fileFlush, 0);
  EXPECT_NE(trace.lines[fileFlush].find(tmp), std::string::npos) << trace.lines[fileFlush];
  EXPECT_LT(fileFlush, rename);
  ASSERT_GE(dirFlush, 0);
  EXPECT_NE(trace.lines[dirFlush].find("<" + dir.path().string() + ">"), std::string::npos)
      << trace.lines[dirFlush];
  EXPECT_LT(dirFlush, exit0);
}

TEST_F(FaultInjection, PlantedLinksWithAFailingWrite) {
  const Bytes victim(4000, 'v');
  writeBytes(dir / "victim", victim);
  for (const bool hardLink : {true, false}) {
    SCOPED_TRACE(hardLink ? "hard link to the target" : "symlink to another file");
    reset();
    if (hardLink) {
      fs::create_hard_link(target(), temporary());
    } else {
      fs::create_symlink(dir / "victim", temporary());
    }
    const RunResult r =
        strace({"-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readBytes(target()), oldImage);
    EXPECT_EQ(readBytes(dir / "victim"), victim);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
  }
}

TEST_F(FaultInjection, ASecondInstallerCannotSlipItsFileUnderTheFirstsMove) {
  // A pauses in the flush of its temporary file; B, with another package,
  // starts meanwhile and pauses in its own flush. Unserialised, A's rename
  // would move B's file into place and report success for the wrong image,
  // and B would then fail with its image installed.
  const Bytes imageB = test::makeImage(200000, 33);
  writeBytes(dir / "b.pkg", test::makePackage(imageB));
  test::TempDir scratchA;
  test::TempDir scratchB;
  const auto delayed = [&](const fs::path& package, int delayMicros, const fs::path& out) {
    return strace({"-o", "/dev/null", "-e", "trace=fsync", "-e",
                   "inject=fsync:delay_enter=" + std::to_string(delayMicros) + ":when=1"},
                  package, out);
  };
  RunResult a;
  RunResult b;
  std::thread first([&] { a = delayed(pkg(), 400000, scratchA.path()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::thread second([&] { b = delayed(dir / "b.pkg", 800000, scratchB.path()); });
  first.join();
  second.join();

  const Bytes result = readBytes(target());
  ASSERT_TRUE(a.status == 0 || a.status == 1);
  ASSERT_TRUE(b.status == 0 || b.status == 1);
  ASSERT_TRUE(a.status == 0 || b.status == 0);
  if (a.status == 0 && b.status == 1) {
    EXPECT_EQ(result, image) << "A exited 0, B exited 1, but B's image is in place";
  } else if (b.status == 0 && a.status == 1) {
    EXPECT_EQ(result, imageB) << "B exited 0, A exited 1, but A's image is in place";
  } else {
    EXPECT_TRUE(result == image || result == imageB);
  }
  EXPECT_FALSE(fs::exists(temporary()));
}

// Single faults where one failure would otherwise decide more than its own
// call: each must fail the run cleanly, and leave nothing behind.
TEST_F(FaultInjection, FaultsThatMustNotBeTakenLightly) {
  const struct {
    const char* name;
    std::string inject;
    bool targetOwnedByAnother = false;  // so that a chown is made at all
  } cases[] = {
      // Something at the move link's name: the move must not fall back to
      // renaming the temporary name, which anyone able to plant a name
      // could exploit.
      {"a name already at the move link", "linkat:error=EEXIST:when=1"},
      // The application would silently change hands.
      {"an I/O error giving the file its owner", "fchown:error=EIO:when=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.targetOwnedByAnother) {
      // Only root can give the target away; a chown that changes nothing is
      // never made.
      if (::geteuid() != 0) {
        std::printf("skipped \"%s\": needs root\n", c.name);
        continue;
      }
      ASSERT_EQ(::chown(target().c_str(), 65534, 65534), 0);
    }
    const std::string call = c.inject.substr(0, c.inject.find(':'));
    const RunResult r =
        strace({"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + c.inject});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readBytes(target()), oldImage);
    EXPECT_TRUE(strays().empty());
  }
}

// A run killed in the moment of its move leaves the temporary name and the
// move link. A later run that fails once while removing them must not lose
// the way to the link: the run after it still leaves nothing behind.
TEST_F(FaultInjection, AKilledMovesLinkIsNeverOrphaned) {
  const RunResult killed = strace({"-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
                                   "inject=renameat,renameat2:signal=KILL:when=1"});
  ASSERT_EQ(killed.status, -1);
  ASSERT_EQ(strays().size(), 2u) << "expected the temporary name and the move link";
  // Its first unlinkat is the move link's removal.
  const RunResult once =
      strace({"-o", "/dev/null", "-e", "trace=unlinkat", "-e", "inject=unlinkat:error=EIO:when=1"});
  EXPECT_TRUE(once.status == 0 || once.status == 1) << once.status;
  const RunResult next = runCommand({installer, pkg().string(), target().string()}, scratch.path());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(readBytes(target()), image);
  EXPECT_TRUE(strays().empty());
}

// Only "no such file" means there is no target. Every look at a file failed
// in turn with EIO, with a FIFO at the target: no run may take that for "no
// target" and replace the FIFO (nor drop its owner, group and mode).
TEST_F(FaultInjection, AFailedLookAtTheTargetIsNeverNoTarget) {
  ASSERT_TRUE(fs::remove(target()));
  ASSERT_EQ(::mkfifo(target().c_str(), 0640), 0);
  const std::string looks = "stat,lstat,newfstatat,fstatat64,statx";
  const fs::path traceFile = scratch.path() / "looks.trace";
  ASSERT_EQ(strace({"-o", traceFile.string(), "-e", "trace=" + looks}).status, 1);
  const Trace trace = parseTrace(traceFile);
  ASSERT_FALSE(trace.calls.empty());
  for (const Call& call : trace.calls) {
    SCOPED_TRACE(trace.lines[call.position]);
    const RunResult r =
        strace({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                "inject=" + call.name + ":error=EIO:when=" + std::to_string(call.ordinal)});
    // 127: the dynamic loader's own look failed, and the program never ran.
    EXPECT_TRUE(r.status == 1 || r.status == 127) << r.status;
    struct stat now {};
    ASSERT_EQ(::lstat(target().c_str(), &now), 0);
    EXPECT_TRUE(S_ISFIFO(now.st_mode));
    EXPECT_TRUE(strays().empty());
  }
}

}  // namespace
}  // namespace qev
