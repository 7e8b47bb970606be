/*
 * Runs the installer's sequence in a forked child whose step hook reports each step over one
 * socket pair and then blocks for a byte on the other; PausedRun in the parent sends that byte in
 * next() and records each step it receives. finish() closes the test's ends first, so a child
 * blocked in its hook sees its recv fail and runs free to its end, and then reaps it. testEnds is
 * state shared by all live runs: each new child closes every other run's parent ends.
 * ScheduleFiles lays out the directory a schedule runs in, and stepName names steps for traces.
 */
#include "paused_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "installer.h"

namespace qev::test {
namespace {

using posix::Step;

// What the child's hook reaches: the pipes to the test, and the faults to
// inject. Set in the child only, before the run.
int reportPipe = -1;
int controlPipe = -1;
bool runningFree = false;
std::map<Step, int> injected;
// The test's ends of every run's pipes: a child closes them all, or another
// run's pipe would stay open through it and never report its end.
std::set<int> testEnds;

int pausingHook(Step step) {
  if (!runningFree) {
    const char code = static_cast<char>(step);
    char reply = 0;
    // Once either call fails, runningFree stays set and no later step is reported; injected faults
    // are still returned, 0 meaning none.
    if (::send(reportPipe, &code, 1, MSG_NOSIGNAL) != 1 || ::recv(controlPipe, &reply, 1, 0) != 1) {
      runningFree = true;  // the test let go of this run
    }
  }
  const auto fault = injected.find(step);
  return fault == injected.end() ? 0 : fault->second;
}

// The child's setting up; any failure ends it with a status no run has.
void prepareChild(const RunOptions& options) {
  constexpr int setupFailed = 99;
  if (options.withoutProc) {
    // A private recursive remount keeps the tmpfs laid over /proc inside this namespace only.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(setupFailed);
    }
  }
  if (options.user) {
    // Order matters: after setuid drops root, neither setgroups nor setgid would be allowed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
        ::setuid(*options.user) != 0) {
      ::_exit(setupFailed);
    }
  }
  if (options.umask) ::umask(*options.umask);
  if (options.ignoredSignal) ::signal(*options.ignoredSignal, SIG_IGN);
}

}  // namespace

PausedRun::PausedRun(const std::filesystem::path& package, const std::filesystem::path& target,
                     RunOptions options) {
  // Socket pairs rather than pipes: MSG_NOSIGNAL, so that neither side is
  // ever ended by SIGPIPE when the other has gone (the child's own SIGPIPE
  // stays the installer's to handle).
  int report[2];
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    std::abort();
  }
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    for (const int end : testEnds) ::close(end);
    ::close(report[0]);
    ::close(control[1]);
    reportPipe = report[1];
    controlPipe = control[0];
    // After fork this is the child's own copy of the options, so moving from it leaves the
    // parent's untouched.
    injected = std::move(options.faults);
    prepareChild(options);
    posix::setStepHook(pausingHook);
    ::_exit(runInstall(package.native(), target.native()));
  }
  ::close(report[1]);
  ::close(control[0]);
  report_ = report[0];
  control_ = control[1];
  testEnds.insert({report_, control_});
}

PausedRun::~PausedRun() {
  // A set status_ means the child is already reaped; otherwise it is killed and reaped here.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  closePipes();
}

std::optional<Step> PausedRun::next() {
  // The child is blocked in its hook's recv only after a step has been reported; the 'c' lets it
  // go on.
  if (paused_) {
    const char go = 'c';
    if (::send(control_, &go, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
    paused_ = false;
  }
  char code = 0;
  // The child exiting closes its ends, so recv returns 0 and the run reads as ended.
  if (::recv(report_, &code, 1, 0) != 1) return std::nullopt;
  paused_ = true;
  steps_.push_back(static_cast<Step>(code));
  return steps_.back();
}

std::optional<Step> PausedRun::advance(int count) {
  std::optional<Step> at;
  for (int i = 0; i < count; ++i) {
    at = next();
    // A run at Step::waiting needs another, stopped run to let go, so going on would hang.
    if (!at || *at == Step::waiting) break;
  }
  return at;
}

bool PausedRun::runTo(Step step) {
  while (const auto at = next()) {
    if (*at == step) return true;
  }
  return false;
}

int PausedRun::finish() {
  if (status_) return *status_;
  // Without this, a child blocked in its hook would never go on and waitpid would hang.
  closePipes();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A signal ends the run with -1, which no exit status can be.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_;
}

int PausedRun::kill(int signal) {
  ::kill(pid_, signal);
  return finish();
}

void PausedRun::closePipes() {
  testEnds.erase(report_);
  testEnds.erase(control_);
  if (report_ >= 0) ::close(report_);
  if (control_ >= 0) ::close(control_);
  report_ = control_ = -1;
}

std::pair<int, int> finishInOrder(PausedRun& first, PausedRun& second) {
  while (const auto step = first.next()) {
    // first waits on second, which is stopped and holds the name, so second must finish before
    // first can.
    if (*step == Step::waiting) {
      const int statusSecond = second.finish();
      return {first.finish(), statusSecond};
    }
  }
  const int statusFirst = first.finish();
  return {statusFirst, second.finish()};
}

ScheduleFiles::OnTmpfs::OnTmpfs() {
  std::error_code error;
  // Set before `dir` is made (onTmpfs_ is declared first), so the TempDir lands on tmpfs.
  if (std::filesystem::is_directory("/dev/shm", error)) ::setenv("TMPDIR", "/dev/shm", 1);
}

ScheduleFiles::ScheduleFiles() { reset(); }

void ScheduleFiles::reset() {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::filesystem::remove_all(entry.path());
  }
  // Put back in case a schedule changed the directory's mode.
  std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
  writeBytes(target(), oldImage);
  ::chmod(target().c_str(), 0755);
  writeBytes(packageA(), makePackage(imageA));
  writeBytes(packageB(), makePackage(imageB));
  Bytes bad = makePackage(imageA);
  // One flipped bit in the middle of the package, e.g. byte 2600 of 5200, leaves its length and
  // footer in place.
  bad[bad.size() / 2] ^= 0x40;  // the CRC no longer matches
  writeBytes(badPackage(), bad);
}

std::vector<std::string> ScheduleFiles::strays() const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "app" && name != "a.pkg" && name != "b.pkg" && name != "bad.pkg") {
      found.push_back(name);
    }
  }
  return found;
}

const char* stepName(Step step) {
  switch (step) {
    case Step::created:
      return "created";
    case Step::claimed:
      return "claimed";
    case Step::probeOpened:
      return "probeOpened";
    case Step::probeLocked:
      return "probeLocked";
    case Step::waiting:
      return "waiting";
    case Step::written:
      return "written";
    case Step::beforeChown:
      return "beforeChown";
    case Step::metadataSet:
      return "metadataSet";
    case Step::flushed:
      return "flushed";
    case Step::beforeLink:
      return "beforeLink";
    case Step::linked:
      return "linked";
    case Step::renamed:
      return "renamed";
    case Step::temporaryRemoved:
      return "temporaryRemoved";
    case Step::directoryFlushed:
      return "directoryFlushed";
  }
  return "?";
}

}  // namespace qev::test
