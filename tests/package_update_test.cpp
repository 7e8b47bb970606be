// package_update as an application's updater runs: natively, and the .exe
// through wine (the cases that need a POSIX process to wait for run
// natively only; tests/self_update_test.cpp waits for Windows processes).
// The command it starts afterwards is package_tool, making a package: the
// package appearing shows the command ran, with its arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::envOr;
using test::readBytes;
using test::RunResult;
using test::withoutCarriageReturns;
using test::writeBytes;

const test::Program updater("QEV_PACKAGE_UPDATE", QEV_DEFAULT_PACKAGE_UPDATE);

// The command the updater starts: the package_tool of the same build.
const std::string toolPath = envOr("QEV_PACKAGE_TOOL", QEV_DEFAULT_PACKAGE_TOOL);

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::string line;
  for (const char c : withoutCarriageReturns(text)) {
    if (c == '\n') {
      found.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) found.push_back(line);
  return found;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls for a file another process creates; false after a minute (a hang).
bool appears(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The length of `line`'s "YYYY-MM-DDTHH:MM:SSZ package_update[ID] " head,
// or 0 when it has none. Checked by hand: GCC 12's <regex> trips
// -Wmaybe-uninitialized under the sanitizers.
std::size_t logHeadLength(const std::string& line) {
  const std::string head = "####-##-##T##:##:##Z package_update[";
  if (line.size() < head.size()) return 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (head[i] == '#' ? !digit : line[i] != head[i]) return 0;
  }
  std::size_t i = head.size();
  const std::size_t idStart = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == idStart || line.compare(i, 2, "] ") != 0) return 0;
  return i + 2;
}

// The log's lines without their "TIME package_update[ID] " heads, which are
// checked on the way.
std::vector<std::string> logged(const fs::path& log) {
  std::vector<std::string> events;
  for (const std::string& line : lines(readText(log))) {
    const std::size_t head = logHeadLength(line);
    EXPECT_NE(head, 0u) << line;
    events.push_back(line.substr(head));
  }
  return events;
}

class PackageUpdate : public testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir scratch;
  const Bytes oldImage = test::makeImage(3000, 5);
  const Bytes newImage = test::makeImage(40000, 6);
  // Spaces and non-ASCII text in every path the updater is given.
  const fs::path target = dir / "app dir" / "Äpp.exe";
  const fs::path package = dir / "down loads" / "app 2.0.pkg";
  const fs::path log = dir / "logs" / "update log.txt";
  // What the started command writes, and the image it writes it from.
  const fs::path marker = dir / "relaunched dir" / "marker Ä.pkg";
  const fs::path markerImage = dir / "marker image";

  void SetUp() override {
    for (const fs::path& path : {target, package, log, marker}) {
      fs::create_directories(path.parent_path());
    }
    writeBytes(target, oldImage);
    writeBytes(package, test::makePackage(newImage));
    writeBytes(markerImage, test::makeImage(100, 7));
  }

  // The updater's arguments: options, then --wait ID PACKAGE TARGET, then the
  // command that shows it was started.
  std::vector<std::string> arguments(const std::string& id,
                                     const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"--log", log.string()};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& arg :
         {std::string("--wait"), id, package.string(), target.string(), std::string("--"), toolPath,
          std::string("create"), markerImage.string(), marker.string()}) {
      args.push_back(arg);
    }
    return args;
  }

  RunResult run(const std::vector<std::string>& args) {
    RunResult r = updater.run(args, scratch.path());
    r.out = withoutCarriageReturns(r.out);
    r.err = withoutCarriageReturns(r.err);
    return r;
  }

  // An id that names no process now: a child that has ended and been
  // reaped natively; under wine, an id Windows never gives.
  std::string goneProcess() const {
    if (updater.isWindows()) return "4294967292";
    test::TempDir own;
    auto child = test::startCommand({"true"}, own.path());
    const int pid = child.pid();
    child.finish();
    return std::to_string(pid);
  }

  void expectRelaunched() const {
    ASSERT_TRUE(appears(marker)) << "the command was not started";
    // Written beside its name and moved: once it is there, it is whole.
    EXPECT_EQ(readBytes(marker), test::makePackage(readBytes(markerImage)));
  }

  std::string waitingLine(const std::string& id, int seconds = 60) const {
    return "waiting at most " + std::to_string(seconds) + " s for process " + id + " to exit";
  }
  std::string startedLine() const { return "started " + toolPath; }
};

