// Helpers shared by the tests: scratch directories, whole-file I/O and
// package builders. Portable (std::filesystem only) so the Windows tests
// use them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qev::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeBytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes readBytes(const std::filesystem::path& path);

// An application image: "MZ" followed by reproducible pseudo-random bytes.
Bytes makeImage(std::size_t length, std::uint32_t seed = 1);
Bytes randomBytes(std::size_t length, std::uint32_t seed);

// prefix (zero bytes) + image + footer (length, CRC-32, version 1, magic).
Bytes makePackage(const Bytes& image, std::size_t prefixLength = 512);

// The index in `package` of the footer field at `fieldOffset` (one of the
// footer*Offset constants).
std::size_t footerIndex(const Bytes& package, std::uint64_t fieldOffset);

// Expects `action` to throw std::runtime_error with exactly `message`.
void expectFailure(const std::function<void()>& action, const std::string& message);

}  // namespace qev::test
