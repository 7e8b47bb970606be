// Large pages for package images on Windows: VirtualAlloc with
// MEM_LARGE_PAGES, where the process already holds the privilege to lock
// pages in memory.
//
// The privilege is never requested or enabled here: a program that installs
// files has no business widening its own rights. The allocation is itself the
// check: without SeLockMemoryPrivilege enabled in the process token, Windows
// refuses it (ERROR_PRIVILEGE_NOT_HELD) at the cost of one call, and a
// separate token query would add advapi32.dll to the imports to learn the
// same thing. Large pages come zero-filled and are never paged out; they are
// released with the image, right after the install.
#include <windows.h>

#include <cstdint>

#include "package_image.h"

namespace qev {

ImageMemory allocateLargePages(std::size_t size) noexcept {
  if (largePagesForcedRefused()) return {};
  // 0 where the processor or the system has no large pages.
  const SIZE_T page = ::GetLargePageMinimum();
  if (page == 0 || size > SIZE_MAX - page) return {};
  // A whole number of large pages, as VirtualAlloc requires of them.
  const SIZE_T length = (size + page - 1) / page * page;
  void* const bytes =
      ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
  if (bytes == nullptr) return {};
  return {static_cast<std::uint8_t*>(bytes), length, true};
}

void freeLargePages(const ImageMemory& memory) noexcept {
  // MEM_RELEASE takes size 0: the whole allocation goes at once.
  ::VirtualFree(memory.bytes, 0, MEM_RELEASE);
}

}  // namespace qev
