// package_update's system calls on POSIX (contracts: process_ops.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "process_ops.h"

extern char** environ;

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait without a pidfd looks again.
constexpr std::chrono::milliseconds pollInterval{50};

// What /proc/ID/stat says of a process: whether it has ended (a zombie,
// waiting for its parent) and when it started, in clock ticks since boot.
struct ProcessState {
  bool ended = false;
  unsigned long long startTime = 0;
};

// Nothing when there is no such file: no such process, or no /proc.
std::optional<ProcessState> readState(const std::string& which) {
  std::ifstream in("/proc/" + which + "/stat");
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The command name (field 2) is in parentheses and may itself hold spaces
  // and parentheses: the fields that follow begin after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;  // field 3
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  ProcessState found;
  fields >> found.startTime;  // field 22
  if (!fields) return std::nullopt;
  // Z: ended, not yet reaped; X: being removed.
  found.ended = state == "Z" || state == "X";
  return found;
}

// Whether the process now under `id` is the one we are waiting for: still
// running, and started no later than this process (see process_ops.h).
bool isTheApplication(ProcessId id, unsigned long long ownStart) {
  const auto state = readState(std::to_string(id));
  return state && !state->ended && state->startTime <= ownStart;
}

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

// A descriptor that refers to the process itself, whatever its id becomes
// (Linux 5.3 and later); -1 where there are none.
int openProcessDescriptor(ProcessId id) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
#else
  (void)id;
  errno = ENOSYS;
  return -1;
#endif
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Waits for a pidfd to become readable (its process has ended), until the
// deadline. A signal that interrupts poll and does not end the process
// only makes it look again.
WaitOutcome waitOnDescriptor(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, remainingMilliseconds(deadline));
    if (ready > 0) return WaitOutcome::exited;
    if (ready < 0 && errno != EINTR) return WaitOutcome::exited;  // cannot be: the fd is ours
    if (Clock::now() >= deadline) return WaitOutcome::timedOut;
  }
}

}  // namespace

ProcessId currentProcessId() noexcept { return static_cast<ProcessId>(::getpid()); }

WaitResult waitForProcessExit(ProcessId id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // No process has an id past the largest pid_t; cast to one, such an id would be
  // negative, which kill() reads as "a process group" or "every process".
  if (id == 0 || id > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) {
    return {WaitOutcome::exited};
  }
  const auto pid = static_cast<pid_t>(id);
  const std::optional<ProcessState> self = readState("self");
  if (!self) {
    // No /proc: only whether some process has this id.
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
      if (Clock::now() >= deadline) return {WaitOutcome::timedOut};
      sleepFor(pollInterval);
    }
    return {WaitOutcome::exited};
  }

  // The descriptor first, then the check: if the process under the id is
  // still running after both, the descriptor and the check are about the
  // same process (an id is not given again while its process runs).
  const Descriptor process(openProcessDescriptor(id));
  if (process.get() < 0 && errno == ESRCH) return {WaitOutcome::exited};
  if (!isTheApplication(id, self->startTime)) return {WaitOutcome::exited};
  if (process.get() >= 0) return {waitOnDescriptor(process.get(), deadline)};

  // No pidfd (an older kernel): look again until it has ended or another
  // process has its id.
  while (isTheApplication(id, self->startTime)) {
    if (Clock::now() >= deadline) return {WaitOutcome::timedOut};
    sleepFor(pollInterval);
  }
  return {WaitOutcome::exited};
}

std::uint32_t startDetached(const std::vector<NativePath>& command) {
  std::vector<char*> argv;
  for (const NativePath& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
    return static_cast<std::uint32_t>(error);
  }
  // The program starts as if from a fresh shell: no blocked signals, the
  // default action for every signal this process may have changed (a
  // SIGPIPE ignored for its own reports, a SIGXFSZ the file layer ignores so
  // that a file size limit fails a write instead of killing the install; an
  // ignored action would outlive the exec), and a session of its own, so
  // that a hangup or Ctrl+C meant for whoever started the updater is not
  // passed on.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&defaults, signal);
  }
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  ::posix_spawnattr_setflags(&attributes, flags);
  pid_t started = -1;
  // posix_spawn, not posix_spawnp: the program is named by its path and
  // nothing is searched for; glibc reports a failed exec here.
  const int error = ::posix_spawn(&started, argv[0], nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  // Not waited for: when this process exits, init adopts and reaps it.
  return static_cast<std::uint32_t>(error);
}

AppendLog::AppendLog(const NativePath& path) {
  // O_APPEND: the kernel moves each write to the end of the file as part of
  // the write, so two updaters' lines never overwrite or split each other.
  // O_CLOEXEC: the program started afterwards does not inherit it.
  // The log often lies in a directory others may write (/tmp, a shared
  // folder), and the updater often runs as root. O_NOFOLLOW: a link planted
  // at the name would have root append to any file it leads to (ELOOP).
  // O_NONBLOCK: a FIFO planted there would block the open forever, and the
  // application would never be updated nor started again.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return;
  }
  // Only a file of its own: not a FIFO or device (a reader holding a FIFO
  // open lets the open succeed), and not a second name of another file (a
  // hard link planted where the system lets anyone link others' files).
  struct stat status {};
  int refused = 0;
  if (::fstat(fd, &status) != 0) {
    refused = errno;
  } else if (!S_ISREG(status.st_mode)) {
    refused = EINVAL;
  } else if (status.st_nlink != 1) {
    refused = EMLINK;
  }
  if (refused != 0) {
    ::close(fd);
    error_ = static_cast<std::uint32_t>(refused);
    return;
  }
  handle_ = fd;
}

AppendLog::AppendLog(AppendLog&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), error_(other.error_) {}

AppendLog& AppendLog::operator=(AppendLog&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    error_ = other.error_;
  }
  return *this;
}

AppendLog::~AppendLog() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

bool AppendLog::append(std::span<const char> line) noexcept {
  if (handle_ == -1) return false;
  // One write: a line split over two writes could have another updater's
  // line between its halves.
  ssize_t written;
  do {
    written = ::write(static_cast<int>(handle_), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(line.size());
}

bool systemErrorMayPass(std::uint32_t code) noexcept {
  // EBUSY: the file is in use (a mount point, a busy device); ETXTBSY: a
  // program being run from the file that is to be written.
  return code == EBUSY || code == ETXTBSY;
}

void sleepFor(std::chrono::milliseconds duration) noexcept {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>(duration.count() % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qev
