// One run of the installer's sequence (runInstall) in a fork of the test,
// stopped at every step of the POSIX protocol (src/posix_seam.h) until the
// test lets it go on, or killed there. Schedules between runs are then exact
// and repeatable, and take milliseconds: no timing, no tracer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix_seam.h"
#include "test_support.h"

namespace qev::test {

// How the child runs, besides the package and the target.
struct RunOptions {
  // Faults the seam injects: the errno of the call after a "before" step.
  std::map<posix::Step, int> faults;
  // The child's umask, and the user and group it runs as (root's test only).
  std::optional<mode_t> umask;
  std::optional<uid_t> user;
  // A signal the caller has the run ignore (as nohup does SIGHUP).
  std::optional<int> ignoredSignal;
  // Runs without /proc, in a mount namespace of its own (root's test only).
  bool withoutProc = false;
};

class PausedRun {
 public:
  PausedRun(const std::filesystem::path& package, const std::filesystem::path& target,
            RunOptions options = {});
  PausedRun(const PausedRun&) = delete;
  PausedRun& operator=(const PausedRun&) = delete;
  ~PausedRun();  // kills a run not yet finished

  // Lets the run go on to its next step and stop there: that step, or
  // nothing once it has ended.
  std::optional<posix::Step> next();
  // Goes on for `count` steps, stopping early at a wait (another run holds
  // the name) or the end. The step it stopped at.
  std::optional<posix::Step> advance(int count);
  // Goes on until it stops at `step`; false if it ended first.
  bool runTo(posix::Step step);
  // Lets it run to its end without stopping; the exit status (-1 if a
  // signal ended it).
  int finish();
  // Sends `signal` while it is stopped, lets it go on, and returns finish().
  int kill(int signal = 9);

  pid_t pid() const { return pid_; }
  const std::vector<posix::Step>& steps() const { return steps_; }

 private:
  void closePipes();
  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  bool paused_ = false;
  std::optional<int> status_;
  std::vector<posix::Step> steps_;
};

// Lets `first` run to its end, then `second`; if `first` starts to wait for
// `second` (which is stopped and would never let go), `second` goes first
// from there. Their exit statuses, first's first.
std::pair<int, int> finishInOrder(PausedRun& first, PausedRun& second);

// The files of a schedule: an old target "app" (0755), packages "a.pkg" and
// "b.pkg", and "bad.pkg", damaged, in a directory on tmpfs where the system
// has one (the schedules fsync thousands of times).
class ScheduleFiles {
 public:
  ScheduleFiles();
  // Empties the directory and writes the files afresh.
  void reset();
  // Names in the directory besides the target and the packages.
  std::vector<std::string> strays() const;

  std::filesystem::path target() const { return dir / "app"; }
  std::filesystem::path temporary() const { return dir / "app.installing"; }
  std::filesystem::path packageA() const { return dir / "a.pkg"; }
  std::filesystem::path packageB() const { return dir / "b.pkg"; }
  std::filesystem::path badPackage() const { return dir / "bad.pkg"; }

 private:
  struct OnTmpfs {
    OnTmpfs();
  } onTmpfs_;  // before `dir`

 public:
  TempDir dir;
  const Bytes oldImage = makeImage(3000, 1);
  const Bytes imageA = makeImage(5000, 2);
  const Bytes imageB = makeImage(7000, 3);
};

// A step's name, for traces.
const char* stepName(posix::Step step);

}  // namespace qev::test
