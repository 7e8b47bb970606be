// CRC-32 without a lookup table, at memory speed.
//
// The CRC register is advanced one bit at a time: c = (c >> 1) ^ (P & -(c & 1)).
// One register does that at about 0.1 GB/s. To go faster the image is split
// into K equal chunks, each with its own register (a lane), and the lanes run
// in lockstep inside SIMD registers, so the same bit step serves 8 or 16
// chunks per instruction. Each lane step takes one little-endian 32-bit word
// (c ^= word, then 32 bit steps), which equals four byte steps.
//
// The chunk registers are joined with the CRC's linearity: the register after
// chunk A then chunk B is reg(A) * x^(8 * |B|) mod P, xor reg(B) (B run from
// a zero register). The power is computed by square-and-multiply with a
// bitwise multiply mod P, so no table appears here either. What does not fill
// the lanes goes through the simple loop.
#include "crc32.h"

#include <cstddef>

#include "crc32_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#define QEV_CRC32_X86 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns falsely about '__Y' inside its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace qev {
namespace {

constexpr std::uint32_t polynomial = 0xEDB88320u;

// c * x mod P, in the reflected representation (bit 31 holds x^0).
inline std::uint32_t bitStep(std::uint32_t c) noexcept {
  return (c >> 1) ^ (polynomial & (0u - (c & 1u)));
}

std::uint32_t updateSimple(std::uint32_t c, const std::uint8_t* bytes,
                           std::uint64_t length) noexcept {
  for (std::uint64_t i = 0; i < length; ++i) {
    c ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) c = bitStep(c);
  }
  return c;
}

std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & (0x80000000u >> i)) product ^= b;  // a has x^i
    b = bitStep(b);                            // b * x
  }
  return product;
}

// x^(8 * bytes) mod P: the effect on a register of `bytes` zero bytes.
std::uint32_t xPowerForBytes(std::uint64_t bytes) noexcept {
  std::uint32_t result = 0x80000000u;  // x^0
  std::uint32_t power = 0x40000000u;   // x^1, squared at each step
  for (std::uint64_t e = bytes * 8; e != 0; e >>= 1) {
    if (e & 1) result = multiplyModP(result, power);
    power = multiplyModP(power, power);
  }
  return result;
}

#ifdef QEV_CRC32_X86

constexpr int lineBytes = 64;
constexpr int wordsPerLine = lineBytes / 4;
// Vector integer ops take about 2 cycles; 12 independent vectors keep the
// pipelines full.
constexpr int vectorsPerKernel = 12;
constexpr int maxLanes = vectorsPerKernel * 16;
constexpr int prefetchAhead = 768;

// The lanes run the bit step in a rotating frame, which needs no shift: a
// 512-bit shift issues on a single port, and it would be the bottleneck.
// Keep R = rotate-left(c, k) during bit step k of a word (k = 0..31). The
// step looks at bit 0 of c, which is bit k of R; if it is set, c becomes
// (c >> 1) ^ P, i.e. R ^= rotate-left(P, k + 1) ^ (1 << k); otherwise c >> 1
// leaves R unchanged. After 32 steps the frame is back where it started, so
// R = c again and the next word is xored in directly. Each step is still one
// bit tested and one conditional xor of the polynomial, per lane.
constexpr std::uint32_t rotateLeft(std::uint32_t x, int k) {
  return k % 32 == 0 ? x : (x << (k % 32)) | (x >> (32 - k % 32));
}

// The constant of step k; folded at compile time (the bit loops are fully
// unrolled), and indexed by the step, never by data.
constexpr std::uint32_t rotatedStep(int k) { return rotateLeft(polynomial, k + 1) ^ (1u << k); }

// Runs `lanes` registers over `lanes` chunks of `lines` 64-byte lines each,
// chunk i starting at bytes + i * lines * 64. regs[] holds the starting
// registers and receives the final ones.
using LaneKernel = void (*)(const std::uint8_t* bytes, std::uint64_t lines, std::uint32_t* regs);

struct LaneEngine {
  int lanes;
  LaneKernel kernel;
};

