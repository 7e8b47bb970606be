// Large pages for package images on POSIX systems: on Linux a 2 MiB-aligned
// anonymous mapping advised with MADV_HUGEPAGE (transparent huge pages);
// elsewhere none, and images are calloc'ed.
//
// Why the mapping needs no memset: fresh anonymous memory is zero-filled by
// the kernel on first touch, huge page or not, exactly as calloc relies on
// for its own large blocks. Writing zeros first would fault every page in
// twice over and defeat the point.
#include <sys/mman.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "package_image.h"

namespace qev {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// The transparent huge page size on every Linux architecture we build for
// with 4 KiB base pages (x86-64, arm64).
constexpr std::size_t hugePageSize = std::size_t{2} << 20;

// Whether this process may get transparent huge pages for memory it advises.
// madvise(MADV_HUGEPAGE) succeeds even when the system's setting is "never"
// or the process has them disabled (prctl), yet then changes nothing: those
// count as a refusal, so that largePages() tells the truth. Asked once: the
// setting is the administrator's and does not change under a running
// installer in any way that matters.
bool hugePagesOffered() noexcept {
  static const bool offered = [] {
    if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) return false;
    // No file (no THP in this kernel, /sys not mounted): madvise answers.
    // stdio rather than a stream: a stream would set up the C++ locale
    // machinery, half a megabyte of the installer's memory, for one line.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> setting(
        std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re"), &std::fclose);
    char text[128] = {};
    if (!setting || std::fgets(text, sizeof text, setting.get()) == nullptr) return true;
    return std::string_view(text).find("[never]") == std::string_view::npos;
  }();
  return offered;
}

// `size` bytes at a huge-page boundary, advised. Null when the system
// refuses: nothing is then left mapped. The length is not rounded up to whole
// huge pages: the part of the image past its last whole huge page takes base
// pages, fewer than 512 faults, rather than a huge page the kernel would zero
// whole for it, so memory use stays that of the plain allocation.
ImageMemory mapAdvised(std::size_t size) noexcept {
  const auto basePage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - 2 * hugePageSize) return {};
  const std::size_t length = (size + basePage - 1) & ~(basePage - 1);
  // One huge page more than needed, then the unaligned ends given back: mmap
  // promises only base-page alignment.
  void* const mapped = ::mmap(nullptr, length + hugePageSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + hugePageSize - 1) & ~std::uintptr_t{hugePageSize - 1};
  if (aligned != start) ::munmap(mapped, aligned - start);
  if (const std::size_t tail = start + hugePageSize - aligned; tail != 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  auto* const bytes = reinterpret_cast<std::uint8_t*>(aligned);
  // The advice before any touch: a page faulted in before it stays small.
  if (largePagesForcedRefused() || ::madvise(bytes, length, MADV_HUGEPAGE) != 0) {
    ::munmap(bytes, length);
    return {};
  }
  return {bytes, length, true};
}

#endif

}  // namespace

ImageMemory allocateLargePages(std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (hugePagesOffered()) return mapAdvised(size);
#else
  (void)size;  // no transparent huge pages to ask for
#endif
  return {};
}

void freeLargePages(const ImageMemory& memory) noexcept { ::munmap(memory.bytes, memory.reserved); }

}  // namespace qev
