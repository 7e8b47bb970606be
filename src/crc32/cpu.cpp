// CPU detection with cpuid and xgetbv through each compiler's own intrinsics,
// so no compiler's builtin CPU model (nor its runtime initialisation) is
// needed. A vector ISA counts only if XCR0 shows that the OS saves its
// registers on a context switch: a CPU can have AVX and still run under an
// OS (or a hypervisor) that leaves it off.
#include "crc32/cpu.h"

#include <atomic>

#include "crc32/isa.h"

#if defined(QEV_CRC32_X86_64) && !defined(_MSC_VER)
#include <cpuid.h>
#elif defined(QEV_CRC32_X86_64)
#include <intrin.h>  // __cpuidex
#endif

namespace qev::crc32_detail {
namespace {

#ifdef QEV_CRC32_X86_64

struct Cpuid {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Cpuid cpuid(unsigned leaf, unsigned subleaf) noexcept {
  Cpuid r;
#ifdef _MSC_VER
  int regs[4];
  __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
  r = {static_cast<std::uint32_t>(regs[0]), static_cast<std::uint32_t>(regs[1]),
       static_cast<std::uint32_t>(regs[2]), static_cast<std::uint32_t>(regs[3])};
#else
  // Returns false, leaving zeros, for a leaf beyond the CPU's highest.
  __get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
#endif
  return r;
}

// Only called when cpuid reports OSXSAVE, without which xgetbv faults.
QEV_TARGET("xsave") std::uint64_t enabledStates() noexcept { return _xgetbv(0); }

constexpr bool bit(std::uint32_t word, int n) { return ((word >> n) & 1u) != 0; }

CpuFeatures detect() noexcept {
  CpuFeatures f;
  const Cpuid basic = cpuid(1, 0);
  if (!bit(basic.ecx, 27) || !bit(basic.ecx, 28)) return f;  // no OSXSAVE or no AVX
  const std::uint64_t xcr0 = enabledStates();
  const bool ymmSaved = (xcr0 & 0x6u) == 0x6u;    // SSE and AVX state
  const bool zmmSaved = (xcr0 & 0xE6u) == 0xE6u;  // and opmask, upper zmm, zmm16-31
  const Cpuid extended = cpuid(7, 0);
  f.avx2 = ymmSaved && bit(extended.ebx, 5);
  f.avx512 = zmmSaved && bit(extended.ebx, 16) && bit(extended.ebx, 30);
  f.gfni = bit(extended.ecx, 8);
  return f;
}

#else

CpuFeatures detect() noexcept { return {}; }

#endif

// Detected once, kept in constant-initialised atomics rather than function-local statics: a
// local static's thread-safe guard goes through the threads library, which on MinGW allocates
// and, when memory is exhausted, crashes instead of failing. Two threads racing here both
// compute the same value, so relaxed order is enough.
constexpr std::uint32_t unknown = 0;
constexpr std::uint32_t known = 1u << 31;
std::atomic<std::uint32_t> featureWord{unknown};

std::uint32_t encode(const CpuFeatures& f) {
  return known | (f.avx2 ? 1u : 0u) | (f.avx512 ? 2u : 0u) | (f.gfni ? 4u : 0u);
}

}  // namespace

CpuFeatures cpuFeatures() noexcept {
  std::uint32_t word = featureWord.load(std::memory_order_relaxed);
  if (word == unknown) {
    word = encode(detect());
    featureWord.store(word, std::memory_order_relaxed);
  }
  CpuFeatures f;
  f.avx2 = (word & 1u) != 0;
  f.avx512 = (word & 2u) != 0;
  f.gfni = (word & 4u) != 0;
  return f;
}

}  // namespace qev::crc32_detail
