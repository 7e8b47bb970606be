// What the x86 engines share: the exchange levels of their transposes, the
// GFNI bit-transpose constant and the prefetch distance.
#pragma once

#include <cstdint>

#include "crc32/isa.h"

namespace qev::crc32_detail::x86 {

// Two-input exchange levels over 8 vectors: a[n] and a[n | bit] are paired,
// the first result goes to n, the second to n | bit. Each level moves the
// vector-index bit into the vector and one bit of the vector position out.
#define QEV_EXCHANGE(a, bit, first, second)      \
  QEV_UNROLL(8) for (int n = 0; n < 8; ++n) {    \
    if ((n & (bit)) == 0) {                      \
      const auto lo = first(a[n], a[n | (bit)]); \
      a[n | (bit)] = second(a[n], a[n | (bit)]); \
      a[n] = lo;                                 \
    }                                            \
  }

// GF(2) affine with the data as the matrix and byte b of this constant
// selecting column b: result byte b, bit q = source byte 7 - q, bit b. An 8x8
// bit transpose in every quadword (with the byte order reversed).
constexpr long long bitTransposeColumns = 0x8040201008040201ll;

// Each round reads one contiguous run of memory, which the hardware
// prefetchers follow, but not far enough ahead to hide DRAM's latency behind
// a round's first transpose pass. So every round also prefetches into the L2
// cache (PREFETCHT1; a non-temporal prefetch halved the speed) one line in
// 8 of the memory this far ahead, the L2 streamer fetching the lines around
// it: far enough for DRAM's latency at full bandwidth, near enough to stay
// well within L2. Past the buffer's end the prefetches touch nothing useful,
// which is harmless: a prefetch never faults.
constexpr std::uintptr_t prefetchAhead = 128 << 10;

// Xors bit i of `bits` into stream 0's lane of state[i], i = 0..31: vector
// bit 0, the lowest bit of the vector's first byte in memory (x86 is
// little-endian). How the engines put the preset into their starting state.
template <class Vector>
void xorIntoFirstLane(Vector* state, std::uint32_t bits) {
  for (int i = 0; i < 32; ++i) {
    reinterpret_cast<std::uint8_t*>(state + i)[0] ^= static_cast<std::uint8_t>((bits >> i) & 1u);
  }
}

QEV_INLINE void prefetchL2(std::uintptr_t address) {
  _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T1);
}

}  // namespace qev::crc32_detail::x86
