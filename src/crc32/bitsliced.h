// The bitsliced representation every fast engine shares, and the parts of its
// join and its buffers that do not depend on the instruction set.
//
// Every CRC register advances one bit per step: c = (c >> 1) ^ (P & -(c & 1)),
// after c ^= word for each little-endian 32-bit word of input. The engines run
// many registers at once, one per chunk of the input (a stream), and hold them
// *bitsliced*: vector i holds bit i of every stream's register, one stream per
// vector bit (512 streams in a zmm, 256 in a ymm, 128 in an xmm or a NEON
// register, 64 in a 64-bit word). In that layout one bit step for all streams
// is:
//   t = bit-0 vector; new bit i = old bit i+1 (i < 31), new bit 31 = t;
//   t is xored into the other 13 positions where P has a 1.
// The shift is only a renaming of vectors, fixed at compile time by unrolling
// 32 steps, so a step costs the 13 xors of P's taps (plus one per step for
// c ^= word): every stream still advances exactly one bit per step.
//
// The input must be transposed to match: for each bit position k of a piece
// of every stream, one vector holding bit k of all the streams' pieces. Each
// engine does its own transpose; streamed.h drives them over a buffer.
//
// The stream registers are joined with the CRC's linearity: the register after
// chunk A then chunk B is reg(A) * x^(8|B|) mod P, xor reg(B) (B run from a
// zero register). The multiplies are bitwise (xor of shifted copies, each shift
// one bit step); nothing here is a table of CRC values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc32/math.h"

namespace qev::crc32_detail {

// x^(8 * chunkBytes * 2^j) mod P for j = 0..8: the shifts of the tree that
// joins the stream registers (level j pairs registers 2^j chunks apart).
struct JoinPowers {
  std::array<std::uint32_t, 9> level;
};

constexpr JoinPowers joinPowers(std::uint64_t chunkBytes) noexcept {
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

// Up to this many bytes a padded round costs more than the simple loop.
inline constexpr std::uint64_t simpleTailLimit = 256;

}  // namespace qev::crc32_detail
