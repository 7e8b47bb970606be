// The self-update example (examples/updater_win32.c) run as an application
// runs it: the application starts the updater and takes several hundred
// milliseconds to exit; the updater waits for it, installs, and starts it
// again. Every path holds spaces, and the relaunched application's
// arguments need every quoting rule.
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
#include "updater.h"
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
const std::wstring updaterProgram = L"Z:" QEV_UPDATER;
const std::wstring applicationProgram = L"Z:" QEV_SELF_UPDATE_APP;
const std::wstring installerProgram = L"Z:" QEV_PACKAGE_EXTRACT;
const std::wstring fakeInstallerProgram = L"Z:" QEV_FAKE_INSTALLER;
const std::wstring installBatch = L"Z:" QEV_INSTALL_UPDATE_BAT;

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

// The application installed at `target`, in a directory of its own: a
// program that has just ended may keep its file open for a moment longer,
// so no case writes over the files of an earlier one.
struct Scene {
  test::TempDir dir;
  const fs::path target = dir / L"Program Files" / L"Example \u00c4pp" / L"app.exe";
  const fs::path installer = dir / L"tools dir" / L"package_extract.exe";
  const fs::path package = dir / L"down loads" / L"app 2.0.pkg";
  const fs::path marker = dir / L"relaunched";

  Scene() {
    for (const fs::path& path : {target, installer, package}) {
      fs::create_directories(path.parent_path());
    }
    writeBytes(target, oldImage);
  }

  // The real package_extract with a package of newImage, or (for
  // FAKE_STATUSES) fake_installer with the statuses it is to return.
  void provideInstaller(const char* fakeStatuses) const {
    if (fakeStatuses == nullptr) {
      fs::copy_file(installerProgram, installer);
      writeBytes(package, test::makePackage(newImage));
    } else {
      fs::copy_file(fakeInstallerProgram, installer);
      writeBytes(package, Bytes(fakeStatuses, fakeStatuses + std::strlen(fakeStatuses)));
    }
  }

  // The real installer replaced the target; fake_installer left it alone
  // and ran RUNS times, each time after the application had ended.
  void expectInstalled(const char* fakeStatuses, std::size_t runs) const {
    if (fakeStatuses == nullptr) {
      EXPECT_EQ(readBytes(target), newImage);
      return;
    }
    EXPECT_EQ(readBytes(target), oldImage);
    const Bytes log = readBytes(fs::path(package) += L".log");
    std::string expected;
    for (std::size_t run = 0; run < runs; ++run) expected += "run\n";
    EXPECT_EQ(std::string(log.begin(), log.end()), expected);
  }
};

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

TEST(SelfUpdate, UpdaterWaitsInstallsRetriesAndRelaunches) {
  struct Case {
    const char* name;
    const char* fakeStatuses;  // nullptr: the real package_extract
    std::size_t runs;
  };
  const Case cases[] = {
      {"package_extract replaces the application", nullptr, 1},
      {"exit 1 twice, then 0: retried until done", "110", 3},
      {"exit 1 every time: tried a bounded number of times", "1", updaterInstallAttempts},
      {"exit 2, a caller's bug: never retried", "2", 1},
      {"any other status, a killed installer: not retried", "3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene;
    const auto& [dir, target, installer, package, marker] = scene;
    scene.provideInstaller(c.fakeStatuses);

    std::vector<std::wstring> arguments = {L"update", L"700", updaterProgram, installer, package,
                                           target,    target, L"record",      marker};
    arguments.insert(arguments.end(), awkwardArguments.begin(), awkwardArguments.end());
    EXPECT_EQ(exitStatus(start(target, arguments)), 0u);

    // The updater starts the application again once it is done, whatever
    // the outcome; what it started writes the marker.
    ASSERT_TRUE(appears(marker));
    std::vector<std::wstring> relaunched = splitLines(readBytes(marker));
    const Handle process(
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(relaunched.front()))));
    if (process.valid()) ::WaitForSingleObject(process.get(), INFINITE);
    relaunched.erase(relaunched.begin());
    EXPECT_EQ(relaunched, awkwardArguments);

    scene.expectInstalled(c.fakeStatuses, c.runs);
  }
}

// examples/install_update.bat as a program runs a batch file: through
// cmd.exe, whose /s /c takes the rest of the line as it is once its outer
// quotes are gone, so each path keeps its own quotes.
TEST(InstallUpdateBatch, RetriesOnlyExitOne) {
  constexpr std::size_t batchAttempts = 5;  // as install_update.bat says
  struct Case {
    const char* name;
    const char* fakeStatuses;  // nullptr: the real package_extract
    DWORD status;
    std::size_t runs;
  };
  const Case cases[] = {
      {"package_extract replaces the target", nullptr, 0, 1},
      {"exit 1 twice, then 0: retried until done", "110", 0, 3},
      {"exit 1 every time: tried a bounded number of times", "1", 1, batchAttempts},
      {"exit 2, a caller's bug: never retried", "2", 2, 1},
  };
  std::wstring cmd(MAX_PATH, L'\0');
  cmd.resize(::GetSystemDirectoryW(cmd.data(), MAX_PATH));
  cmd += L"\\cmd.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene;
    scene.provideInstaller(c.fakeStatuses);
    writeBytes(fs::path(scene.target) += test::exitedSuffix, {});  // no application runs

    std::wstring line = L"cmd.exe /s /c \"";
    for (const fs::path& path :
         {fs::path(installBatch).make_preferred(), scene.installer, scene.package, scene.target}) {
      line += L"\"" + path.native() + L"\" ";
    }
    line.back() = L'"';  // cmd.exe /s /c ""BATCH" "ARG" ... "ARG""
    EXPECT_EQ(exitStatus(test::startWithCommandLine(cmd, line)), c.status);

    scene.expectInstalled(c.fakeStatuses, c.runs);
  }
}

}  // namespace
}  // namespace qev
