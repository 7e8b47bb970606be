// Races between installers of one target, explored in-process: each run is a
// fork of this test that stops at every step of the protocol (posix_seam.h)
// and goes on only when the test says so, or is killed there. Every schedule
// is exact and repeatable, and takes milliseconds: no timing, no tracer.
//
// After each schedule: the target is the old image or one run's whole new
// image (the one that exited 0 last), never another run's file, and nothing
// of any run is left in the directory once a run has ended cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_ops.h"
#include "installer.h"
#include "paused_run.h"
#include "posix_seam.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using posix::Step;
using test::Bytes;
using test::finishInOrder;
using test::PausedRun;
using test::RunOptions;
using test::stepName;

// --- The files of one schedule ---------------------------------------------

// What stands in the directory before the runs start: nothing, or what a
// run killed at a step left there.
struct Start {
  const char* name;
  std::optional<Step> killedAt;
};
constexpr Start starts[] = {
    {"a clean directory", std::nullopt},
    {"a leftover temporary file", Step::flushed},
    {"a leftover with its second name", Step::linked},
};

// How the move is made: by a link from the descriptor, or, where no link
// can be made (FAT, no /proc), by renaming the temporary name.
struct MoveKind {
  const char* name;
  RunOptions options;
};
RunOptions withoutLinks() {
  RunOptions options;
  options.faults[Step::beforeLink] = EXDEV;
  return options;
}
const MoveKind moveKinds[] = {
    {"moved by a link", RunOptions()},
    {"moved without links", withoutLinks()},
};

class Race : public testing::Test, protected test::ScheduleFiles {
 protected:
  // Leaves a killed run's files: killed at its `at`-th step.
  void leaveKilledRun(Step at) {
    PausedRun run(packageB(), target());
    while (const auto step = run.next()) {
      if (*step == at) break;
    }
    run.kill();
  }

  // Sets up `start`, then runs A to its `step`-th step: null if it ended
  // before.
  std::unique_ptr<PausedRun> firstRunAt(const Start& start, const MoveKind& kind, int step) {
    reset();
    if (start.killedAt) leaveKilledRun(*start.killedAt);
    auto a = std::make_unique<PausedRun>(packageA(), target(), kind.options);
    if (!a->advance(step)) return nullptr;
    return a;
  }

  // What every schedule must end with. `last` is the image of the run that
  // exited 0 last, if any did.
  void expectWholeAndClean(const std::optional<Bytes>& last, bool someoneEndedCleanly) {
    const Bytes now = test::readBytes(target());
    if (last) {
      EXPECT_TRUE(now == *last) << "the target is not the image of the run that exited 0 last";
    } else {
      EXPECT_TRUE(now == oldImage || now == imageA || now == imageB)
          << "the target is not any run's whole image (" << now.size() << " bytes)";
    }
    if (someoneEndedCleanly) {
      const auto left = strays();
      EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    }
  }
};

// A kill at each step of a run, and then a clean run: the target is whole,
// and the clean run removes everything the killed one left.
TEST_F(Race, AKillAtEveryStepThenACleanRun) {
  for (const Start& start : starts) {
    for (const MoveKind& kind : moveKinds) {
      for (int kill = 1;; ++kill) {
        SCOPED_TRACE(std::string(start.name) + ", " + kind.name + ", killed at step " +
                     std::to_string(kill));
        reset();
        if (start.killedAt) leaveKilledRun(*start.killedAt);
        PausedRun a(packageA(), target(), kind.options);
        const auto at = a.advance(kill);
        if (!at) break;  // it ended before that step: every step done
        SCOPED_TRACE(stepName(*at));
        a.kill();
        expectWholeAndClean(std::nullopt, false);
        PausedRun b(packageB(), target(), kind.options);
        EXPECT_EQ(b.finish(), 0);
        expectWholeAndClean(imageB, true);
      }
    }
  }
}