__attribute__((target("avx2"))) void kernelAvx2(const std::uint8_t* bytes, std::uint64_t lines,
                                                std::uint32_t* regs) {
  constexpr int width = 8;
  const std::uint64_t stride = lines * lineBytes;
  __m256i c[vectorsPerKernel];
  for (int v = 0; v < vectorsPerKernel; ++v) {
    c[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + v * width));
  }
  // words[v][w]: word w of the current line for the 8 lanes of vector v.
  __m256i words[vectorsPerKernel][wordsPerLine];
  for (std::uint64_t line = 0; line < lines; ++line) {
    const std::uint64_t offset = line * lineBytes;
    for (int v = 0; v < vectorsPerKernel; ++v) {
      for (int half = 0; half < 2; ++half) {
        // Rows are lanes; an 8x8 transpose turns them into word columns.
        __m256i a[width];
        __m256i b[width];
        for (int r = 0; r < width; ++r) {
          const std::uint8_t* row = bytes + (v * width + r) * stride + offset + half * 32;
          a[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
          if (half == 0 && line + prefetchAhead / lineBytes < lines) {
            _mm_prefetch(reinterpret_cast<const char*>(row + prefetchAhead), _MM_HINT_T0);
          }
        }
        for (int i = 0; i < width; i += 2) {
          b[i] = _mm256_unpacklo_epi32(a[i], a[i + 1]);
          b[i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 1]);
        }
        for (int i = 0; i < width; i += 4) {
          a[i] = _mm256_unpacklo_epi64(b[i], b[i + 2]);
          a[i + 1] = _mm256_unpackhi_epi64(b[i], b[i + 2]);
          a[i + 2] = _mm256_unpacklo_epi64(b[i + 1], b[i + 3]);
          a[i + 3] = _mm256_unpackhi_epi64(b[i + 1], b[i + 3]);
        }
        for (int k = 0; k < 4; ++k) {
          words[v][half * 8 + k] = _mm256_permute2x128_si256(a[k], a[4 + k], 0x20);
          words[v][half * 8 + 4 + k] = _mm256_permute2x128_si256(a[k], a[4 + k], 0x31);
        }
      }
    }
    for (int w = 0; w < wordsPerLine; ++w) {
      for (int v = 0; v < vectorsPerKernel; ++v) c[v] = _mm256_xor_si256(c[v], words[v][w]);
#pragma GCC unroll 32
      for (int bit = 0; bit < 32; ++bit) {
        const __m256i bitMask = _mm256_set1_epi32(static_cast<int>(1u << bit));
        const __m256i step = _mm256_set1_epi32(static_cast<int>(rotatedStep(bit)));
#pragma GCC unroll 12
        for (int v = 0; v < vectorsPerKernel; ++v) {
          const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(c[v], bitMask), bitMask);
          c[v] = _mm256_xor_si256(c[v], _mm256_and_si256(set, step));
        }
      }
    }
  }
  for (int v = 0; v < vectorsPerKernel; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(regs + v * width), c[v]);
  }
}

__attribute__((target("avx512f"))) void kernelAvx512(const std::uint8_t* bytes, std::uint64_t lines,
                                                     std::uint32_t* regs) {
  constexpr int width = 16;
  const std::uint64_t stride = lines * lineBytes;
  __m512i c[vectorsPerKernel];
  for (int v = 0; v < vectorsPerKernel; ++v) c[v] = _mm512_loadu_si512(regs + v * width);
  __m512i words[vectorsPerKernel][wordsPerLine];
  for (std::uint64_t line = 0; line < lines; ++line) {
    const std::uint64_t offset = line * lineBytes;
    for (int v = 0; v < vectorsPerKernel; ++v) {
      // 16 lanes x 16 words: transpose rows (lanes) into word columns.
      __m512i a[width];
      __m512i b[width];
      for (int r = 0; r < width; ++r) {
        const std::uint8_t* row = bytes + (v * width + r) * stride + offset;
        a[r] = _mm512_loadu_si512(row);
        if (line + prefetchAhead / lineBytes < lines) {
          _mm_prefetch(reinterpret_cast<const char*>(row + prefetchAhead), _MM_HINT_T0);
        }
      }
      for (int i = 0; i < width; i += 2) {
        b[i] = _mm512_unpacklo_epi32(a[i], a[i + 1]);
        b[i + 1] = _mm512_unpackhi_epi32(a[i], a[i + 1]);
      }
      // a[4i + k], 128-bit block j: rows 4i..4i+3, word 4j + k.
      for (int i = 0; i < width; i += 4) {
        a[i] = _mm512_unpacklo_epi64(b[i], b[i + 2]);
        a[i + 1] = _mm512_unpackhi_epi64(b[i], b[i + 2]);
        a[i + 2] = _mm512_unpacklo_epi64(b[i + 1], b[i + 3]);
        a[i + 3] = _mm512_unpackhi_epi64(b[i + 1], b[i + 3]);
      }
      // A 4x4 transpose of 128-bit blocks finishes each column.
      for (int k = 0; k < 4; ++k) {
        const __m512i x0 = _mm512_shuffle_i32x4(a[k], a[4 + k], 0x44);
        const __m512i x1 = _mm512_shuffle_i32x4(a[k], a[4 + k], 0xEE);
        const __m512i y0 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], 0x44);
        const __m512i y1 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], 0xEE);
        words[v][k] = _mm512_shuffle_i32x4(x0, y0, 0x88);
        words[v][4 + k] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
        words[v][8 + k] = _mm512_shuffle_i32x4(x1, y1, 0x88);
        words[v][12 + k] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
      }
    }
    for (int w = 0; w < wordsPerLine; ++w) {
      for (int v = 0; v < vectorsPerKernel; ++v) c[v] = _mm512_xor_si512(c[v], words[v][w]);
#pragma GCC unroll 32
      for (int bit = 0; bit < 32; ++bit) {
        const __m512i bitMask = _mm512_set1_epi32(static_cast<int>(1u << bit));
        const __m512i step = _mm512_set1_epi32(static_cast<int>(rotatedStep(bit)));
#pragma GCC unroll 12
        for (int v = 0; v < vectorsPerKernel; ++v) {
          const __mmask16 set = _mm512_test_epi32_mask(c[v], bitMask);
          // c ^ step where the bit is set; ternary-logic (0x3C is a ^ b) writes
          // in place, where a masked xor would cost a register copy.
          c[v] = _mm512_mask_ternarylogic_epi32(c[v], set, step, step, 0x3C);
        }
      }
    }
  }
  for (int v = 0; v < vectorsPerKernel; ++v) _mm512_storeu_si512(regs + v * width, c[v]);
}

