// package_update's system calls on Windows (contracts: process_ops.h).
#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "command_line.h"
#include "file_ops_win32_internal.h"
#include "process_ops.h"

namespace qev {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  void reset(HANDLE handle) noexcept {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }
  bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// When a process was created, in 100 ns units; 0 if it cannot be read.
ULONGLONG creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessId currentProcessId() noexcept { return ::GetCurrentProcessId(); }

WaitResult waitForProcessExit(ProcessId id, std::chrono::milliseconds timeout) {
  // First thing: while this handle is open, the id cannot be given to
  // another process, however long the wait. SYNCHRONIZE is all a wait needs;
  // PROCESS_QUERY_LIMITED_INFORMATION reads the creation time.
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A process of another user or of higher integrity: it can still be
    // waited for, though not asked when it started.
    process.reset(::OpenProcess(SYNCHRONIZE, FALSE, id));
  }
  if (!process.valid()) {
    const DWORD error = ::GetLastError();
    // No process has this id any more: the application has already gone.
    if (error == ERROR_INVALID_PARAMETER) return {WaitOutcome::exited};
    return {WaitOutcome::cannotWait, error};
  }
  // A process created after this one is not the application that started
  // it: the application exited and its id went to another process before
  // the handle was opened.
  // Either time unknown: the process is taken to be the application.
  const ULONGLONG started = creationTime(process.get());
  const ULONGLONG ownStart = creationTime(::GetCurrentProcess());
  if (started != 0 && ownStart != 0 && started > ownStart) return {WaitOutcome::exited};

  const auto milliseconds = static_cast<DWORD>(
      std::min<long long>(timeout.count(), static_cast<long long>(INFINITE) - 1));
  switch (::WaitForSingleObject(process.get(), milliseconds)) {
    case WAIT_OBJECT_0:
      return {WaitOutcome::exited};
    case WAIT_TIMEOUT:
      return {WaitOutcome::timedOut};
    default:
      return {WaitOutcome::cannotWait, ::GetLastError()};
  }
}

std::uint32_t startDetached(const std::vector<NativePath>& command) {
  // Each argument quoted for the program's C runtime (and
  // CommandLineToArgvW), which splits the line back into exactly these
  // arguments. 64 KiB: kept off the stack.
  auto line = std::make_unique<CommandLine>();
  commandLineClear(line.get());
  for (const NativePath& argument : command) commandLineAppend(line.get(), argument.c_str());
  if (line->tooLong) return ERROR_FILENAME_EXCED_RANGE;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // The program is named by its path in lpApplicationName: nothing is
  // searched for, so no other file of that name (in the current directory,
  // on PATH) can be run instead. No handles are inherited: the program keeps
  // nothing of ours open, so it never holds the log or the package. No
  // creation flags: it starts as the application's user would start it (a
  // process group of its own would have it ignore Ctrl+C in a console).
  if (!::CreateProcessW(command.front().c_str(), line->text, nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
    return ::GetLastError();
  }
  // Not waited for: it outlives the updater.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

AppendLog::AppendLog(const NativePath& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
  // the end of the file as one step, so two updaters' lines never
  // overwrite or split each other. Shared for reading, appending and
  // deleting: a support tool may read it, another updater append to it,
  // and nobody is kept from removing it.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the name is opened as
  // itself, never followed to a file an elevated updater could then append
  // to; FILE_READ_ATTRIBUTES lets it be looked at before any write.
  const HANDLE file =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = ::GetLastError();
    return;
  }
  // Only a file of its own, as on POSIX: not a link or other reparse point,
  // not a device or pipe, not a second name of another file. Wine follows a
  // Unix symbolic link even when asked not to, so the open file must also
  // be the one the name's own entry stands for.
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD refused = 0;
  if (!win32::isDiskFile(file) || win32::whatIsOpen(file, path) != win32::OpenEntry::itself) {
    refused = ERROR_INVALID_PARAMETER;
  } else if (!::GetFileInformationByHandle(file, &info)) {
    refused = ::GetLastError();
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
                 0 ||
             info.nNumberOfLinks != 1) {
    refused = ERROR_INVALID_PARAMETER;
  }
  if (refused != 0) {
    ::CloseHandle(file);
    error_ = refused;
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

AppendLog::AppendLog(AppendLog&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), error_(other.error_) {}

AppendLog& AppendLog::operator=(AppendLog&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    error_ = other.error_;
  }
  return *this;
}

AppendLog::~AppendLog() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendLog::append(std::span<const char> line) noexcept {
  if (handle_ == -1 || line.size() > MAXDWORD) return false;
  // One write: a line split over two writes could have another updater's
  // line between its halves.
  DWORD written = 0;
  return ::WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(),
                     static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

bool systemErrorMayPass(std::uint32_t code) noexcept {
  // A program that has just exited may still have its file open for a
  // moment (the system unmaps it after the process object signals; a scanner
  // or indexer looks at it), which the file calls report as one of these.
  // An access denied that is a real permissions problem fails every
  // attempt, which costs only the few retries.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_BUSY || code == ERROR_USER_MAPPED_FILE;
}

void sleepFor(std::chrono::milliseconds duration) noexcept {
  ::Sleep(static_cast<DWORD>(duration.count()));
}

}  // namespace qev
