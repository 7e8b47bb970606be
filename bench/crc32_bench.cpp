// CRC-32 throughput at 64 KiB, 4 MiB and 256 MiB, on the same buffer: every
// path of ours, zlib's table-driven crc32, and a plain read of the memory (the
// ceiling for any checksum). Prints figures; passes or fails nothing.
//   crc32_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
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

// Every byte loaded once, in order, into an xor of 64-byte blocks that the
// compiler keeps in vector registers.
void memoryRead(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto* words = reinterpret_cast<const std::uint64_t*>(buffer().data());
  for (auto _ : state) {
    std::uint64_t sum[8] = {};
    for (std::size_t i = 0; i < length / 8; i += 8) {
      for (int j = 0; j < 8; ++j) sum[j] ^= words[i + j];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(4 << 20)->Arg(qev::maxPackageSize)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(ours, avx512, Crc32Path::avx512)->Apply(sizes);
BENCHMARK_CAPTURE(ours, avx2_gfni, Crc32Path::avx2Gfni)->Apply(sizes);
BENCHMARK_CAPTURE(ours, sse2, Crc32Path::sse2)->Apply(sizes);
BENCHMARK_CAPTURE(ours, neon, Crc32Path::neon)->Apply(sizes);
BENCHMARK_CAPTURE(ours, portable, Crc32Path::portable)->Apply(sizes);
BENCHMARK(zlib)->Apply(sizes);
BENCHMARK(memoryRead)->Apply(sizes);
// The simple loop runs at about 0.1 GB/s: one small size is enough.
BENCHMARK_CAPTURE(ours, simple, Crc32Path::simple)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
