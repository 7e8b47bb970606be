/*
 * Checks package validation, footer encoding and the CRC-32 routine against hand-built byte
 * buffers. A parameterised suite builds each package lazily through a lambda and runs
 * validatePackage. A valid case must get a view that ends exactly at the 32-byte footer. An
 * invalid case must throw with the message naming the first check that fails. Helpers patch footer
 * fields in place, little-endian, through test::footerIndex, and mutate works on copies of one
 * shared smallest package so each case changes a single thing.
 */
#include "package_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "crc32.h"
#include "test_support.h"

namespace qev {
namespace {

using test::Bytes;
using test::makeImage;
using test::makePackage;

// Writes the 8-byte length low byte first into the footer's length field; for example 600 (0x258)
// becomes 0x58, 0x02 and six zero bytes.
void setLength(Bytes& p, std::uint64_t length) {
  for (int i = 0; i < 8; ++i)
    p[test::footerIndex(p, footerLengthOffset) + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// Same little-endian writing for the 4-byte version field, so 1 becomes 0x01 followed by three
// zeros.
void setVersion(Bytes& p, std::uint32_t version) {
  for (int i = 0; i < 4; ++i)
    p[test::footerIndex(p, footerVersionOffset) + i] =
        static_cast<std::uint8_t>(version >> (8 * i));
}

// One row of the table; build runs only when its case executes, so each case gets its own fresh
// buffer.
struct ValidationCase {
  std::string name;
  std::function<Bytes()> build;
  std::string expected;  // empty: valid
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, FirstFailingCheckNamesTheFault) {
  const Bytes package = GetParam().build();
  if (GetParam().expected.empty()) {
    const PayloadView view = validatePackage(package);
    // A valid view must end exactly where the footer starts: for smallest, 512 + 64 + 32 = 608
    // bytes in all.
    EXPECT_EQ(view.offset + view.length + packageFooterSize, package.size());
    EXPECT_GE(view.offset, minPrefixLength);
  } else {
    test::expectFailure([&] { validatePackage(package); }, GetParam().expected);
  }
}

// The smallest valid package, a 64-byte image behind the default prefix plus the footer, 608
// bytes; most mutations below start from a copy of it.
const Bytes smallest = makePackage(makeImage(64));

// A buffer that is nothing but a footer: length, version 1 and the magic at bytes 16 to 31, with
// the checksum left zero. With length 0 it gets past the size and footer checks and fails on the
// length.
Bytes footerOnly(std::uint64_t length) {
  Bytes p(32, 0);
  setLength(p, length);
  setVersion(p, 1);
  std::memcpy(p.data() + 16, packageMagic.data(), 16);
  return p;
}

// Takes the package by value, so the shared smallest is never altered by a case.
Bytes mutate(Bytes p, const std::function<void(Bytes&)>& change) {
  change(p);
  return p;
}

// Cases follow the order of the checks: total size, footer magic and version, application length,
// prefix and image signature, then checksum.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ValidationTest,
    testing::Values(
        ValidationCase{"N31", [] { return Bytes(31, 0); }, "Invalid package length"},
        ValidationCase{"N0", [] { return Bytes(); }, "Invalid package length"},
        ValidationCase{"N32FooterWithL0", [] { return footerOnly(0); },
                       "Invalid application length"},
        ValidationCase{"Smallest608", [] { return smallest; }, ""},
        ValidationCase{"MagicLowerCase",
                       [] {
                         return mutate(smallest, [](Bytes& p) {
                           p[test::footerIndex(p, footerMagicOffset)] = 'q';
                         });
                       },
                       "Missing package footer"},
        ValidationCase{"MagicShiftedByTrailingByte",
                       [] { return mutate(smallest, [](Bytes& p) { p.push_back(0); }); },
                       "Missing package footer"},
        ValidationCase{"Version0",
                       [] { return mutate(smallest, [](Bytes& p) { setVersion(p, 0); }); },
                       "Missing package footer"},
        ValidationCase{"Version2",
                       [] { return mutate(smallest, [](Bytes& p) { setVersion(p, 2); }); },
                       "Missing package footer"},
        ValidationCase{"L63", [] { return makePackage(makeImage(63)); },
                       "Invalid application length"},
        ValidationCase{"L64", [] { return makePackage(makeImage(64)); }, ""},
        ValidationCase{
            "LPastStart",
            [] { return mutate(smallest, [](Bytes& p) { setLength(p, p.size() - 31); }); },
            "Invalid application length"},
        ValidationCase{
            "LTopBitSet",
            [] { return mutate(smallest, [](Bytes& p) { setLength(p, (1ull << 63) | 64); }); },
            "Invalid application length"},
        ValidationCase{"LEqualsNMinus32NoPrefix", [] { return makePackage(makeImage(600), 0); },
                       "Invalid application payload"},
        ValidationCase{"P511", [] { return makePackage(makeImage(100), 511); },
                       "Invalid application payload"},
        ValidationCase{"P512", [] { return makePackage(makeImage(100), 512); }, ""},
        ValidationCase{"SignatureLowerCase",
                       [] {
                         // The image signature is compared case-sensitively, so 'mz' fails here
                         // just as the swapped 'ZM' does below.
                         Bytes image = makeImage(64);
                         image[0] = 'm';
                         image[1] = 'z';
                         return makePackage(image);
                       },
                       "Invalid application payload"},
        ValidationCase{"SignatureSwapped",
                       [] {
                         Bytes image = makeImage(64);
                         image[0] = 'Z';
                         image[1] = 'M';
                         return makePackage(image);
                       },
                       "Invalid application payload"},
        ValidationCase{"CrcBigEndian",
                       [] {
                         return mutate(smallest, [](Bytes& p) {
                           const std::size_t crc = test::footerIndex(p, footerChecksumOffset);
                           // Reversing the four checksum bytes stores the same CRC big-endian,
                           // which must not match, since the field is read low byte first.
                           std::swap(p[crc], p[crc + 3]);
                           std::swap(p[crc + 1], p[crc + 2]);
                         });
                       },
                       "Application checksum failed"},
        ValidationCase{"OneImageByteChanged",
                       [] { return mutate(smallest, [](Bytes& p) { p[512 + 40] ^= 0x01; }); },
                       "Application checksum failed"},
        ValidationCase{"LastImageByteChanged",
                       [] {
                         // footerIndex(p, 0) is where the footer starts, so the byte before it is
                         // the image's last; flipping its top bit must change the CRC.
                         return mutate(smallest,
                                       [](Bytes& p) { p[test::footerIndex(p, 0) - 1] ^= 0x80; });
                       },
                       "Application checksum failed"},
        ValidationCase{"PrefixContentIgnored",
                       [] {
                         // Random bytes over the whole 700-byte prefix still validate: only the
                         // prefix's length matters, not its content.
                         Bytes p = makePackage(makeImage(200), 700);
                         const Bytes noise = test::randomBytes(700, 9);
                         std::copy(noise.begin(), noise.end(), p.begin());
                         return p;
                       },
                       ""}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST(Validation, SizeAboveLimitFailsBeforeAnyByteIsRead) {
  // Only the footer's 32 bytes exist; validation must reject on size alone.
  const Bytes buffer(32, 0);
  // The span claims maxPackageSize + 1 bytes over a 32-byte buffer, so reading any footer or image
  // byte would run past the real memory.
  test::expectFailure([&] { validatePackage(std::span(buffer.data(), maxPackageSize + 1)); },
                      "Invalid package length");
}

// With a 4096-byte prefix the view must start at 4096 and its bytes must equal the image exactly.
TEST(Validation, ViewCoversExactlyTheImage) {
  const Bytes image = makeImage(1000, 7);
  const Bytes package = makePackage(image, 4096);
  const PayloadView view = validatePackage(package);
  EXPECT_EQ(view.offset, 4096u);
  EXPECT_EQ(Bytes(package.begin() + view.offset, package.begin() + view.offset + view.length),
            image);
}

TEST(Footer, EncodeDecodeRoundTripIsLittleEndian) {
  PackageFooter footer;
  footer.applicationLength = 0x0102030405060708ull;
  footer.applicationChecksum = 0xA1B2C3D4u;
  footer.formatVersion = 1;
  footer.magic = packageMagic;
  std::uint8_t bytes[33] = {};
  // Starting one byte into the array puts the footer at an odd address, so encode and decode are
  // exercised without alignment.
  const std::span<std::uint8_t, packageFooterSize> misaligned(bytes + 1, packageFooterSize);
  encodeFooter(footer, misaligned);
  // Length 0x0102030405060708 lands low byte first: 0x08 at footer offset 0 (array index 1), 0x01
  // at offset 7 (index 8).
  EXPECT_EQ(bytes[1], 0x08);
  EXPECT_EQ(bytes[8], 0x01);
  // The checksum follows at footer offset 8 (index 9), lowest byte 0xD4 first; the version sits at
  // offset 12 and the magic text at offset 16.
  EXPECT_EQ(bytes[9], 0xD4);
  EXPECT_EQ(bytes[13], 0x01);
  EXPECT_EQ(std::memcmp(bytes + 17, "QEVPACKAGE000001", 16), 0);
  const PackageFooter back = decodeFooter(misaligned);
  EXPECT_EQ(back.applicationLength, footer.applicationLength);
  EXPECT_EQ(back.applicationChecksum, footer.applicationChecksum);
  EXPECT_EQ(back.formatVersion, footer.formatVersion);
  EXPECT_EQ(back.magic, footer.magic);
}

// Published CRC-32 (IEEE 802.3 / zlib) check values.
TEST(Crc32, PublishedVectors) {
  const struct {
    std::string input;
    std::uint32_t crc;
  } vectors[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const auto& v : vectors) {
    // Each input is passed by data() and size(), so the 32-byte all-zero vector keeps its full
    // length despite the NULs.
    EXPECT_EQ(
        crc32(std::span(reinterpret_cast<const std::uint8_t*>(v.input.data()), v.input.size())),
        v.crc)
        << "input of " << v.input.size() << " bytes";
  }
}

TEST(Crc32, MatchesZlibOnRandomLengthsAndOffsets) {
  // One MiB of seeded random bytes; together with the fixed engine seed, any mismatch repeats on
  // every run.
  const Bytes data = test::randomBytes(1 << 20, 42);
  std::mt19937 engine(5);
  for (int i = 0; i < 200; ++i) {
    const std::size_t start = engine() % 64;
    // Start offsets 0 to 63 cover unaligned beginnings; lengths stay under 5000, except round 0,
    // which runs from start to the buffer's end.
    const std::size_t length = (i == 0) ? data.size() - start : engine() % 5000;
    const auto expected =
        static_cast<std::uint32_t>(::crc32(0L, data.data() + start, static_cast<uInt>(length)));
    ASSERT_EQ(crc32(std::span(data).subspan(start, length)), expected) << start << "+" << length;
  }
}

}  // namespace
}  // namespace qev
