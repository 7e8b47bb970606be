// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), as used by zlib, PNG
// and ZIP. Computed bit by bit, with no lookup table; the fastest path this
// CPU can run is chosen once, at run time.
#pragma once

#include <cstdint>
#include <span>

namespace qev {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qev
