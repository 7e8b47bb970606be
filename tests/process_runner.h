// Runs the project's programs as separate processes (POSIX test host). The
// program under test comes from the environment, so one suite checks both
// the native binary and the Windows .exe through wine.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qev::test {

// $`name`, or `fallback` when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// `s` without its '\r's: what a Windows program prints, compared as text.
std::string withoutCarriageReturns(std::string s);

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) with output captured in `scratch`.
// Standard input is `scratch`/stdin.bin when that file exists, else empty.
RunResult runCommand(const std::vector<std::string>& argv, const std::filesystem::path& scratch);

// A program to run: $<envName> or `fallback`, started through
// $QEV_WRAPPER when that is set (e.g. "wine").
class Program {
 public:
  Program(const char* envName, const std::string& fallback);
  bool isWindows() const;
  // stdout and stderr go to files in `scratch`, so no pipe can be kept open
  // by helper processes (wine's, say) after the program ends.
  RunResult run(const std::vector<std::string>& args, const std::filesystem::path& scratch) const;

  // Starts the program without waiting; `scratch` must be used by this run
  // alone until finish() returns.
  class Running {
   public:
    RunResult finish();
    int pid() const { return pid_; }

   private:
    friend class Program;
    friend Running startCommand(const std::vector<std::string>&, const std::filesystem::path&);
    int pid_ = -1;
    std::filesystem::path scratch_;
  };
  Running start(const std::vector<std::string>& args, const std::filesystem::path& scratch) const;

 private:
  std::string path_;
  std::string wrapper_;
};

// Whether strace can trace here (it needs ptrace, which some sandboxes forbid).
bool straceCanTrace();

// strace with `options`, following children, quiet, ready for the command
// to trace (appended by the caller). LeakSanitizer stops the world with
// ptrace at exit, which fails in a process already traced: a sanitized
// program runs without it here.
std::vector<std::string> straced(const std::vector<std::string>& options);

// The files a process-level case works on: a directory holding the package
// ("app.pkg") and the target, and a scratch directory for captured output,
// outside it.
class InstallFiles {
 public:
  explicit InstallFiles(std::string targetName) : targetName_(std::move(targetName)) {}
  std::filesystem::path pkg() const { return dir / "app.pkg"; }
  std::filesystem::path target() const { return dir / targetName_; }
  std::filesystem::path temporary() const { return dir / (targetName_ + ".installing"); }
  // Names in the directory besides the package and the target: a temporary
  // file, or anything else a run left behind.
  std::vector<std::string> strays() const;

  TempDir dir;
  TempDir scratch;

 private:
  std::string targetName_;
};

// runCommand without waiting.
Program::Running startCommand(const std::vector<std::string>& argv,
                              const std::filesystem::path& scratch);

}  // namespace qev::test
