// package_update: replaces a running application with the image in a
// package, once that application has exited, and starts it again.
//
//   package_update [--log FILE] [--timeout SECONDS] --wait PID PACKAGE TARGET
//                  [-- COMMAND [ARG...]]
//
// An application cannot replace its own running file (Windows refuses, and
// elsewhere the new version must not start while the old one still writes
// its state). It starts this program with its own process id and exits;
// this program waits for it, installs with the installer's own run
// sequence, and starts COMMAND whatever the outcome, so the user is never
// left without the application.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "installer.h"
#include "process_ops.h"
#include "program_entry.h"

namespace qev {
namespace {

#ifndef QEV_VERSION
#error "QEV_VERSION (the project version) is set by the build"
#endif

// The exit statuses: the installer's own three, and one for an application
// that would not exit (nothing installed).
constexpr int exitStillRunning = 3;

constexpr int defaultTimeoutSeconds = 60;
constexpr int maxTimeoutSeconds = 86400;

// A failure that may pass (see mayPass) is tried again this many times in
// all, this long apart: enough for a closing program to let go of its file
// or for a scanner to finish with it, bounded so the user is not kept
// waiting for a file that stays busy.
constexpr int installAttempts = 5;
constexpr std::chrono::seconds retryDelay{1};

constexpr const char* helpText =
    "usage: package_update [--log FILE] [--timeout SECONDS] --wait PID PACKAGE TARGET\n"
    "                      [-- COMMAND [ARG...]]\n"
    "       package_update --help | --version\n"
    "\n"
    "Waits until the process PID has exited (at most SECONDS, default 60), installs\n"
    "PACKAGE over TARGET exactly as package_extract does, trying again while the\n"
    "target is busy, then starts COMMAND with its ARGs whether the install succeeded\n"
    "or not. --log FILE appends a line per attempt and one for the outcome.\n"
    "\n"
    "exit status: 0 installed, 1 not installed, 2 usage error,\n"
    "             3 PID did not exit in time (nothing installed)\n";

// A whole number from `min` to `max`, digits only (no sign, no spaces).
std::optional<unsigned long> parseNumber(const NativePath& text, unsigned long min,
                                         unsigned long max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (const NativeChar c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return static_cast<unsigned long>(value);
}

struct Options {
  bool help = false;
  bool version = false;
  std::optional<NativePath> log;
  std::chrono::seconds timeout{defaultTimeoutSeconds};
  std::optional<ProcessId> wait;
  NativePath package;
  NativePath target;
  std::vector<NativePath> command;  // empty: start nothing
};

// Options in any order, then PACKAGE and TARGET, then optionally "--" and
// the command. Throws UsageError.
Options parse(int argc, const NativeChar* const* argv) {
  Options options;
  if (argc == 2 && isArgument(argv[1], "--help")) {
    options.help = true;
    return options;
  }
  if (argc == 2 && isArgument(argv[1], "--version")) {
    options.version = true;
    return options;
  }
  std::vector<NativePath> operands;
  bool timeoutGiven = false;
  int i = 1;
  for (; i < argc && !isArgument(argv[i], "--"); ++i) {
    const NativePath arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (isArgument(argv[i], "--log") || isArgument(argv[i], "--timeout") ||
        isArgument(argv[i], "--wait")) {
      const std::string name = displayPath(arg);
      if (!hasValue) throw UsageError{name + " needs a value"};
      const NativePath value = argv[++i];
      if (isArgument(argv[i - 1], "--log")) {
        if (options.log) throw UsageError{"--log given twice"};
        if (value.empty()) throw UsageError{"--log needs a file name"};
        options.log = value;
      } else if (isArgument(argv[i - 1], "--timeout")) {
        if (timeoutGiven) throw UsageError{"--timeout given twice"};
        const auto seconds = parseNumber(value, 0, maxTimeoutSeconds);
        if (!seconds) {
          throw UsageError{"--timeout takes a whole number of seconds from 0 to " +
                           std::to_string(maxTimeoutSeconds) + ", not " + shownArgument(value)};
        }
        options.timeout = std::chrono::seconds(*seconds);
        timeoutGiven = true;
      } else {
        if (options.wait) throw UsageError{"--wait given twice"};
        const auto id = parseNumber(value, 1, 0xFFFFFFFFul);
        if (!id) throw UsageError{"--wait takes a process id, not " + shownArgument(value)};
        if (*id == currentProcessId()) {
          throw UsageError{"--wait " + std::to_string(*id) + " is package_update itself"};
        }
        options.wait = static_cast<ProcessId>(*id);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError{"unknown option " + shownArgument(arg)};
    } else {
      operands.push_back(arg);
    }
  }
  if (i < argc) {
    options.command.assign(argv + i + 1, argv + argc);
    if (options.command.empty()) throw UsageError{"-- must be followed by a COMMAND"};
    if (options.command.front().empty()) throw UsageError{"COMMAND is empty"};
  }
  if (!options.wait) throw UsageError{"--wait PID is required"};
  if (operands.size() < 2) {
    throw UsageError{operands.empty() ? "PACKAGE and TARGET are missing" : "TARGET is missing"};
  }
  if (operands.size() > 2) {
    throw UsageError{"unexpected operand " + shownArgument(operands[2]) +
                     " (a command to start goes after --)"};
  }
  options.package = operands[0];
  options.target = operands[1];
  return options;
}

// Now, in UTC, to the second: "2026-05-04T09:08:07Z".
std::string timestamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()),
                static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// A system error as the file layer's messages give it: "<words> (<code>)".
std::string systemWords(std::uint32_t code) {
  return describeSystemError(code) + " (" + std::to_string(code) + ")";
}

// The log (when asked for) and standard error.
class Report {
 public:
  explicit Report(const std::optional<NativePath>& path) {
    if (!path) return;
    log_ = AppendLog(*path);
    if (!log_.isOpen()) {
      // The update matters more than its log: the application has already
      // exited, and giving up now would leave the user without it.
      complain("cannot open the log " + displayPath(*path) + ": " + systemWords(log_.error()) +
               "; going on without it");
    }
  }

  // One line in the log: the time, this updater's process id (two updaters
  // may share a log), what happened.
  void log(const std::string& text) {
    if (!log_.isOpen()) return;
    std::string line =
        timestamp() + " package_update[" + std::to_string(currentProcessId()) + "] " + text;
    // A line is a line: a path holding a newline must not start a new one.
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    if (!log_.append(line)) {
      complain("cannot write to the log; going on without it");
      log_ = AppendLog();
    }
  }

  static void complain(const std::string& text) {
    std::fprintf(stderr, "package_update: %s\n", text.c_str());
  }

 private:
  AppendLog log_;
};

// Whether another attempt may succeed where this one failed: the target (or
// its temporary file) busy, or held by a program that is still closing. An
// invalid package, a missing file or a full disk will fail again.
bool mayPass(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileError& e) {
    return (e.reason() != nullptr && std::strcmp(e.reason(), inUseReason) == 0) ||
           systemErrorMayPass(e.systemError());
  } catch (...) {
    return false;
  }
}

int install(const Options& options, Report& report) {
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    const std::string name =
        "attempt " + std::to_string(attempt) + " of " + std::to_string(installAttempts);
    if (runInstall(options.package, options.target, &failure) == exitInstalled) {
      report.log(name + ": installed");
      report.log("outcome: installed " + displayPath(options.package) + " over " +
                 displayPath(options.target));
      return exitInstalled;
    }
    const std::string reason = failure ? explainFailure(failure, options.package) : "failed";
    const bool again = failure && mayPass(failure) && attempt < installAttempts;
    report.log(name + ": " + reason + (again ? "; trying again" : ""));
    if (!again) {
      report.log("outcome: not installed: " + reason);
      Report::complain("not installed: " + reason);
      return exitFailed;
    }
    sleepFor(retryDelay);
  }
}

int update(const Options& options) {
  Report report(options.log);
  const std::string process = "process " + std::to_string(*options.wait);
  report.log("waiting at most " + std::to_string(options.timeout.count()) + " s for " + process +
             " to exit");
  int status = exitFailed;
  const WaitResult waited = waitForProcessExit(*options.wait, options.timeout);
  if (waited.outcome == WaitOutcome::exited) {
    status = install(options, report);
  } else {
    const std::string reason =
        waited.outcome == WaitOutcome::timedOut
            ? process + " was still running after " + std::to_string(options.timeout.count()) + " s"
            : "cannot wait for " + process + ": " + systemWords(waited.systemError);
    report.log("outcome: not installed: " + reason);
    Report::complain("not installed: " + reason);
    status = exitStillRunning;
  }

  if (!options.command.empty()) {
    // Whatever happened: after a failure the old version is intact.
    const std::string program = displayPath(options.command.front());
    if (const std::uint32_t error = startDetached(options.command); error != 0) {
      const std::string reason = "cannot start " + program + ": " + systemWords(error);
      report.log(reason);
      Report::complain(reason);
    } else {
      report.log("started " + program);
    }
  }
  return status;
}

}  // namespace

int programMain(int argc, const NativeChar* const* argv) {
  try {
    const Options options = parse(argc, argv);
    if (options.help) {
      std::fputs(helpText, stdout);
      return std::fflush(stdout) == 0 ? exitInstalled : exitFailed;
    }
    if (options.version) {
      std::printf("package_update (package_extract) %s\n", QEV_VERSION);
      return std::fflush(stdout) == 0 ? exitInstalled : exitFailed;
    }
    return update(options);
  } catch (const UsageError& e) {
    return reportUsageError("package_update", e.what);
  } catch (...) {
    Report::complain("out of memory");
    return exitFailed;
  }
}

}  // namespace qev
