// Power cuts at every step of an install. package_extract runs on
// powerloss_fs, a FUSE file system that forgets what was not flushed; the
// power is cut after its first N changing operations, for N = 0, 1, 2 ...
// until the install completes, and the file system is then "rebooted"
// (unmounted, and mounted again from its durable state alone). After every
// reboot the target must be the old one or the whole new image with the old
// one's metadata, and the next install must succeed and leave nothing
// behind. Naive writers, judged by the same rule, lose data: the model has
// teeth. docs/power_loss.md describes the model and how to run this.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;

enum class Model { fsync, journal };
constexpr Model models[] = {Model::fsync, Model::journal};
std::string nameOf(Model model) { return model == Model::fsync ? "fsync" : "journal"; }

struct MountOptions {
  std::optional<unsigned> cutAfter;  // none: the unmount is the cut
  Model model = Model::fsync;
  bool clean = false;  // the unmount is a clean shutdown: everything durable
};

struct Report {
  unsigned operations = 0;  // changing operations done before the cut
  unsigned refused = 0;     // refused with EIO after it
};

// One mount of powerloss_fs at `work`/mnt, its durable state in `work`/image.
// unmount() cuts the power (or shuts down cleanly) and reports. A test that
// fails first leaves it to the destructor, which detaches the mount and
// kills the file system: nothing stays mounted. (main() also gives the
// whole test a mount namespace of its own.)
class Mount {
 public:
  Mount(const fs::path& work, const MountOptions& options)
      : path_(work / "mnt"), report_(work / "report.txt"), scratch_(work / "fs") {
    fs::create_directories(path_);
    fs::create_directories(scratch_);
    fs::remove(report_);  // never an earlier mount's
    std::vector<std::string> argv{QEV_POWERLOSS_FS, "--exit-with-parent",
                                  "--report=" + report_.string(),
                                  "--model=" + nameOf(options.model)};
    if (options.cutAfter) argv.push_back("--cut-after=" + std::to_string(*options.cutAfter));
    if (options.clean) argv.emplace_back("--clean");
    argv.push_back((work / "image").string());
    argv.push_back(path_.string());
    daemon_ = startCommand(argv, scratch_);
    mounted_ = true;
    // Mounted once the mount point is on another device than its parent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      struct stat point {};
      struct stat parent {};
      if (::stat(path_.c_str(), &point) == 0 && ::stat(work.c_str(), &parent) == 0 &&
          point.st_dev != parent.st_dev) {
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(daemon_.pid(), SIGKILL);
        mounted_ = false;
        throw std::runtime_error("powerloss_fs did not mount: " + daemon_.finish().err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (!mounted_) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::kill(daemon_.pid(), SIGKILL);
    daemon_.finish();
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

  Report unmount() {
    if (::umount2(path_.c_str(), 0) != 0) {
      throw std::runtime_error("cannot unmount " + path_.string() + ": " + std::strerror(errno));
    }
    mounted_ = false;
    const RunResult result = daemon_.finish();
    if (result.status != 0) throw std::runtime_error("powerloss_fs failed: " + result.err);
    Report report;
    std::ifstream in(report_);
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const unsigned value = static_cast<unsigned>(std::stoul(line.substr(equals + 1)));
      if (line.compare(0, equals, "operations") == 0) report.operations = value;
      if (line.compare(0, equals, "refused") == 0) report.refused = value;
    }
    return report;
  }

 private:
  fs::path path_;
  fs::path report_;
  fs::path scratch_;
  Program::Running daemon_;
  bool mounted_ = false;
};

// What stands at a name: nothing, a link, or a file (through any link) with
// its bytes and metadata.
struct Entry {
  bool exists = false;
  bool isLink = false;
  std::string linkDestination;
  Bytes content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Entry&) const = default;
};

Entry look(const fs::path& path) {
  Entry entry;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::runtime_error("cannot look at " + path.string());
    return entry;
  }
  entry.exists = true;
  entry.isLink = S_ISLNK(st.st_mode);
  if (entry.isLink) entry.linkDestination = fs::read_symlink(path).string();
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot follow " + path.string());
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.content = readBytes(path);
  return entry;
}

