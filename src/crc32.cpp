// CRC-32 without a lookup table, bit by bit, at several GB/s.
//
// Every CRC register advances one bit per step: c = (c >> 1) ^ (P & -(c & 1)),
// after c ^= word for each little-endian 32-bit word of input. One register
// does that at about 0.1 GB/s. The fast paths run many registers at once, one
// per chunk of the input (a stream), and hold them *bitsliced*: vector i holds
// bit i of every stream's register, one stream per vector bit (512 streams in
// a zmm, 256 in a ymm). In that layout one bit step for all streams is:
//   t = bit-0 vector; new bit i = old bit i+1 (i < 31), new bit 31 = t;
//   t is xored into the other 13 positions where P has a 1.
// The shift is only a renaming of vectors, fixed at compile time by unrolling
// 32 steps, so a step costs the 13 xors of P's taps (plus one per step for
// c ^= word), done two at a time by three-input xors: every stream still
// advances exactly one bit per step.
//
// The input must be transposed to match: for each bit position k of a 64-byte
// (32-byte) piece of every stream, one vector holding bit k of all the
// streams' pieces. That transpose is done with byte/word/dword unpacks, 128-bit
// lane shuffles and an 8x8 bit transpose per quadword (GFNI's affine
// instruction, or three shift-and-mask swaps without it).
//
// The stream registers are joined with the CRC's linearity: the register after
// chunk A then chunk B is reg(A) * x^(8|B|) mod P, xor reg(B) (B run from a
// zero register). The multiplies are bitwise (xor of shifted copies, each shift
// one bit step); nothing here is a table of CRC values.
#include "crc32.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "crc32_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#define QEV_CRC32_X86 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns falsely about '__Y' (deliberately undefined vectors) inside
// its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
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
constexpr std::uint32_t bitStep(std::uint32_t c) noexcept {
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

// a * b mod P: b times each power of x present in a, each power one bit step
// further than the last.
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    product ^= b & (0u - ((a >> (31 - i)) & 1u));  // a has x^i
    b = bitStep(b);                                // b * x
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

#define QEV_AVX512 __attribute__((target("avx512f,avx512bw,gfni")))
#define QEV_AVX2 __attribute__((target("avx2")))
#define QEV_INLINE inline __attribute__((always_inline))

// P's taps below bit 31: the positions a bit step xors t into. Bit 31 of P is
// set too; that is the step's "new bit 31 = t", done by renaming.
constexpr std::uint32_t tapMask = polynomial & 0x7FFFFFFFu;

// x^(8 * chunkBytes * 2^j) mod P for j = 0..9: the shifts of the tree that
// joins the stream registers of one segment (level j pairs registers 2^j
// chunks apart), and at j = log2(streams) the shift over a whole segment.
struct JoinPowers {
  std::array<std::uint32_t, 10> level;
};

JoinPowers joinPowers(std::uint64_t chunkBytes) noexcept {
  JoinPowers p{};
  p.level[0] = xPowerForBytes(chunkBytes);
  for (std::size_t j = 1; j < p.level.size(); ++j) {
    p.level[j] = multiplyModP(p.level[j - 1], p.level[j - 1]);
  }
  return p;
}

// Stack storage aligned by hand: MinGW GCC cannot align the stack beyond 16
// bytes, so alignas(64) on a local would not be honoured there.
template <std::size_t bytes>
class AlignedBlock {
 public:
  std::uint8_t* data() noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(raw_.data());
    return raw_.data() + ((64 - address % 64) % 64);
  }

 private:
  std::array<std::uint8_t, bytes + 64> raw_;
};

// ---------------------------------------------------------------------------
// AVX-512 (BW + GFNI): 512 streams, 64 bytes of each per round.

