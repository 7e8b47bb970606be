// PackageImage's memory: zero-filled and exactly sized whatever it came from,
// on aligned large pages where asked for and granted, calloc'ed where the
// system refuses (forced through the LargePages seam), std::bad_alloc where
// nothing can be had; and readWholeFile filling it exactly.
#include "package_image.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "file_ops.h"
#include "package_format.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEV_TEST_ASAN 1
#endif
#endif

#ifdef QEV_TEST_ASAN
// An impossible size must reach calloc and come back null, as it does
// unsanitised, instead of the sanitizer ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace qev {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// The large page of x86-64 and arm64 (4 KiB base pages), on Linux and Windows.
constexpr std::uint64_t largePage = 2 * mib;

const char* nameOf(LargePages use) {
  switch (use) {
    case LargePages::whenWorthIt:
      return "whenWorthIt";
    case LargePages::always:
      return "always";
    case LargePages::refused:
      return "refused";
  }
  return "?";
}

// Whether an image of `size` must or must not get large pages: known on Linux
// from the system's transparent huge page setting and the process's own,
// unknown on Windows (the process's privileges decide), never elsewhere.
std::optional<bool> grantExpected(LargePages use, std::uint64_t size) {
  const bool asked =
      use == LargePages::always || (use == LargePages::whenWorthIt && size >= largePageMinImage);
  if (!asked) return false;
#if defined(__linux__)
  if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) return false;
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string text(std::istreambuf_iterator<char>(setting), {});
  return text.empty() || text.find("[never]") == std::string::npos;
#elif defined(_WIN32)
  return std::nullopt;
#else
  return false;
#endif
}

class PackageImageTest : public testing::Test {
 protected:
  void TearDown() override { setLargePages(LargePages::whenWorthIt); }
  static constexpr LargePages uses[] = {LargePages::whenWorthIt, LargePages::always,
                                        LargePages::refused};
};

void expectLargePagesAsAsked(const PackageImage& image, LargePages use) {
  if (const std::optional<bool> expected = grantExpected(use, image.size())) {
    EXPECT_EQ(image.largePages(), *expected);
  }
  if (image.largePages()) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.data()) % largePage, 0u);
  }
}

TEST_F(PackageImageTest, IsZeroFilledExactlySizedAndLargeWhereGranted) {
  const std::uint64_t sizes[] = {1,
                                 4097,
                                 largePageMinImage - 1,
                                 largePageMinImage,
                                 largePageMinImage + 1,
                                 2 * largePageMinImage + 12345};
  for (const LargePages use : uses) {
    setLargePages(use);
    for (const std::uint64_t size : sizes) {
      SCOPED_TRACE(std::string(nameOf(use)) + ", " + std::to_string(size) + " bytes");
      PackageImage image(size);
      ASSERT_NE(image.data(), nullptr);
      EXPECT_EQ(image.size(), size);
      EXPECT_EQ(image.bytes().size(), size);
      EXPECT_TRUE(std::all_of(image.data(), image.data() + size, [](auto b) { return b == 0; }));
      expectLargePagesAsAsked(image, use);
      // Every byte writable (the sanitizers check the bounds).
      std::fill(image.bytes().begin(), image.bytes().end(), std::uint8_t{0xA5});
      EXPECT_EQ(image.data()[size - 1], 0xA5);
    }
  }
}

TEST_F(PackageImageTest, RefusedLargePagesFallBackToThePlainAllocation) {
  setLargePages(LargePages::refused);
  const PackageImage image(largePageMinImage * 3);
  EXPECT_FALSE(image.largePages());
  EXPECT_TRUE(
      std::all_of(image.bytes().begin(), image.bytes().end(), [](auto b) { return b == 0; }));
}

TEST_F(PackageImageTest, MovingHandsOverTheMemory) {
  for (const LargePages use : uses) {
    SCOPED_TRACE(nameOf(use));
    setLargePages(use);
    PackageImage first(largePageMinImage + 1);
    const std::uint8_t* const bytes = first.data();
    const bool large = first.largePages();
    PackageImage second(std::move(first));
    EXPECT_EQ(second.data(), bytes);
    EXPECT_EQ(second.largePages(), large);
    setLargePages(LargePages::refused);
    second = PackageImage(7);  // frees the first block by its own call
    EXPECT_EQ(second.size(), 7u);
    EXPECT_FALSE(second.largePages());
  }
}

#if defined(__linux__) && !defined(QEV_TEST_ASAN)
// The process's mapped size, in KiB.
std::uint64_t mappedKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

// A mapping left behind, granted or refused, would add up to gigabytes here
// (the memory is never touched, so this costs no RAM).
TEST_F(PackageImageTest, ReleasesEveryMappingItMakes) {
  for (const LargePages use : uses) {
    SCOPED_TRACE(nameOf(use));
    setLargePages(use);
    const std::uint64_t before = mappedKib();
    for (int i = 0; i < 64; ++i) PackageImage image(64 * mib + 1);
    EXPECT_LT(mappedKib(), before + 64 * 1024);
  }
}
#endif

TEST_F(PackageImageTest, ImpossibleSizesAreBadAlloc) {
  for (const LargePages use : uses) {
    setLargePages(use);
    for (const std::uint64_t size : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
      SCOPED_TRACE(std::string(nameOf(use)) + ", " + std::to_string(size) + " bytes");
      EXPECT_THROW(PackageImage{size}, std::bad_alloc);
    }
  }
}

TEST_F(PackageImageTest, ReadWholeFileFillsItExactly) {
  const test::TempDir dir;
  for (const std::uint64_t size :
       {std::uint64_t{1}, std::uint64_t{5000}, largePageMinImage + 4097}) {
    const test::Bytes content = test::randomBytes(static_cast<std::size_t>(size), 7);
    const auto path = dir / ("file-" + std::to_string(size));
    test::writeBytes(path, content);
    for (const LargePages use : uses) {
      SCOPED_TRACE(std::string(nameOf(use)) + ", " + std::to_string(size) + " bytes");
      setLargePages(use);
      const PackageImage image = readWholeFile(path.native(), maxPackageSize);
      ASSERT_EQ(image.size(), size);
      EXPECT_TRUE(std::equal(content.begin(), content.end(), image.data()));
      expectLargePagesAsAsked(image, use);
    }
  }
}

}  // namespace
}  // namespace qev
