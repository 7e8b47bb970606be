// AVX-512 (BW + GFNI): 512 streams, 64 bytes of each per round, each round
// one contiguous 32 KiB of the buffer (streamed.h).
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
namespace avx512 {

using namespace x86;

#define QEV_AVX512 QEV_TARGET("avx512f,avx512bw,gfni")

QEV_AVX512 QEV_INLINE __m512i transposeBits512(__m512i x) {
  return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(bitTransposeColumns), x, 0);
}

// The bit transpose of one round: 512 chunks (the streams) of 64-byte pieces
// at piece + 64 * chunk become, for each bit k of a piece (k = 8 * byte +
// bit), a vector holding bit k of every chunk, vector bit j being chunk j.
//
// Nine exchange levels move the nine chunk-number bits i0-8 of the vector
// index into the vector, each moving a piece-bit out; the bit transpose moves
// the bit-in-byte r out of the byte. In zmm positions (P0-2 bit in byte,
// P3-6 byte in 128-bit lane, P7-8 lane), p = byte of the piece:
//   load      P0-2 r, P3-6 p0-3, P7-8 p4-5
//   lanes i0  P8 i0, P7 p5, out p4        lanes i1  P8 i1, P7 i0, out p5
//   bytes i2  P3 i2, P4-6 p0-2, out p3
//   words i3  P4 i3, P5-6 p0-1, out p2    dwords i4 P5 i4, P6 p0, out p1
//   bit transpose: P0-2 = i2-4 (each inverted), P3-5 r0-2
//   bytes i5  P3 i5, P4-6 r0-2, out p0
//   words i6  P4 i6, P5-6 r0-1, out r2    dwords i7 P5 i7, P6 r0, out r1
//   qwords i8 P6 i8, out r0
// The first pass (levels on i0-2) leaves the 8 bytes 8q..8q+7 of every piece
// apart from the others, so the rest runs one 8-byte slice at a time, in 4 KiB
// that stay in the L1 cache, and each slice's 64 bit vectors (two 32-bit
// words) go straight to the bit steps.

// Chunk whose bit lands on vector bit j, for load slot s (bits i0-8): the
// inverse of the position map above, so that bit j ends up holding chunk j.
constexpr int chunkOfSlot(int s) {
  const auto i = [s](int b) { return (s >> b) & 1; };
  return (i(2) ^ 1) | (i(3) ^ 1) << 1 | (i(4) ^ 1) << 2 | i(5) << 3 | i(6) << 4 | i(7) << 5 |
         i(8) << 6 | i(0) << 7 | i(1) << 8;
}

// Where pass 1 leaves its 512 vectors: vector (q, g), q = byte >> 3 of the
// piece, g = slot >> 3, goes to q * qStride + (g >> 3) * kStride + (g & 7).
// Pass 1 is done in eighths k (g >> 3 = k), each interleaved with the
// previous round's passes 2 and 3 and steps on slice q = k, so that its loads
// from memory overlap that arithmetic. The eighth k of the next round takes
// the place freed by slice k of this one: rounds alternate between a layout
// and its transpose, (qStride, kStride) = (64, 8) and (8, 64).
struct Layout {
  int qStride = 64;
  int kStride = 8;
  constexpr Layout transposed() const { return {kStride, qStride}; }
};

// The n-th group of an eighth to load, in the order of their addresses. The
// low bits of g land on chunk bits 1-3, the two lowest inverted, so g itself
// would walk each 512 bytes downwards in pairs of lines. Walking them upwards,
// as the hardware prefetchers expect, is faster once the buffer comes from
// memory (docs/crc32.md). Where each group's vectors go depends on g alone.
constexpr int groupInAddressOrder(int n) { return n ^ 3; }
static_assert([] {
  for (int n = 0; n + 1 < 8; ++n) {
    if (chunkOfSlot(8 * groupInAddressOrder(n + 1)) <= chunkOfSlot(8 * groupInAddressOrder(n))) {
      return false;
    }
  }
  return true;
}());