constexpr LaneEngine avx2Engine{vectorsPerKernel * 8, kernelAvx2};
constexpr LaneEngine avx512Engine{vectorsPerKernel * 16, kernelAvx512};

// Runs as much of the range as fills every lane, then advances the range.
std::uint32_t updateLanes(const LaneEngine& engine, std::uint32_t c, const std::uint8_t*& bytes,
                          std::uint64_t& length) noexcept {
  const std::uint64_t lanes = static_cast<std::uint64_t>(engine.lanes);
  while (length >= lanes * lineBytes) {
    std::uint64_t lines = length / (lanes * lineBytes);
    // An odd number of lines: chunk strides that are powers of two map every
    // lane to the same cache sets.
    if (lines % 2 == 0) --lines;
    std::uint32_t regs[maxLanes] = {};
    regs[0] = c;
    engine.kernel(bytes, lines, regs);
    const std::uint64_t chunk = lines * lineBytes;
    const std::uint32_t shift = xPowerForBytes(chunk);
    c = regs[0];
    for (std::uint64_t lane = 1; lane < lanes; ++lane) c = multiplyModP(c, shift) ^ regs[lane];
    bytes += lanes * chunk;
    length -= lanes * chunk;
  }
  return c;
}

#endif  // QEV_CRC32_X86

}  // namespace

namespace internal {

const char* crc32PathName(Crc32Path path) noexcept {
  switch (path) {
    case Crc32Path::avx512:
      return "avx512";
    case Crc32Path::avx2:
      return "avx2";
    case Crc32Path::simple:
      break;
  }
  return "simple";
}

bool crc32PathAvailable(Crc32Path path) noexcept {
#ifdef QEV_CRC32_X86
  switch (path) {
    case Crc32Path::avx512:
      return __builtin_cpu_supports("avx512f");
    case Crc32Path::avx2:
      return __builtin_cpu_supports("avx2");
    case Crc32Path::simple:
      return true;
  }
  return false;
#else
  return path == Crc32Path::simple;
#endif
}

Crc32Path crc32BestPath() noexcept {
  static const Crc32Path best = crc32PathAvailable(Crc32Path::avx512) ? Crc32Path::avx512
                                : crc32PathAvailable(Crc32Path::avx2) ? Crc32Path::avx2
                                                                      : Crc32Path::simple;
  return best;
}

std::uint32_t crc32Using(Crc32Path path, std::span<const std::uint8_t> range) noexcept {
  const std::uint8_t* bytes = range.data();
  std::uint64_t length = range.size();
  std::uint32_t c = 0xFFFFFFFFu;
#ifdef QEV_CRC32_X86
  // The wide engine first, then the narrower one on what is left.
  if (path == Crc32Path::avx512) c = updateLanes(avx512Engine, c, bytes, length);
  if (path == Crc32Path::avx512 || path == Crc32Path::avx2) {
    c = updateLanes(avx2Engine, c, bytes, length);
  }
#else
  (void)path;
#endif
  return ~updateSimple(c, bytes, length);
}

}  // namespace internal

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  return internal::crc32Using(internal::crc32BestPath(), bytes);
}

}  // namespace qev
