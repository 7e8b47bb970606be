// NEON: 128 streams, for every aarch64 CPU (Advanced SIMD is part of the
// architecture profile every aarch64 OS requires). Little-endian only (isa.h).
#include "crc32/isa.h"

#ifdef QEV_CRC32_NEON

#include <arm_neon.h>

#include "crc32/bitsliced128.h"
#include "crc32/engines.h"
#include "crc32/streamed.h"

namespace qev::crc32_detail {
namespace {
namespace neon {

struct Ops {
  using V = uint8x16_t;
  static V load(const V* p) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)); }
  static void store(V* p, V v) { vst1q_u8(reinterpret_cast<std::uint8_t*>(p), v); }
  static V loadUnaligned(const std::uint8_t* p) { return vld1q_u8(p); }
  static V bxor(V a, V b) { return veorq_u8(a, b); }
  static V band(V a, V b) { return vandq_u8(a, b); }
  template <int n>
  static V shiftLeft(V v) {
    return vshlq_n_u8(v, n);
  }
  template <int n>
  static V shiftRight(V v) {
    return vshrq_n_u8(v, n);
  }
  static V splat(std::uint8_t byte) { return vdupq_n_u8(byte); }
  static V interleaveLow(V a, V b) { return vzip1q_u8(a, b); }
  static V interleaveHigh(V a, V b) { return vzip2q_u8(a, b); }
  static V zero() { return vdupq_n_u8(0); }
  static V firstLane() { return vsetq_lane_u8(1, zero(), 0); }
  // Lane j is bit j of the register as a little-endian 128-bit number.
  template <int lanes>
  static V shiftLanesDown(V v) {
    if constexpr (lanes % 8 == 0) {
      return vextq_u8(v, zero(), lanes / 8);
    } else {
      const uint64x2_t words = vreinterpretq_u64_u8(v);
      const uint64x2_t high = vextq_u64(words, vdupq_n_u64(0), 1);
      return vreinterpretq_u8_u64(
          vorrq_u64(vshrq_n_u64(words, lanes), vshlq_n_u64(high, 64 - lanes)));
    }
  }
  static std::uint32_t lowBit(V v) { return vgetq_lane_u8(v, 0) & 1u; }
};

}  // namespace neon
}  // namespace

std::uint32_t updateNeon(std::uint32_t c, const std::uint8_t* bytes,
                         std::uint64_t length) noexcept {
  return updateStreamed<lanes128::Engine<neon::Ops>>(c, bytes, length);
}

}  // namespace qev::crc32_detail

#endif