// Pass 1, eighth k: slot groups of 8 (i0-2), g = 8k .. 8k + 7.
QEV_AVX512 void spreadEighth512(const std::uint8_t* piece, int k, Layout layout, __m512i* slices) {
  // chunkOfSlot(8 * g + i) = chunkOfSlot(8 * g) + chunkOfSlot(i) - chunkOfSlot(0): the bits of
  // g and of i land on separate chunk bits, so each load's address is one add.
  __m512i* out = slices + k * layout.kStride;
  for (int n = 0; n < 8; ++n) {
    const int g = 8 * k + groupInAddressOrder(n);
    const std::uint8_t* group = piece + 64 * chunkOfSlot(8 * g);
    const std::uint8_t* line[8];
    QEV_UNROLL(8)
    for (int i = 0; i < 8; ++i) line[i] = group + 64 * (chunkOfSlot(i) - chunkOfSlot(0));
    // The exchanges on i0 and i1 are done by the loads: a[4 * i2 + lane] gathers that 128-bit
    // lane of the four lines i0-1 = 0..3, each into its own lane, with broadcast loads merged
    // under a mask. Those run on the load ports, not on the shuffle unit that every other
    // level of the transpose already keeps busy.
    __m512i a[8];
    QEV_UNROLL(2)
    for (int half = 0; half < 2; ++half) {
      QEV_UNROLL(4)
      for (int lane = 0; lane < 4; ++lane) {
        const auto part = [&](int i) {
          return _mm_loadu_si128(reinterpret_cast<const __m128i*>(line[4 * half + i] + 16 * lane));
        };
        __m512i v = _mm512_broadcast_i32x4(part(0));
        v = _mm512_mask_broadcast_i32x4(v, 0x00F0, part(1));
        v = _mm512_mask_broadcast_i32x4(v, 0x0F00, part(2));
        a[4 * half + lane] = _mm512_mask_broadcast_i32x4(v, 0xF000, part(3));
      }
    }
    QEV_EXCHANGE(a, 4, _mm512_unpacklo_epi8, _mm512_unpackhi_epi8)
    QEV_UNROLL(8)
    for (int n = 0; n < 8; ++n) {
      // n = (p4, p5, p3) from the three levels.
      const int q = (n >> 2 & 1) | (n & 1) << 1 | (n >> 1 & 1) << 2;
      _mm512_store_si512(out + q * layout.qStride + (g & 7), a[n]);
    }
  }
}

// Passes 2 and 3 for slice q: its 64 vectors (index i3-8) become its 64 bit
// vectors, bits[8 * (byte & 7) + bit]. `scratch` holds 64 vectors. Each of
// the 8 steps also prefetches one line of the 4 KiB at `ahead` (see rounds).
QEV_AVX512 void finishSlice512(const __m512i* slices, int q, Layout layout, __m512i* scratch,
                               __m512i* bits, std::uintptr_t ahead) {
  const __m512i* slice = slices + q * layout.qStride;
  for (int h = 0; h < 8; ++h) {
    prefetchL2(ahead + static_cast<std::uintptr_t>(512 * h));
    __m512i a[8];
    QEV_UNROLL(8)
    for (int m = 0; m < 8; ++m) a[m] = _mm512_load_si512(slice + h * layout.kStride + m);
    QEV_EXCHANGE(a, 1, _mm512_unpacklo_epi16, _mm512_unpackhi_epi16)
    QEV_EXCHANGE(a, 2, _mm512_unpacklo_epi32, _mm512_unpackhi_epi32)
    QEV_UNROLL(8)
    for (int m = 0; m < 8; ++m) a[m] = transposeBits512(a[m]);
    QEV_EXCHANGE(a, 4, _mm512_unpacklo_epi8, _mm512_unpackhi_epi8)
    QEV_UNROLL(8)
    for (int u = 0; u < 8; ++u) _mm512_store_si512(scratch + u * 8 + h, a[u]);
  }
  for (int u = 0; u < 8; ++u) {
    // u = (p2, p1, p0)
    const int byte = (u >> 2 & 1) | (u >> 1 & 1) << 1 | (u & 1) << 2;
    __m512i a[8];
    QEV_UNROLL(8)
    for (int h = 0; h < 8; ++h) a[h] = _mm512_load_si512(scratch + u * 8 + h);
    QEV_EXCHANGE(a, 1, _mm512_unpacklo_epi16, _mm512_unpackhi_epi16)
    QEV_EXCHANGE(a, 2, _mm512_unpacklo_epi32, _mm512_unpackhi_epi32)
    QEV_EXCHANGE(a, 4, _mm512_unpacklo_epi64, _mm512_unpackhi_epi64)
    QEV_UNROLL(8)
    for (int v = 0; v < 8; ++v) {
      // v = (r2, r1, r0)
      const int bit = (v >> 2 & 1) | (v >> 1 & 1) << 1 | (v & 1) << 2;
      _mm512_store_si512(bits + 8 * byte + bit, a[v]);
    }
  }
}