std::string describe(const Entry& entry) {
  if (!entry.exists) return "absent";
  if (entry.isLink) return "a link to " + entry.linkDestination;
  char text[96];
  std::snprintf(text, sizeof text, "%zu bytes, mode %04o, owner %u:%u", entry.content.size(),
                static_cast<unsigned>(entry.mode), static_cast<unsigned>(entry.uid),
                static_cast<unsigned>(entry.gid));
  return text;
}

// For googletest's messages.
void PrintTo(const Entry& entry, std::ostream* out) { *out << describe(entry); }

// The new image as an install must leave it: the old target's owner, group
// and mode, or for a new target root's file with 0777 less the umask (022,
// set in main).
Entry installed(const Entry& before, const Bytes& image) {
  Entry entry{true, false, {}, image, 0755, 0, 0};
  if (before.exists) {
    entry.mode = before.mode & 0777;
    entry.uid = before.uid;
    entry.gid = before.gid;
  }
  return entry;
}

// What is wrong with the target after a reboot; empty when it is the old
// target unchanged or the whole new image with its metadata. `succeeded`:
// the writer said the new image was in place, so it must have survived.
std::string judge(const Entry& before, const Entry& after, const Bytes& image, bool succeeded) {
  if (after == installed(before, image)) return {};
  if (succeeded) return "reported installed, but after the reboot the target is " + describe(after);
  if (after == before) return {};
  return "neither the old target (" + describe(before) + ") nor the new image: " + describe(after);
}

std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

const Bytes oldImage = makeImage(3000, 1);
// Over 128 KiB, powerloss_fs's largest write: the kernel hands it over in
// two, so one cut falls between the halves.
const Bytes newImage = makeImage(200000, 2);
constexpr uid_t owner = 4242;
constexpr gid_t group = 4243;

void putFile(const fs::path& path, const Bytes& bytes, mode_t mode) {
  writeBytes(path, bytes);
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set up " + path.string());
  }
}

// A run killed before its move: half an image at the temporary name, mode
// 0600 as an installer makes it.
void putLeftover(const fs::path& dir) {
  const fs::path leftover = dir / "app.installing";
  writeBytes(leftover, Bytes(newImage.begin(), newImage.begin() + 70000));
  fs::permissions(leftover, fs::perms::owner_read | fs::perms::owner_write);
}

struct Scenario {
  const char* name;
  void (*seed)(const fs::path& dir);
  std::set<std::string> namesAfter;  // once an install has succeeded
};

const Scenario scenarios[] = {
    {"no target yet", [](const fs::path&) {}, {"app"}},
    {"an existing target",
     [](const fs::path& dir) { putFile(dir / "app", oldImage, 0750); },
     {"app"}},
    {"a leftover app.installing from a killed run",
     [](const fs::path& dir) {
       putFile(dir / "app", oldImage, 0750);
       putLeftover(dir);
     },
     {"app"}},
    {"a leftover killed between its second name and its move",
     [](const fs::path& dir) {
       putFile(dir / "app", oldImage, 0750);
       putLeftover(dir);
       struct stat st {};
       if (::stat((dir / "app.installing").c_str(), &st) != 0) {
         throw std::runtime_error("cannot look at the leftover");
       }
       fs::create_hard_link(dir / "app.installing",
                            dir / ("app.installing." + std::to_string(st.st_ino)));
     },
     {"app"}},
    {"a read-only target",
     [](const fs::path& dir) { putFile(dir / "app", oldImage, 0555); },
     {"app"}},
    {"a symlinked target",
     [](const fs::path& dir) {
       putFile(dir / "app.real", oldImage, 0750);
       fs::create_symlink("app.real", dir / "app");
     },
     {"app", "app.real"}},
};

// The durable state a scenario starts from, laid out through a mount that
// then shuts down cleanly.
void seed(const fs::path& work, void (*layOut)(const fs::path&)) {
  MountOptions clean;
  clean.clean = true;
  Mount mount(work, clean);
  layOut(mount.path());
  mount.unmount();
}

// $QEV_INSTALLER, if set, stands in for the build's package_extract.
int install(const fs::path& package, const fs::path& target, const fs::path& scratch) {
  static const Program installer("QEV_INSTALLER", QEV_PACKAGE_EXTRACT);
  fs::create_directories(scratch);
  return installer.run({package.string(), target.string()}, scratch).status;
}

