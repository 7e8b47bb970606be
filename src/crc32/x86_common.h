// What the x86 engines share: the exchange levels of their transposes, the
// GFNI bit-transpose constant and the prefetching plan.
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

// Getting the data near: hundreds of streams reading each its own place defeat the
// hardware prefetchers, and a round's misses to DRAM, taken as they come,
// cost more than the round's arithmetic. So each round also prefetches, in
// address order, one round's worth of the *next* segment into the L2 cache
// (a sequential walk, which DRAM serves at full speed and the L2 streamer
// follows): by the time that segment starts, it is in L2 (a segment is half
// of it), and the lines of the current one that are done age out first.
// From L2, each stream's line is then prefetched into L1 two rounds ahead.
// Past a chunk's or the buffer's end these touch the next chunk or nothing
// useful, which is harmless: a prefetch never faults.
constexpr std::uint64_t prefetchRounds = 2;

QEV_INLINE void prefetchL2(std::uintptr_t address) {
  _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T1);
}

}  // namespace qev::crc32_detail::x86
