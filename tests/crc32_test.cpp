// Every CRC-32 path this CPU can run, against independent oracles: zlib and
// the published check values.
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "crc32_paths.h"
#include "package_format.h"
#include "test_support.h"

namespace qev {
namespace {

using internal::crc32BestPath;
using internal::Crc32Path;
using internal::crc32PathAvailable;
using internal::crc32PathName;

std::uint32_t oracle(const std::uint8_t* bytes, std::uint64_t length) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (length > 0) {  // zlib takes at most a uInt per call
    const uInt n = static_cast<uInt>(length > (1u << 30) ? (1u << 30) : length);
    crc = ::crc32(crc, bytes, n);
    bytes += n;
    length -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

class Crc32PathTest : public testing::TestWithParam<Crc32Path> {
 protected:
  void SetUp() override {
    if (!crc32PathAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  }
  std::uint32_t crc(const std::uint8_t* bytes, std::uint64_t length) const {
    return internal::crc32Using(GetParam(), {bytes, length});
  }
};

TEST_P(Crc32PathTest, PublishedVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(crc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc(nullptr, 0), 0u);
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(crc(zeros.data(), zeros.size()), 0x190A55ADu);
}

// Every length in ranges around the places where the fast paths change how
// they work: the simple loop for short inputs and tails, one round of all
// streams (portable: 64 x 64 bytes, SSE2 and NEON: 128 x 64, AVX2: 256 x 32,
// AVX-512: 512 x 64) with a head padded in front, several rounds (with the
// skip between them), and 16 rounds.
TEST_P(Crc32PathTest, EveryLengthAroundTheBoundaries) {
  struct Range {
    const char* name;
    std::uint64_t from;
    std::uint64_t to;  // inclusive
  };
  const Range ranges[] = {
      {"empty to a few KiB", 0, 3 * 1024},
      {"one portable round", 4096 - 300, 4096 + 300},
      {"one AVX2, SSE2 or NEON round", 8192 - 300, 8192 + 300},
      {"two AVX2 rounds", 16384 - 40, 16384 + 40},
      {"one AVX-512 round", 32768 - 300, 32768 + 300},
      {"two AVX-512 rounds", 65536 - 40, 65536 + 40},
      {"16 AVX2 rounds", 131072 - 40, 131072 + 40},
      {"16 AVX-512 rounds", 524288 - 40, 524288 + 40},
  };
  // Room for the longest length plus the largest misaligned start.
  const std::vector<std::uint8_t> data = test::randomBytes(524288 + 40 + 61, 1);
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    for (std::uint64_t length = range.from; length <= range.to; ++length) {
      const std::size_t start = length % 61;  // misaligned in varying ways
      ASSERT_EQ(crc(data.data() + start, length), oracle(data.data() + start, length))
          << "length " << length << " start " << start;
    }
  }
}

// Whole numbers of 32 KiB rounds (AVX-512's round, a multiple of every
// other engine's) and a few bytes either side, from several starts: a whole
// number of rounds is read in place with the preset in the starting state,
// anything else is padded in front with the preset in the data, and one to
// three bytes over go through the simple loop first. Many rounds check the
// skip between them.
TEST_P(Crc32PathTest, WholeRoundsAndAFewBytesEitherSide) {
  constexpr std::uint64_t round = 32 * 1024;
  const std::uint64_t rounds[] = {1, 2, 3, 5, 8, 16, 17, 33, 64};
  const std::int64_t deltas[] = {-4, -1, 0, 1, 2, 3, 4, 5};
  const std::size_t starts[] = {0, 1, 3, 4, 31, 64, 4093};
  const std::vector<std::uint8_t> data = test::randomBytes(64 * round + 5 + 4093, 4);
  for (const std::uint64_t count : rounds) {
    for (const std::int64_t delta : deltas) {
      const std::uint64_t length = count * round + static_cast<std::uint64_t>(delta);
      for (const std::size_t start : starts) {
        ASSERT_EQ(crc(data.data() + start, length), oracle(data.data() + start, length))
            << "rounds " << count << " delta " << delta << " start " << start;
      }
    }
  }
}

TEST_P(Crc32PathTest, RandomLengthsAndMisalignedStarts) {
  const std::vector<std::uint8_t> data = test::randomBytes(5 << 20, 1);
  std::mt19937 engine(17);
  std::vector<std::uint64_t> lengths = {1 << 20, (1 << 20) + 3, 5 << 19};
  for (int i = 0; i < 40; ++i) lengths.push_back(engine() % (data.size() - 64));
  for (const std::uint64_t length : lengths) {
    const std::size_t start = engine() % 64;
    ASSERT_EQ(crc(data.data() + start, length), oracle(data.data() + start, length))
        << "start " << start << " length " << length;
  }
}

// All ones and all zeros: inputs where a mistake in the preset, the padding
// or the join would not be hidden by random data.
TEST_P(Crc32PathTest, ConstantBytes) {
  for (const std::uint8_t value : {0x00, 0xFF}) {
    for (const std::uint64_t length : {300u, 40000u, 600000u}) {
      SCOPED_TRACE(testing::Message() << "value " << int(value) << " length " << length);
      const std::vector<std::uint8_t> data(length, value);
      EXPECT_EQ(crc(data.data(), length), oracle(data.data(), length));
    }
  }
}

TEST_P(Crc32PathTest, NearTheLargestPackage) {
  const std::vector<std::uint8_t> data = test::randomBytes(maxPackageSize - 544 + 7, 2);
  EXPECT_EQ(crc(data.data() + 7, data.size() - 7), oracle(data.data() + 7, data.size() - 7));
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32PathTest, testing::ValuesIn(internal::crc32Paths),
                         [](const testing::TestParamInfo<Crc32Path>& info) {
                           return std::string(crc32PathName(info.param));
                         });

TEST(Crc32, UsesTheBestAvailablePath) {
  const std::vector<std::uint8_t> data = test::randomBytes(300000, 3);
  EXPECT_EQ(crc32(data), oracle(data.data(), data.size()));
  const Crc32Path widest = crc32PathAvailable(Crc32Path::avx512)     ? Crc32Path::avx512
                           : crc32PathAvailable(Crc32Path::avx2Gfni) ? Crc32Path::avx2Gfni
                           : crc32PathAvailable(Crc32Path::sse2)     ? Crc32Path::sse2
                           : crc32PathAvailable(Crc32Path::neon)     ? Crc32Path::neon
                                                                     : Crc32Path::portable;
  EXPECT_EQ(crc32BestPath(), widest);
}

}  // namespace
}  // namespace qev
