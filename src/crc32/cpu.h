// What this CPU (and its OS) can run, and the policy that depends on the CPU.
#pragma once

#include <cstdint>

namespace qev::crc32_detail {

struct CpuFeatures {
  bool avx2 = false;    // and the OS saves the ymm registers
  bool avx512 = false;  // AVX-512 F and BW, and the OS saves the zmm registers
  bool gfni = false;    // GFNI (its VEX and EVEX forms come with AVX2 / AVX-512)
  bool intel = false;   // the vendor: the prefetch rule below differs
};

CpuFeatures cpuFeatures() noexcept;

// From how many bytes the engines prefetch ahead of the streams.
std::uint64_t prefetchAbove() noexcept;

}  // namespace qev::crc32_detail