// a ^= b (^ c) as one opaque instruction. Plain intrinsics let GCC
// reassociate the xors of neighbouring registers into shared subexpressions,
// which needs more than the 32 zmm registers and spills most of the state; an
// asm statement is kept as written, so each register vector stays one live
// value.
#ifdef _MSC_VER
// MSVC does not reassociate the xors of intrinsics; the same instructions.
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b) { a = _mm512_xor_si512(a, b); }
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, __m512i c) {
  a = _mm512_ternarylogic_epi32(a, b, c, 0x96);
}
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, const __m512i* c) {
  a = _mm512_ternarylogic_epi32(a, b, _mm512_load_si512(c), 0x96);
}
#else
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b) {
  asm("vpxord %1, %0, %0" : "+v"(a) : "v"(b));
}
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, __m512i c) {
  asm("vpternlogd $0x96, %2, %1, %0" : "+v"(a) : "v"(b), "v"(c));  // a ^ b ^ c
}
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, const __m512i* c) {
  asm("vpternlogd $0x96, %2, %1, %0" : "+v"(a) : "v"(b), "m"(*c));
}
#endif

// A block of 32 bit steps, register by register. Let t_k be the register at
// position 0 at step k: register k of the block's start, after c ^= word and
// after the t_j of earlier steps that reached it through a tap (t_j lands on
// position i + 1 at step j when P has tap i, and register k is at position
// k - j then). After step k that register holds t_k and sits at position 31;
// the t_j of later steps reach it at positions 31 - (j - k - 1). After 32
// steps register m is at position m again. So:
//   t_k = s_k ^ word_k ^ sum(t_j : j < k, tap k - 1 - j)      (first half)
//   s'_m = t_m ^ sum(t_j : m < j <= 31, tap 31 + m - j)       (second half)
// These are exactly the xors of the 32 steps, grouped by register; each
// register still changes by one bit step at a time. Grouping them lets one
// three-input xor do two of them: per register the 13 taps and the word are
// 14 xors, 7 instructions, where steps taken one or two at a time needed 11
// instructions for the same 14 xors (one tap often hits alone).
//
// A register's taps split between its two halves, 13 in all, so one half has
// an odd count; the word goes into that half, and both pair up evenly. For the
// second half to reach the next block's word, the halves are done across
// blocks: the state kept between calls is the t of the last block, and a block
// is its predecessor's second half, then its own first half. The zero state a
// buffer starts from is the t of a block of zeros; join512's caller ends the
// buffer with a last second half, without a word.
constexpr int firstHalfTaps(int k) {
  int count = 0;
  for (int j = 0; j < k; ++j) count += tapAt(k - 1 - j) ? 1 : 0;
  return count;
}

// The xors of one register's half: register numbers (their t), or wordTerm.
constexpr int wordTerm = 32;
struct Terms {
  std::array<int, 16> term{};
  int count = 0;
  constexpr void add(int t) { term[static_cast<std::size_t>(count++)] = t; }
  constexpr int at(std::size_t i) const {
    return static_cast<int>(i) < count ? term[i] : -1;  // -1: none
  }
};

// In ascending j, so that the t computed last in this block is xored last.
constexpr Terms firstHalf(int k) {
  Terms terms;
  if (firstHalfTaps(k) % 2 == 1) terms.add(wordTerm);
  for (int j = 0; j < k; ++j) {
    if (tapAt(k - 1 - j)) terms.add(j);
  }
  return terms;
}

