// Win32 file layer: the temporary file, from its claim to its move, and
// console interrupts. What stands at the temporary name is
// file_ops_win32_names.cpp; reading, file_ops_win32_read.cpp.
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_ops.h"
#include "file_ops_win32_internal.h"

namespace qev {

using win32::clearName;
using win32::deleteOnClose;
using win32::FileIdentity;
using win32::Handle;
using win32::identify;
using win32::isDiskFile;
using win32::NameState;
using win32::notDiskFileReason;
using win32::shareAll;

namespace {

// --- Console interrupts ------------------------------------------------------
// Ctrl+C, Ctrl+Break, the console closing, logoff and shutdown reach a console
// program as a call of its control handlers, in a thread the system starts
// for it. By default the process then ends wherever it stands, and a
// temporary file being written stays behind, full size, until a later run
// removes it. Instead (see handleConsoleInterrupts):
// - Before this run claims its temporary file, nothing has been touched: the
//   process ends at once, as a failure.
// - From the claim on, the handler only records the interrupt. The run looks
//   at every step up to the move, and stops there as a failure: the file is
//   deleted through its handle, and the target stays as it was. A write in
//   progress finishes first. After the move the run completes: the target
//   already holds the new image, and exit 0 says so.
// The system ends the process as soon as a handler returns from the console
// closing, logoff or shutdown, so for those the handler never returns: the
// run's own exit ends the process (or the system does, after its timeout;
// the next run then removes the file as a leftover).
std::atomic<bool> claimed{false};
std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleInterrupt(DWORD event) {
  // Sequentially consistent, paired with createTemporary's claim: either
  // this handler sees the claim, or the claim sees the interrupt and creates
  // nothing. So ending the process here can never strand a file.
  interrupted.store(true);
  if (!claimed.load()) ::TerminateProcess(::GetCurrentProcess(), terminatedExitStatus);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  for (;;) ::Sleep(INFINITE);
}

constexpr char interruptedReason[] = "interrupted (Ctrl+C, Ctrl+Break or the console closing)";

// Fails the run with `message` once an interrupt has arrived.
void stopIfInterrupted(const char* message, const NativePath& path) {
  if (interrupted.load()) failFileOperation(message, path, interruptedReason);
}

// How often a wait for another installer looks again.
constexpr DWORD pollMilliseconds = 10;

// How often a move, or a claim of a busy name, refused for a moment is tried,
// pollMilliseconds apart: other installers' probes and guards hold names for
// a moment; any other holder fails the install once these are spent.
constexpr int momentaryAttempts = 50;

// The end of a wait bounded by temporaryFileWaitSeconds.
ULONGLONG waitDeadline() noexcept {
  return ::GetTickCount64() + static_cast<ULONGLONG>(temporaryFileWaitSeconds) * 1000u;
}

// Our own temporary file, open: deleted through its handle unless kept.
class OwnedTemporary {
 public:
  explicit OwnedTemporary(HANDLE handle) noexcept : handle_(handle) {}
  OwnedTemporary(OwnedTemporary&&) = delete;
  OwnedTemporary& operator=(OwnedTemporary&&) = delete;
  ~OwnedTemporary() {
    if (handle_.valid()) deleteOnClose(handle_);
  }
  bool valid() const noexcept { return handle_.valid(); }
  HANDLE get() const noexcept { return handle_.get(); }
  // The file stays: it was moved, or it is handed on.
  HANDLE keep() noexcept { return handle_.release(); }
  // Closed and kept (the caller deletes it while holding another handle).
  void closeQuietly() noexcept { handle_.closeQuietly(); }

