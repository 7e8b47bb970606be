// The public crc32: the fastest path this CPU can run, chosen once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "crc32/cpu.h"
#include "crc32/engines.h"
#include "crc32/math.h"
#include "crc32_paths.h"

namespace qev {
namespace internal {

const char* crc32PathName(Crc32Path path) noexcept {
  switch (path) {
    case Crc32Path::avx512:
      return "avx512";
    case Crc32Path::avx2Gfni:
      return "avx2_gfni";
    case Crc32Path::sse2:
      return "sse2";
    case Crc32Path::neon:
      return "neon";
    case Crc32Path::portable:
      return "portable";
    case Crc32Path::simple:
      break;
  }
  return "simple";
}

bool crc32PathAvailable(Crc32Path path) noexcept {
  [[maybe_unused]] const crc32_detail::CpuFeatures cpu = crc32_detail::cpuFeatures();
  switch (path) {
#ifdef QEV_CRC32_X86_64
    case Crc32Path::avx512:
      return cpu.avx512 && cpu.gfni;
    case Crc32Path::avx2Gfni:
      return cpu.avx2 && cpu.gfni;
    case Crc32Path::sse2:
      return true;
#endif
#ifdef QEV_CRC32_NEON
    case Crc32Path::neon:
      return true;
#endif
#ifdef QEV_CRC32_PORTABLE
    case Crc32Path::portable:
#endif
    case Crc32Path::simple:
      return true;
    default:
      return false;
  }
}

namespace {

// The chosen path, kept in a constant-initialised atomic rather than a function-local static:
// a local static's thread-safe guard goes through the threads library, which on MinGW allocates
// and, when memory is exhausted, crashes instead of failing. Threads racing here compute the
// same value, so relaxed order is enough.
constexpr int notChosen = -1;
std::atomic<int> chosenPath{notChosen};

Crc32Path choosePath() noexcept {
#ifdef QEV_CRC32_PATH_FROM_ENV
  // Test builds only (never a release): QEV_CRC32_PATH names the path to use, so that the
  // process-level suites can run the programs on each path this CPU has. A name that is not a
  // path of this CPU stops the program rather than testing another path than the one asked for.
  if (const char* forced = std::getenv("QEV_CRC32_PATH"); forced != nullptr && *forced != 0) {
    for (const Crc32Path path : crc32Paths) {
      if (std::strcmp(crc32PathName(path), forced) == 0 && crc32PathAvailable(path)) return path;
    }
    std::fprintf(stderr, "QEV_CRC32_PATH=%s: not a CRC-32 path this CPU can run\n", forced);
    std::abort();
  }
#endif
  for (const Crc32Path path : crc32Paths) {
    if (crc32PathAvailable(path)) return path;
  }
  return Crc32Path::simple;
}

}  // namespace

Crc32Path crc32BestPath() noexcept {
  int path = chosenPath.load(std::memory_order_relaxed);
  if (path == notChosen) {
    path = static_cast<int>(choosePath());
    chosenPath.store(path, std::memory_order_relaxed);
  }
  return static_cast<Crc32Path>(path);
}

std::uint32_t crc32Using(Crc32Path path, std::span<const std::uint8_t> range) noexcept {
  using namespace crc32_detail;
  const std::uint8_t* bytes = range.data();
  const std::uint64_t length = range.size();
  const std::uint32_t preset = 0xFFFFFFFFu;
  switch (path) {
#ifdef QEV_CRC32_X86_64
    case Crc32Path::avx512:
      return ~updateAvx512(preset, bytes, length);
    case Crc32Path::avx2Gfni:
      return ~updateAvx2Gfni(preset, bytes, length);
    case Crc32Path::sse2:
      return ~updateSse2(preset, bytes, length);
#endif
#ifdef QEV_CRC32_NEON
    case Crc32Path::neon:
      return ~updateNeon(preset, bytes, length);
#endif
#ifdef QEV_CRC32_PORTABLE
    case Crc32Path::portable:
      return ~updatePortable(preset, bytes, length);
#endif
    default:
      return ~updateSimple(preset, bytes, length);
  }
}

}  // namespace internal

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  return internal::crc32Using(internal::crc32BestPath(), bytes);
}

}  // namespace qev