constexpr Terms secondHalf(int m, bool withWord) {
  Terms terms;
  if (withWord && firstHalfTaps(m) % 2 == 0) terms.add(wordTerm);
  for (int j = m + 1; j < 32; ++j) {
    if (tapAt(31 + m - j)) terms.add(j);
  }
  return terms;
}

// x ^= the terms a and b (either -1 for none; the word, if any, comes first).
template <int a, int b>
QEV_AVX512 QEV_INLINE void xorTerms(__m512i (&s)[32], __m512i& x, const __m512i* word) {
  if constexpr (a < 0) {
    return;
  } else if constexpr (b < 0) {
    static_assert(a != wordTerm, "the word is always paired with a tap");
    xorInto(x, s[a]);
  } else if constexpr (a == wordTerm) {
    xorInto(x, s[b], word);
  } else {
    xorInto(x, s[a], s[b]);
  }
}

template <int r, bool second, bool withWord, int... p>
QEV_AVX512 QEV_INLINE void half512(__m512i (&s)[32], const __m512i* word,
                                   std::integer_sequence<int, p...>) {
  constexpr Terms terms = second ? secondHalf(r, withWord) : firstHalf(r);
  static_assert(terms.count <= 2 * static_cast<int>(sizeof...(p)));
  (xorTerms<terms.at(2 * p), terms.at(2 * p + 1)>(s, s[r], word), ...);
}

// Second halves in ascending m: s'_m overwrites t_m, which only smaller m
// still need. First halves in ascending k: t_k needs the t_j of smaller j.
template <bool withWord, int... r>
QEV_AVX512 QEV_INLINE void secondHalves512(__m512i (&s)[32], const __m512i* word,
                                           std::integer_sequence<int, r...>) {
  // Without a word there is no array to index (settle512 passes none).
  (half512<r, true, withWord>(s, withWord ? word + r : nullptr,
                              std::make_integer_sequence<int, 8>{}),
   ...);
}
template <int... r>
QEV_AVX512 QEV_INLINE void firstHalves512(__m512i (&s)[32], const __m512i* word,
                                          std::integer_sequence<int, r...>) {
  (half512<r, false, true>(s, word + r, std::make_integer_sequence<int, 8>{}), ...);
}

// 32 * words bit steps for all 512 streams. The 32 register vectors fill the
// zmm file, so input bits come from memory operands.
QEV_AVX512 QEV_NOINLINE void stepWords512(__m512i* state, const __m512i* bits, int words) {
  // Every access to s is unrolled: with a plain loop over s, GCC 12 keeps s in
  // a stack array, filled and emptied with rep movsq and stored back after every
  // word, and the zmm reloads that follow the 8-byte stores cannot be forwarded
  // from them.
  __m512i s[32];
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) s[i] = _mm512_load_si512(state + i);
  for (int w = 0; w < words; ++w) {
    // c ^= word w: bit i of the word is bit 32w + i of the piece.
    secondHalves512<true>(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
    firstHalves512(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
  }
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) _mm512_store_si512(state + i, s[i]);
}

// The second half of the buffer's last block, which stepWords512 leaves to
// the next word: the state becomes the registers themselves.
QEV_AVX512 QEV_NOINLINE void settle512(__m512i* state) {
  __m512i s[32];
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) s[i] = _mm512_load_si512(state + i);
  secondHalves512<false>(s, nullptr, std::make_integer_sequence<int, 32>{});
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) _mm512_store_si512(state + i, s[i]);
}

