// The Win32 file layer against real conditions: sharing conflicts are made
// with a second handle, as another process would hold one.
#include <gtest/gtest.h>
#include <windows.h>

#include "file_ops.h"
#include "package_format.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::expectFailure;
using test::readBytes;
using test::writeBytes;

// A handle held by "someone else" for the length of a test.
class HeldOpen {
 public:
  HeldOpen(const fs::path& path, DWORD access, DWORD share)
      : handle_(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "cannot hold " << path;
  }
  ~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  HANDLE handle_;
};

class FileOpsWin32 : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes content = test::makeImage(5000, 3);
  const Bytes oldTarget = Bytes(100, 'o');
  NativePath at(const char* name) const { return (dir / name).native(); }
  void write(const NativePath& path) { writeFileDurably(path, content, at("unused")); }
};

TEST_F(FileOpsWin32, ReadFailuresCarryTheirMessages) {
  fs::create_directory(dir / "a-directory");
  writeBytes(dir / "empty", {});
  writeBytes(dir / "busy", content);
  expectFailure([&] { readWholeFile(at("missing"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("a-directory"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("empty"), maxPackageSize); }, "Invalid file size");
  {
    HeldOpen writer(dir / "busy", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    expectFailure([&] { readWholeFile(at("busy"), maxPackageSize); }, "Could not open file");
  }
  const PackageImage image = readWholeFile(at("busy"), maxPackageSize);
  EXPECT_EQ(Bytes(image.data(), image.data() + image.size()), content);
}

TEST_F(FileOpsWin32, CreateFailures) {
  expectFailure([&] { write(at("missing-dir\\app.installing")); }, "Could not create file");
  writeBytes(dir / "held.installing", oldTarget);
  {
    HeldOpen other(dir / "held.installing", GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    expectFailure([&] { write(at("held.installing")); }, "Could not create file");
  }
  EXPECT_EQ(readBytes(dir / "held.installing"), oldTarget);
}

TEST_F(FileOpsWin32, WriteTruncatesAStaleFileAndReplaceMovesItOver) {
  writeBytes(dir / "app.installing", Bytes(20000, 0xEE));
  writeBytes(dir / "app", oldTarget);
  write(at("app.installing"));
  EXPECT_EQ(readBytes(dir / "app.installing"), content);
  replaceFile(at("app.installing"), at("app"));
  EXPECT_EQ(readBytes(dir / "app"), content);
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
}

TEST_F(FileOpsWin32, ReplaceFailuresLeaveTheTargetAlone) {
  writeBytes(dir / "app", oldTarget);
  write(at("app.installing"));
  {
    // A running application is held open without FILE_SHARE_DELETE.
    HeldOpen running(dir / "app", GENERIC_READ, FILE_SHARE_READ);
    expectFailure([&] { replaceFile(at("app.installing"), at("app")); },
                  "Could not replace application");
  }
  EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  EXPECT_TRUE(fs::exists(dir / "app.installing"));

  fs::create_directories(dir / "app-dir" / "child");
  expectFailure([&] { replaceFile(at("app.installing"), at("app-dir")); },
                "Could not replace application");
  EXPECT_TRUE(fs::is_directory(dir / "app-dir" / "child"));

  deleteFileQuietly(at("app.installing"));
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
  deleteFileQuietly(at("app.installing"));  // missing: no error
}

}  // namespace
}  // namespace qev
