// package_update run as a Windows application runs it, under Wine: the
// application hands its update over (examples/start_update_win32.c) and
// takes several hundred milliseconds to exit; package_update waits for it,
// installs, and starts it again. Every path holds spaces and non-ASCII
// letters, and the relaunched application's arguments need every quoting
// rule. Also: a busy target retried, a timeout, a failed install, and
// examples/update.bat.
#include <gtest/gtest.h>
#include <windows.h>  // with shellapi.h: CommandLineToArgvW

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "self_update_helpers.h"
#include "test_support.h"
#include "win32_handle.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::exitStatus;
using test::Handle;
using test::readBytes;
using test::writeBytes;

// The build's Unix paths; Wine's Z: drive is the Unix root.
const std::wstring updaterProgram = L"Z:" QEV_PACKAGE_UPDATE;
const std::wstring applicationProgram = L"Z:" QEV_SELF_UPDATE_APP;
const std::wstring installerProgram = L"Z:" QEV_PACKAGE_EXTRACT;
const std::wstring updateBatch = L"Z:" QEV_UPDATE_BAT;

// Spaces, tabs, quotes, backslashes before a quote and at the end, an empty
// argument, a UNC path and non-ASCII text.
const std::vector<std::wstring> awkwardArguments = {
    L"plain",
    L"",
    L"two words",
    L"tab\there",
    L"say \"hi\"",
    L"\"",
    L"C:\\Program Files\\",
    L"ends in two\\\\",
    L"a\\\\\"b",
    L"a\\b\\\\c",
    L"\\\\server\\share\\x",
    L"Z\u00fcrich \u00a9",
};

Handle start(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  Handle process = test::startProgram(program, arguments);
  if (!process.valid()) ADD_FAILURE() << "cannot start a program: error " << ::GetLastError();
  return process;
}

// Polls until a file another process creates can be read; false after a
// minute (a hang). Existing is not enough: a process moving a file into
// place keeps it open for a moment after its new name appears.
bool appears(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::ifstream(path, std::ios::binary).is_open()) return true;
    ::Sleep(10);
  }
  return false;
}

