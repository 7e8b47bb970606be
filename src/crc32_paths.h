// The ways of computing qev::crc32, for its tests and benchmarks only: the
// program code calls crc32() and never picks a path. Every path runs the same
// bit-by-bit CRC step (no lookup table anywhere); the fast ones run many
// independent registers side by side and join them at the end.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qev::internal {

enum class Crc32Path { simple, portable, neon, sse2, avx2Gfni, avx512 };

// Every path, fastest first: the first available one is the one used.
inline constexpr std::array<Crc32Path, 6> crc32Paths = {Crc32Path::avx512,   Crc32Path::avx2Gfni,
                                                        Crc32Path::sse2,     Crc32Path::neon,
                                                        Crc32Path::portable, Crc32Path::simple};

const char* crc32PathName(Crc32Path path) noexcept;
// Whether this CPU (and OS) can run `path`; `simple` always can.
bool crc32PathAvailable(Crc32Path path) noexcept;
// The path qev::crc32 uses on this machine.
Crc32Path crc32BestPath() noexcept;
// CRC-32 of `bytes` computed with `path`, which must be available.
std::uint32_t crc32Using(Crc32Path path, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qev::internal
