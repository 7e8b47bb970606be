// AVX2 with GFNI. Without GFNI the 8x8 bit transposes take 18 instructions
// each instead of one, and the SSE2 engine is the faster of the two, so a CPU
// without GFNI runs that.
#include "crc32/isa.h"

#ifdef QEV_CRC32_X86_64

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crc32/engines.h"
#include "crc32/streamed.h"
#include "crc32/x86_common.h"

namespace qev::crc32_detail {
namespace {
namespace avx2 {

using namespace x86;

#define QEV_AVX2 QEV_TARGET("avx2")
// AVX2: 256 streams, 32 bytes of each per round (one contiguous 8 KiB, as in
// streamed.h). Same plan as AVX-512 with 8 chunk bits, and the 8x8 bit transpose done by GFNI's
// affine instruction (many CPUs without AVX-512 have it).

// The bit transpose in each quadword, exactly as transposeBits512: result
// byte b, bit q = source byte 7 - q, bit b. It is written as asm so that every
// AVX2 function stays compiled for AVX2 alone: a compiler allowed GFNI could
// use it anywhere in them, also before the CPU check has been made.
QEV_AVX2 QEV_INLINE __m256i transposeBits256(__m256i x) {
#ifdef _MSC_VER
  // MSVC compiles any intrinsic anywhere and never emits one unasked.
  return _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(bitTransposeColumns), 0);
#else
  __m256i result;
  asm("vgf2p8affineqb $0, %1, %2, %0"
      : "=x"(result)
      : "x"(x), "x"(_mm256_set1_epi64x(bitTransposeColumns)));
  return result;
#endif
}

QEV_AVX2 QEV_INLINE __m256i lowLanes256(__m256i a, __m256i b) {
  return _mm256_permute2x128_si256(a, b, 0x20);
}
QEV_AVX2 QEV_INLINE __m256i highLanes256(__m256i a, __m256i b) {
  return _mm256_permute2x128_si256(a, b, 0x31);
}

// As for AVX-512, for 256 chunks (i0-7) of 32-byte pieces (P7 is the lane):
//   load      P0-2 r, P3-6 p0-3, P7 p4
//   lanes i0  P7 i0, out p4
//   bytes i1  P3 i1, P4-6 p0-2, out p3    words i2  P4 i2, P5-6 p0-1, out p2
//   dwords i3 P5 i3, P6 p0, out p1
//   bit transpose: P0-2 = i1-3 (each inverted), P3-5 r0-2
//   bytes i4  P3 i4, P4-6 r0-2, out p0    words i5  P4 i5, P5-6 r0-1, out r2
//   dwords i6 P5 i6, P6 r0, out r1        qwords i7 P6 i7, out r0
// The first pass leaves each 32-bit word of the pieces apart: one slice is
// one word, 32 bit vectors, one block of 32 steps.
constexpr int chunkOfSlot256(int s) {
  const auto i = [s](int b) { return (s >> b) & 1; };
  return (i(1) ^ 1) | (i(2) ^ 1) << 1 | (i(3) ^ 1) << 2 | i(4) << 3 | i(5) << 4 | i(6) << 5 |
         i(7) << 6 | i(0) << 7;
}

// Pass 1: slots in groups of 8 (i0-2) -> slices[w * 32 + g], w = word of the
// piece, g = slot >> 3.
QEV_AVX2 void spreadSlices256(const std::uint8_t* piece, __m256i* slices) {
  // As in spreadEighth512, the bits of g and of i land on separate chunk bits,
  // so each load's address is one add.
  for (int g = 0; g < 32; ++g) {
    const std::uint8_t* group = piece + 32 * chunkOfSlot256(8 * g);
    __m256i a[8];
    QEV_UNROLL(8)
    for (int i = 0; i < 8; ++i) {
      a[i] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(group + 32 * (chunkOfSlot256(i) - chunkOfSlot256(0))));
    }
    QEV_EXCHANGE(a, 1, lowLanes256, highLanes256)
    QEV_EXCHANGE(a, 2, _mm256_unpacklo_epi8, _mm256_unpackhi_epi8)
    QEV_EXCHANGE(a, 4, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16)
    QEV_UNROLL(8)
    for (int n = 0; n < 8; ++n) {
      // n = (p4, p3, p2): the word is p >> 2.
      const int w = (n >> 2 & 1) | (n >> 1 & 1) << 1 | (n & 1) << 2;
      _mm256_store_si256(slices + w * 32 + g, a[n]);
    }
  }
}

// Passes 2 and 3 for one word: bits[8 * (byte & 3) + bit]. `scratch` holds
// 32 vectors. Also prefetches two lines of the 1 KiB at `ahead` (one in 8).
QEV_AVX2 void finishSlice256(const __m256i* slice, __m256i* scratch, __m256i* bits,
                             std::uintptr_t ahead) {
  for (int h = 0; h < 4; ++h) {
    if (h % 2 == 0) prefetchL2(ahead + static_cast<std::uintptr_t>(256 * h));
    __m256i a[8];
    QEV_UNROLL(8)
    for (int m = 0; m < 8; ++m) a[m] = _mm256_load_si256(slice + 8 * h + m);
    QEV_EXCHANGE(a, 1, _mm256_unpacklo_epi32, _mm256_unpackhi_epi32)
    QEV_UNROLL(8)
    for (int m = 0; m < 8; ++m) a[m] = transposeBits256(a[m]);
    QEV_EXCHANGE(a, 2, _mm256_unpacklo_epi8, _mm256_unpackhi_epi8)
    QEV_EXCHANGE(a, 4, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16)
    QEV_UNROLL(8)
    for (int u = 0; u < 8; ++u) _mm256_store_si256(scratch + u * 4 + h, a[u]);
  }
  for (int u = 0; u < 8; ++u) {
    // u = (p1, p0, r2)
    const int byte = (u >> 1 & 1) | (u & 1) << 1;
    __m256i a[4];
    QEV_UNROLL(4)
    for (int h = 0; h < 4; ++h) a[h] = _mm256_load_si256(scratch + u * 4 + h);
    for (int h = 0; h < 4; h += 2) {
      const __m256i lo = _mm256_unpacklo_epi32(a[h], a[h + 1]);
      a[h + 1] = _mm256_unpackhi_epi32(a[h], a[h + 1]);
      a[h] = lo;
    }
    for (int h = 0; h < 2; ++h) {
      const __m256i lo = _mm256_unpacklo_epi64(a[h], a[h + 2]);
      a[h + 2] = _mm256_unpackhi_epi64(a[h], a[h + 2]);
      a[h] = lo;
    }
    QEV_UNROLL(4)
    for (int v = 0; v < 4; ++v) {
      // v = (r1, r0), r2 from u
      const int bit = (v >> 1 & 1) | (v & 1) << 1 | (u >> 2 & 1) << 2;
      _mm256_store_si256(bits + 8 * byte + bit, a[v]);
    }
  }
}

// With 16 ymm registers the 32 register vectors cannot stay in registers, so
// the AVX2 block is evaluated register by register too, with the t_k and s'_m
// derived for the AVX-512 block (the very same xors as 32 bit steps, grouped
// by register), both halves within one block: spilled values are read from
// memory operands and each register is written once.
template <int k, int... j>
QEV_AVX2 QEV_INLINE void registerBefore256(__m256i (&s)[32], const __m256i* word,
                                           std::integer_sequence<int, j...>) {
  __m256i acc = _mm256_xor_si256(s[k], _mm256_load_si256(word + k));
  ((acc = (j < k && tapAt(k - 1 - j)) ? _mm256_xor_si256(acc, s[j]) : acc), ...);
  s[k] = acc;
}

template <int m, int... j>
QEV_AVX2 QEV_INLINE void registerAfter256(__m256i (&s)[32], std::integer_sequence<int, j...>) {
  __m256i acc = s[m];
  ((acc = (j > m && tapAt(31 + m - j)) ? _mm256_xor_si256(acc, s[j]) : acc), ...);
  s[m] = acc;
}

template <int... k>
QEV_AVX2 QEV_INLINE void block256(__m256i (&s)[32], const __m256i* word,
                                  std::integer_sequence<int, k...>) {
  (registerBefore256<k>(s, word, std::make_integer_sequence<int, 32>{}), ...);
  // Ascending: s'_m overwrites t_m, which only smaller m still need.
  (registerAfter256<k>(s, std::make_integer_sequence<int, 32>{}), ...);
}

QEV_AVX2 QEV_NOINLINE void stepWords256(__m256i* state, const __m256i* bits) {
  // Unrolled copies, for the reason given in stepWords512.
  __m256i s[32];
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) s[i] = _mm256_load_si256(state + i);
  for (int w = 0; w < 8; ++w) block256(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) _mm256_store_si256(state + i, s[i]);
}