std::vector<std::wstring> splitLines(const Bytes& bytes) {
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  std::vector<std::wstring> lines(1);
  for (const wchar_t c : text) {
    if (c == L'\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

TEST(CommandLine, WindowsParsesBackExactlyTheArguments) {
  static CommandLine line;
  commandLineClear(&line);
  const std::wstring program = L"C:\\Program Files\\Example\\app.exe";
  ASSERT_TRUE(commandLineAppend(&line, program.c_str()));
  for (const std::wstring& argument : awkwardArguments) {
    ASSERT_TRUE(commandLineAppend(&line, argument.c_str()));
  }
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.text, &count);
  ASSERT_NE(parsed, nullptr);
  const std::vector<std::wstring> arguments(parsed, parsed + count);
  ::LocalFree(parsed);
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments.front(), program);
  EXPECT_EQ(std::vector(arguments.begin() + 1, arguments.end()), awkwardArguments);
}

TEST(CommandLine, RefusesWhatCreateProcessCannotTake) {
  static CommandLine line;
  commandLineClear(&line);
  const std::wstring half(commandLineCapacity / 2, L'x');
  EXPECT_TRUE(commandLineAppend(&line, half.c_str()));
  EXPECT_FALSE(commandLineAppend(&line, half.c_str()));
  EXPECT_TRUE(line.tooLong);
}

const Bytes oldImage = readBytes(fs::path(applicationProgram));
// The same program with bytes after its last section, where Windows ignores
// them: a different image that still runs.
const Bytes newImage = [] {
  Bytes image = oldImage;
  for (const char c : std::string("second version")) image.push_back(static_cast<uint8_t>(c));
  return image;
}();

std::string narrow(const std::wstring& text) {
  std::string out(
      static_cast<std::size_t>(::WideCharToMultiByte(
          CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr)),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

// The log's lines, each without its "TIME package_update[ID] " head.
std::vector<std::string> logged(const fs::path& log) {
  const Bytes bytes = fs::exists(log) ? readBytes(log) : Bytes{};
  std::vector<std::string> events;
  std::string line;
  for (const char c : std::string(bytes.begin(), bytes.end())) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const auto head = line.find("] ");
    EXPECT_NE(head, std::string::npos) << line;
    EXPECT_EQ(line.find(" package_update["), 20u) << line;
    events.push_back(head == std::string::npos ? line : line.substr(head + 2));
    line.clear();
  }
  EXPECT_EQ(line, "") << "the last line is whole";
  return events;
}

// The application installed at `target`, in a directory of its own: a
// program that has just ended may keep its file open for a moment longer,
// so no case writes over the files of an earlier one.
struct Scene {
  test::TempDir dir;
  const fs::path target = dir / L"Program Files" / L"Example \u00c4pp" / L"app.exe";
  const fs::path package = dir / L"down loads" / L"app 2.0 \u00e9.pkg";
  const fs::path log = dir / L"logs" / L"update log.txt";
  const fs::path marker = dir / L"relaunched";

  Scene() {
    for (const fs::path& path : {target, package, log}) fs::create_directories(path.parent_path());
    writeBytes(target, oldImage);
    writeBytes(package, test::makePackage(newImage));
  }

  // package_update's arguments, with self_update_app (the build's own copy,
  // not the target) started afterwards to record that it ran.
  std::vector<std::wstring> updateArguments(DWORD id, const std::wstring& timeout = L"60") const {
    return {L"--log", log,   L"--timeout",       timeout,   L"--wait", std::to_wstring(id), package,
            target,   L"--", applicationProgram, L"record", marker};
  }

  std::string waiting(DWORD id, const char* seconds = "60") const {
    return std::string("waiting at most ") + seconds + " s for process " + std::to_string(id) +
           " to exit";
  }
  std::string outcomeInstalled() const {
    return "outcome: installed " + narrow(package) + " over " + narrow(target);
  }
};

// A process that has ended, whose handle is kept open so that its id is
// not given to another process while a case uses it.
struct EndedProcess {
  Handle process;
  DWORD id;
  EndedProcess()
      : process(start(applicationProgram, {L"no such role"})), id(::GetProcessId(process.get())) {
    EXPECT_EQ(exitStatus(process), 2u);
  }
};

// The application running from the target until the case ends.
struct RunningApplication {
  Handle process;
  explicit RunningApplication(const Scene& scene)
      : process(start(scene.target, {L"run", scene.dir / L"running"})) {
    EXPECT_TRUE(appears(scene.dir / L"running"));
  }
  DWORD id() const { return ::GetProcessId(process.get()); }
  void end() const {
    ::TerminateProcess(process.get(), 0);
    exitStatus(process);
  }
  ~RunningApplication() { end(); }
};

// The log of an install that succeeded: waiting, then attempts, the last one
// installed, and the outcome, then LAST. The first attempt usually
// succeeds; one more may be needed when the system still holds the file of
// a program that has just ended (the retries are there for that).
void expectInstalledLog(const std::vector<std::string>& lines, const std::string& waiting,
                        const std::string& outcome, const std::string& last) {
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), waiting);
  const std::size_t attempts = lines.size() - 3;
  for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
    const std::string& line = lines[attempt];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("attempt " + std::to_string(attempt) + " of 5: ", 0), 0u);
    EXPECT_TRUE(attempt == attempts ? line.ends_with(": installed")
                                    : line.ends_with("; trying again"));
  }
  EXPECT_EQ(lines[lines.size() - 2], outcome);
  EXPECT_EQ(lines.back(), last);
}

// The marker the relaunched program wrote: its process id (waited for) and
// its arguments.
std::vector<std::wstring> relaunchedWith(const fs::path& marker) {
  EXPECT_TRUE(appears(marker)) << "the command was not started";
  if (!fs::exists(marker)) return {};
  std::vector<std::wstring> relaunched = splitLines(readBytes(marker));
  const Handle process(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(relaunched.front()))));
  if (process.valid()) ::WaitForSingleObject(process.get(), INFINITE);
  relaunched.erase(relaunched.begin());
  return relaunched;
}

