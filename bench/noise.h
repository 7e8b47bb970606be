// The benchmarks' input: reproducible noise, filled eight bytes a step.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<std::uint8_t> benchNoise(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}