// As join512, for 256 streams, with lane masks made by comparing.
// Lanes 8 * group .. 8 * group + 7 of a bitsliced vector, as all-ones or
// all-zeros 32-bit lanes.
QEV_AVX2 QEV_INLINE __m256i laneMask256(const __m256i* state, int vector, int group) {
  const __m256i laneBit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_set1_epi32(reinterpret_cast<const std::uint8_t*>(state + vector)[group]);
  return _mm256_cmpeq_epi32(_mm256_and_si256(b, laneBit), laneBit);
}

QEV_AVX2 std::uint32_t join256(const __m256i* state, const JoinPowers& powers) {
  __m256i r[16];
  for (auto& v : r) v = _mm256_setzero_si256();
  std::uint32_t multiple = powers.level[7];
  for (int i = 31; i >= 0; --i) {
    const __m256i k = _mm256_set1_epi32(static_cast<int>(multiple));
    const __m256i bit = _mm256_set1_epi32(static_cast<int>(1u << i));
    for (int g = 0; g < 16; ++g) {
      r[g] = _mm256_xor_si256(r[g], _mm256_and_si256(laneMask256(state, i, g), k));
      r[g] = _mm256_xor_si256(r[g], _mm256_and_si256(laneMask256(state, i, g + 16), bit));
    }
    multiple = bitStep(multiple);
  }
  for (int level = 6, count = 8; level >= 3; --level, count /= 2) {
    __m256i product[8];
    for (int v = 0; v < count; ++v) product[v] = _mm256_setzero_si256();
    multiple = powers.level[level];
    for (int i = 31; i >= 0; --i) {
      const __m256i k = _mm256_set1_epi32(static_cast<int>(multiple));
      const __m256i bit = _mm256_set1_epi32(static_cast<int>(1u << i));
      for (int v = 0; v < count; ++v) {
        const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(r[v], bit), bit);
        product[v] = _mm256_xor_si256(product[v], _mm256_and_si256(set, k));
      }
      multiple = bitStep(multiple);
    }
    for (int v = 0; v < count; ++v) r[v] = _mm256_xor_si256(product[v], r[v + count]);
  }
  // The last 8 registers: few enough for the scalar multiply.
  alignas(32) std::uint32_t last[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(last), r[0]);
  std::uint32_t c = last[0];
  for (int j = 1; j < 8; ++j) c = multiplyModP(c, powers.level[0]) ^ last[j];
  return c;
}

