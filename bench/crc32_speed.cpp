// crc32_speed: GB/s of each available CRC-32 path and of a plain memory read
// at 64 KiB, 4 MiB and 256 MiB, median of 7 runs (many calls per run for the
// small sizes). Needs nothing but the project, so the Windows build can be
// timed under wine as well as natively.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "crc32_paths.h"
#include "noise.h"

using namespace qev::internal;

namespace {

template <class Work>
double medianRate(std::size_t length, Work work) {
  // Enough calls per run for about 64 MiB of work.
  const std::size_t calls = std::max<std::size_t>(1, (64u << 20) / length);
  std::vector<double> rates;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rates.push_back(static_cast<double>(length * calls) / took.count() / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> buffer = benchNoise(256u << 20);
  volatile std::uint64_t sink = 0;
  for (const std::size_t length : {std::size_t{64} << 10, std::size_t{4} << 20, buffer.size()}) {
    std::printf("%zu KiB:\n", length >> 10);
    for (const auto path : crc32Paths) {
      if (!crc32PathAvailable(path)) {
        std::printf("  %-9s not available on this CPU\n", crc32PathName(path));
        continue;
      }
      // The simple loop (about 0.1 GB/s) only on the smallest size.
      if (path == Crc32Path::simple && length > (64u << 10)) continue;
      const auto bytes = std::span(buffer).first(length);
      const double rate = medianRate(length, [&] { sink = sink + crc32Using(path, bytes); });
      std::printf("  %-9s %7.2f GB/s  crc 0x%08x%s\n", crc32PathName(path), rate,
                  crc32Using(path, bytes), path == crc32BestPath() ? "  (used)" : "");
    }
    const double read = medianRate(length, [&] {
      const auto* words = reinterpret_cast<const std::uint64_t*>(buffer.data());
      std::uint64_t sum[8] = {};
      for (std::size_t i = 0; i < length / 8; i += 8) {
        for (int j = 0; j < 8; ++j) sum[j] ^= words[i + j];
      }
      for (const auto s : sum) sink = sink + s;
    });
    std::printf("  %-9s %7.2f GB/s\n", "read", read);
  }
  return 0;
}
