// SSE2: 128 streams, for every x86-64 CPU (SSE2 is part of the architecture,
// so no CPU check is needed).
#include "crc32/isa.h"

#ifdef QEV_CRC32_X86_64

#include "crc32/bitsliced128.h"
#include "crc32/engines.h"
#include "crc32/streamed.h"

namespace qev::crc32_detail {
namespace {
namespace sse2 {

struct Ops {
  using V = __m128i;
  static V load(const V* p) { return _mm_load_si128(p); }
  static void store(V* p, V v) { _mm_store_si128(p, v); }
  static V loadUnaligned(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static V bxor(V a, V b) { return _mm_xor_si128(a, b); }
  static V band(V a, V b) { return _mm_and_si128(a, b); }
  template <int n>
  static V shiftLeft(V v) {
    return _mm_slli_epi64(v, n);
  }
  template <int n>
  static V shiftRight(V v) {
    return _mm_srli_epi64(v, n);
  }
  static V splat(std::uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
  static V interleaveLow(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V interleaveHigh(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V zero() { return _mm_setzero_si128(); }
  static V firstLane() { return _mm_cvtsi32_si128(1); }
  // Lane j is bit j of the register as a little-endian 128-bit number.
  template <int lanes>
  static V shiftLanesDown(V v) {
    if constexpr (lanes % 8 == 0) {
      return _mm_srli_si128(v, lanes / 8);
    } else {
      return _mm_or_si128(_mm_srli_epi64(v, lanes),
                          _mm_slli_epi64(_mm_srli_si128(v, 8), 64 - lanes));
    }
  }
  static std::uint32_t lowBit(V v) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)) & 1u; }
};

}  // namespace sse2
}  // namespace

std::uint32_t updateSse2(std::uint32_t c, const std::uint8_t* bytes,
                         std::uint64_t length) noexcept {
  return updateStreamed<lanes128::Engine<sse2::Ops>>(c, bytes, length);
}

}  // namespace qev::crc32_detail

#endif
