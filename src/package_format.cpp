/*
 * Reads and writes the footer's fields byte by byte in little-endian order, checks a package held
 * in memory, and lays one out. validatePackage decodes the footer from the last 32 bytes, then
 * runs its checks in a fixed order and throws at the first one that fails. If every check passes,
 * it returns where the image lies. assemblePackage copies the prefix and image, then has
 * encodeFooter describe that image in the final 32 bytes.
 */
#include "package_format.h"

#include <algorithm>
#include <stdexcept>

#include "crc32.h"

namespace qev {
namespace {

// Built up one byte at a time, so neither alignment nor the host's byte order matters: bytes 01 02
// 03 04 give 0x04030201.
std::uint32_t read32le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The first four bytes give the low word and the next four the high word.
std::uint64_t read64le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(read32le(p)) | static_cast<std::uint64_t>(read32le(p + 4))
                                                       << 32;
}

void write32le(std::uint32_t v, std::uint8_t* p) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write64le(std::uint64_t v, std::uint8_t* p) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

PackageFooter decodeFooter(FooterBytes bytes) noexcept {
  PackageFooter footer;
  footer.applicationLength = read64le(bytes.data() + footerLengthOffset);
  footer.applicationChecksum = read32le(bytes.data() + footerChecksumOffset);
  footer.formatVersion = read32le(bytes.data() + footerVersionOffset);
  std::copy_n(bytes.data() + footerMagicOffset, footer.magic.size(), footer.magic.begin());
  return footer;
}

void encodeFooter(const PackageFooter& footer,
                  std::span<std::uint8_t, packageFooterSize> out) noexcept {
  write64le(footer.applicationLength, out.data() + footerLengthOffset);
  write32le(footer.applicationChecksum, out.data() + footerChecksumOffset);
  write32le(footer.formatVersion, out.data() + footerVersionOffset);
  std::copy(footer.magic.begin(), footer.magic.end(), out.data() + footerMagicOffset);
}

FooterBytes footerOf(std::span<const std::uint8_t> package) noexcept {
  return package.last<packageFooterSize>();
}

PayloadView validatePackage(std::span<const std::uint8_t> package) {
  const std::uint64_t size = package.size();
  // Written as size < 32 rather than size - 32 < 0 so nothing can wrap.
  if (size < packageFooterSize || size > maxPackageSize) {
    throw std::runtime_error(invalidPackageLengthMessage);
  }
  // This cannot wrap because the size check above ran first: a 608-byte package gives footerOffset
  // 576.
  const std::uint64_t footerOffset = size - packageFooterSize;
  const PackageFooter footer = decodeFooter(footerOf(package));

  if (footer.magic != packageMagic || footer.formatVersion != supportedFormatVersion) {
    throw std::runtime_error(missingFooterMessage);
  }
  // Unsigned: a length with its top bit set is simply too large.
  if (footer.applicationLength > footerOffset || footer.applicationLength < minApplicationLength) {
    throw std::runtime_error(invalidApplicationLengthMessage);
  }
  // The image ends where the footer begins: with footerOffset 576 and length 64, the offset is
  // 512, exactly minPrefixLength.
  const PayloadView payload{footerOffset - footer.applicationLength, footer.applicationLength};
  const std::span<const std::uint8_t> image = payloadBytes(package, payload);
  // The signature comparison reads two bytes of the image, which the minimum length of 64 already
  // guarantees.
  if (payload.offset < minPrefixLength ||
      !std::equal(applicationSignature.begin(), applicationSignature.end(), image.begin())) {
    throw std::runtime_error(invalidPayloadMessage);
  }
  // The checksum covers only the image, not the prefix or the footer.
  if (crc32(image) != footer.applicationChecksum) {
    throw std::runtime_error(checksumFailedMessage);
  }
  return payload;
}

void assemblePackage(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> image,
                     std::span<std::uint8_t> out) {
  // Checked before any copy, so none of the copies below can run past `out`.
  if (out.size() != packageSizeFor(prefix.size(), image.size())) {
    throw std::length_error("package buffer does not fit prefix, image and footer");
  }
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy(image.begin(), image.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  PackageFooter footer;
  footer.applicationLength = image.size();
  footer.applicationChecksum = crc32(image);
  footer.formatVersion = supportedFormatVersion;
  footer.magic = packageMagic;
  // The prefix and image fill everything before these last 32 bytes exactly, so the footer
  // overwrites nothing.
  encodeFooter(footer, out.last<packageFooterSize>());
}

}  // namespace qev
