// The bit steps and the join of the engines whose vectors are plain values
// (SSE2 and NEON registers, 64-bit words): all baseline instructions of their
// CPUs, so nothing here needs a target attribute. Ops supplies the vector type
// V and its load, store, xor, and, shifts (of 64-bit lanes or wider; only
// masked results are used, so bits crossing a byte do not matter), splat of a
// byte, zero, firstLane (only stream 0's bit set), shiftLanesDown and lowBit
// (stream 0's bit).
#pragma once

#include <cstdint>
#include <utility>

#include "crc32/isa.h"
#include "crc32/math.h"

namespace qev::crc32_detail::plain {

// lo's bits under `mask << shift` and hi's under `mask` change places.
template <class Ops, int shift>
QEV_INLINE void deltaSwap(typename Ops::V& lo, typename Ops::V& hi, typename Ops::V mask) {
  const typename Ops::V t = Ops::band(Ops::bxor(Ops::template shiftRight<shift>(lo), hi), mask);
  lo = Ops::bxor(lo, Ops::template shiftLeft<shift>(t));
  hi = Ops::bxor(hi, t);
}

// Rows q and q + d of 8 (q with bit d clear), for pair i = 0..3: written as a
// function of a plain counter, so that the loops unroll into registers.
constexpr int lowRow(int i, int d) { return ((i & ~(d - 1)) << 1) | (i & (d - 1)); }

// An 8x8 bit transpose at every byte position across 8 vectors: afterwards
// bit q of v[b] is what bit b of v[q] was. Each level swaps the off-diagonal
// blocks (rows q and q + d, the high d bits of the first with the low d bits
// of the second), from 4x4 blocks down to single bits.
template <class Ops>
QEV_INLINE void transposeBitsAcross(typename Ops::V (&v)[8]) {
  const typename Ops::V nibbles = Ops::splat(0x0F), pairs = Ops::splat(0x33),
                        singles = Ops::splat(0x55);
  QEV_UNROLL(4)
  for (int i = 0; i < 4; ++i) deltaSwap<Ops, 4>(v[lowRow(i, 4)], v[lowRow(i, 4) + 4], nibbles);
  QEV_UNROLL(4)
  for (int i = 0; i < 4; ++i) deltaSwap<Ops, 2>(v[lowRow(i, 2)], v[lowRow(i, 2) + 2], pairs);
  QEV_UNROLL(4)
  for (int i = 0; i < 4; ++i) deltaSwap<Ops, 1>(v[lowRow(i, 1)], v[lowRow(i, 1) + 1], singles);
}

// Pass 1 of the plain engines' transposes. For each 8 streams 8m..8m+7 and
// each vector-sized block of their pieces, the 8x8 bit transpose across the 8
// blocks: vector b then holds, in byte x, bit b of byte x of the block of the
// 8 streams, one stream per bit; it goes to spread[(block * 8 + b) * groups +
// m]. Each stream's line is read whole before the next.
template <class Ops, int groups, int blocks>
QEV_INLINE void spreadBits(const std::uint8_t* piece, std::uint64_t stride,
                           typename Ops::V* spread) {
  for (int m = 0; m < groups; ++m) {
    const std::uint8_t* rows = piece + static_cast<std::uint64_t>(8 * m) * stride;
    QEV_UNROLL(4)
    for (int block = 0; block < blocks; ++block) {
      typename Ops::V v[8];
      QEV_UNROLL(8)
      for (int q = 0; q < 8; ++q) {
        v[q] = Ops::loadUnaligned(rows + q * stride + sizeof(typename Ops::V) * block);
      }
      transposeBitsAcross<Ops>(v);
      QEV_UNROLL(8)
      for (int b = 0; b < 8; ++b) Ops::store(spread + (block * 8 + b) * groups + m, v[b]);
    }
  }
}

// 32 bit steps of every stream grouped by register, as for the wide engines:
//   t_k = s_k ^ word_k ^ sum(t_j : j < k, tap k - 1 - j)
//   s'_m = t_m ^ sum(t_j : m < j <= 31, tap 31 + m - j)
// the very xors of the 32 steps, each register written once.
template <class Ops, int k, int... j>
QEV_INLINE void registerBefore(typename Ops::V (&s)[32], const typename Ops::V* word,
                               std::integer_sequence<int, j...>) {
  typename Ops::V acc = Ops::bxor(s[k], Ops::load(word + k));
  ((acc = (j < k && tapAt(k - 1 - j)) ? Ops::bxor(acc, s[j]) : acc), ...);
  s[k] = acc;
}

template <class Ops, int m, int... j>
QEV_INLINE void registerAfter(typename Ops::V (&s)[32], std::integer_sequence<int, j...>) {
  typename Ops::V acc = s[m];
  ((acc = (j > m && tapAt(31 + m - j)) ? Ops::bxor(acc, s[j]) : acc), ...);
  s[m] = acc;
}

template <class Ops, int... k>
QEV_INLINE void block(typename Ops::V (&s)[32], const typename Ops::V* word,
                      std::integer_sequence<int, k...>) {
  (registerBefore<Ops, k>(s, word, std::make_integer_sequence<int, 32>{}), ...);
  // Ascending: s'_m overwrites t_m, which only smaller m still need.
  (registerAfter<Ops, k>(s, std::make_integer_sequence<int, 32>{}), ...);
}

// 32 * words bit steps; bits holds 32 vectors per word.
template <class Ops>
QEV_NOINLINE void stepWords(typename Ops::V* state, const typename Ops::V* bits, int words) {
  typename Ops::V s[32];
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) s[i] = Ops::load(state + i);
  for (int w = 0; w < words; ++w)
    block<Ops>(s, bits + 32 * w, std::make_integer_sequence<int, 32>{});
  QEV_UNROLL(32)
  for (int i = 0; i < 32; ++i) Ops::store(state + i, s[i]);
}