TEST(PowerLoss, CutAtEveryStepOfAnInstallLeavesTheOldTargetOrTheWholeNewOne) {
  const TempDir scratch;
  const fs::path& work = scratch.path();
  const fs::path package = work / "app.pkg";
  writeBytes(package, makePackage(newImage));
  for (const Model model : models) {
    for (const Scenario& scenario : scenarios) {
      SCOPED_TRACE(nameOf(model) + " model, " + scenario.name);
      const fs::path seeded = work / "seeded";
      fs::remove(work / "image");
      seed(work, scenario.seed);
      fs::copy_file(work / "image", seeded, fs::copy_options::overwrite_existing);
      Entry before;
      Entry bystander;  // the file a linked target leads to
      {
        Mount mount(work, {});
        before = look(mount / "app");
        bystander = look(mount / "app.real");
        mount.unmount();
      }
      unsigned cut = 0;
      for (;; ++cut) {
        SCOPED_TRACE("power cut after " + std::to_string(cut) + " operations");
        ASSERT_LT(cut, 100u) << "the install never completes";
        fs::copy_file(seeded, work / "image", fs::copy_options::overwrite_existing);
        Mount cutMount(work, {cut, model});
        const int status = install(package, cutMount / "app", work / "run");
        const Report report = cutMount.unmount();
        const bool completed = report.refused == 0;
        EXPECT_EQ(status, completed ? 0 : 1);

        Mount rebooted(work, {});
        EXPECT_EQ(judge(before, look(rebooted / "app"), newImage, status == 0), "");
        EXPECT_EQ(look(rebooted / "app.real"), bystander) << "what a link led to is never touched";
        ASSERT_EQ(install(package, rebooted / "app", work / "run"), 0);
        EXPECT_EQ(look(rebooted / "app"), installed(before, newImage));
        EXPECT_EQ(namesIn(rebooted.path()), scenario.namesAfter);
        rebooted.unmount();
        if (completed) break;
      }
      std::printf("%s model, %s: %u cut points, then the install completed\n",
                  nameOf(model).c_str(), scenario.name, cut);
    }
  }
}

// Owns a descriptor for a test's own calls through the mount.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A writer that gets everything right but (perhaps) the flushes: a new
// file with the target's owner and mode, renamed over it.
enum class FileFlush { none, data, all };  // nothing, fdatasync, fsync

void writeBesideAndRename(const fs::path& dir, FileFlush flush, bool syncDirectory) {
  const fs::path temporary = dir / "app.tmp";
  {
    const Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0 ||
        ::write(file.get(), newImage.data(), newImage.size()) !=
            static_cast<ssize_t>(newImage.size()) ||
        ::fchown(file.get(), owner, group) != 0 || ::fchmod(file.get(), 0750) != 0 ||
        (flush == FileFlush::data && ::fdatasync(file.get()) != 0) ||
        (flush == FileFlush::all && ::fsync(file.get()) != 0)) {
      throw std::runtime_error("naive writer: cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, dir / "app");
  if (syncDirectory) {
    const Descriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
      throw std::runtime_error("naive writer: cannot flush " + dir.string());
    }
  }
}

void seedExistingTarget(const fs::path& work) {
  fs::remove(work / "image");
  seed(work, [](const fs::path& dir) { putFile(dir / "app", oldImage, 0750); });
}

// The same rule as above, applied to writers that skip a flush: each loses
// the update or leaves an empty target, which shows that the file system
// does forget and that the rule sees it. Only the writer that flushes both
// the file and the directory passes.
TEST(PowerLoss, WritersThatSkipAFlushLoseTheNewImageOrLeaveAnEmptyTarget) {
  struct Case {
    const char* name;
    Model model;
    FileFlush flush;
    bool syncDirectory;
    bool torn;  // after the reboot: neither the old target nor the new image and its metadata
    bool lost;  // the writer finished, yet the new image is not there
  };
  const Case cases[] = {
      {"nothing flushed: the rename survives, the data does not", Model::journal, FileFlush::none,
       false, true, true},
      {"nothing flushed: the rename is lost", Model::fsync, FileFlush::none, false, false, true},
      {"only the directory flushed: the new name leads to an empty file", Model::fsync,
       FileFlush::none, true, true, true},
      {"only the file flushed: the rename is lost", Model::fsync, FileFlush::all, false, false,
       true},
      {"fdatasync and the directory: the data survives, the owner and mode do not", Model::fsync,
       FileFlush::data, true, true, true},
      {"file and directory flushed", Model::fsync, FileFlush::all, true, false, false},
      {"file and directory flushed", Model::journal, FileFlush::all, true, false, false},
  };
  const TempDir scratch;
  const fs::path& work = scratch.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.model) + " model, " + c.name);
    seedExistingTarget(work);
    Entry before;
    {
      Mount mount(work, {std::nullopt, c.model});
      before = look(mount / "app");
      writeBesideAndRename(mount.path(), c.flush, c.syncDirectory);
      EXPECT_EQ(look(mount / "app"), installed(before, newImage)) << "before the cut";
      mount.unmount();
    }
    Mount rebooted(work, {});
    const Entry after = look(rebooted / "app");
    EXPECT_EQ(judge(before, after, newImage, false).empty(), !c.torn) << describe(after);
    EXPECT_EQ(judge(before, after, newImage, true).empty(), !c.lost) << describe(after);
    rebooted.unmount();
  }
}