// reg[j] for the 512 streams is sum_i bit i of state[i] (lane j) * 2^i; the
// buffer's register is sum_j reg[j] * x^(8 * chunk * (511 - j)), chunk = 64:
// stream j's last piece is followed by those of the 511 - j streams after it. Joined as a
// tree: reg[j] * x^(8 * chunk * half) ^ reg[j + half], half = 256, ..., 1.
// Multiplying by a constant K is bitwise: for each bit i of reg set, xor in
// K * x^(31 - i), which is K after 31 - i bit steps.
// Lanes 16 * group .. 16 * group + 15 of a bitsliced vector, as a mask.
QEV_AVX512 QEV_INLINE __mmask16 laneMask512(const __m512i* state, int vector, int group) {
  std::uint16_t mask;
  std::memcpy(&mask, reinterpret_cast<const std::uint8_t*>(state + vector) + group * 2, 2);
  return static_cast<__mmask16>(mask);
}

// x * multiple mod P in every 32-bit lane.
QEV_AVX512 QEV_INLINE __m512i multiply512(__m512i x, std::uint32_t multiple) {
  __m512i product = _mm512_setzero_si512();
  for (int i = 31; i >= 0; --i) {
    product = _mm512_mask_xor_epi32(
        product, _mm512_test_epi32_mask(x, _mm512_set1_epi32(static_cast<int>(1u << i))), product,
        _mm512_set1_epi32(static_cast<int>(multiple)));
    multiple = bitStep(multiple);
  }
  return product;
}

QEV_AVX512 std::uint32_t join512(const __m512i* state, const JoinPowers& powers) {
  __m512i r[16];
  for (auto& v : r) v = _mm512_setzero_si512();
  // Level half = 256, straight from the bitsliced state: lane masks of the
  // low half select the multiple, those of the high half the bit itself.
  std::uint32_t multiple = powers.level[8];
  for (int i = 31; i >= 0; --i) {
    const __m512i k = _mm512_set1_epi32(static_cast<int>(multiple));
    const __m512i bit = _mm512_set1_epi32(static_cast<int>(1u << i));
    for (int g = 0; g < 16; ++g) {
      r[g] = _mm512_mask_xor_epi32(r[g], laneMask512(state, i, g), r[g], k);
      r[g] = _mm512_mask_xor_epi32(r[g], laneMask512(state, i, g + 16), r[g], bit);
    }
    multiple = bitStep(multiple);
  }
  // Levels half = 128 .. 16, on whole vectors.
  for (int level = 7, count = 8; level >= 4; --level, count /= 2) {
    __m512i product[8];
    for (int v = 0; v < count; ++v) product[v] = _mm512_setzero_si512();
    multiple = powers.level[level];
    for (int i = 31; i >= 0; --i) {
      const __m512i k = _mm512_set1_epi32(static_cast<int>(multiple));
      const __m512i bit = _mm512_set1_epi32(static_cast<int>(1u << i));
      for (int v = 0; v < count; ++v) {
        product[v] =
            _mm512_mask_xor_epi32(product[v], _mm512_test_epi32_mask(r[v], bit), product[v], k);
      }
      multiple = bitStep(multiple);
    }
    for (int v = 0; v < count; ++v) r[v] = _mm512_xor_si512(product[v], r[v + count]);
  }
  // Levels half = 8 .. 1, inside one vector.
  const __m512i zero = _mm512_setzero_si512();
  r[0] = _mm512_xor_si512(multiply512(r[0], powers.level[3]), _mm512_alignr_epi32(zero, r[0], 8));
  r[0] = _mm512_xor_si512(multiply512(r[0], powers.level[2]), _mm512_alignr_epi32(zero, r[0], 4));
  r[0] = _mm512_xor_si512(multiply512(r[0], powers.level[1]), _mm512_alignr_epi32(zero, r[0], 2));
  r[0] = _mm512_xor_si512(multiply512(r[0], powers.level[0]), _mm512_alignr_epi32(zero, r[0], 1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(r[0])));
}

// The state between rounds is the t of the last block (stepWords512), which
// settle512 turns into the registers: t -> S t, a linear map of the 32
// vectors (upper unitriangular, so invertible). Everything applied to the
// registers between rounds is therefore applied to t through S: a map M of the
// registers is S^-1 M S on t.
constexpr BitMatrix settleMatrix() {
  BitMatrix s{};
  for (int m = 0; m < 32; ++m) {
    s[static_cast<std::size_t>(m)] = 1u << m;
    for (int j = m + 1; j < 32; ++j) {
      if (tapAt(31 + m - j)) s[static_cast<std::size_t>(m)] |= 1u << j;
    }
  }
  return s;
}

