/*
 * Starts test programs as child processes with posix_spawnp. Standard input comes from
 * scratch/stdin.bin or /dev/null, and stdout and stderr go to fixed-name files in a scratch
 * directory. Program puts its optional wrapper in front of its path, then hands off to
 * startCommand, which records the pid and scratch directory in a Running. Running::finish waits
 * for the child, reads both files into a RunResult and deletes them, so a scratch directory can
 * serve only one run at a time. Helpers also build strace command lines and check once whether
 * strace works.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

extern char** environ;

namespace qev::test {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset, so an empty QEV_WRAPPER adds no wrapper.
  return value && *value ? value : fallback;
}

std::string withoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

namespace {

std::string slurp(const std::filesystem::path& path) {
  const Bytes bytes = readBytes(path);
  // Deleting after reading means a later run in the same scratch cannot see this run's output.
  std::filesystem::remove(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Program::Program(const char* envName, const std::string& fallback)
    : path_(envOr(envName, fallback)), wrapper_(envOr("QEV_WRAPPER", "")) {}

bool Program::isWindows() const {
  // The length must exceed four, so "a.exe" matches but ".exe" alone does not.
  return path_.size() > 4 && path_.compare(path_.size() - 4, 4, ".exe") == 0;
}

namespace {

int spawn(std::vector<std::string> command, const std::filesystem::path& scratch) {
  std::vector<char*> argv;
  // The pointers point into `command`'s strings, which stay alive in this by-value parameter until
  // posix_spawnp returns.
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto outPath = scratch / "stdout.txt";
  const auto errPath = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto inPath = scratch / "stdin.bin";
  const std::string input = std::filesystem::exists(inPath) ? inPath.string() : "/dev/null";
  // The child opens descriptors 0, 1 and 2 before exec, and creates the output files with mode
  // 0600.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("test: cannot start " + command[0]);
  return pid;
}

RunResult collect(int pid, const std::filesystem::path& scratch) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A child ended by a signal reports -1 rather than an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(scratch / "stdout.txt");
  result.err = slurp(scratch / "stderr.txt");
  return result;
}

}  // namespace

RunResult runCommand(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  return startCommand(argv, scratch).finish();
}

bool straceCanTrace() {
  // The static lambda runs once per process, and later calls reuse its answer.
  static const bool can = [] {
    const TempDir scratch;
    return runCommand({"strace", "-qq", "-o", "/dev/null", "true"}, scratch.path()).status == 0;
  }();
  return can;
}

std::vector<std::string> straced(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"strace", "-f", "-qq"};
#ifdef QEV_SANITIZED
  // -E passes the variable to the traced program, so a sanitized build runs without leak detection
  // under strace.
  argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
#endif
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::vector<std::string> InstallFiles::strays() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != pkg().filename() && name != target().filename()) names.push_back(name);
  }
  return names;
}

Program::Running startCommand(const std::vector<std::string>& argv,
                              const std::filesystem::path& scratch) {
  Program::Running running;
  running.pid_ = spawn(argv, scratch);
  running.scratch_ = scratch;
  return running;
}

Program::Running Program::start(const std::vector<std::string>& args,
                                const std::filesystem::path& scratch) const {
  std::vector<std::string> command;
  // With wrapper "wine", path "app.exe" and args {"-v"}, the command becomes {"wine", "app.exe",
  // "-v"}.
  if (!wrapper_.empty()) command.push_back(wrapper_);
  command.push_back(path_);
  command.insert(command.end(), args.begin(), args.end());
  return startCommand(command, scratch);
}

RunResult Program::Running::finish() { return collect(pid_, scratch_); }

RunResult Program::run(const std::vector<std::string>& args,
                       const std::filesystem::path& scratch) const {
  return start(args, scratch).finish();
}

}  // namespace qev::test
