// The driver of the engines that keep every stream's register across the
// whole buffer (AVX-512, SSE2, NEON, 64-bit words): the streams are joined
// once per buffer.
//
// Stream j reads piece j of every round, so a round is one sequential run of
// memory that the hardware prefetchers follow, and no two streams compete for
// an L1 set. Between rounds every stream skips the other streams' pieces: its
// register is multiplied by x^(8 * (roundBytes - pieceBytes)), a fixed 32x32
// bit matrix applied to the 32 bitsliced vectors (xors chosen at compile
// time). The join is a tree over the lanes: lane j's register times
// x^(8 * pieceBytes * (streams - 1 - j)), all xored together.
//
// A buffer that is not a whole number of rounds is padded in front: leading
// zeros leave a zero register zero, so zeros fill the first round up to a
// whole number of rounds, and the preset c is xored into the data's first
// word, which is the same as starting the register at c; there is no tail
// code. A buffer that is a whole number of rounds is read in place, the
// preset being stream 0's starting register.
//
// An engine provides: streams, pieceBytes, Vector, scratchVectors, and
// static functions round(piece, state, scratch) advancing the 32 state
// vectors over piece j of every stream j (at piece + j * pieceBytes),
// skip(state), preset(state, c) (c xored into stream 0's register) and
// join(state) giving the buffer's register. Instead of round and skip it may
// provide rounds(first, rest, count, state, scratch), all the rounds and the
// skips between them, the first round at `first` and the others from `rest`
// on (to overlap the work of one round with the next). The state may be kept in a form
// of the engine's own (an invertible linear map of the registers, zero for
// zero), which its skip, preset and join account for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc32/bitsliced.h"
#include "crc32/math.h"

namespace qev::crc32_detail {

template <class Engine>
class Streamed {
 public:
  using Vector = typename Engine::Vector;
  static constexpr std::uint64_t roundBytes = Engine::streams * Engine::pieceBytes;

  std::uint32_t update(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
    auto* state = reinterpret_cast<Vector*>(state_.data());
    auto* scratch = reinterpret_cast<Vector*>(scratch_.data());
    std::memset(state_.data(), 0, 32 * sizeof(Vector));
    std::uint64_t head = length % roundBytes;
    // The first word must lie in the padded first round.
    if (head != 0 && head < 4) {
      c = updateSimple(c, bytes, head);
      bytes += head;
      length -= head;
      head = 0;
    }
    const std::uint64_t rounds = (length + roundBytes - 1) / roundBytes;
    const std::uint8_t* first = bytes;
    if (head == 0) {
      Engine::preset(state, c);
      bytes += roundBytes;
    } else {
      const std::uint64_t pad = roundBytes - head;
      std::uint8_t* padded = first_.data();
      std::memset(padded, 0, pad);
      std::memcpy(padded + pad, bytes, head);
      for (int i = 0; i < 4; ++i) padded[pad + i] ^= static_cast<std::uint8_t>(c >> (8 * i));
      first = padded;
      bytes += head;
    }
    if constexpr (requires { Engine::rounds(first, bytes, rounds, state, scratch); }) {
      Engine::rounds(first, bytes, rounds, state, scratch);
    } else {
      Engine::round(first, state, scratch);
      for (std::uint64_t r = 1; r < rounds; ++r, bytes += roundBytes) {
        Engine::skip(state);
        Engine::round(bytes, state, scratch);
      }
    }
    return Engine::join(state);
  }

 private:
  AlignedBlock<32 * sizeof(Vector)> state_;
  AlignedBlock<Engine::scratchVectors * sizeof(Vector)> scratch_;
  AlignedBlock<roundBytes> first_;
};

template <class Engine>
std::uint32_t updateStreamed(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
  if (length <= simpleTailLimit) return updateSimple(c, bytes, length);
  Streamed<Engine> engine;  // the state, the scratch area and one round on the stack
  return engine.update(c, bytes, length);
}

}  // namespace qev::crc32_detail
