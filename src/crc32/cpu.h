// What this CPU (and its OS) can run.
#pragma once

#include <cstdint>

namespace qev::crc32_detail {

struct CpuFeatures {
  bool avx2 = false;    // and the OS saves the ymm registers
  bool avx512 = false;  // AVX-512 F and BW, and the OS saves the zmm registers
  bool gfni = false;    // GFNI (its VEX and EVEX forms come with AVX2 / AVX-512)
};

CpuFeatures cpuFeatures() noexcept;

}  // namespace qev::crc32_detail