// Two-input exchange levels over 8 vectors: a[n] and a[n | bit] are paired,
// the first result goes to n, the second to n | bit. Each level moves the
// vector-index bit into the vector and one bit of the vector position out.
#define QEV_EXCHANGE(a, bit, first, second)             \
  _Pragma("GCC unroll 8") for (int n = 0; n < 8; ++n) { \
    if ((n & (bit)) == 0) {                             \
      const auto lo = first(a[n], a[n | (bit)]);        \
      a[n | (bit)] = second(a[n], a[n | (bit)]);        \
      a[n] = lo;                                        \
    }                                                   \
  }

// GF(2) affine with the data as the matrix and byte b of this constant
// selecting column b: result byte b, bit q = source byte 7 - q, bit b. An 8x8
// bit transpose in every quadword (with the byte order reversed).
constexpr long long bitTransposeColumns = 0x8040201008040201ll;

QEV_AVX512 QEV_INLINE __m512i transposeBits512(__m512i x) {
  return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(bitTransposeColumns), x, 0);
}

// The bit transpose of one round: 512 chunks (the streams) of 64-byte pieces
// at piece + chunk * stride become, for each bit k of a piece (k = 8 * byte +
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

// Getting the data near: 512 streams reading each its own place defeat the
// hardware prefetchers, and a round's 512 misses to DRAM, taken as they come,
// cost more than the round's arithmetic. So each round also prefetches, in
// address order, one round's worth of the *next* segment into the L2 cache
// (a sequential walk, which DRAM serves at full speed and the L2 streamer
// follows): by the time that segment starts, it is in L2 (a segment is half
// of it), and the lines of the current one that are done age out first.
// At 256 MiB that took the spreading pass from 2.8 to 2.3 us a round and the
// whole from 6.5 to 7.9 GB/s; at 4 MiB (in L3) from 1.6 to 1.1 us.
// From L2, each stream's line is then prefetched into L1 two rounds ahead.
// Past a chunk's or the buffer's end these touch the next chunk or nothing
// useful, which is harmless: a prefetch never faults.
constexpr std::uint64_t prefetchRounds = 2;

QEV_INLINE void prefetchL2(std::uintptr_t address) {
  _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T1);
}

// Pass 1: slot groups of 8 (i0-2) -> slices[q * 64 + g], q = byte >> 3 of the
// piece, g = slot >> 3.
template <bool prefetch>
QEV_AVX512 void spreadSlices512(const std::uint8_t* piece, std::uint64_t stride, __m512i* slices) {
  // chunkOfSlot(8 * g + i) = chunkOfSlot(8 * g) + chunkOfSlot(i) - chunkOfSlot(0): the bits of
  // g and of i land on separate chunk bits. Computing the addresses that way keeps them to an
  // add per load; GCC does not fold chunkOfSlot in the g loop and spent more time on the scalar
  // address arithmetic than on the vector work.
  std::array<std::ptrdiff_t, 8> slotOffset{};
  for (int i = 0; i < 8; ++i) {
    slotOffset[static_cast<std::size_t>(i)] =
        (chunkOfSlot(i) - chunkOfSlot(0)) * static_cast<std::ptrdiff_t>(stride);
  }
  for (int g = 0; g < 64; ++g) {
    const std::uint8_t* group = piece + static_cast<std::uint64_t>(chunkOfSlot(8 * g)) * stride;
    const std::uint8_t* line[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      line[i] = group + slotOffset[static_cast<std::size_t>(i)];
      if constexpr (prefetch) {
        _mm_prefetch(reinterpret_cast<const char*>(line[i] + prefetchRounds * 64), _MM_HINT_T0);
      }
    }
    // The exchanges on i0 and i1 are done by the loads: a[4 * i2 + lane] gathers that 128-bit
    // lane of the four lines i0-1 = 0..3, each into its own lane, with broadcast loads merged
    // under a mask. Those run on the load ports, not on the shuffle unit that every other
    // level of the transpose already keeps busy.
    __m512i a[8];
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
#pragma GCC unroll 4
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
#pragma GCC unroll 8
    for (int n = 0; n < 8; ++n) {
      // n = (p4, p5, p3) from the three levels.
      const int q = (n >> 2 & 1) | (n & 1) << 1 | (n >> 1 & 1) << 2;
      _mm512_store_si512(slices + q * 64 + g, a[n]);
    }
  }
}