// What the streamed driver (streamed.h) asks of a plain engine besides its
// round: the skip between rounds, the preset and the join, on registers held
// as they are (no state form of its own).

// A variable template, so that every bit is decided at compile time.
template <std::uint32_t k, int b, int i>
inline constexpr bool productHas = productBit(k, b, i);

template <class Ops, std::uint32_t k, int i, int... b>
QEV_INLINE typename Ops::V productVector(const typename Ops::V (&s)[32],
                                         std::integer_sequence<int, b...>) {
  typename Ops::V acc = Ops::zero();
  ((acc = productHas<k, b, i> ? Ops::bxor(acc, s[b]) : acc), ...);
  return acc;
}

// Every lane's register times k.
template <class Ops, std::uint32_t k, int... i>
QEV_INLINE void multiplyLanes(typename Ops::V (&s)[32], std::integer_sequence<int, i...>) {
  const typename Ops::V product[32] = {
      productVector<Ops, k, i>(s, std::make_integer_sequence<int, 32>{})...};
  for (int n = 0; n < 32; ++n) s[n] = product[n];
}

template <class Ops, int streamCount, std::uint64_t pieceLength>
struct LaneMath {
  using V = typename Ops::V;
  static constexpr int streams = streamCount;
  static constexpr std::uint64_t pieceBytes = pieceLength;

  static QEV_NOINLINE void skip(V* state) {
    V s[32];
    for (int i = 0; i < 32; ++i) s[i] = Ops::load(state + i);
    multiplyLanes<Ops, xPowerForBytes((streams - 1) * pieceBytes)>(
        s, std::make_integer_sequence<int, 32>{});
    for (int i = 0; i < 32; ++i) Ops::store(state + i, s[i]);
  }

  static void preset(V* state, std::uint32_t c) {
    for (int i = 0; i < 32; ++i) {
      if ((c >> i) & 1u) Ops::store(state + i, Ops::bxor(Ops::load(state + i), Ops::firstLane()));
    }
  }

  // At half h, lane j becomes lane j * x^(8 * pieceBytes * h) xor lane j + h,
  // for h = streams / 2 down to 1; lane 0 is then the buffer's register.
  template <int half>
  static QEV_INLINE void joinLevel(V (&s)[32]) {
    V down[32];
    for (int i = 0; i < 32; ++i) down[i] = Ops::template shiftLanesDown<half>(s[i]);
    multiplyLanes<Ops, xPowerForBytes(pieceBytes * half)>(s, std::make_integer_sequence<int, 32>{});
    for (int i = 0; i < 32; ++i) s[i] = Ops::bxor(s[i], down[i]);
    if constexpr (half > 1) joinLevel<half / 2>(s);
  }

  static QEV_NOINLINE std::uint32_t join(const V* state) {
    V s[32];
    for (int i = 0; i < 32; ++i) s[i] = Ops::load(state + i);
    joinLevel<streams / 2>(s);
    std::uint32_t c = 0;
    for (int i = 0; i < 32; ++i) c |= Ops::lowBit(s[i]) << i;
    return c;
  }
};

}  // namespace qev::crc32_detail::plain