// Two installers, A stopped at each of its steps and B at each of its own
// (or where it starts to wait for A), then each finishing order, and A
// killed instead: both exit 0 (A unless killed), and the target is the image
// of whichever moved last, whole.
TEST_F(Race, TwoInstallersStoppedAtEveryPairOfSteps) {
  enum class Then { aThenB, bThenA, killAThenB };
  const std::pair<Then, const char*> endings[] = {
      {Then::aThenB, "A finishes, then B"},
      {Then::bThenA, "B finishes, then A"},
      {Then::killAThenB, "A is killed, then B finishes"},
  };
  int schedules = 0;
  for (const Start& start : starts) {
    for (const MoveKind& kind : moveKinds) {
      for (int stepA = 1;; ++stepA) {
        bool aReached = true;
        for (int stepB = 1;; ++stepB) {
          bool bReached = true;
          for (const auto& [then, thenName] : endings) {
            SCOPED_TRACE(std::string(start.name) + ", " + kind.name + ", A at step " +
                         std::to_string(stepA) + ", B at step " + std::to_string(stepB) + ", " +
                         thenName);
            const auto first = firstRunAt(start, kind, stepA);
            if (!first) {
              aReached = false;
              break;
            }
            PausedRun& a = *first;
            PausedRun b(packageB(), target(), kind.options);
            const auto atB = b.advance(stepB);
            bReached = atB && *atB != Step::waiting;
            ++schedules;
            if (then == Then::killAThenB) {
              a.kill();
              EXPECT_EQ(b.finish(), 0);
              // Killed after B's last look for orphans (B's work was done):
              // what A left is the next run's to remove.
              const bool afterB = !atB || *atB == Step::directoryFlushed;
              expectWholeAndClean(imageB, !afterB);
              if (afterB) {
                PausedRun next(packageA(), target());
                EXPECT_EQ(next.finish(), 0);
                expectWholeAndClean(imageA, true);
              }
              continue;
            }
            const bool aFirst = then == Then::aThenB;
            const auto [statusFirst, statusSecond] =
                aFirst ? finishInOrder(a, b) : finishInOrder(b, a);
            EXPECT_EQ(statusFirst, 0);
            EXPECT_EQ(statusSecond, 0);
            // Which of them moved last is not known here: B's move may have
            // come before A's, if B was past its claim.
            expectWholeAndClean(std::nullopt, true);
          }
          if (!aReached || !bReached) break;
        }
        if (!aReached) break;
      }
    }
  }
  std::printf("%d schedules\n", schedules);
}

// A failing run (a damaged package) at each step of an installer, and the
// failing run stopped inside its own probe while the installer goes on: the
// failing run exits 1 and touches nothing of the installer's, which exits 0
// with its image in place.
TEST_F(Race, AFailingRunBesideAnInstallerAtEveryStep) {
  for (const Start& start : starts) {
    for (const MoveKind& kind : moveKinds) {
      for (int stepA = 1;; ++stepA) {
        bool aReached = true;
        // The failing run runs free (0), or stops at its first or second
        // step: its steps are those of its probe only.
        for (int stepF = 0; stepF <= 2; ++stepF) {
          SCOPED_TRACE(std::string(start.name) + ", " + kind.name + ", installer at step " +
                       std::to_string(stepA) + ", failing run at step " + std::to_string(stepF));
          const auto first = firstRunAt(start, kind, stepA);
          if (!first) {
            aReached = false;
            break;
          }
          PausedRun& a = *first;
          PausedRun failing(badPackage(), target(), kind.options);
          const bool fReached = stepF == 0 || failing.advance(stepF).has_value();
          const auto [statusA, statusFailing] = finishInOrder(a, failing);
          EXPECT_EQ(statusFailing, 1);
          EXPECT_EQ(statusA, 0);
          expectWholeAndClean(imageA, true);
          if (!fReached) break;
        }
        if (!aReached) break;
      }
    }
  }
}

// Three runs over one leftover: A and B both judge it a leftover; A stops
// before removing its name while B removes it, claims the name, writes and
// stops before its move; A's late removal then takes B's name and A claims
// the name for itself. Whatever B's move finds at the temporary name, it
// never moves A's file: B writes again, after A.
TEST_F(Race, ALateRemovalNeverGetsAnotherRunsFileMoved) {
  for (const MoveKind& kind : moveKinds) {
    SCOPED_TRACE(kind.name);
    reset();
    leaveKilledRun(Step::flushed);
    PausedRun a(packageA(), target(), kind.options);
    while (const auto step = a.next()) {
      if (*step == Step::probeLocked) break;
    }
    ASSERT_EQ(a.steps().back(), Step::probeLocked);
    PausedRun b(packageB(), target(), kind.options);
    std::optional<Step> atB;
    while ((atB = b.next()) && *atB != Step::beforeLink) {
    }
    ASSERT_TRUE(atB);
    // A removes B's name and claims its own file at the temporary name.
    while (const auto step = a.next()) {
      if (*step == Step::claimed) break;
    }
    ASSERT_EQ(a.steps().back(), Step::claimed);
    // B moves: never A's empty file. It finds its name lost and waits for A.
    std::optional<Step> after;
    while ((after = b.next()) && *after != Step::waiting) {
      EXPECT_NE(*after, Step::renamed) << "B moved something while its name was gone";
    }
    EXPECT_EQ(test::readBytes(target()), oldImage);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(test::readBytes(target()), imageA);
    EXPECT_EQ(b.finish(), 0);
    expectWholeAndClean(imageB, true);
  }
}

}  // namespace
}  // namespace qev
