#include "package_format.h"

#include <stdexcept>

namespace qev {
namespace {

std::uint32_t read32le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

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

PackageFooter decodeFooter(const std::uint8_t* bytes) noexcept {
  PackageFooter footer;
  footer.applicationLength = read64le(bytes + footerLengthOffset);
  footer.applicationChecksum = read32le(bytes + footerChecksumOffset);
  footer.formatVersion = read32le(bytes + footerVersionOffset);
  for (std::size_t i = 0; i < footer.magic.size(); ++i) {
    footer.magic[i] = bytes[footerMagicOffset + i];
  }
  return footer;
}

void encodeFooter(const PackageFooter& footer, std::uint8_t* out) noexcept {
  write64le(footer.applicationLength, out + footerLengthOffset);
  write32le(footer.applicationChecksum, out + footerChecksumOffset);
  write32le(footer.formatVersion, out + footerVersionOffset);
  for (std::size_t i = 0; i < footer.magic.size(); ++i) {
    out[footerMagicOffset + i] = footer.magic[i];
  }
}

PayloadView validatePackage(const std::uint8_t* image, std::uint64_t size) {
  // Written as size < 32 rather than size - 32 < 0 so nothing can wrap.
  if (size < packageFooterSize || size > maxPackageSize) {
    throw std::runtime_error("Invalid package length");
  }
  const std::uint64_t footerOffset = size - packageFooterSize;
  const PackageFooter footer = decodeFooter(image + footerOffset);

  if (footer.magic != packageMagic || footer.formatVersion != supportedFormatVersion) {
    throw std::runtime_error("Missing package footer");
  }
  // Unsigned: a length with its top bit set is simply too large.
  if (footer.applicationLength > footerOffset || footer.applicationLength < minApplicationLength) {
    throw std::runtime_error("Invalid application length");
  }
  const std::uint64_t prefixLength = footerOffset - footer.applicationLength;
  if (prefixLength < minPrefixLength || image[prefixLength] != 0x4D ||
      image[prefixLength + 1] != 0x5A) {
    throw std::runtime_error("Invalid application payload");
  }
  if (crc32(image + prefixLength, footer.applicationLength) != footer.applicationChecksum) {
    throw std::runtime_error("Application checksum failed");
  }
  return PayloadView{prefixLength, footer.applicationLength};
}

}  // namespace qev
