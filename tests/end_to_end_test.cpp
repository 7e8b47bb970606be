// Runs the installer executable as a user would. The same suite checks the
// POSIX binary and, through wine, the Windows .exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package_format.h"
#include "process_runner.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;
using test::RunResult;
using test::writeBytes;

const test::Program installer("QEV_INSTALLER", QEV_DEFAULT_INSTALLER);
const bool windowsBinary = installer.isWindows();

class EndToEnd : public testing::Test, protected test::InstallFiles {
 protected:
  EndToEnd() : InstallFiles("app.exe") {}
  const Bytes image = test::makeImage(70000, 11);
  const Bytes package = test::makePackage(image, 1024);
  const Bytes oldTarget = Bytes(3000, 'o');
  const Bytes stale = Bytes(10, 's');

  void SetUp() override {
    writeBytes(pkg(), package);
    writeBytes(target(), oldTarget);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunResult r = installer.run(args, scratch.path());
    EXPECT_EQ(r.out, "") << "the installer must print nothing";
    EXPECT_EQ(r.err, "") << "the installer must print nothing";
    return r;
  }
  RunResult install() { return run({pkg().string(), target().string()}); }

  void expectInstalled(const RunResult& r, const fs::path& where) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readBytes(where), image);
    EXPECT_FALSE(fs::exists(fs::path(where.string() + ".installing")));
    EXPECT_EQ(readBytes(pkg()), package);
  }
  void expectUntouched(const RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readBytes(target()), oldTarget);
    EXPECT_FALSE(fs::exists(temporary()));
  }
};

TEST_F(EndToEnd, WrongArgumentCountExits2AndTouchesNothing) {
  writeBytes(temporary(), stale);
  const std::vector<std::vector<std::string>> cases = {
      {}, {pkg().string()}, {pkg().string(), target().string(), "extra"}};
  for (const auto& args : cases) {
    EXPECT_EQ(run(args).status, 2) << args.size() << " arguments";
    EXPECT_EQ(readBytes(temporary()), stale);
    EXPECT_EQ(readBytes(target()), oldTarget);
  }
}

TEST_F(EndToEnd, InstallsOverAnExistingTarget) {
  writeBytes(temporary(), stale);  // a leftover is overwritten, then moved
  expectInstalled(install(), target());
}

TEST_F(EndToEnd, CreatesAMissingTarget) {
  fs::remove(target());
  expectInstalled(install(), target());
}

TEST_F(EndToEnd, KeepsPermissionBits) {
  if (windowsBinary) GTEST_SKIP() << "Windows files have no POSIX permission bits";
  fs::permissions(target(), static_cast<fs::perms>(0750));
  expectInstalled(install(), target());
  EXPECT_EQ(fs::status(target()).permissions(), static_cast<fs::perms>(0750));
}

TEST_F(EndToEnd, EveryBadPackageLeavesTheTargetAndNoTemporaryFile) {
  const auto corrupt = [&](std::size_t at, std::uint8_t value) {
    Bytes p = package;
    p[at] = value;
    return p;
  };
  const struct {
    const char* name;
    std::optional<Bytes> bytes;  // nullopt: no package file at all
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", Bytes()},
      {"too short", Bytes(31, 0)},
      {"magic", corrupt(package.size() - 1, '2')},
      {"version", corrupt(test::footerIndex(package, footerVersionOffset), 2)},
      {"length", corrupt(test::footerIndex(package, footerLengthOffset) + 6, 0x10)},
      {"signature", corrupt(1024, 'm')},
      {"checksum", corrupt(2000, package[2000] ^ 1)},
      {"short prefix", test::makePackage(image, 511)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pkg());
    if (c.bytes) writeBytes(pkg(), *c.bytes);
    writeBytes(temporary(), stale);  // a failed run removes any leftover
    expectUntouched(install());
  }
}

TEST_F(EndToEnd, TargetThatCannotBeReplaced) {
  fs::remove(target());
  fs::create_directories(target() / "child");
  EXPECT_EQ(install().status, 1);
  EXPECT_TRUE(fs::is_directory(target() / "child"));
  EXPECT_FALSE(fs::exists(temporary()));
}