// Passes 2 and 3 for one slice: its 64 vectors (index i3-8) become its 64 bit
// vectors, bits[8 * (byte & 7) + bit]. `scratch` holds 64 vectors.
template <bool prefetch>
QEV_AVX512 void finishSlice512(const __m512i* slice, __m512i* scratch, __m512i* bits,
                               std::uintptr_t ahead) {
  for (int h = 0; h < 8; ++h) {
    if constexpr (prefetch) {
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) prefetchL2(ahead + static_cast<std::uintptr_t>(512 * h + 64 * k));
    }
    __m512i a[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) a[m] = _mm512_load_si512(slice + 8 * h + m);
    QEV_EXCHANGE(a, 1, _mm512_unpacklo_epi16, _mm512_unpackhi_epi16)
    QEV_EXCHANGE(a, 2, _mm512_unpacklo_epi32, _mm512_unpackhi_epi32)
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) a[m] = transposeBits512(a[m]);
    QEV_EXCHANGE(a, 4, _mm512_unpacklo_epi8, _mm512_unpackhi_epi8)
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) _mm512_store_si512(scratch + u * 8 + h, a[u]);
  }
  for (int u = 0; u < 8; ++u) {
    // u = (p2, p1, p0)
    const int byte = (u >> 2 & 1) | (u >> 1 & 1) << 1 | (u & 1) << 2;
    __m512i a[8];
#pragma GCC unroll 8
    for (int h = 0; h < 8; ++h) a[h] = _mm512_load_si512(scratch + u * 8 + h);
    QEV_EXCHANGE(a, 1, _mm512_unpacklo_epi16, _mm512_unpackhi_epi16)
    QEV_EXCHANGE(a, 2, _mm512_unpacklo_epi32, _mm512_unpackhi_epi32)
    QEV_EXCHANGE(a, 4, _mm512_unpacklo_epi64, _mm512_unpackhi_epi64)
#pragma GCC unroll 8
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
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b) {
  asm("vpxord %1, %0, %0" : "+v"(a) : "v"(b));
}
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, __m512i c) {
  asm("vpternlogd $0x96, %2, %1, %0" : "+v"(a) : "v"(b), "v"(c));  // a ^ b ^ c
}
QEV_AVX512 QEV_INLINE void xorInto(__m512i& a, __m512i b, const __m512i* c) {
  asm("vpternlogd $0x96, %2, %1, %0" : "+v"(a) : "v"(b), "m"(*c));
}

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
// segment starts from is the t of a block of zeros; join512's caller ends the
// segment with a last second half, without a word.
constexpr bool tapAt(int i) { return i >= 0 && i < 31 && ((tapMask >> i) & 1u) != 0; }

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
QEV_AVX512 __attribute__((noinline)) void stepWords512(__m512i* state, const __m512i* bits,
                                                       int words) {
  // Every access to s is unrolled: with a plain loop over s, GCC 12 keeps s in
  // a stack array, filled and emptied with rep movsq and stored back after every
  // word, and the zmm reloads that follow the 8-byte stores cannot be forwarded
  // from them (about a third of the steps' time).
  __m512i s[32];
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) s[i] = _mm512_load_si512(state + i);
  for (int w = 0; w < words; ++w) {
    // c ^= word w: bit i of the word is bit 32w + i of the piece.
    secondHalves512<true>(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
    firstHalves512(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
  }
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) _mm512_store_si512(state + i, s[i]);
}

