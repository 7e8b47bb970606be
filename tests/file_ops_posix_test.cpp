// The POSIX file layer against real conditions on a real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

class FileOpsPosix : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes content = test::makeImage(5000, 3);
  NativePath at(const char* name) const { return (dir / name).native(); }
  TemporaryFile write(const NativePath& path, const Bytes& bytes = {}) {
    return writeFileDurably(path, bytes.empty() ? content : bytes, at("no-model"));
  }
};

TEST_F(FileOpsPosix, ReadFailuresCarryTheirMessages) {
  fs::create_directory(dir / "a-directory");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // must not block the read
  writeBytes(dir / "empty", {});
  {
    std::ofstream(dir / "too-big");
    fs::resize_file(dir / "too-big", maxPackageSize + 1);  // sparse: costs no disk
  }
  expectFailure([&] { readWholeFile(at("missing"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("a-directory"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("fifo"), maxPackageSize); }, "Could not open file");
  expectFailure([&] { readWholeFile(at("empty"), maxPackageSize); }, "Invalid file size");
  expectFailure([&] { readWholeFile(at("too-big"), maxPackageSize); }, "Invalid file size");
}

TEST_F(FileOpsPosix, ReadsAFileOfExactlyTheLimit) {
  {
    std::ofstream(dir / "limit");
    fs::resize_file(dir / "limit", maxPackageSize);
  }
  const PackageImage image = readWholeFile(at("limit"), maxPackageSize);
  ASSERT_EQ(image.size(), maxPackageSize);
  EXPECT_TRUE(std::all_of(image.data(), image.data() + image.size(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(FileOpsPosix, ReadsExactlyTheFileBytes) {
  writeBytes(dir / "package", content);
  const PackageImage image = readWholeFile(at("package"), maxPackageSize);
  EXPECT_EQ(Bytes(image.data(), image.data() + image.size()), content);
}

TEST_F(FileOpsPosix, WriteCreatesAFreshFileAndReplacesAStaleOne) {
  const TemporaryFile fresh = write(at("fresh"));
  EXPECT_EQ(readBytes(dir / "fresh"), content);
  writeBytes(dir / "stale", Bytes(20000, 0xEE));  // longer than the new content
  const TemporaryFile replaced = write(at("stale"));
  EXPECT_EQ(readBytes(dir / "stale"), content);
}

TEST_F(FileOpsPosix, AFileThatIsNotMovedIsDeleted) {
  { const TemporaryFile dropped = write(at("dropped")); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dropped")));
}

TEST_F(FileOpsPosix, CreateFailures) {
  expectFailure([&] { write(at("missing-dir/app.installing")); }, "Could not create file");
  fs::create_directories(dir / "busy.installing" / "child");
  expectFailure([&] { write(at("busy.installing")); }, "Could not create file");
  EXPECT_TRUE(fs::is_directory(dir / "busy.installing" / "child"));
}

TEST_F(FileOpsPosix, PlantedLinksNeverRedirectTheWrite) {
  const Bytes victimBytes(100, 'v');
  const Bytes targetBytes(100, 't');
  writeBytes(dir / "victim", victimBytes);
  writeBytes(dir / "target", targetBytes);
  fs::create_symlink(dir / "victim", dir / "sym.installing");
  fs::create_hard_link(dir / "target", dir / "target.installing");

  const TemporaryFile sym = write(at("sym.installing"));
  const TemporaryFile hard = write(at("target.installing"));

  EXPECT_EQ(readBytes(dir / "victim"), victimBytes);
  EXPECT_EQ(readBytes(dir / "target"), targetBytes);
  EXPECT_FALSE(fs::is_symlink(dir / "sym.installing"));
  EXPECT_EQ(readBytes(dir / "sym.installing"), content);
  EXPECT_EQ(fs::hard_link_count(dir / "target"), 1u);
  EXPECT_EQ(readBytes(dir / "target.installing"), content);
}

TEST_F(FileOpsPosix, PermissionBitsComeFromTheModelWithoutSetuid) {
  writeBytes(dir / "app", {1});
  ASSERT_EQ(::chmod(at("app").c_str(), 04751), 0);
  const TemporaryFile kept = writeFileDurably(at("app.installing"), content, at("app"));
  EXPECT_EQ(fs::status(dir / "app.installing").permissions(), static_cast<fs::perms>(0751));

  const mode_t oldMask = ::umask(027);
  const TemporaryFile fresh = writeFileDurably(at("new.installing"), content, at("new"));
  ::umask(oldMask);
  EXPECT_EQ(fs::status(dir / "new.installing").permissions(), static_cast<fs::perms>(0750));
}

TEST_F(FileOpsPosix, ReplaceMovesTheFileOver) {
  writeBytes(dir / "app", Bytes(10, 'o'));
  replaceFile(write(at("app.installing")), at("app"));
  EXPECT_EQ(readBytes(dir / "app"), content);
  EXPECT_FALSE(fs::exists(dir / "app.installing"));

  // A bare file name resolves against the working directory.
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  replaceFile(write("relative.installing"), "relative");
  fs::current_path(oldCwd);
  EXPECT_EQ(readBytes(dir / "relative"), content);
}

TEST_F(FileOpsPosix, ReplaceFailuresLeaveTheTargetAloneAndNoFile) {
  // A directory is refused before anything is created.
  fs::create_directories(dir / "app-dir" / "child");
  expectFailure([&] { writeFileDurably(at("app-dir.installing"), content, at("app-dir")); },
                "Could not replace application");
  EXPECT_TRUE(fs::is_directory(dir / "app-dir" / "child"));
  EXPECT_FALSE(fs::exists(dir / "app-dir.installing"));

  // The move itself fails: the temporary file goes with the failure.
  expectFailure([&] { replaceFile(write(at("app.installing")), at("missing-dir/app")); },
                "Could not replace application");
  EXPECT_FALSE(fs::exists(dir / "app.installing"));
}

TEST_F(FileOpsPosix, DeleteIsQuietAndLeavesAHeldFileAlone) {
  writeBytes(dir / "x.installing", content);
  deleteFileQuietly(at("x.installing"));
  EXPECT_FALSE(fs::exists(dir / "x.installing"));
  deleteFileQuietly(at("x.installing"));  // missing: no error

  // Another installer's file, still being worked on, is not ours to delete.
  const TemporaryFile held = write(at("held.installing"));
  deleteFileQuietly(at("held.installing"));
  EXPECT_EQ(readBytes(dir / "held.installing"), content);
}

}  // namespace
}  // namespace qev