// Skipping the other streams' pieces between rounds: every register times
// x^(8 * (roundBytes - pieceBytes)).
constexpr std::uint64_t pieceBytes256 = 32;
constexpr std::uint64_t roundBytes256 = 256 * pieceBytes256;
constexpr BitMatrix skipMatrix = multiplyMatrix(xPowerForBytes(roundBytes256 - pieceBytes256));

template <int i, int... j>
QEV_AVX2 QEV_INLINE __m256i skipRow(const __m256i (&s)[32], std::integer_sequence<int, j...>) {
  __m256i acc = _mm256_setzero_si256();
  ((acc = matrixHas<skipMatrix, i, j> ? _mm256_xor_si256(acc, s[j]) : acc), ...);
  return acc;
}

template <int... i>
QEV_AVX2 QEV_INLINE void skipRows(__m256i* state, std::integer_sequence<int, i...>) {
  __m256i s[32];
  QEV_UNROLL(32)
  for (int n = 0; n < 32; ++n) s[n] = _mm256_load_si256(state + n);
  const __m256i next[32] = {skipRow<i>(s, std::make_integer_sequence<int, 32>{})...};
  QEV_UNROLL(32)
  for (int n = 0; n < 32; ++n) _mm256_store_si256(state + n, next[n]);
}

QEV_AVX2 QEV_NOINLINE void skip256(__m256i* state) {
  skipRows(state, std::make_integer_sequence<int, 32>{});
}

struct Avx2Engine {
  static constexpr int streams = 256;
  static constexpr std::uint64_t pieceBytes = pieceBytes256;
  using Vector = __m256i;
  // scratch: 8 KiB of slices, 32 vectors for finishing one, 8 KiB of bits.
  // All of it fits the L1 cache, so the whole round is transposed before the
  // steps (whose spilled registers then need no reloading between words).
  static constexpr std::size_t scratchVectors = 256 + 32 + 256;
  static constexpr JoinPowers powers = joinPowers(pieceBytes);

  static void round(const std::uint8_t* piece, Vector* state, Vector* scratch) {
    spreadSlices256(piece, scratch);
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(piece) + prefetchAhead;
    for (int w = 0; w < 8; ++w) {
      finishSlice256(scratch + w * 32, scratch + 256, scratch + 288 + w * 32,
                     ahead + static_cast<std::uintptr_t>(1024 * w));
    }
    stepWords256(state, scratch + 288);
  }
  static void skip(Vector* state) { skip256(state); }
  static void preset(Vector* state, std::uint32_t c) { xorIntoFirstLane(state, c); }
  static std::uint32_t join(Vector* state) { return join256(state, powers); }
};
}  // namespace avx2
}  // namespace

std::uint32_t updateAvx2Gfni(std::uint32_t c, const std::uint8_t* bytes,
                             std::uint64_t length) noexcept {
  return updateStreamed<avx2::Avx2Engine>(c, bytes, length);
}

}  // namespace qev::crc32_detail

#endif
