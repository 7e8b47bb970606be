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

TEST_P(Crc32PathTest, RandomLengthsAndMisalignedStarts) {
  const std::vector<std::uint8_t> data = test::randomBytes(5 << 20, 1);
  std::mt19937 engine(17);
  std::vector<std::uint64_t> lengths = {1,     63,     64,      6143,          6144,
                                        6145,  12288,  12289,   24575,         24576,
                                        24577, 100000, 1 << 20, (1 << 20) + 3, 5 << 19};
  for (int i = 0; i < 40; ++i) lengths.push_back(engine() % (data.size() - 64));
  for (const std::uint64_t length : lengths) {
    const std::size_t start = engine() % 64;
    ASSERT_EQ(crc(data.data() + start, length), oracle(data.data() + start, length))
        << "start " << start << " length " << length;
  }
}

TEST_P(Crc32PathTest, NearTheLargestPackage) {
  const std::vector<std::uint8_t> data = test::randomBytes(maxPackageSize - 544 + 7, 2);
  EXPECT_EQ(crc(data.data() + 7, data.size() - 7), oracle(data.data() + 7, data.size() - 7));
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32PathTest,
                         testing::Values(Crc32Path::simple, Crc32Path::avx2, Crc32Path::avx512),
                         [](const testing::TestParamInfo<Crc32Path>& info) {
                           return std::string(crc32PathName(info.param));
                         });

TEST(Crc32, UsesTheBestAvailablePath) {
  const std::vector<std::uint8_t> data = test::randomBytes(300000, 3);
  EXPECT_EQ(crc32(data), oracle(data.data(), data.size()));
  EXPECT_TRUE(crc32PathAvailable(crc32BestPath()));
}

}  // namespace
}  // namespace qev