// The second half of the segment's last block, which stepWords512 leaves to
// the next word: the state becomes the registers themselves.
QEV_AVX512 __attribute__((noinline)) void settle512(__m512i* state) {
  __m512i s[32];
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) s[i] = _mm512_load_si512(state + i);
  secondHalves512<false>(s, nullptr, std::make_integer_sequence<int, 32>{});
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) _mm512_store_si512(state + i, s[i]);
}

// reg[j] for the 512 streams is sum_i bit i of state[i] (lane j) * 2^i; the
// segment's register is sum_j reg[j] * x^(8 * chunk * (511 - j)). Joined as a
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

struct Avx512Engine {
  static constexpr int streams = 512;
  static constexpr int log2Streams = 9;
  static constexpr std::uint64_t pieceBytes = 64;
  using Vector = __m512i;
  // scratch: 32 KiB of slices, then 128 vectors for finishing one slice.
  static constexpr std::size_t scratchVectors = 512 + 128;
  template <bool prefetch>
  static void round(const std::uint8_t* piece, std::uint64_t stride, Vector* state, Vector* scratch,
                    std::uintptr_t ahead) {
    spreadSlices512<prefetch>(piece, stride, scratch);
    for (int q = 0; q < 8; ++q) {
      finishSlice512<prefetch>(scratch + q * 64, scratch + 512, scratch + 576,
                               ahead + static_cast<std::uintptr_t>(4096 * q));
      stepWords512(state, scratch + 576, 2);
    }
  }
  static std::uint32_t join(Vector* state, const JoinPowers& powers) {
    settle512(state);
    return join512(state, powers);
  }
};

// ---------------------------------------------------------------------------
// AVX2: 256 streams, 32 bytes of each per round. Same plan as AVX-512 with
// 8 chunk bits, and the 8x8 bit transpose done by GFNI's affine instruction
// where the CPU has it (many without AVX-512 do), else by three delta swaps:
// 18 instructions where GFNI takes one, about a fifth of the path's time (on a
// Xeon at 4 MiB, 5.6 GiB/s with GFNI against 4.4 without).

// The bit transpose in each quadword. With GFNI exactly as transposeBits512:
// result byte b, bit q = source byte 7 - q, bit b. It is written as asm so that
// every AVX2 function stays compiled for AVX2 alone: a compiler allowed GFNI
// could use it anywhere in them, in the path for CPUs without it too.
// Without GFNI, result byte b, bit q = source byte q, bit b: swap the
// off-diagonal halves of 2x2, then 4x4, then 8x8 blocks.
template <bool gfni>
QEV_AVX2 QEV_INLINE __m256i transposeBits256(__m256i x) {
  if constexpr (gfni) {
    __m256i result;
    asm("vgf2p8affineqb $0, %1, %2, %0"
        : "=x"(result)
        : "x"(x), "x"(_mm256_set1_epi64x(bitTransposeColumns)));
    return result;
  }
  __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)),
                               _mm256_set1_epi64x(0x00AA00AA00AA00AAll));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)),
                       _mm256_set1_epi64x(0x0000CCCC0000CCCCll));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)),
                       _mm256_set1_epi64x(0x00000000F0F0F0F0ll));
  return _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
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
//   bit transpose: P0-2 = i1-3 (each inverted with GFNI), P3-5 r0-2
//   bytes i4  P3 i4, P4-6 r0-2, out p0    words i5  P4 i5, P5-6 r0-1, out r2
//   dwords i6 P5 i6, P6 r0, out r1        qwords i7 P6 i7, out r0
// The first pass leaves each 32-bit word of the pieces apart: one slice is
// one word, 32 bit vectors, one block of 32 steps.
template <bool gfni>
constexpr int chunkOfSlot256(int s) {
  const auto i = [s](int b) { return (s >> b) & 1; };
  constexpr int inverted = gfni ? 1 : 0;
  return (i(1) ^ inverted) | (i(2) ^ inverted) << 1 | (i(3) ^ inverted) << 2 | i(4) << 3 |
         i(5) << 4 | i(6) << 5 | i(7) << 6 | i(0) << 7;
}

