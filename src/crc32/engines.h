// The engines, one per instruction-set family: each returns the register c
// advanced over `length` bytes. Only dispatch.cpp calls them, and only those
// this CPU can run.
#pragma once

#include <cstdint>

#include "crc32/isa.h"

namespace qev::crc32_detail {

#ifdef QEV_CRC32_X86_64
std::uint32_t updateAvx512(std::uint32_t c, const std::uint8_t* bytes,
                           std::uint64_t length) noexcept;
std::uint32_t updateAvx2Gfni(std::uint32_t c, const std::uint8_t* bytes,
                             std::uint64_t length) noexcept;
std::uint32_t updateSse2(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) noexcept;
#endif

#ifdef QEV_CRC32_NEON
std::uint32_t updateNeon(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) noexcept;
#endif

#ifdef QEV_CRC32_PORTABLE
std::uint32_t updatePortable(std::uint32_t c, const std::uint8_t* bytes,
                             std::uint64_t length) noexcept;
#endif

}  // namespace qev::crc32_detail