 private:
  Handle handle_;
};

}  // namespace

// If the handler cannot be added (no memory), the system's default stays: the
// next run removes what an interrupt leaves.
void handleConsoleInterrupts() noexcept { ::SetConsoleCtrlHandler(onConsoleInterrupt, TRUE); }

bool namesSameFile(const NativePath& a, const NativePath& b, FinalLink atB) noexcept {
  // No access beyond attributes, every share mode: this open disturbs no one.
  // Taken as itself, a link is only a name, never the file it leads to,
  // though Wine opens that file (see whatIsOpen). Unknown counts as the
  // same: the package is then refused rather than removed.
  const auto identifyPath = [](const NativePath& path, FileIdentity& identity, DWORD flags) {
    const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    return file.valid() && identify(file.get(), identity) &&
           ((flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0 ||
            win32::whatIsOpen(file.get(), path) != win32::OpenEntry::elsewhere);
  };
  FileIdentity first;
  FileIdentity second;
  return identifyPath(a, first, 0) &&
         identifyPath(b, second, atB == FinalLink::follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT) &&
         first == second;
}

namespace {

// The last component of `path`, after any separator or drive ("C:app.exe").
std::wstring_view lastComponent(const NativePath& path) noexcept {
  const std::size_t separator = path.find_last_of(L"\\/");
  std::wstring_view name(path);
  if (separator != NativePath::npos) return name.substr(separator + 1);
  return name.size() >= 2 && name[1] == L':' ? name.substr(2) : name;
}

// A target that exists and is not a file on a disk (a device, a directory),
// or that names a stream of a file, is refused before anything is created.
// The target is opened for its attributes only, with every share mode, and
// as itself where it is a link: the move replaces a link, never what it
// leads to, and a link to a device is never followed (under Wine, which
// follows Unix links even so, see docs/windows.md).
void checkTarget(const NativePath& targetPath) {
  // "app.exe:name" is a stream of app.exe on NTFS, not a file: the
  // temporary name would add a stream to app.exe, and the move would fail.
  // Under Wine, where ':' is an ordinary character, refused alike.
  if (lastComponent(targetPath).find(L':') != std::wstring_view::npos) {
    failFileOperation(replaceFailedMessage, targetPath, "it names a stream of a file (':')");
  }
  Handle target(::CreateFileW(targetPath.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!target.valid()) return;  // nothing there yet, or the move will say why
  if (!isDiskFile(target.get())) {
    failFileOperation(replaceFailedMessage, targetPath, notDiskFileReason);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(target.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    failFileOperation(replaceFailedMessage, targetPath, "the target is a directory");
  }
}

// Creates the temporary file afresh. The name is predictable, and
// CREATE_ALWAYS would open and truncate whatever was planted there: through a
// hard link, another file (the target itself, or a system file when run
// elevated). So the name is cleared first and the file created with
// CREATE_NEW, which never opens an existing file. While another installer
// holds the name, this waits for it, bounded; a leftover that cannot be
// removed fails at once.
Handle createTemporary(const NativePath& temporaryPath) {
  // From here an interrupt stops the run rather than ending the process.
  // The claim comes before the first look at `interrupted`, the handler's
  // store before its look at the claim (see onConsoleInterrupt).
  claimed.store(true);
  const ULONGLONG deadline = waitDeadline();
  std::optional<FileIdentity> removed;
  // Found free, yet taken, twice in a row: a name that nothing can open
  // (under Wine, a symbolic link that leads nowhere). Not at the first time:
  // another installer may have created its file just then.
  bool takenWhileFree = false;
  for (int busy = 0;;) {
    stopIfInterrupted(createFailedMessage, temporaryPath);
    const NameState state = clearName(temporaryPath, removed);
    busy = state == NameState::busy ? busy + 1 : 0;
    if (busy == momentaryAttempts) {
      throw FileError(createFailedMessage, temporaryPath, ERROR_SHARING_VIOLATION);
    }
    bool taken = false;
    if (state == NameState::free || state == NameState::stuck) {
      // Share mode 0: nobody else may open the file while it is written.
      // DELETE: a failure deletes it through this handle.
      Handle file(::CreateFileW(temporaryPath.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.valid()) return file;
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS) failFileOperation(createFailedMessage, temporaryPath);
      if (state == NameState::stuck) {
        throw FileError(createFailedMessage, temporaryPath, error, win32::cannotClearReason);
      }
      // Something is at the name again: another installer's new file, or a
      // delete still pending (the next clearName tells them apart).
      taken = true;
      // Refused while another installer's file is there: the next look sees it.
      if (takenWhileFree) win32::replaceName(temporaryPath);
    }
    takenWhileFree = taken && !takenWhileFree;
    if (::GetTickCount64() >= deadline) {
      throw FileError(createFailedMessage, temporaryPath, ERROR_SHARING_VIOLATION);
    }
    ::Sleep(pollMilliseconds);
  }
}

// The longest name a file may have in a directory, in UTF-16 units: NTFS's,
// FAT's long names', and what GetVolumeInformationW reports for both.
constexpr std::size_t maxComponentLength = 255;

}  // namespace

// Windows has no permission bits to carry over; the new file inherits the
// directory's ACL, as the old one did.
TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath) {
  // Checked by its length, not left to CreateFileW: a name over the limit
  // fails as "not found", and no install of that target could ever start.
  if (lastComponent(temporaryPath).size() > maxComponentLength) {
    failFileOperation(createFailedMessage, temporaryPath, temporaryNameTooLongReason);
  }
  checkTarget(modelPath);
  OwnedTemporary file(createTemporary(temporaryPath).release());
  if (!isDiskFile(file.get())) {
    // Opened a device, created nothing: there is nothing to delete.
    Handle device(file.keep());
    failFileOperation(createFailedMessage, temporaryPath, notDiskFileReason);
  }

  // One WriteFile takes a DWORD count; anything longer must not be silently
  // cut short.
  if (bytes.size() > maxTransferSize) {
    failFileOperation(writeFailedMessage, temporaryPath,
                      "the image is larger than one write can take");
  }
  const DWORD wanted = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), wanted, &written, nullptr)) {
    failFileOperation(writeFailedMessage, temporaryPath);
  }
  if (written != wanted)
    failFileOperation(writeFailedMessage, temporaryPath, "the write was cut short");
  stopIfInterrupted(writeFailedMessage, temporaryPath);
  // Forces the data and the file's metadata to the device before the move,
  // so the name can never point at an image that is not yet on disk.
  if (!::FlushFileBuffers(file.get())) failFileOperation(writeFailedMessage, temporaryPath);
  stopIfInterrupted(writeFailedMessage, temporaryPath);
  // Still open, still exclusive: replaceFile closes it just before the move.
  // The name is copied first: without memory for it, the file is still ours
  // to delete.
  NativePath name = temporaryPath;
  return TemporaryFile(std::move(name), reinterpret_cast<std::intptr_t>(file.keep()));
}

