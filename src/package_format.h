// The package layout, both ways: reading and validating a package held in
// memory, and laying one out. Pure computation over bytes: no I/O, no
// allocation, no platform headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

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
// The first two bytes of every application image.
inline constexpr std::array<std::uint8_t, 2> applicationSignature = {0x4D, 0x5A};  // "MZ"

// Offsets of the fields inside the footer; all integers are little-endian.
inline constexpr std::uint64_t footerLengthOffset = 0;    // u64
inline constexpr std::uint64_t footerChecksumOffset = 8;  // u32
inline constexpr std::uint64_t footerVersionOffset = 12;  // u32
inline constexpr std::uint64_t footerMagicOffset = 16;    // 16 bytes

// The validation messages, in the order of the checks.
inline constexpr char invalidPackageLengthMessage[] = "Invalid package length";
inline constexpr char missingFooterMessage[] = "Missing package footer";
inline constexpr char invalidApplicationLengthMessage[] = "Invalid application length";
inline constexpr char invalidPayloadMessage[] = "Invalid application payload";
inline constexpr char checksumFailedMessage[] = "Application checksum failed";

struct PackageFooter {
  std::uint64_t applicationLength = 0;
  std::uint32_t applicationChecksum = 0;
  std::uint32_t formatVersion = 0;
  std::array<std::uint8_t, 16> magic{};
};

using FooterBytes = std::span<const std::uint8_t, packageFooterSize>;

// No alignment is assumed.
PackageFooter decodeFooter(FooterBytes bytes) noexcept;
void encodeFooter(const PackageFooter& footer,
                  std::span<std::uint8_t, packageFooterSize> out) noexcept;
// The last packageFooterSize bytes of `package`, which must hold at least that many.
FooterBytes footerOf(std::span<const std::uint8_t> package) noexcept;

// Where the application image lies inside a validated package. It borrows
// from the package buffer and must not outlive it.
struct PayloadView {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Checks, in order: package length, footer magic and version, application
// length, prefix length and "MZ" signature, checksum. Throws
// std::runtime_error with one of the messages above at the first failing
// check.
PayloadView validatePackage(std::span<const std::uint8_t> package);

// The bytes of the application image that `payload` describes.
inline std::span<const std::uint8_t> payloadBytes(std::span<const std::uint8_t> package,
                                                  PayloadView payload) noexcept {
  return package.subspan(static_cast<std::size_t>(payload.offset),
                         static_cast<std::size_t>(payload.length));
}

// The size of the package made of `prefixLength` bytes, an image of
// `imageLength` bytes and the footer.
constexpr std::uint64_t packageSizeFor(std::uint64_t prefixLength,
                                       std::uint64_t imageLength) noexcept {
  return prefixLength + imageLength + packageFooterSize;
}

// Lays out a package in `out`: `prefix`, then `image`, then a footer that
// describes the image (its length, its CRC-32, the supported version and the
// magic). `out` must be exactly packageSizeFor(prefix.size(), image.size())
// bytes long, else std::length_error. Nothing is checked against the limits
// (tests and fuzz seeds build invalid packages on purpose): validate the
// result to know whether the installer will take it.
void assemblePackage(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> image,
                     std::span<std::uint8_t> out);

}  // namespace qev