TEST_F(PackageUpdate, UsageErrorsSayWhatWasWrong) {
  const std::string pkg = package.string(), app = target.string();
  const struct {
    std::vector<std::string> args;
    std::string what;
  } cases[] = {
      {{}, "--wait PID is required"},
      {{pkg, app}, "--wait PID is required"},
      {{"--wait", "12"}, "PACKAGE and TARGET are missing"},
      {{"--wait", "12", pkg}, "TARGET is missing"},
      {{"--wait", "12", pkg, app, "extra"},
       "unexpected operand 'extra' (a command to start goes after --)"},
      {{"--wait"}, "--wait needs a value"},
      {{"--wait", "0", pkg, app}, "--wait takes a process id, not '0'"},
      {{"--wait", "-5", pkg, app}, "--wait takes a process id, not '-5'"},
      {{"--wait", "12x", pkg, app}, "--wait takes a process id, not '12x'"},
      {{"--wait", "99999999999", pkg, app}, "--wait takes a process id, not '99999999999'"},
      {{"--wait", "12", "--wait", "13", pkg, app}, "--wait given twice"},
      {{"--timeout", "soon", "--wait", "12", pkg, app},
       "--timeout takes a whole number of seconds from 0 to 86400, not 'soon'"},
      {{"--timeout", "86401", "--wait", "12", pkg, app},
       "--timeout takes a whole number of seconds from 0 to 86400, not '86401'"},
      {{"--timeout", "1", "--timeout", "1", "--wait", "12", pkg, app}, "--timeout given twice"},
      {{"--log", "", "--wait", "12", pkg, app}, "--log needs a file name"},
      {{"--log", "a", "--log", "b", "--wait", "12", pkg, app}, "--log given twice"},
      {{"--frob", "--wait", "12", pkg, app}, "unknown option '--frob'"},
      {{"--wait", "12", pkg, app, "--"}, "-- must be followed by a COMMAND"},
      {{"--wait", "12", pkg, app, "--", ""}, "COMMAND is empty"},
      {{"--help", "extra"}, "unknown option '--help'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "package_update: " + c.what + "\nTry 'package_update --help'.\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was touched, and no log written.
  EXPECT_EQ(readBytes(target), oldImage);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(marker));

  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: package_update ", 0), 0u) << help.out;
  const RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("package_update (package_extract) ", 0), 0u) << version.out;
}

// The application has already gone when the updater looks: it installs at
// once, says nothing, and starts the command.
TEST_F(PackageUpdate, ApplicationAlreadyGoneInstallsAtOnce) {
  const std::string id = goneProcess();
  const RunResult r = run(arguments(id));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readBytes(target), newImage);
  expectRelaunched();
  EXPECT_EQ(logged(log), (std::vector<std::string>{
                             waitingLine(id), "attempt 1 of 5: installed",
                             "outcome: installed " + package.string() + " over " + target.string(),
                             startedLine()}));
}

// An invalid package is never retried; the log says why, and the old
// version is started again.
TEST_F(PackageUpdate, FailedInstallIsLoggedAndTheCommandStillStarts) {
  writeBytes(package, Bytes(700, 'b'));
  const std::string id = goneProcess();
  const RunResult r = run(arguments(id));
  EXPECT_EQ(r.status, 1);
  const std::string reason = "Missing package footer: " + package.string();
  EXPECT_EQ(r.err, "package_update: not installed: " + reason + "\n");
  EXPECT_EQ(readBytes(target), oldImage);
  expectRelaunched();
  EXPECT_EQ(logged(log),
            (std::vector<std::string>{waitingLine(id), "attempt 1 of 5: " + reason,
                                      "outcome: not installed: " + reason, startedLine()}));
}

// A log that cannot be opened is said on standard error; the update goes on.
// A link planted at the log's name (the log often lies where others may
// write, and the updater often runs elevated) is never written through: not
// natively, and not under Wine, which follows Unix links even when asked not
// to.
TEST_F(PackageUpdate, UnopenableLogDoesNotStopTheUpdate) {
  const fs::path victim = dir / "victim";
  const fs::path linked = dir / "logs" / "linked log";
  const Bytes kept = {'k', 'e', 'p', 't'};
  writeBytes(victim, kept);
  fs::create_symlink(victim, linked);
  for (const fs::path& unopenable : {dir / "no such dir" / "log", linked}) {
    SCOPED_TRACE(unopenable.string());
    writeBytes(target, oldImage);
    fs::remove(marker);
    std::vector<std::string> args = arguments(goneProcess());
    args[1] = unopenable.string();
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("package_update: cannot open the log " + unopenable.string() + ": ", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("; going on without it\n"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(target), newImage);
    expectRelaunched();
    EXPECT_EQ(readBytes(victim), kept);
  }
}

// A command that cannot be started is logged and said; the status is the
// install's.
TEST_F(PackageUpdate, CommandThatCannotStartLeavesTheStatusAlone) {
  std::vector<std::string> args = arguments(goneProcess());
  const auto command = std::find(args.begin(), args.end(), "--") + 1;
  const std::string missing = (dir / "no such program").string();
  *command = missing;
  const RunResult r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("package_update: cannot start " + missing + ": ", 0), 0u) << r.err;
  EXPECT_EQ(readBytes(target), newImage);
  EXPECT_EQ(logged(log).back().rfind("cannot start " + missing + ": ", 0), 0u);
}