namespace {

// Between closing the written file and moving it, a scanner or indexer that
// opens it without delete sharing would make the move fail, and the cleanup
// too. This handle keeps writers out across the move, and other installers'
// probes, which ask for write access (see clearName), and shows the file
// under the name is still the one written: a probe finds nothing holding it
// in the moment between, and may remove it as a leftover. It shares what the
// move tolerates, reading and delete, and asks for no read access: a reader
// that shares delete, whatever else it shares, holds up neither. Waits
// (bounded) for an opener that got in first and does not share delete.
OwnedTemporary holdForMove(const NativePath& temporaryPath, const FileIdentity& written) {
  const ULONGLONG deadline = waitDeadline();
  for (;;) {
    OwnedTemporary guard(::CreateFileW(temporaryPath.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (guard.valid()) {
      FileIdentity found;
      if (identify(guard.get(), found) && found == written) {
        return OwnedTemporary(guard.keep());
      }
      // Another installer's file: not ours to move or delete.
      Handle other(guard.keep());
      throw TemporaryNameLost(temporaryPath);
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION) throw TemporaryNameLost(temporaryPath);
    if (::GetTickCount64() >= deadline) failFileOperation(replaceFailedMessage, temporaryPath);
    // Stopped while the opener holds the file: the failure path removes it
    // if the opener has let go by then, or else a later run does.
    stopIfInterrupted(replaceFailedMessage, temporaryPath);
    ::Sleep(pollMilliseconds);
  }
}

// Whether a running program holds the target, once its replacement was
// refused. Windows and Wine refuse to replace a running executable with
// "access denied", which reads like a permissions problem. The system keeps
// a running image open without write sharing, so an open for writing with
// every share mode fails with a sharing violation, where a permissions
// problem (an ACL, the read-only attribute) fails it with access denied. The
// handle is closed at once: nothing is written through it. A link at the
// target is opened as itself (on Windows), as the move would replace it.
bool heldByAProgram(const NativePath& targetPath) noexcept {
  const Handle probe(::CreateFileW(targetPath.c_str(), FILE_WRITE_DATA, shareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The target by its long name. A move over a short (8.3) alias would take
// the file's long name with it: the file is replaced, and the new one is
// named by the alias, so shortcuts to the long name break. (Wine resolves its
// own short names to the long one.) As given when the target does not exist.
NativePath longName(const NativePath& targetPath) {
  NativePath name = win32::queryString([&](wchar_t* buffer, DWORD size) {
    return ::GetLongPathNameW(targetPath.c_str(), buffer, size);
  });
  return name.empty() ? targetPath : name;
}

}  // namespace

void replaceFile(TemporaryFile&& file, const NativePath& targetPath) {
  TemporaryFile held = std::move(file);
  const NativePath& temporaryPath = held.path();
  FileIdentity identity;
  {
    // From here the handles below own the file and its cleanup.
    OwnedTemporary written(reinterpret_cast<HANDLE>(held.handle()));
    held.markMoved();
    if (!identify(written.get(), identity)) failFileOperation(replaceFailedMessage, temporaryPath);
    // Closed before the move, as MoveFileExW needs.
    written.closeQuietly();
  }
  OwnedTemporary guard = holdForMove(temporaryPath, identity);
  const NativePath moveTo = longName(targetPath);
  // MOVEFILE_WRITE_THROUGH: return only once the move is on disk. No
  // MOVEFILE_COPY_ALLOWED: the temporary file is in the target's directory,
  // and a copy would not be a single-step replace. A failure deletes the file
  // through the guard.
  // A file that is open cannot be replaced, even with delete sharing, and
  // other installers open the target for a moment (to check it, and with
  // the guard of a file they have just moved there). So a refused move is
  // tried again for a moment; a holder that stays (a running application)
  // still fails it.
  for (int attempt = 1;; ++attempt) {
    // The last moment an interrupt can stop the run: after the move the
    // target holds the new image, and the run says so.
    stopIfInterrupted(replaceFailedMessage, targetPath);
    if (::MoveFileExW(temporaryPath.c_str(), moveTo.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      throw FileError(replaceFailedMessage, targetPath, error);
    }
    if (attempt == momentaryAttempts) {
      throw FileError(replaceFailedMessage, targetPath, error,
                      heldByAProgram(targetPath) ? inUseReason : nullptr);
    }
    ::Sleep(pollMilliseconds);
  }
  const Handle moved(guard.keep());
}

// A file that another installer holds is left to it.
void deleteFileQuietly(const NativePath& path) noexcept {
  std::optional<FileIdentity> removed;
  if (clearName(path, removed) != NameState::free) return;
  // Free, or taken by a name nothing can open (under Wine, a symbolic link
  // that leads nowhere): only CREATE_NEW tells, and creates nothing lasting.
  const Handle taken(::CreateFileW(path.c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                   FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!taken.valid() && ::GetLastError() == ERROR_FILE_EXISTS) win32::replaceName(path);
}

// A file never handed to replaceFile is still open, exclusive: deleted
// through its handle.
TemporaryFile::~TemporaryFile() {
  if (moved_ || handle_ == -1) return;
  const OwnedTemporary file(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace qev
