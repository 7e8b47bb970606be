// A whole package file in memory, and how that memory is had from the system.
//
// The package is read into memory in one read and never mapped from its file:
// what was validated is what is written, whatever happens to the file
// meanwhile. Much of the cost of reading a large package into fresh memory is
// first-touch page faults, each zeroing one 4 KiB page, so a large image asks
// for large pages: on Linux a 2 MiB-aligned anonymous mapping
// advised with MADV_HUGEPAGE, on Windows a large-page allocation where the
// process already holds the privilege for it. Where the system refuses, the
// image is calloc'ed as any other block; nothing else differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qev {

// When an image asks for large pages. Process-wide; the default suits every
// program. The others exist for tests and benchmarks.
enum class LargePages {
  whenWorthIt,  // images of at least largePageMinImage bytes, where the system grants them
  always,       // every image the system will grant them for, whatever its size
  refused,      // act as though the system refused (on Linux once the mapping is
                // made, so the whole fallback runs); the benchmark's naive floor
};
void setLargePages(LargePages use) noexcept;

// The smallest image that asks: one whole large page. A smaller one could
// only be given base pages on Linux, or on Windows a large page mostly unused
// and never paged out (docs/performance.md has the measurement).
inline constexpr std::uint64_t largePageMinImage = std::uint64_t{2} << 20;

// The memory under one image.
struct ImageMemory {
  std::uint8_t* bytes = nullptr;
  std::size_t reserved = 0;  // the large-page allocation's length; 0 when calloc'ed
  bool largePages = false;
};

// `size` (1 or more) zero-filled bytes: large pages when worth asking for and
// granted, else calloc. Throws std::bad_alloc when neither can be had.
ImageMemory allocateImageMemory(std::uint64_t size);
// Returns `memory` by the call matching its allocation.
void freeImageMemory(const ImageMemory& memory) noexcept;

// The platform's part (file_ops_memory_*.cpp): `size` zero-filled bytes on
// large pages, or nothing (null bytes) when the system refuses them or
// largePagesForcedRefused() says to act as though it had; and their release.
bool largePagesForcedRefused() noexcept;
ImageMemory allocateLargePages(std::size_t size) noexcept;
void freeLargePages(const ImageMemory& memory) noexcept;

// One contiguous, zero-filled block of exactly the file's size. Zero-filled
// because a read that falls short must never leave earlier contents visible;
// the memory arrives zeroed from the system, so nothing is written twice.
// Large images are aligned to the large page when largePages() says so.
class PackageImage {
 public:
  PackageImage() = default;
  // std::bad_alloc when the memory cannot be had (callers exit 1).
  explicit PackageImage(std::uint64_t size) : bytes_(allocate(size)), size_(size) {}

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::uint64_t size() const noexcept { return size_; }
  std::span<std::uint8_t> bytes() noexcept { return {data(), static_cast<std::size_t>(size_)}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {data(), static_cast<std::size_t>(size_)};
  }
  // Whether the system was asked for large pages, and agreed, for this image.
  bool largePages() const noexcept { return bytes_.get_deleter().memory.largePages; }

 private:
  struct Free {
    ImageMemory memory;
    void operator()(std::uint8_t*) const noexcept { freeImageMemory(memory); }
  };
  using Bytes = std::unique_ptr<std::uint8_t, Free>;
  static Bytes allocate(std::uint64_t size) {
    if (size == 0) return {};
    const ImageMemory memory = allocateImageMemory(size);
    return Bytes(memory.bytes, Free{memory});
  }
  Bytes bytes_;
  std::uint64_t size_ = 0;
};

}  // namespace qev
