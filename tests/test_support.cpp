/*
 * Test helpers: a unique scratch directory removed on destruction, whole-file binary I/O that
 * throws std::runtime_error on failure, and reproducible pseudo-random buffers. Images are random
 * bytes starting "MZ"; packages are built by the package format's own sizing and assembly.
 * footerIndex counts footer fields back from the package end.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "package_format.h"

namespace qev::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The steady-clock tick plus a process-wide atomic counter keeps names distinct even for two
  // directories made in the same tick.
  path_ = std::filesystem::temp_directory_path() /
          ("qev-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("test: cannot write " + path.string());
}

Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test: cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// xorshift, eight bytes a step: fast enough for buffers of 256 MiB.
Bytes randomBytes(std::size_t length, std::uint32_t seed) {
  Bytes bytes(length);
  // Seed 0 gives x = 1, so the state never starts at zero, where xorshift would stay.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what remains: length 10 copies 8, then 2.
    std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(8, length - i));
  }
  return bytes;
}

Bytes makeImage(std::size_t length, std::uint32_t seed) {
  Bytes image = randomBytes(length, seed);
  if (length > 0) image[0] = 'M';
  if (length > 1) image[1] = 'Z';
  return image;
}

Bytes makePackage(const Bytes& image, std::size_t prefixLength) {
  // The buffer is sized by packageSizeFor before assemblePackage fills it.
  Bytes package(packageSizeFor(prefixLength, image.size()));
  assemblePackage(Bytes(prefixLength, 0), image, package);
  return package;
}

std::size_t footerIndex(const Bytes& package, std::uint64_t fieldOffset) {
  // The package must be at least packageFooterSize long, or this wraps around.
  return package.size() - packageFooterSize + fieldOffset;
}

void expectFailure(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    // Reached only if action returns; exceptions other than std::runtime_error propagate.
    ADD_FAILURE() << "expected failure \"" << message << "\", but it succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace qev::test
