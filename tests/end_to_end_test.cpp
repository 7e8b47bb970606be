// Runs the installer executable as a user would. The same suite checks the
// POSIX binary and, through wine, the Windows .exe: QEV_INSTALLER names the
// binary and QEV_INSTALLER_WRAPPER an optional program to run it with.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;
using test::writeBytes;

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

const std::string installer = envOr("QEV_INSTALLER", QEV_DEFAULT_INSTALLER);
const std::string wrapper = envOr("QEV_INSTALLER_WRAPPER", "");
const bool windowsBinary = installer.size() > 4 && installer.substr(installer.size() - 4) == ".exe";

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs the installer with `args`, capturing stdout and stderr into files so
// no pipe can be held open by helper processes.
RunResult runInstaller(const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<std::string> command;
  if (!wrapper.empty()) command.push_back(wrapper);
  command.push_back(installer);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);

  const fs::path outPath = scratch / "stdout.txt";
  const fs::path errPath = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes out = readBytes(outPath);
  const Bytes err = readBytes(errPath);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

class EndToEnd : public testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir scratch;  // captured output lives outside `dir`
  const Bytes image = test::makeImage(70000, 11);
  const Bytes package = test::makePackage(image, 1024);
  const Bytes oldTarget = Bytes(3000, 'o');
  const Bytes stale = Bytes(10, 's');

  fs::path pkg() const { return dir / "app.pkg"; }
  fs::path target() const { return dir / "app.exe"; }
  fs::path temporary() const { return dir / "app.exe.installing"; }

  void SetUp() override {
    writeBytes(pkg(), package);
    writeBytes(target(), oldTarget);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunResult r = runInstaller(args, scratch.path());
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
      {"version", corrupt(package.size() - 20, 2)},
      {"length", corrupt(package.size() - 26, 0x10)},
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

}  // namespace
}  // namespace qev
