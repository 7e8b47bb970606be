// The Win32 file layer against real conditions: sharing conflicts are made
// with a second handle, as another process would hold one.
#include <gtest/gtest.h>
#include <windows.h>

#include "file_ops.h"
#include "package_format.h"
#include "test_support.h"
#include "win32_handle.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::expectFailure;
using test::readBytes;
using test::writeBytes;

// A handle held by "someone else" for the length of a test.
struct HeldOpen : test::Handle {
  HeldOpen(const fs::path& path, DWORD access, DWORD share)
      : test::Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_TRUE(valid()) << "cannot hold " << path;
  }
};

class FileOpsWin32 : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes content = test::makeImage(5000, 3);
  const Bytes oldTarget = Bytes(100, 'o');
  const Bytes victimBytes = Bytes(300, 'v');
  NativePath at(const char* name) const { return (dir / name).native(); }
  TemporaryFile write(const NativePath& path) {
    return writeFileDurably(path, content, at("unused"));
  }
};

// What may stand at the temporary name before an install. Hard links are
// made with CreateHardLinkW, which under Wine is a Unix hard link (link(2)):
// writing through one changes the other file's bytes, as on NTFS. Symbolic
// links are not among them: Wine resolves Unix symlinks itself, in its own
// ways, so a symlink case would show nothing about Windows.
enum class Planted { leftover, readOnlyLeftover, hardLinkToOtherFile, hardLinkToTarget };

struct PlantedCase {
  const char* name;
  Planted planted;
};

const PlantedCase plantedCases[] = {
    {"leftover of an earlier run", Planted::leftover},
    // Under Wine as root the attribute does not stop CreateFileW, but it does
    // stop DeleteFileW; as an ordinary user it stops both (see
    // readonly_temporary_test.sh).
    {"read-only leftover", Planted::readOnlyLeftover},
    {"hard link to another file", Planted::hardLinkToOtherFile},
    {"hard link to the target", Planted::hardLinkToTarget},
};

class PlantedAtTemporaryName : public FileOpsWin32 {
 protected:
  void SetUp() override {
    writeBytes(dir / "app", oldTarget);
    writeBytes(dir / "victim", victimBytes);
  }
  void plant(Planted planted) {
    const fs::path temporary = dir / "app.installing";
    switch (planted) {
      case Planted::leftover:
        writeBytes(temporary, Bytes(20000, 0xEE));
        break;
      case Planted::readOnlyLeftover:
        writeBytes(temporary, Bytes(20000, 0xEE));
        ASSERT_TRUE(::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_READONLY));
        break;
      case Planted::hardLinkToOtherFile:
        fs::create_hard_link(dir / "victim", temporary);
        break;
      case Planted::hardLinkToTarget:
        fs::create_hard_link(dir / "app", temporary);
        break;
    }
  }
  // Whatever was planted, no other file has changed.
  void expectOtherFilesIntact() {
    EXPECT_EQ(readBytes(dir / "victim"), victimBytes);
    EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  }
};

