// 128 streams in 128-bit registers, 64 bytes of each per round: the engine
// body that SSE2 and NEON share, given their few operations as Ops.
//
// The transpose of a round, in two passes over an L1-resident scratch area:
// 1. For each 8 streams 8m..8m+7 and each 16-byte block of their pieces, the
//    8x8 bit transpose across the 8 loaded vectors: vector b then holds, in
//    byte x, bit b of byte x of the 8 streams, one stream per bit. That byte
//    is byte m of a final bit vector.
// 2. For each block and bit, the 16 vectors of m = 0..15 get a 16x16 byte
//    transpose: four levels of byte interleaves, each pairing vectors n and
//    n + 8 (which rotates the 8-bit vector-byte index by one place, so four
//    levels swap vector and byte). Vector x then is bit b of piece byte x of
//    all 128 streams, stream j at bit j (byte j / 8, bit j % 8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crc32/isa.h"
#include "crc32/plain_steps.h"

namespace qev::crc32_detail::lanes128 {

template <class EngineOps>
struct Engine : plain::LaneMath<EngineOps, 128, 64> {
  using Ops = EngineOps;
  using Vector = typename Ops::V;
  using LaneMath = plain::LaneMath<EngineOps, 128, 64>;
  using LaneMath::pieceBytes;
  static constexpr int blocks = 4;  // 16-byte blocks of a piece
  // Pass 1's output, spread[(block * 8 + bit) * 16 + m], then the round's bit
  // vectors, bits[8 * byte + bit].
  static constexpr std::size_t spreadVectors = 8 * pieceBytes;
  static constexpr std::size_t scratchVectors = spreadVectors + 8 * pieceBytes;

  static void round(const std::uint8_t* piece, Vector* state, Vector* scratch) {
    Vector* spread = scratch;
    Vector* bits = scratch + spreadVectors;
    plain::spreadBits<Ops, 16, blocks>(piece, pieceBytes, spread);
    for (int block = 0; block < blocks; ++block) {
      for (int b = 0; b < 8; ++b) {
        Vector a[16];
        QEV_UNROLL(16)
        for (int m = 0; m < 16; ++m) a[m] = Ops::load(spread + (block * 8 + b) * 16 + m);
        QEV_UNROLL(4)
        for (int level = 0; level < 4; ++level) {
          Vector next[16];
          QEV_UNROLL(8)
          for (int n = 0; n < 8; ++n) {
            next[2 * n] = Ops::interleaveLow(a[n], a[n + 8]);
            next[2 * n + 1] = Ops::interleaveHigh(a[n], a[n + 8]);
          }
          QEV_UNROLL(16)
          for (int n = 0; n < 16; ++n) a[n] = next[n];
        }
        QEV_UNROLL(16)
        for (int x = 0; x < 16; ++x) Ops::store(bits + 8 * (16 * block + x) + b, a[x]);
      }
    }
    plain::stepWords<Ops>(state, bits, static_cast<int>(pieceBytes / 4));
  }
};

}  // namespace qev::crc32_detail::lanes128
