// Ways of computing qev::crc32, for tests and benchmarks. Every path runs the
// same bit-by-bit CRC step (no lookup table anywhere); the fast ones run many
// independent registers side by side in SIMD lanes and join them at the end.
#pragma once

#include <cstdint>

namespace qev {

enum class Crc32Path { simple, avx2, avx512 };

const char* crc32PathName(Crc32Path path) noexcept;
// Whether this CPU (and OS) can run `path`; `simple` always can.
bool crc32PathAvailable(Crc32Path path) noexcept;
// The path qev::crc32 uses on this machine.
Crc32Path crc32BestPath() noexcept;
// CRC-32 of the range computed with `path`, which must be available.
std::uint32_t crc32Using(Crc32Path path, const std::uint8_t* bytes, std::uint64_t length) noexcept;

}  // namespace qev
