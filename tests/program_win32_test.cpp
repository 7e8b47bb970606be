// package_extract.exe run as a Windows caller would run it (CreateProcessW),
// for what only the Windows build can show: a hard link planted at the
// temporary name, and a target path longer than MAX_PATH.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>

#include "installer.h"
#include "test_support.h"
#include "win32_handle.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;
using test::writeBytes;

using test::Handle;

// Runs package_extract.exe PACKAGE TARGET and returns its exit status.
DWORD runInstaller(const std::wstring& package, const std::wstring& target) {
  // The build's path: under Wine a Unix path, on the Z: drive
  // (QEV_PROGRAM_ROOT).
  const std::wstring program = L"" QEV_PROGRAM_ROOT QEV_PACKAGE_EXTRACT;
  // No argument here holds a double quote, so quoting each one is enough.
  const Handle process = test::startWithCommandLine(
      program, L"\"" + program + L"\" \"" + package + L"\" \"" + target + L"\"");
  if (!process.valid()) {
    ADD_FAILURE() << "cannot start package_extract.exe: error " << ::GetLastError();
  }
  return test::exitStatus(process);
}

class ProgramWin32 : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes image = test::makeImage(40000, 7);
  const Bytes oldTarget = Bytes(3000, 'o');
  const Bytes victimBytes = Bytes(500, 'v');
  std::wstring at(const char* name) const { return (dir / name).native(); }
};

// A hard link at TARGET.installing (under Wine a Unix hard link, made with
// CreateHardLinkW): an install, good or bad, must not change the linked
// file. (Wine resolves Unix symlinks in its own ways, so a symlink here would
// show nothing about Windows; that case is not run.)
TEST_F(ProgramWin32, PlantedHardLinkIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* linkedTo;
    bool validPackage;
  };
  const Case cases[] = {
      {"to another file, valid package", "victim", true},
      {"to another file, invalid package", "victim", false},
      {"to the target, valid package", "app.exe", true},
      {"to the target, invalid package", "app.exe", false},
  };
  Bytes invalid = test::makePackage(image);
  invalid[invalid.size() - 40] ^= 1;  // an image byte: the checksum fails
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / "app.pkg", c.validPackage ? test::makePackage(image) : invalid);
    writeBytes(dir / "app.exe", oldTarget);
    writeBytes(dir / "victim", victimBytes);
    fs::create_hard_link(dir / c.linkedTo, dir / "app.exe.installing");

    const DWORD status = runInstaller(at("app.pkg"), at("app.exe"));

    EXPECT_EQ(status, c.validPackage ? 0u : 1u);
    EXPECT_EQ(readBytes(dir / "app.exe"), c.validPackage ? image : oldTarget);
    EXPECT_EQ(readBytes(dir / "victim"), victimBytes);
    EXPECT_FALSE(fs::exists(dir / "app.exe.installing"));
  }
}

// An absolute \\?\ target more than MAX_PATH (260) characters long. Wine has
// no such limit of its own, so this shows that the program keeps the whole
// path intact (no fixed-size buffers, the suffix appended to the full path);
// that Windows then accepts it is what the \\?\ prefix is documented to do.
TEST_F(ProgramWin32, LongTargetPath) {
  std::wstring deep = L"\\\\?\\" + dir.path().native();
  for (int i = 0; deep.size() < 400; ++i) {
    deep += L"\\directory-level-" + std::to_wstring(i) + L"-with-a-long-name";
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << "error " << ::GetLastError();
  }
  const std::wstring target = deep + L"\\app.exe";
  ASSERT_GT(target.size(), 260u);
  writeBytes(dir / "app.pkg", test::makePackage(image));

  EXPECT_EQ(runInstaller(at("app.pkg"), target), 0u);

  EXPECT_EQ(readBytes(fs::path(target)), image);
  EXPECT_EQ(::GetFileAttributesW((target + installingSuffix).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A target name of 245 to 255 characters leaves the temporary name over the
// 255-character limit: exit 1 at once, the target untouched, nothing left.
// With \\?\ too, which lifts the limit on the whole path, not on a name.
TEST_F(ProgramWin32, TargetNameAtTheLengthLimit) {
  struct Case {
    std::size_t length;
    bool longPathPrefix;
    DWORD status;
  };
  const Case cases[] = {
      {244, false, 0}, {245, false, 1}, {255, false, 1}, {245, true, 1}, {244, true, 0}};
  writeBytes(dir / "app.pkg", test::makePackage(image));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.longPathPrefix ? " with \\\\?\\" : ""));
    const fs::path target = dir / std::string(c.length, 'n');
    writeBytes(target, oldTarget);
    const std::wstring prefix = c.longPathPrefix ? L"\\\\?\\" : L"";

    EXPECT_EQ(runInstaller(at("app.pkg"), prefix + target.native()), c.status);

    EXPECT_EQ(readBytes(target), c.status == 0 ? image : oldTarget);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "only the package and the target";
    fs::remove(target);
  }
}

}  // namespace
}  // namespace qev
