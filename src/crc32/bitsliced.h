// The bitsliced driver every fast engine shares: segments, padding, join.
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
// engine does its own transpose; this file drives them over a buffer.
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

#include "crc32/cpu.h"
#include "crc32/math.h"

namespace qev::crc32_detail {

// x^(8 * chunkBytes * 2^j) mod P for j = 0..9: the shifts of the tree that
// joins the stream registers of one segment (level j pairs registers 2^j
// chunks apart), and at j = log2(streams) the shift over a whole segment.
struct JoinPowers {
  std::array<std::uint32_t, 10> level;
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

// Below this many bytes a padded block costs more than the simple loop.
inline constexpr std::uint64_t simpleTailLimit = 256;

// An engine provides: streams (and log2Streams), pieceBytes (bytes of each
// stream per round), Vector, scratchVectors, round<prefetch>(piece, stride,
// state, scratch, ahead) advancing the 32 state vectors over one piece of
// every stream, and join(state, powers) giving the segment's register.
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

}  // namespace qev::crc32_detail
