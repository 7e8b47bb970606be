// CRC-32 throughput at 64 KiB, 4 MiB and 256 MiB: every path of ours, zlib's
// table-driven crc32 and a 256-bit read of the same memory (the ceiling for
// any checksum), each on 4 KiB pages and on huge pages. Prints figures;
// passes or fails nothing.
//   crc32_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each of our paths also reports x_read: its speed as a fraction of the
// 256-bit read's over the same bytes and pages, the two timed alternately
// (best of 9 each) inside the benchmark, so that what the rest of the machine
// does at that moment weighs on both alike.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "crc32/cpu.h"
#include "crc32/isa.h"
#include "crc32_paths.h"
#include "noise.h"
#include "package_format.h"

namespace {

using qev::internal::Crc32Path;

enum class Pages { small, huge };

constexpr std::size_t hugePage = std::size_t{2} << 20;

// Kernel memory counted as transparent huge pages in this process, in bytes.
std::size_t anonHugeBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  std::size_t kib = 0;
  while (rollup >> key) {
    if (key == "AnonHugePages:") {
      rollup >> kib;
      break;
    }
  }
  return kib << 10;
}

// The noise in 2 MiB-aligned anonymous memory, advised for huge pages or
// against them (so that a system whose transparent huge pages are "always"
// still measures 4 KiB pages too).
class Buffer {
 public:
  Buffer(std::size_t length, Pages pages) : length_(length), mappedLength_(length + hugePage) {
    mapped_ =
        ::mmap(nullptr, mappedLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped_ == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(mapped_);
    bytes_ = static_cast<std::uint8_t*>(mapped_) + (hugePage - address % hugePage) % hugePage;
    // Advice only: a kernel without transparent huge pages refuses it, and
    // the figures then say so (the line printed below).
    ::madvise(bytes_, length_, pages == Pages::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const std::size_t before = anonHugeBytes();
    const std::vector<std::uint8_t> noise = benchNoise(length_);
    std::memcpy(bytes_, noise.data(), length_);
    std::fprintf(stderr, "%s-page buffer: %zu of %zu MiB in huge pages\n",
                 pages == Pages::huge ? "huge" : "4 KiB", (anonHugeBytes() - before) >> 20,
                 length_ >> 20);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { ::munmap(mapped_, mappedLength_); }

  std::span<const std::uint8_t> first(std::size_t length) const { return {bytes_, length}; }

 private:
  std::size_t length_;
  std::size_t mappedLength_;
  void* mapped_ = nullptr;
  std::uint8_t* bytes_ = nullptr;
};

const Buffer& buffer(Pages pages) {
  if (pages == Pages::huge) {
    static const Buffer huge(qev::maxPackageSize, Pages::huge);
    return huge;
  }
  static const Buffer small(qev::maxPackageSize, Pages::small);
  return small;
}

// Every byte loaded once, in order, 32 bytes a load, into four independent
// xors, so that nothing but the loads limits it.
QEV_TARGET("avx2") std::uint64_t read256(std::span<const std::uint8_t> bytes) {
  const auto* v = reinterpret_cast<const __m256i*>(bytes.data());
  __m256i sum[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  for (std::size_t i = 0; i + 4 <= bytes.size() / 32; i += 4) {
    for (int j = 0; j < 4; ++j) sum[j] = _mm256_xor_si256(sum[j], _mm256_load_si256(v + i + j));
  }
  const __m256i all =
      _mm256_xor_si256(_mm256_xor_si256(sum[0], sum[1]), _mm256_xor_si256(sum[2], sum[3]));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(all, 0));
}

bool canRead256() { return qev::crc32_detail::cpuFeatures().avx2; }

double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per call of `work`, called often enough for about 8 MiB. CPU
// time, like the benchmark's own figures: on a loaded machine the time this
// thread waits for a core says nothing of the code (time it waits for memory
// is CPU time, and counts).
template <class Work>
double seconds(std::size_t length, Work work) {
  const std::size_t calls = std::max<std::size_t>(1, (std::size_t{8} << 20) / length);
  const double start = threadSeconds();
  for (std::size_t i = 0; i < calls; ++i) work();
  return (threadSeconds() - start) / static_cast<double>(calls);
}

void ours(benchmark::State& state, Crc32Path path, Pages pages) {
  if (!qev::internal::crc32PathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto bytes = buffer(pages).first(length);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qev::internal::crc32Using(path, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
  if (!canRead256()) return;
  double crc = std::numeric_limits<double>::infinity();
  double read = crc;
  for (int run = 0; run < 9; ++run) {
    crc = std::min(crc, seconds(length, [&] {
                     benchmark::DoNotOptimize(qev::internal::crc32Using(path, bytes));
                   }));
    read = std::min(read, seconds(length, [&] { benchmark::DoNotOptimize(read256(bytes)); }));
  }
  state.counters["x_read"] = read / crc;
}

void zlib(benchmark::State& state, Pages pages) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto bytes = buffer(pages).first(length);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0L, bytes.data(), static_cast<uInt>(length)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void memoryRead(benchmark::State& state, Pages pages) {
  if (!canRead256()) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto bytes = buffer(pages).first(length);
  for (auto _ : state) benchmark::DoNotOptimize(read256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(4 << 20)->Arg(qev::maxPackageSize)->Unit(benchmark::kMicrosecond);
}

#define QEV_BOTH_PAGES(path)                                                       \
  BENCHMARK_CAPTURE(ours, path##_4k, Crc32Path::path, Pages::small)->Apply(sizes); \
  BENCHMARK_CAPTURE(ours, path##_huge, Crc32Path::path, Pages::huge)->Apply(sizes);

QEV_BOTH_PAGES(avx512)
QEV_BOTH_PAGES(avx2Gfni)
QEV_BOTH_PAGES(sse2)
QEV_BOTH_PAGES(neon)
QEV_BOTH_PAGES(portable)
BENCHMARK_CAPTURE(zlib, 4k, Pages::small)->Apply(sizes);
BENCHMARK_CAPTURE(zlib, huge, Pages::huge)->Apply(sizes);
BENCHMARK_CAPTURE(memoryRead, 4k, Pages::small)->Apply(sizes);
BENCHMARK_CAPTURE(memoryRead, huge, Pages::huge)->Apply(sizes);
// The simple loop runs at about 0.1 GB/s: one small size is enough.
BENCHMARK_CAPTURE(ours, simple_4k, Crc32Path::simple, Pages::small)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