// The whole flow: the application asks for its update, exits slowly, is
// replaced and is started again, the new version with exactly its
// arguments.
TEST(SelfUpdate, ApplicationAsksForItsUpdateAndIsStartedAgain) {
  const Scene scene;
  std::vector<std::wstring> arguments = {L"update",     L"700",    updaterProgram, scene.log,
                                         scene.package, L"record", scene.marker};
  arguments.insert(arguments.end(), awkwardArguments.begin(), awkwardArguments.end());
  const Handle application = start(scene.target, arguments);
  const DWORD id = ::GetProcessId(application.get());
  EXPECT_EQ(exitStatus(application), 0u);

  EXPECT_EQ(relaunchedWith(scene.marker), awkwardArguments);
  EXPECT_EQ(readBytes(scene.target), newImage);
  EXPECT_TRUE(fs::exists(fs::path(scene.target) += test::exitedSuffix));
  // Installed at all shows it waited: while the application runs, its file
  // cannot be replaced (RunningApplicationCannotBeReplaced).
  expectInstalledLog(logged(scene.log), scene.waiting(id), scene.outcomeInstalled(),
                     "started " + narrow(scene.target));
}

// An invalid package: never retried, the reason logged, and the old
// version started again.
TEST(SelfUpdate, FailedInstallIsLoggedAndTheApplicationStartedAgain) {
  const Scene scene;
  writeBytes(scene.package, Bytes(700, 'b'));
  const Handle application = start(scene.target, {L"update", L"300", updaterProgram, scene.log,
                                                  scene.package, L"record", scene.marker, L"x"});
  const DWORD id = ::GetProcessId(application.get());
  EXPECT_EQ(exitStatus(application), 0u);

  EXPECT_EQ(relaunchedWith(scene.marker), std::vector<std::wstring>{L"x"});
  EXPECT_EQ(readBytes(scene.target), oldImage);
  const std::string reason = "Missing package footer: " + narrow(scene.package);
  EXPECT_EQ(logged(scene.log),
            (std::vector<std::string>{scene.waiting(id), "attempt 1 of 5: " + reason,
                                      "outcome: not installed: " + reason,
                                      "started " + narrow(scene.target)}));
}

// The application ends while package_update waits: installed, exit 0.
TEST(PackageUpdate, WaitsForTheApplicationToEnd) {
  const Scene scene;
  RunningApplication application(scene);
  const Handle updater = start(updaterProgram, scene.updateArguments(application.id()));
  // The log's first line: it is waiting.
  for (int i = 0; i < 6000 && logged(scene.log).empty(); ++i) ::Sleep(10);
  ASSERT_EQ(logged(scene.log).size(), 1u);
  application.end();
  EXPECT_EQ(exitStatus(updater), 0u);
  EXPECT_EQ(readBytes(scene.target), newImage);
  EXPECT_EQ(relaunchedWith(scene.marker), std::vector<std::wstring>{});
  expectInstalledLog(logged(scene.log), scene.waiting(application.id()), scene.outcomeInstalled(),
                     "started " + narrow(applicationProgram));
}

// An id whose process has already ended: no wait at all.
TEST(PackageUpdate, ApplicationAlreadyGone) {
  const Scene scene;
  const EndedProcess ended;
  EXPECT_EQ(exitStatus(start(updaterProgram, scene.updateArguments(ended.id))), 0u);
  EXPECT_EQ(readBytes(scene.target), newImage);
  EXPECT_EQ(relaunchedWith(scene.marker), std::vector<std::wstring>{});
  EXPECT_EQ(logged(scene.log),
            (std::vector<std::string>{scene.waiting(ended.id), "attempt 1 of 5: installed",
                                      scene.outcomeInstalled(),
                                      "started " + narrow(applicationProgram)}));
}

// Still running when the time is up: exit 3, nothing installed, and the
// command started all the same.
TEST(PackageUpdate, TimeoutInstallsNothing) {
  const Scene scene;
  const RunningApplication application(scene);
  EXPECT_EQ(exitStatus(start(updaterProgram, scene.updateArguments(application.id(), L"1"))), 3u);
  EXPECT_EQ(readBytes(scene.target), oldImage);
  EXPECT_EQ(relaunchedWith(scene.marker), std::vector<std::wstring>{});
  const std::string reason =
      "process " + std::to_string(application.id()) + " was still running after 1 s";
  EXPECT_EQ(logged(scene.log), (std::vector<std::string>{scene.waiting(application.id(), "1"),
                                                         "outcome: not installed: " + reason,
                                                         "started " + narrow(applicationProgram)}));
}

