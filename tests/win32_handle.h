// One owning wrapper for the Windows handles the test programs use: kernel
// handles (files, processes, threads) and activation contexts. Both failure
// values, NULL and INVALID_HANDLE_VALUE, become "no handle". Also how the
// tests start a program and wait for its exit status.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace qev::test {

struct CloseKernelHandle {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
struct ReleaseActivationContext {
  void operator()(HANDLE handle) const noexcept { ::ReleaseActCtx(handle); }
};

template <class Release>
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&&) = delete;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_ != nullptr) Release{}(handle_);
  }
  bool valid() const noexcept { return handle_ != nullptr; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

using Handle = OwnedHandle<CloseKernelHandle>;
using ActivationContext = OwnedHandle<ReleaseActivationContext>;

// Starts PROGRAM (a full path) with the command line LINE (which begins
// with the program's own name): no console window, nothing inherited.
// Returns no handle if it could not.
inline Handle startWithCommandLine(const std::wstring& program, std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &started)) {
    return Handle(nullptr);
  }
  const Handle thread(started.hThread);
  return Handle(started.hProcess);
}

// Waits for PROCESS to end; its exit status, or ~0 with no process.
inline DWORD exitStatus(const Handle& process) {
  DWORD status = ~DWORD{0};
  if (process.valid() && ::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.get(), &status);
  }
  return status;
}

}  // namespace qev::test
