// Plain C++: 64 streams on 64-bit words, for any compiler and any CPU with
// 64-bit arithmetic, big-endian ones included.
#include "crc32/isa.h"

#ifdef QEV_CRC32_PORTABLE

#include <bit>
#include <cstdint>
#include <cstring>

#include "crc32/engines.h"
#include "crc32/plain_steps.h"
#include "crc32/streamed.h"

namespace qev::crc32_detail {
namespace {
namespace portable {

// The 8 bytes at p as a little-endian word: bit k is bit k % 8 of byte k / 8,
// the order in which the CRC takes the bits.
inline std::uint64_t loadLittle(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped |= ((v >> (8 * i)) & 0xFFu) << (56 - 8 * i);
    v = swapped;
  }
  return v;
}

struct Ops {
  using V = std::uint64_t;
  static V load(const V* p) { return *p; }
  static V loadUnaligned(const std::uint8_t* p) { return loadLittle(p); }
  static void store(V* p, V v) { *p = v; }
  static V bxor(V a, V b) { return a ^ b; }
  static V band(V a, V b) { return a & b; }
  template <int n>
  static V shiftLeft(V v) {
    return v << n;
  }
  template <int n>
  static V shiftRight(V v) {
    return v >> n;
  }
  static V splat(std::uint8_t byte) { return 0x0101010101010101ull * byte; }
  static V zero() { return 0; }
  static V firstLane() { return 1; }
  template <int lanes>
  static V shiftLanesDown(V v) {
    return v >> lanes;
  }
  static std::uint32_t lowBit(V v) { return static_cast<std::uint32_t>(v) & 1u; }
};

// The transpose of a round, as in bitsliced128.h with 8-byte blocks: the 8x8
// bit transpose across the words of 8 streams, then for each block and bit an
// 8x8 byte transpose of the 8 words of m = 0..7, by three levels of swaps.
struct Engine : plain::LaneMath<portable::Ops, 64, 64> {
  using Ops = portable::Ops;
  using Vector = std::uint64_t;
  using LaneMath = plain::LaneMath<portable::Ops, 64, 64>;
  using LaneMath::pieceBytes;
  static constexpr int blocks = 8;  // 8-byte blocks of a piece
  // spread[(block * 8 + bit) * 8 + m], then bits[8 * byte + bit].
  static constexpr std::size_t spreadVectors = 8 * pieceBytes;
  static constexpr std::size_t scratchVectors = spreadVectors + 8 * pieceBytes;

  static void round(const std::uint8_t* piece, Vector* state, Vector* scratch) {
    Vector* spread = scratch;
    Vector* bits = scratch + spreadVectors;
    plain::spreadBits<Ops, 8, blocks>(piece, pieceBytes, spread);
    for (int block = 0; block < blocks; ++block) {
      for (int b = 0; b < 8; ++b) {
        Vector a[8];
        QEV_UNROLL(8)
        for (int m = 0; m < 8; ++m) a[m] = spread[(block * 8 + b) * 8 + m];
        QEV_UNROLL(4)
        for (int i = 0; i < 4; ++i) {
          plain::deltaSwap<Ops, 32>(a[plain::lowRow(i, 4)], a[plain::lowRow(i, 4) + 4],
                                    0x00000000FFFFFFFFull);
        }
        QEV_UNROLL(4)
        for (int i = 0; i < 4; ++i) {
          plain::deltaSwap<Ops, 16>(a[plain::lowRow(i, 2)], a[plain::lowRow(i, 2) + 2],
                                    0x0000FFFF0000FFFFull);
        }
        QEV_UNROLL(4)
        for (int i = 0; i < 4; ++i) {
          plain::deltaSwap<Ops, 8>(a[plain::lowRow(i, 1)], a[plain::lowRow(i, 1) + 1],
                                   0x00FF00FF00FF00FFull);
        }
        QEV_UNROLL(8)
        for (int x = 0; x < 8; ++x) bits[8 * (8 * block + x) + b] = a[x];
      }
    }
    plain::stepWords<Ops>(state, bits, static_cast<int>(pieceBytes / 4));
  }
};

}  // namespace portable
}  // namespace

std::uint32_t updatePortable(std::uint32_t c, const std::uint8_t* bytes,
                             std::uint64_t length) noexcept {
  return updateStreamed<portable::Engine>(c, bytes, length);
}

}  // namespace qev::crc32_detail

#endif