TEST_F(PlantedAtTemporaryName, WriteCreatesAFreshFileAndNeverWritesThrough) {
  for (const PlantedCase& c : plantedCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    plant(c.planted);
    {
      TemporaryFile file = write(at("app.installing"));
      expectOtherFilesIntact();
    }
    EXPECT_FALSE(fs::exists(dir / "app.installing")) << "a file not moved is deleted";
    expectOtherFilesIntact();

    plant(c.planted);
    replaceFile(write(at("app.installing")), at("new"));
    EXPECT_EQ(readBytes(dir / "new"), content);
    EXPECT_EQ(::GetFileAttributesW(at("new").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(fs::exists(dir / "app.installing"));
    expectOtherFilesIntact();
  }
}

// The failure path's delete, with an invalid package or a failed write.
TEST_F(PlantedAtTemporaryName, DeleteRemovesTheNameOnly) {
  for (const PlantedCase& c : plantedCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    plant(c.planted);
    deleteFileQuietly(at("app.installing"));
    EXPECT_FALSE(fs::exists(dir / "app.installing"));
    expectOtherFilesIntact();
  }
  deleteFileQuietly(at("app.installing"));  // nothing there: no error
}

// A read-only file's attributes cannot be cleared through a link without
// changing that file: the link stays, the install fails, the file keeps its
// bytes and its attribute.
TEST_F(PlantedAtTemporaryName, HardLinkToAReadOnlyFileIsNeverAltered) {
  ASSERT_TRUE(::SetFileAttributesW(at("victim").c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_hard_link(dir / "victim", dir / "app.installing");
  expectFailure([&] { write(at("app.installing")); }, "Could not create file");
  deleteFileQuietly(at("app.installing"));
  expectOtherFilesIntact();
  EXPECT_NE(::GetFileAttributesW(at("victim").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesW(at("victim").c_str(), FILE_ATTRIBUTE_NORMAL);  // so the directory can go
}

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
}

// A name may have 255 characters: a target name of 245 or more leaves no
// room for ".installing". That is said at once, and nothing is created.
TEST_F(FileOpsWin32, TemporaryNameOverTheLengthLimit) {
  struct Case {
    std::size_t targetLength;
    bool fits;
  };
  for (const Case c : {Case{244, true}, Case{245, false}, Case{255, false}}) {
    SCOPED_TRACE(c.targetLength);
    const NativePath target = at(std::string(c.targetLength, 'n').c_str());
    writeBytes(target, oldTarget);
    const NativePath temporary = target + L".installing";
    if (c.fits) {
      replaceFile(write(temporary), target);
      EXPECT_EQ(readBytes(target), content);
      continue;
    }
    try {
      write(temporary);
      ADD_FAILURE() << "no failure";
    } catch (const FileError& error) {
      EXPECT_STREQ(error.what(), createFailedMessage);
      EXPECT_STREQ(error.reason(), temporaryNameTooLongReason);
    }
    EXPECT_EQ(readBytes(target), oldTarget);
  }
}

// Symbolic links at the temporary name, where the system makes them (Windows
// with the privilege or developer mode). Under Wine, CreateSymbolicLinkW
// makes nothing, and temporary_name_wine_test.sh plants Unix links instead.
TEST_F(PlantedAtTemporaryName, SymbolicLinks) {
  fs::create_directory(dir / "directory");
  writeBytes(dir / "directory" / "inside", victimBytes);
  struct Case {
    const char* name;
    const char* leadsTo;
    DWORD flags;
  };
  const Case cases[] = {
      {"to the target", "app", 0},
      {"to another file", "victim", 0},
      {"to a directory", "directory", SYMBOLIC_LINK_FLAG_DIRECTORY},
      {"leading nowhere", "nowhere", 0},
  };
  const fs::path temporary = dir / "app.installing";
  const auto plantLink = [&](const Case& c) {
    return ::CreateSymbolicLinkW(temporary.c_str(), (dir / c.leadsTo).c_str(),
                                 c.flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           fs::is_symlink(temporary);
  };
  const auto expectAllIntact = [&] {
    EXPECT_EQ(readBytes(dir / "victim"), victimBytes);
    EXPECT_EQ(readBytes(dir / "directory" / "inside"), victimBytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!plantLink(c)) GTEST_SKIP() << "this system makes no symbolic links here";
    deleteFileQuietly(temporary.native());  // a failing run's cleanup
    expectAllIntact();
    EXPECT_EQ(readBytes(dir / "app"), oldTarget);

    ASSERT_TRUE(plantLink(c));
    replaceFile(write(temporary.native()), at("app"));
    expectAllIntact();
    EXPECT_EQ(readBytes(dir / "app"), content);
  }
}

// Wine replaces a read-only target (a Unix rename ignores the file's
// permissions); Windows refuses. Either way, a failure leaves the target as
// it was and is not taken for a running program.
TEST_F(FileOpsWin32, AReadOnlyTarget) {
  writeBytes(dir / "app", oldTarget);
  ASSERT_TRUE(::SetFileAttributesW(at("app").c_str(), FILE_ATTRIBUTE_READONLY));
  try {
    replaceFile(write(at("app.installing")), at("app"));
    EXPECT_EQ(readBytes(dir / "app"), content);
  } catch (const FileError& error) {
    EXPECT_STREQ(error.what(), replaceFailedMessage);
    EXPECT_EQ(error.reason(), nullptr) << error.reason();
    EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  }
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
  ::SetFileAttributesW(at("app").c_str(), FILE_ATTRIBUTE_NORMAL);  // so the directory can go
}

TEST_F(FileOpsWin32, CreateFailures) {
  expectFailure([&] { write(at("missing-dir\\app.installing")); }, "Could not create file");

  // Another process has the name open. Without delete sharing the file cannot
  // be deleted; with it, the delete waits for the last handle, and the name
  // stays taken until then. Either way CREATE_NEW refuses it.
  struct Case {
    const char* name;
    DWORD share;
    bool goneAfterRelease;
  };
  const Case cases[] = {
      {"held without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"held with delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / "held.installing", oldTarget);
    {
      HeldOpen other(dir / "held.installing", GENERIC_READ, c.share);
      expectFailure([&] { write(at("held.installing")); }, "Could not create file");
      EXPECT_EQ(readBytes(dir / "held.installing"), oldTarget) << "never written through";
    }
    EXPECT_EQ(fs::exists(dir / "held.installing"), !c.goneAfterRelease);
  }
}

// From its creation to its move, nobody else can read the temporary file:
// that is how another installer sees it is taken.
TEST_F(FileOpsWin32, TheTemporaryFileIsExclusiveUntilMoved) {
  TemporaryFile file = write(at("app.installing"));
  const test::Handle reader(::CreateFileW(at("app.installing").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// Device names open devices, in any directory: nothing is read from or
// written to one.
TEST_F(FileOpsWin32, DeviceNamesAreRefused) {
  for (const char* device : {"NUL", "nul.txt", "COM1", "AUX"}) {
    SCOPED_TRACE(device);
    const NativePath name = at(device);
    expectFailure([&] { readWholeFile(name, maxPackageSize); }, "Could not open file");
    expectFailure([&] { writeFileDurably(name + L".installing", content, name); },
                  "Could not replace application");
    expectFailure([&] { writeFileDurably(name, content, at("app")); }, "Could not create file");
  }
}

// "app:name" is a stream of app on NTFS, not a file: refused before anything
// is created, as under Wine, where ':' is an ordinary character.
TEST_F(FileOpsWin32, StreamsAreRefused) {
  writeBytes(dir / "app", oldTarget);
  expectFailure([&] { writeFileDurably(at("app:stream.installing"), content, at("app:stream")); },
                "Could not replace application");
  EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A target named by its short (8.3) name keeps its long name.
TEST_F(FileOpsWin32, AShortNameKeepsTheLongName) {
  writeBytes(dir / "A long application name.exe", oldTarget);
  wchar_t shortPath[MAX_PATH];
  const DWORD length =
      ::GetShortPathNameW(at("A long application name.exe").c_str(), shortPath, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const NativePath target(shortPath, length);
  if (fs::path(target).filename() == "A long application name.exe") {
    GTEST_SKIP() << "this volume has no short names";
  }
  replaceFile(write(target + L".installing"), target);
  EXPECT_EQ(readBytes(dir / "A long application name.exe"), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "the file keeps its long name, and nothing else is left";
}

TEST_F(FileOpsWin32, ReplaceMovesTheFileOver) {
  writeBytes(dir / "app", oldTarget);
  replaceFile(write(at("app.installing")), at("app"));
  EXPECT_EQ(readBytes(dir / "app"), content);
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
}

// A running program's image is held open without write or delete sharing:
// its refusal is said in words of our own. A holder that shares writing (an
// editor) keeps the system's words.
TEST_F(FileOpsWin32, ATargetInUseIsSaidToBe) {
  struct Case {
    const char* name;
    DWORD share;
    const char* reason;
  };
  const Case cases[] = {
      {"held as a running program holds it", FILE_SHARE_READ, inUseReason},
      {"held by an editor", FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / "app", oldTarget);
    HeldOpen running(dir / "app", GENERIC_READ, c.share);
    try {
      replaceFile(write(at("app.installing")), at("app"));
      ADD_FAILURE() << "no failure";
    } catch (const FileError& error) {
      EXPECT_STREQ(error.what(), replaceFailedMessage);
      EXPECT_EQ(error.reason() == nullptr, c.reason == nullptr);
      if (c.reason != nullptr && error.reason() != nullptr) {
        EXPECT_STREQ(error.reason(), c.reason);
      }
      EXPECT_NE(error.systemError(), 0u);
    }
    EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  }
}

TEST_F(FileOpsWin32, ReplaceFailuresLeaveTheTargetAloneAndNoTemporaryFile) {
  writeBytes(dir / "app", oldTarget);
  {
    // A running application is held open without FILE_SHARE_DELETE.
    HeldOpen running(dir / "app", GENERIC_READ, FILE_SHARE_READ);
    expectFailure([&] { replaceFile(write(at("app.installing")), at("app")); },
                  "Could not replace application");
  }
  EXPECT_EQ(readBytes(dir / "app"), oldTarget);
  EXPECT_FALSE(fs::exists(dir / "app.installing"));

  fs::create_directories(dir / "app-dir" / "child");
  expectFailure([&] { replaceFile(write(at("app.installing")), at("app-dir")); },
                "Could not replace application");
  EXPECT_TRUE(fs::is_directory(dir / "app-dir" / "child"));
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
}

}  // namespace
}  // namespace qev
