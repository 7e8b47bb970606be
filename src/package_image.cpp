// The portable part of how package images are allocated: when to ask for
// large pages, and the plain allocation when they are not had.
#include "package_image.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qev {
namespace {

std::atomic<LargePages> largePageUse{LargePages::whenWorthIt};

bool largePagesWorthAsking(std::uint64_t size) noexcept {
  return largePageUse.load(std::memory_order_relaxed) == LargePages::always ||
         size >= largePageMinImage;
}

}  // namespace

void setLargePages(LargePages use) noexcept { largePageUse.store(use, std::memory_order_relaxed); }

bool largePagesForcedRefused() noexcept {
  return largePageUse.load(std::memory_order_relaxed) == LargePages::refused;
}

ImageMemory allocateImageMemory(std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX) throw std::bad_alloc();
  if (largePagesWorthAsking(size)) {
    if (const ImageMemory memory = allocateLargePages(static_cast<std::size_t>(size));
        memory.bytes != nullptr) {
      return memory;
    }
  }
  // calloc rather than malloc + memset: large blocks arrive as fresh zero
  // pages, so the memory is touched only once, by the read.
  auto* const bytes = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1));
  if (bytes == nullptr) throw std::bad_alloc();
  return {bytes, 0, false};
}

void freeImageMemory(const ImageMemory& memory) noexcept {
  if (memory.reserved != 0) {
    freeLargePages(memory);
  } else {
    std::free(memory.bytes);
  }
}

}  // namespace qev
