// The driver of the engines whose vectors are plain values (SSE2, NEON,
// 64-bit words): every stream keeps its register from the first round to the
// last, and the streams are joined once per buffer.
//
// Stream j reads piece j of every round, so a round is one sequential run of
// memory that the hardware prefetchers follow, and no two streams compete for
// an L1 set. Between rounds every stream skips the other streams' pieces:
// its register is multiplied by x^(8 * (roundBytes - pieceBytes)), a fixed
// 32x32 bit matrix applied to the 32 bitsliced vectors (xors chosen at
// compile time). The join is a tree over the lanes, also on the bitsliced
// vectors: at half h, lane j becomes lane j * x^(8 * pieceBytes * h) xor lane
// j + h, for h = streams / 2 down to 1; lane 0 is then the buffer's register.
//
// The buffer is padded in front instead of at the tail: leading zeros leave a
// zero register zero, so zeros fill the first round up to a whole number of
// rounds; the preset c is xored into the data's first word, which is the same
// as starting the register at c.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crc32/bitsliced.h"
#include "crc32/isa.h"
#include "crc32/math.h"

namespace qev::crc32_detail::plain {

// Bit i of (x^(31 - b) * k): the matrix of multiplying by k, row i, column b.
constexpr bool productBit(std::uint32_t k, int b, int i) {
  for (int n = 0; n < 31 - b; ++n) k = bitStep(k);
  return ((k >> i) & 1u) != 0;
}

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

template <class Engine>
class Streamed {
 public:
  using Ops = typename Engine::Ops;
  using Vector = typename Ops::V;
  static constexpr std::uint64_t roundBytes = Engine::streams * Engine::pieceBytes;

  std::uint32_t update(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
    auto* state = reinterpret_cast<Vector*>(state_.data());
    auto* scratch = reinterpret_cast<Vector*>(scratch_.data());
    std::memset(state_.data(), 0, 32 * sizeof(Vector));
    // The first word must lie in the padded first round.
    const std::uint64_t head = length % roundBytes;
    if (head != 0 && head < 4) {
      c = updateSimple(c, bytes, head);
      bytes += head;
      length -= head;
    }
    const std::uint64_t rounds = (length + roundBytes - 1) / roundBytes;
    const std::uint64_t pad = rounds * roundBytes - length;
    std::uint8_t* first = first_.data();
    std::memset(first, 0, pad);
    std::memcpy(first + pad, bytes, roundBytes - pad);
    for (int i = 0; i < 4; ++i) first[pad + i] ^= static_cast<std::uint8_t>(c >> (8 * i));
    Engine::round(first, Engine::pieceBytes, state, scratch);
    bytes += roundBytes - pad;
    for (std::uint64_t r = 1; r < rounds; ++r, bytes += roundBytes) {
      skipOthers(state);
      Engine::round(bytes, Engine::pieceBytes, state, scratch);
    }
    return join(state);
  }

 private:
  static QEV_NOINLINE void skipOthers(Vector* state) {
    Vector s[32];
    for (int i = 0; i < 32; ++i) s[i] = Ops::load(state + i);
    multiplyLanes<Ops, xPowerForBytes(roundBytes - Engine::pieceBytes)>(
        s, std::make_integer_sequence<int, 32>{});
    for (int i = 0; i < 32; ++i) Ops::store(state + i, s[i]);
  }

  template <int half>
  static QEV_INLINE void joinLevel(Vector (&s)[32]) {
    Vector down[32];
    for (int i = 0; i < 32; ++i) down[i] = Ops::template shiftLanesDown<half>(s[i]);
    multiplyLanes<Ops, xPowerForBytes(Engine::pieceBytes * half)>(
        s, std::make_integer_sequence<int, 32>{});
    for (int i = 0; i < 32; ++i) s[i] = Ops::bxor(s[i], down[i]);
    if constexpr (half > 1) joinLevel<half / 2>(s);
  }

  static QEV_NOINLINE std::uint32_t join(const Vector* state) {
    Vector s[32];
    for (int i = 0; i < 32; ++i) s[i] = Ops::load(state + i);
    joinLevel<Engine::streams / 2>(s);
    std::uint32_t c = 0;
    for (int i = 0; i < 32; ++i) c |= Ops::lowBit(s[i]) << i;
    return c;
  }

  AlignedBlock<32 * sizeof(Vector)> state_;
  AlignedBlock<Engine::scratchVectors * sizeof(Vector)> scratch_;
  AlignedBlock<roundBytes> first_;
};

template <class Engine>
std::uint32_t updateStreamed(std::uint32_t c, const std::uint8_t* bytes, std::uint64_t length) {
  if (length <= simpleTailLimit) return updateSimple(c, bytes, length);
  Streamed<Engine> engine;
  return engine.update(c, bytes, length);
}

}  // namespace qev::crc32_detail::plain
