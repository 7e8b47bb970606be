// The CRC's arithmetic: the polynomial, the bit step and products mod P, all
// by bit steps (no table of CRC values anywhere). Compiled for the baseline
// in every file that includes it (see isa.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qev::crc32_detail {

inline constexpr std::uint32_t polynomial = 0xEDB88320u;

// c * x mod P, in the reflected representation (bit 31 holds x^0).
constexpr std::uint32_t bitStep(std::uint32_t c) noexcept {
  return (c >> 1) ^ (polynomial & (0u - (c & 1u)));
}

// The register after `length` bytes, one bit step per bit.
constexpr std::uint32_t updateSimple(std::uint32_t c, const std::uint8_t* bytes,
                                     std::uint64_t length) noexcept {
  for (std::uint64_t i = 0; i < length; ++i) {
    c ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) c = bitStep(c);
  }
  return c;
}

// a * b mod P: b times each power of x present in a, each power one bit step
// further than the last.
constexpr std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    product ^= b & (0u - ((a >> (31 - i)) & 1u));  // a has x^i
    b = bitStep(b);                                // b * x
  }
  return product;
}

// x^(8 * bytes) mod P: the effect on a register of `bytes` zero bytes.
constexpr std::uint32_t xPowerForBytes(std::uint64_t bytes) noexcept {
  std::uint32_t result = 0x80000000u;  // x^0
  std::uint32_t power = 0x40000000u;   // x^1, squared at each step
  for (std::uint64_t e = bytes * 8; e != 0; e >>= 1) {
    if (e & 1) result = multiplyModP(result, power);
    power = multiplyModP(power, power);
  }
  return result;
}

// Bit i of (x^(31 - b) * k): row i, column b of the 32x32 bit matrix that
// multiplies a register by k (register bit b holds x^(31 - b)).
constexpr bool productBit(std::uint32_t k, int b, int i) {
  for (int n = 0; n < 31 - b; ++n) k = bitStep(k);
  return ((k >> i) & 1u) != 0;
}

// A 32x32 bit matrix over the 32 register bits (or bitsliced vectors) of
// every stream, as rows of inputs: output i is the xor of the inputs j set in
// row i. Used at compile time, to choose the xors an engine makes.
using BitMatrix = std::array<std::uint32_t, 32>;

// Every register times k.
constexpr BitMatrix multiplyMatrix(std::uint32_t k) {
  BitMatrix m{};
  for (int i = 0; i < 32; ++i) {
    for (int b = 0; b < 32; ++b) {
      if (productBit(k, b, i)) m[static_cast<std::size_t>(i)] |= 1u << b;
    }
  }
  return m;
}

// a after b: row i is the xor of b's rows named in a's row i.
constexpr BitMatrix after(const BitMatrix& a, const BitMatrix& b) {
  BitMatrix p{};
  for (std::size_t i = 0; i < 32; ++i) {
    for (std::size_t j = 0; j < 32; ++j) {
      if ((a[i] >> j) & 1u) p[i] ^= b[j];
    }
  }
  return p;
}

// Gauss-Jordan elimination; `a` must be invertible (every pivot exists).
constexpr BitMatrix inverse(BitMatrix a) {
  BitMatrix inv{};
  for (std::size_t i = 0; i < 32; ++i) inv[i] = 1u << i;
  for (std::size_t col = 0; col < 32; ++col) {
    std::size_t pivot = col;
    while (((a[pivot] >> col) & 1u) == 0) ++pivot;
    std::swap(a[col], a[pivot]);
    std::swap(inv[col], inv[pivot]);
    for (std::size_t r = 0; r < 32; ++r) {
      if (r != col && ((a[r] >> col) & 1u)) {
        a[r] ^= a[col];
        inv[r] ^= inv[col];
      }
    }
  }
  return inv;
}

// Whether row i of m takes input j: a variable template, so that every bit
// is decided at compile time.
template <BitMatrix m, int i, int j>
inline constexpr bool matrixHas = ((m[static_cast<std::size_t>(i)] >> j) & 1u) != 0;

// P's taps below bit 31: the positions a bit step xors t into. Bit 31 of P is
// set too; that is the step's "new bit 31 = t", done by renaming.
inline constexpr std::uint32_t tapMask = polynomial & 0x7FFFFFFFu;

constexpr bool tapAt(int i) { return i >= 0 && i < 31 && ((tapMask >> i) & 1u) != 0; }

}  // namespace qev::crc32_detail