// Pass 1: slots in groups of 8 (i0-2) -> slices[w * 32 + g], w = word of the
// piece, g = slot >> 3.
template <bool prefetch, bool gfni>
QEV_AVX2 void spreadSlices256(const std::uint8_t* piece, std::uint64_t stride, __m256i* slices) {
  // As in spreadSlices512, the bits of g and of i land on separate chunk bits,
  // so each load's address is one add.
  std::array<std::ptrdiff_t, 8> slotOffset{};
  for (int i = 0; i < 8; ++i) {
    slotOffset[static_cast<std::size_t>(i)] =
        (chunkOfSlot256<gfni>(i) - chunkOfSlot256<gfni>(0)) * static_cast<std::ptrdiff_t>(stride);
  }
  for (int g = 0; g < 32; ++g) {
    const std::uint8_t* group =
        piece + static_cast<std::uint64_t>(chunkOfSlot256<gfni>(8 * g)) * stride;
    __m256i a[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t* line = group + slotOffset[static_cast<std::size_t>(i)];
      a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
      if constexpr (prefetch) {
        // Two rounds of 32-byte pieces per line: prefetch a line ahead too.
        _mm_prefetch(reinterpret_cast<const char*>(line + prefetchRounds * 64), _MM_HINT_T0);
      }
    }
    QEV_EXCHANGE(a, 1, lowLanes256, highLanes256)
    QEV_EXCHANGE(a, 2, _mm256_unpacklo_epi8, _mm256_unpackhi_epi8)
    QEV_EXCHANGE(a, 4, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16)
#pragma GCC unroll 8
    for (int n = 0; n < 8; ++n) {
      // n = (p4, p3, p2): the word is p >> 2.
      const int w = (n >> 2 & 1) | (n >> 1 & 1) << 1 | (n & 1) << 2;
      _mm256_store_si256(slices + w * 32 + g, a[n]);
    }
  }
}