// The rest waits for POSIX processes: natively only.
class PackageUpdatePosix : public PackageUpdate {
 protected:
  void SetUp() override {
    if (updater.isWindows()) GTEST_SKIP() << "waits for POSIX processes";
    PackageUpdate::SetUp();
  }
};

// The application takes its time to exit: the updater installs only after.
TEST_F(PackageUpdatePosix, WaitsForASlowApplication) {
  test::TempDir own;
  const fs::path exited = dir / "exited";
  auto application =
      test::startCommand({"sh", "-c", "sleep 0.7; : >\"$0\"", exited.string()}, own.path());
  const std::string id = std::to_string(application.pid());
  const RunResult r = run(arguments(id));
  EXPECT_EQ(r.status, 0) << r.err;
  // Created just before the application ended; the updater returned after.
  EXPECT_TRUE(fs::exists(exited));
  EXPECT_EQ(readBytes(target), newImage);
  expectRelaunched();
  application.finish();
}

// Still running when the time is up: nothing installed, exit 3, and the
// command is started all the same.
TEST_F(PackageUpdatePosix, TimeoutInstallsNothing) {
  const std::string id = std::to_string(::getpid());  // this test runs on
  const RunResult r = run(arguments(id, {"--timeout", "1"}));
  EXPECT_EQ(r.status, 3);
  const std::string reason = "process " + id + " was still running after 1 s";
  EXPECT_EQ(r.err, "package_update: not installed: " + reason + "\n");
  EXPECT_EQ(readBytes(target), oldImage);
  expectRelaunched();
  EXPECT_EQ(logged(log),
            (std::vector<std::string>{waitingLine(id, 1), "outcome: not installed: " + reason,
                                      startedLine()}));
}

// By the time the updater looks, the id belongs to a process started after
// the updater itself (its application exited, the id was given again): that
// is not its application, and it goes on at once. The updater's process is
// created first (the shell), the stranger next, and only then does the
// shell become the updater, as an application's fork and exec would.
TEST_F(PackageUpdatePosix, IdOfAProcessStartedLaterIsNotWaitedFor) {
  const fs::path idFile = dir / "stranger id";
  const fs::path partial = fs::path(idFile) += ".partial";
  std::vector<std::string> command = {
      "sh",
      "-c",
      "while [ ! -s \"$1\" ]; do sleep 0.01; done; id=$(cat \"$1\"); package=$2 target=$3; "
      "shift 3; exec \"$@\" --wait \"$id\" \"$package\" \"$target\"",
      "sh",
      idFile.string(),
      package.string(),
      target.string()};
  // Through the emulator, when the updater is a cross build: it becomes the
  // emulator's process, which keeps the shell's start time all the same.
  if (const std::string wrapper = envOr("QEV_WRAPPER", ""); !wrapper.empty()) {
    command.push_back(wrapper);
  }
  for (const std::string& arg :
       {envOr("QEV_PACKAGE_UPDATE", QEV_DEFAULT_PACKAGE_UPDATE), std::string("--log"), log.string(),
        std::string("--timeout"), std::string("30")}) {
    command.push_back(arg);
  }
  test::TempDir updaterScratch, strangerScratch;
  auto update = test::startCommand(command, updaterScratch.path());
  // Start times are counted in clock ticks (10 ms): the stranger must start
  // in a later one to be told apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stranger = test::startCommand({"sleep", "120"}, strangerScratch.path());
  std::ofstream(partial) << stranger.pid();
  fs::rename(partial, idFile);

  const RunResult r = update.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readBytes(target), newImage);
  EXPECT_EQ(::kill(stranger.pid(), 0), 0) << "the stranger is still running";
  ::kill(stranger.pid(), SIGKILL);
  stranger.finish();
  EXPECT_EQ(logged(log).at(1), "attempt 1 of 5: installed");
}

// A termination signal while waiting ends the updater as it would any
// program: nothing installed, nothing started.
TEST_F(PackageUpdatePosix, SignalWhileWaitingTouchesNothing) {
  const std::string id = std::to_string(::getpid());
  auto running = updater.start(arguments(id, {"--timeout", "60"}), scratch.path());
  // The log's first line says it is waiting.
  for (int i = 0; i < 6000 && logged(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(logged(log), std::vector<std::string>{waitingLine(id)});
  ::kill(running.pid(), SIGTERM);
  EXPECT_EQ(running.finish().status, -1);
  EXPECT_EQ(readBytes(target), oldImage);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(logged(log).size(), 1u);
}

}  // namespace
}  // namespace qev