// A target that stays in use (another copy of the application runs from
// it): tried again a bounded number of times, a second apart, then given up
// with the target unchanged; the command is still started.
TEST(PackageUpdate, BusyTargetIsRetriedThenGivenUp) {
  const Scene scene;
  const EndedProcess ended;
  const RunningApplication application(scene);
  EXPECT_EQ(exitStatus(start(updaterProgram, scene.updateArguments(ended.id))), 1u);
  EXPECT_EQ(readBytes(scene.target), oldImage);
  EXPECT_EQ(relaunchedWith(scene.marker), std::vector<std::wstring>{});
  const std::vector<std::string> lines = logged(scene.log);
  ASSERT_EQ(lines.size(), 8u);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const std::string& line = lines[static_cast<std::size_t>(attempt)];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("attempt " + std::to_string(attempt) + " of 5: Could not ", 0), 0u);
    EXPECT_EQ(line.ends_with("; trying again"), attempt < 5);
  }
  EXPECT_EQ(lines[6].rfind("outcome: not installed: Could not ", 0), 0u) << lines[6];
}

// examples/update.bat, started as docs/calling.md shows: its paths in
// environment variables, the batch file run by cmd.exe from its own
// directory. The paths hold %, a %NAME% that names a variable, &, ^,
// parentheses, spaces and non-ASCII letters. (Wine's cmd.exe drops a ! from
// a variable's value and mangles a % in the batch file's own directory;
// Windows does neither. Not shown here.)
TEST(UpdateBatch, HandsTheUpdateOverWhateverThePathsHold) {
  const test::TempDir dir;
  const fs::path batchDir = dir / L"Example & Co (\u00c4pp) ^1";
  const fs::path awkward = dir / L"50% off & %OS% ^x (\u00c4pp)";
  const fs::path target = awkward / L"app.exe";
  const fs::path package = awkward / L"a%PATH%pp & 2.0.pkg";
  const fs::path log = awkward / L"l%OS%g & \u00e9.txt";
  fs::create_directories(batchDir);
  fs::create_directories(awkward);
  fs::copy_file(updateBatch, batchDir / L"update.bat");
  fs::copy_file(updaterProgram, batchDir / L"package_update.exe");
  writeBytes(target, oldImage);
  writeBytes(package, test::makePackage(newImage));
  const EndedProcess ended;

  const std::vector<std::pair<const wchar_t*, std::wstring>> variables = {
      {L"UPDATE_PID", std::to_wstring(ended.id)},
      {L"UPDATE_PACKAGE", package},
      {L"UPDATE_TARGET", target},
      {L"UPDATE_LOG", log}};
  for (const auto& [name, value] : variables) ::SetEnvironmentVariableW(name, value.c_str());
  std::wstring cmd(MAX_PATH, L'\0');
  cmd.resize(::GetSystemDirectoryW(cmd.data(), MAX_PATH));
  cmd += L"\\cmd.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  std::wstring line = L"cmd.exe /d /s /c \".\\update.bat\"";
  const BOOL ok = ::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, batchDir.c_str(), &startup, &started);
  for (const auto& [name, value] : variables) ::SetEnvironmentVariableW(name, nullptr);
  ASSERT_TRUE(ok) << ::GetLastError();
  const Handle thread(started.hThread);
  EXPECT_EQ(exitStatus(Handle(started.hProcess)), 0u);

  EXPECT_EQ(readBytes(target), newImage);
  // The new version, started with --updated, says so.
  EXPECT_TRUE(appears(fs::path(target) += L".updated"));
  const std::vector<std::string> lines = logged(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "outcome: installed " + narrow(package) + " over " + narrow(target));
}

// Why the updater waits: while the application runs, its file cannot be
// replaced. An installer started alongside it fails (exit 1, target intact).
TEST(SelfUpdate, RunningApplicationCannotBeReplaced) {
  const Scene scene;
  writeBytes(scene.package, test::makePackage(newImage));
  const fs::path ready = scene.dir / L"running";
  const Handle application = start(scene.target, {L"run", ready});
  ASSERT_TRUE(appears(ready));

  EXPECT_EQ(exitStatus(start(installerProgram, {scene.package, scene.target})), 1u);
  EXPECT_EQ(readBytes(scene.target), oldImage);

  ::TerminateProcess(application.get(), 0);
  exitStatus(application);
}

}  // namespace
}  // namespace qev
