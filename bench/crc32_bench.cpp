// CRC-32 throughput: every path of ours, and zlib's table-driven crc32, on
// the same buffers. Prints figures; passes or fails nothing.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "crc32_paths.h"
#include "noise.h"
#include "package_format.h"

namespace {

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> bytes = benchNoise(qev::maxPackageSize);
  return bytes;
}

using qev::internal::Crc32Path;

void ours(benchmark::State& state, Crc32Path path) {
  if (!qev::internal::crc32PathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qev::internal::crc32Using(path, std::span(buffer()).first(length)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void zlib(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0L, buffer().data(), static_cast<uInt>(length)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

constexpr std::int64_t full = qev::maxPackageSize;

BENCHMARK_CAPTURE(ours, simple, Crc32Path::simple)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, avx2, Crc32Path::avx2)
    ->Arg(1 << 20)
    ->Arg(full)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, avx512, Crc32Path::avx512)
    ->Arg(1 << 20)
    ->Arg(full)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zlib)->Arg(1 << 20)->Arg(full)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