// Installing a package over itself would destroy the package: refused, by
// the same path or by another name for the same file. So is a package at the
// target's temporary name, which would be removed as a leftover.
TEST_F(EndToEnd, ThePackageAsItsOwnTargetIsRefused) {
  fs::create_hard_link(pkg(), dir / "other-name.pkg");
  writeBytes(temporary(), package);
  const struct {
    const char* name;
    fs::path package;
    fs::path target;
  } cases[] = {
      {"the same path", pkg(), pkg()},
      {"another name for the package", pkg(), dir / "other-name.pkg"},
      {"the package at the temporary name", temporary(), target()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({c.package.string(), c.target.string()}).status, 1);
    EXPECT_EQ(readBytes(c.package), package);
    // This case's own temporary file (the package itself in the last case).
    const fs::path ownTemporary = c.target.string() + ".installing";
    if (ownTemporary != c.package) {
      EXPECT_FALSE(fs::exists(ownTemporary));
    }
  }
  EXPECT_EQ(readBytes(target()), oldTarget);
}

TEST_F(EndToEnd, NonAsciiPaths) {
  const fs::path sub = dir / fs::path(u8"Prögrämmé – アプリ");
  fs::create_directory(sub);
  const fs::path package2 = sub / fs::path(u8"paquet-été.pkg");
  const fs::path target2 = sub / fs::path(u8"приложение.exe");
  writeBytes(package2, package);
  const RunResult r = run({package2.string(), target2.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readBytes(target2), image);
  EXPECT_FALSE(fs::exists(fs::path(target2.string() + ".installing")));
}

TEST_F(EndToEnd, WildcardsAreTakenLiterally) {
  // "app.p?g" would match app.pkg if it were expanded.
  const RunResult missing = run({(dir / "app.p?g").string(), target().string()});
  expectUntouched(missing);

  // "app.*" would match both files in the directory.
  const fs::path starTarget = dir / "app.*";
  const RunResult star = run({pkg().string(), starTarget.string()});
  EXPECT_EQ(readBytes(target()), oldTarget);
  EXPECT_EQ(readBytes(pkg()), package);
  if (windowsBinary) {
    EXPECT_EQ(star.status, 1) << "'*' is not allowed in a Windows file name";
  } else {
    expectInstalled(star, starTarget);
  }
}

TEST_F(EndToEnd, ConcurrentInstallsLeaveOneWholeImage) {
  // Two different packages, installed onto one target by 12 processes at
  // once, several rounds: the race between one installer's exclusive create
  // and its lock, which another's probe can win, is narrow.
  const Bytes otherImage = test::makeImage(90000, 12);
  writeBytes(dir / "other.pkg", test::makePackage(otherImage));
  const int rounds = windowsBinary ? 3 : 10;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<test::TempDir>> outputs;
    std::vector<test::Program::Running> runs;
    for (int i = 0; i < 12; ++i) {
      outputs.push_back(std::make_unique<test::TempDir>());
      const fs::path package = i % 2 ? dir / "other.pkg" : pkg();
      runs.push_back(
          installer.start({package.string(), target().string()}, outputs.back()->path()));
    }
    int succeeded = 0;
    for (auto& run : runs) {
      const RunResult r = run.finish();
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
      succeeded += r.status == 0;
    }
    // Installers wait for each other (bounded): every one of them succeeds.
    EXPECT_EQ(succeeded, 12);
    const Bytes result = readBytes(target());
    EXPECT_TRUE(result == image || result == otherImage) << "target is not one whole image";
    EXPECT_FALSE(fs::exists(temporary()));
  }
}

// Windows only: another process holds a file the install needs.
TEST_F(EndToEnd, FilesHeldByAnotherProcess) {
  if (!windowsBinary) GTEST_SKIP() << "share modes are a Windows matter";
  const test::Program holder("QEV_HOLD_FILE", "");
  const struct {
    const char* name;
    fs::path file;
    const char* mode;
  } cases[] = {
      {"package open for writing", pkg(), "write"},
      {"target running (no delete sharing)", target(), "run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir holderOut;
    const fs::path ready = holderOut / "ready";
    const fs::path release = holderOut / "release";
    auto held =
        holder.start({c.file.string(), c.mode, ready.string(), release.string()}, holderOut.path());
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready)) << "the holder did not start";
    const RunResult r = install();
    writeBytes(release, {});
    EXPECT_EQ(held.finish().status, 0);
    expectUntouched(r);
    EXPECT_EQ(readBytes(pkg()), package);
  }
}

// Windows only: these names open devices, in any directory. Nothing is ever
// written to one, and nothing reaches the console.
TEST_F(EndToEnd, DeviceNamesAreNeverWrittenTo) {
  if (!windowsBinary) GTEST_SKIP() << "DOS device names are a Windows matter";
  for (const char* device : {"CON", "NUL", "nul.txt", "PRN", "AUX", "COM1"}) {
    SCOPED_TRACE(device);
    expectUntouched(run({pkg().string(), (dir / device).string()}));
    expectUntouched(run({(dir / device).string(), target().string()}));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "only the package and the target";
}

}  // namespace
}  // namespace qev
