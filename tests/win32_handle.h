// One owning wrapper for the Windows handles the test programs use: kernel
// handles (files, processes, threads) and activation contexts. Both failure
// values, NULL and INVALID_HANDLE_VALUE, become "no handle".
#pragma once

#include <windows.h>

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

}  // namespace qev::test