// Passes 2 and 3 for one word: bits[8 * (byte & 3) + bit]. `scratch` holds
// 32 vectors.
template <bool prefetch, bool gfni>
QEV_AVX2 void finishSlice256(const __m256i* slice, __m256i* scratch, __m256i* bits,
                             std::uintptr_t ahead) {
  for (int h = 0; h < 4; ++h) {
    if constexpr (prefetch) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) prefetchL2(ahead + static_cast<std::uintptr_t>(256 * h + 64 * k));
    }
    __m256i a[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) a[m] = _mm256_load_si256(slice + 8 * h + m);
    QEV_EXCHANGE(a, 1, _mm256_unpacklo_epi32, _mm256_unpackhi_epi32)
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) a[m] = transposeBits256<gfni>(a[m]);
    QEV_EXCHANGE(a, 2, _mm256_unpacklo_epi8, _mm256_unpackhi_epi8)
    QEV_EXCHANGE(a, 4, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16)
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) _mm256_store_si256(scratch + u * 4 + h, a[u]);
  }
  for (int u = 0; u < 8; ++u) {
    // u = (p1, p0, r2)
    const int byte = (u >> 1 & 1) | (u & 1) << 1;
    __m256i a[4];
#pragma GCC unroll 4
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
#pragma GCC unroll 4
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

QEV_AVX2 __attribute__((noinline)) void stepWords256(__m256i* state, const __m256i* bits) {
  // Unrolled copies, for the reason given in stepWords512.
  __m256i s[32];
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) s[i] = _mm256_load_si256(state + i);
  for (int w = 0; w < 8; ++w) block256(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
#pragma GCC unroll 32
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

template <bool gfni>
struct Avx2Engine {
  static constexpr int streams = 256;
  static constexpr int log2Streams = 8;
  static constexpr std::uint64_t pieceBytes = 32;
  using Vector = __m256i;
  // scratch: 8 KiB of slices, 32 vectors for finishing one, 8 KiB of bits.
  // All of it fits the L1 cache, so the whole round is transposed before the
  // steps (whose spilled registers then need no reloading between words).
  static constexpr std::size_t scratchVectors = 256 + 32 + 256;
  template <bool prefetch>
  static void round(const std::uint8_t* piece, std::uint64_t stride, Vector* state, Vector* scratch,
                    std::uintptr_t ahead) {
    spreadSlices256<prefetch, gfni>(piece, stride, scratch);
    for (int w = 0; w < 8; ++w) {
      finishSlice256<prefetch, gfni>(scratch + w * 32, scratch + 256, scratch + 288 + w * 32,
                                     ahead + static_cast<std::uintptr_t>(1024 * w));
    }
    stepWords256(state, scratch + 288);
  }
  static std::uint32_t join(const Vector* state, const JoinPowers& powers) {
    return join256(state, powers);
  }
};

// ---------------------------------------------------------------------------
// Driving an engine over a whole range.

// Below this many bytes a padded block costs more than the simple loop.
constexpr std::uint64_t simpleTailLimit = 256;

// Up to this size a buffer is taken to be close enough (in the caches, and
// usually just written by the read that filled it) that the prefetches only
// add work. Above it they are what keeps the spreading pass from waiting on
// DRAM (on an AMD EPYC at 256 MiB: 2.1 us a round with them, 3.4 without).
// Where the line between the two lies depends on how far the L3 cache is:
// - AMD's L3 answers fast: at 4 MiB, in L3, the spreading pass took 0.91 us a
//   round without the prefetches and 1.12 with them, and the whole CRC ran at
//   9.3-10.4 GiB/s without them, 8.0-9.1 with them from 2 MiB up. So 16 MiB.
// - Intel's L3 (a mesh shared by many cores) is slow enough that anything
//   beyond the 2 MiB L2 cache gains from them: on a Xeon, AVX-512 at 4 MiB 9.4
//   GiB/s with them against 7.2 without, at 3 MiB 9.7 against 7.7, while at
//   1.5 MiB they cost (10.6 against 12.2); AVX2 gains a little (4.4 against
//   4.2 at 4 MiB). So 2 MiB.
std::uint64_t prefetchAbove() noexcept {
  static const std::uint64_t above =
      __builtin_cpu_is("intel") ? std::uint64_t{2} << 20 : std::uint64_t{16} << 20;
  return above;
}

template <class Engine>
class Bitsliced {
 public:
  static constexpr std::uint64_t roundBytes = Engine::streams * Engine::pieceBytes;
  // Rounds per segment: a segment's chunks are processed together and then
  // joined. Short chunks keep the streams within few pages (the TLB), and the
  // join's fixed cost is small next to 16 rounds.
  static constexpr std::uint64_t segmentRounds = 16;
  static constexpr std::uint64_t segmentBytes = roundBytes * segmentRounds;

  std::uint32_t update(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
    prefetch_ = length > prefetchAbove();
    const std::uint64_t rounds = length / roundBytes;
    const std::uint64_t fullSegments = rounds / segmentRounds;
    const std::uint64_t lastRounds = rounds % segmentRounds;
    if (fullSegments > 0) {
      const JoinPowers powers = joinPowers(segmentRounds * Engine::pieceBytes);
      for (std::uint64_t s = 0; s < fullSegments; ++s) {
        c = join(c, segment(bytes, segmentRounds, powers), powers);
        bytes += segmentBytes;
      }
    }
    if (lastRounds > 0) {
      const JoinPowers powers = joinPowers(lastRounds * Engine::pieceBytes);
      c = join(c, segment(bytes, lastRounds, powers), powers);
      bytes += lastRounds * roundBytes;
    }
    const std::uint64_t tail = length % roundBytes;
    if (tail <= simpleTailLimit) return updateSimple(c, bytes, tail);
    // The tail, right-aligned in a zeroed round: the streams start from zero
    // registers, and zero bytes leave a zero register zero, so the padding
    // adds nothing; the preset and everything before reach the tail's
    // register through the join below, like any other segment.
    std::uint8_t* padded = padded_.data();
    std::memset(padded, 0, roundBytes - tail);
    std::memcpy(padded + (roundBytes - tail), bytes, tail);
    const JoinPowers powers = joinPowers(Engine::pieceBytes);
    return multiplyModP(c, xPowerForBytes(tail)) ^ segment(padded, 1, powers);
  }

 private:
  using Vector = typename Engine::Vector;
  static constexpr std::size_t vectorBytes = sizeof(Vector);

  Vector* vectors(std::uint8_t* block) { return reinterpret_cast<Vector*>(block); }

  // c advanced over a whole segment, then the segment's own register.
  static std::uint32_t join(std::uint32_t c, std::uint32_t segmentRegister,
                            const JoinPowers& powers) {
    return multiplyModP(c, powers.level[Engine::log2Streams]) ^ segmentRegister;
  }

  // The register (from zero) of `rounds` rounds over the chunks at bytes, each
  // rounds * pieceBytes long.
  std::uint32_t segment(const std::uint8_t* bytes, std::uint64_t rounds, const JoinPowers& powers) {
    Vector* state = vectors(state_.data());
    Vector* scratch = vectors(scratch_.data());
    std::memset(state_.data(), 0, 32 * vectorBytes);
    const std::uint64_t stride = rounds * Engine::pieceBytes;
    for (std::uint64_t r = 0; r < rounds; ++r) {
      const std::uintptr_t ahead =
          reinterpret_cast<std::uintptr_t>(bytes) + (rounds + r) * roundBytes;
      if (prefetch_) {
        Engine::template round<true>(bytes + r * Engine::pieceBytes, stride, state, scratch, ahead);
      } else {
        Engine::template round<false>(bytes + r * Engine::pieceBytes, stride, state, scratch,
                                      ahead);
      }
    }
    return Engine::join(state, powers);
  }

  bool prefetch_ = false;
  AlignedBlock<32 * vectorBytes> state_;
  AlignedBlock<Engine::scratchVectors * vectorBytes> scratch_;
  AlignedBlock<roundBytes> padded_;
};

template <class Engine>
std::uint32_t updateBitsliced(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
  if (length <= simpleTailLimit) return updateSimple(c, bytes, length);
  Bitsliced<Engine> engine;  // about 100 KiB of stack: the round buffers
  return engine.update(c, bytes, length);
}

#endif  // QEV_CRC32_X86

}  // namespace

namespace internal {

const char* crc32PathName(Crc32Path path) noexcept {
  switch (path) {
    case Crc32Path::avx512:
      return "avx512";
    case Crc32Path::avx2Gfni:
      return "avx2_gfni";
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
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
    case Crc32Path::avx2Gfni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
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
  static const Crc32Path best = [] {
    for (const Crc32Path path : crc32Paths) {
      if (crc32PathAvailable(path)) return path;
    }
    return Crc32Path::simple;
  }();
  return best;
}

std::uint32_t crc32Using(Crc32Path path, std::span<const std::uint8_t> range) noexcept {
  const std::uint8_t* bytes = range.data();
  const std::uint64_t length = range.size();
  std::uint32_t c = 0xFFFFFFFFu;
#ifdef QEV_CRC32_X86
  if (path == Crc32Path::avx512) return ~updateBitsliced<Avx512Engine>(c, bytes, length);
  if (path == Crc32Path::avx2Gfni) return ~updateBitsliced<Avx2Engine<true>>(c, bytes, length);
  if (path == Crc32Path::avx2) return ~updateBitsliced<Avx2Engine<false>>(c, bytes, length);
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
