// The package layout and its validation. Pure computation over bytes in
// memory: no I/O, no allocation, no platform headers.
#pragma once

#include <array>
#include <cstdint>

namespace qev {

// A package is: prefix (>= 512 bytes, not interpreted) + application image
// (>= 64 bytes, starts with "MZ") + 32-byte footer at the very end.
inline constexpr std::array<std::uint8_t, 16> packageMagic = {
    'Q', 'E', 'V', 'P', 'A', 'C', 'K', 'A', 'G', 'E', '0', '0', '0', '0', '0', '1'};
inline constexpr std::uint64_t packageFooterSize = 32;
inline constexpr std::uint64_t maxPackageSize = 268435456;  // 0x10000000, 256 MiB
inline constexpr std::uint32_t supportedFormatVersion = 1;
inline constexpr std::uint64_t minApplicationLength = 64;
inline constexpr std::uint64_t minPrefixLength = 512;
inline constexpr std::uint64_t minPackageSize =
    minPrefixLength + minApplicationLength + packageFooterSize;  // 608

// Offsets of the fields inside the footer; all integers are little-endian.
inline constexpr std::uint64_t footerLengthOffset = 0;    // u64
inline constexpr std::uint64_t footerChecksumOffset = 8;  // u32
inline constexpr std::uint64_t footerVersionOffset = 12;  // u32
inline constexpr std::uint64_t footerMagicOffset = 16;    // 16 bytes

struct PackageFooter {
  std::uint64_t applicationLength = 0;
  std::uint32_t applicationChecksum = 0;
  std::uint32_t formatVersion = 0;
  std::array<std::uint8_t, 16> magic{};
};

// `bytes` points at the 32 footer bytes; no alignment is assumed.
PackageFooter decodeFooter(const std::uint8_t* bytes) noexcept;
void encodeFooter(const PackageFooter& footer, std::uint8_t* out) noexcept;

// Where the application image lies inside a validated package. It borrows
// from the package buffer and must not outlive it.
struct PayloadView {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Checks, in order: package length, footer magic and version, application
// length, prefix length and "MZ" signature, checksum. Throws
// std::runtime_error with a fixed message at the first failing check.
PayloadView validatePackage(const std::uint8_t* image, std::uint64_t size);

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), as used by zlib,
// PNG and ZIP.
std::uint32_t crc32(const std::uint8_t* bytes, std::uint64_t length) noexcept;

}  // namespace qev