// From the cut on, every change fails with EIO and nothing more becomes
// durable, while the live state stays readable.
TEST(PowerLoss, ACutRefusesEveryLaterChangeAndMakesNothingMoreDurable) {
  const TempDir scratch;
  const fs::path& work = scratch.path();
  seedExistingTarget(work);
  Mount mount(work, {1u, Model::fsync});
  {
    const Descriptor file(
        ::open((mount / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0) << "the one operation before the cut";
    const auto failsWithEio = [](int result) { return result != 0 && errno == EIO; };
    EXPECT_TRUE(failsWithEio(::write(file.get(), "x", 1) == 1 ? 0 : -1));
    EXPECT_TRUE(failsWithEio(::fsync(file.get())));
    EXPECT_TRUE(failsWithEio(::rename((mount / "new").c_str(), (mount / "app").c_str())));
    EXPECT_TRUE(failsWithEio(::unlink((mount / "app").c_str())));
    EXPECT_TRUE(failsWithEio(::mkdir((mount / "dir").c_str(), 0755)));
    EXPECT_TRUE(failsWithEio(::chmod((mount / "app").c_str(), 0700)));
    const Descriptor directory(::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(failsWithEio(::fsync(directory.get())));
  }
  EXPECT_EQ(namesIn(mount.path()), (std::set<std::string>{"app", "new"}));
  EXPECT_EQ(readBytes(mount / "app"), oldImage);
  const Report report = mount.unmount();
  EXPECT_EQ(report.operations, 1u);
  EXPECT_EQ(report.refused, 7u);

  Mount rebooted(work, {});
  EXPECT_EQ(namesIn(rebooted.path()), std::set<std::string>{"app"});
  EXPECT_EQ(readBytes(rebooted / "app"), oldImage);
  rebooted.unmount();
}

}  // namespace
}  // namespace qev::test

int main(int argc, char** argv) {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    std::printf(
        "power_loss_test skipped: /dev/fuse cannot be opened (%s): this environment has no FUSE "
        "(a chroot without /dev, or no fuse kernel module)\n",
        std::strerror(errno));
    return 77;
  }
  ::close(fuse);
  if (::geteuid() != 0) {
    std::printf("power_loss_test skipped: it needs root (to mount, and to give targets owners)\n");
    return 77;
  }
  // A mount namespace of the test's own: whatever it mounts vanishes with it
  // and its children, even if it is killed. Refused: root without the right
  // to mount, which no FUSE test can do without.
  if (::unshare(CLONE_NEWNS) != 0) {
    std::printf("power_loss_test skipped: no mount namespace can be made here (%s)\n",
                std::strerror(errno));
    return 77;
  }
  // Private, so nothing mounted here shows elsewhere. Inside a chroot "/" is
  // no mount point and cannot be made private: each mount then propagates
  // to the namespaces the chroot's bind mounts are shared with, and there a
  // file system was seen to lose its connection between two mounts
  // ("Software caused connection abort"). A result that depends on that is
  // no result: skipped, saying why.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf(
        "power_loss_test skipped: its mounts cannot be made private here (%s): \"/\" is no "
        "mount point (a chroot?)\n",
        std::strerror(errno));
    return 77;
  }
  ::umask(022);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
