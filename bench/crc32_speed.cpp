// crc32_speed [MiB]: GB/s of each available CRC-32 path on one buffer
// (default 256 MiB), median of 5 runs. Portable, so the Windows build can be
// timed under wine as well as natively.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crc32_paths.h"
#include "noise.h"

using namespace qev::internal;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::vector<std::uint8_t> buffer = benchNoise(mib << 20);
  for (const auto path : {Crc32Path::simple, Crc32Path::avx2, Crc32Path::avx512}) {
    if (!crc32PathAvailable(path)) {
      std::printf("%-7s not available on this CPU\n", crc32PathName(path));
      continue;
    }
    // The simple loop gets a smaller slice: it runs at ~0.1 GB/s.
    const std::size_t length =
        path == Crc32Path::simple ? std::min<std::size_t>(buffer.size(), 16 << 20) : buffer.size();
    std::vector<double> rates;
    std::uint32_t crc = 0;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      crc = crc32Using(path, std::span(buffer).first(length));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      rates.push_back(static_cast<double>(length) / took.count() / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%-7s %8.3f GB/s  (%zu MiB, crc 0x%08x)%s\n", crc32PathName(path), rates[2],
                length >> 20, crc, path == crc32BestPath() ? "  <- used" : "");
  }
  return 0;
}