constexpr std::uint64_t pieceBytes512 = 64;
constexpr std::uint64_t roundBytes512 = 512 * pieceBytes512;
constexpr BitMatrix unsettleMatrix = inverse(settleMatrix());
// Skipping the other streams' pieces, x^(8 * (roundBytes - pieceBytes)), on t.
constexpr BitMatrix skipMatrix =
    after(unsettleMatrix,
          after(multiplyMatrix(xPowerForBytes(roundBytes512 - pieceBytes512)), settleMatrix()));

template <int i, int... j>
QEV_AVX512 QEV_INLINE __m512i skipRow(const __m512i (&s)[32], std::integer_sequence<int, j...>) {
  __m512i acc = _mm512_setzero_si512();
  ((acc = matrixHas<skipMatrix, i, j> ? _mm512_xor_si512(acc, s[j]) : acc), ...);
  return acc;
}

template <int... i>
QEV_AVX512 QEV_INLINE void skipRows(__m512i* state, std::integer_sequence<int, i...>) {
  __m512i s[32];
  QEV_UNROLL(32)
  for (int n = 0; n < 32; ++n) s[n] = _mm512_load_si512(state + n);
  const __m512i next[32] = {skipRow<i>(s, std::make_integer_sequence<int, 32>{})...};
  QEV_UNROLL(32)
  for (int n = 0; n < 32; ++n) _mm512_store_si512(state + n, next[n]);
}

QEV_AVX512 QEV_NOINLINE void skip512(__m512i* state) {
  skipRows(state, std::make_integer_sequence<int, 32>{});
}

struct Avx512Engine {
  static constexpr int streams = 512;
  static constexpr std::uint64_t pieceBytes = pieceBytes512;
  using Vector = __m512i;
  // scratch: 32 KiB of slices, then 128 vectors for finishing one slice.
  static constexpr std::size_t scratchVectors = 512 + 128;
  static constexpr JoinPowers powers = joinPowers(pieceBytes);

  // The first round at `first`, then count - 1 rounds from `rest` on.
  static void rounds(const std::uint8_t* first, const std::uint8_t* rest, std::uint64_t count,
                     Vector* state, Vector* scratch) {
    Layout layout;
    for (int k = 0; k < 8; ++k) spreadEighth512(first, k, layout, scratch);
    for (std::uint64_t r = 0; r < count; ++r) {
      const std::uint8_t* next = r + 1 < count ? rest + (r * roundBytes512) : nullptr;
      const std::uintptr_t ahead =
          reinterpret_cast<std::uintptr_t>(rest) + r * roundBytes512 + prefetchAhead;
      for (int q = 0; q < 8; ++q) {
        finishSlice512(scratch, q, layout, scratch + 512, scratch + 576,
                       ahead + static_cast<std::uintptr_t>(4096 * q));
        stepWords512(state, scratch + 576, 2);
        if (next != nullptr) spreadEighth512(next, q, layout.transposed(), scratch);
      }
      if (next != nullptr) skip512(state);
      layout = layout.transposed();
    }
  }
  // Stream 0's register starts at c: t = S^-1 c in its lane.
  static void preset(Vector* state, std::uint32_t c) {
    std::uint32_t t = 0;
    for (std::size_t m = 0; m < 32; ++m) {
      std::uint32_t row = unsettleMatrix[m] & c;  // its parity is bit m of t
      for (int shift = 16; shift > 0; shift /= 2) row ^= row >> shift;
      t |= (row & 1u) << m;
    }
    xorIntoFirstLane(state, t);
  }
  static std::uint32_t join(Vector* state) {
    settle512(state);
    return join512(state, powers);
  }
};
}  // namespace avx512
}  // namespace

std::uint32_t updateAvx512(std::uint32_t c, const std::uint8_t* bytes,
                           std::uint64_t length) noexcept {
  return updateStreamed<avx512::Avx512Engine>(c, bytes, length);
}

}  // namespace qev::crc32_detail

#endif
