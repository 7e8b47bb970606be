// make_seeds DIR: writes valid and near-valid packages as a seed corpus.
#include <fstream>
#include <string>
#include <vector>

#include "package_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the image with bytes i * 7 + 3 (mod 256), puts applicationSignature over its start, and
// places it after a zero-filled prefix of `prefix` bytes in a buffer sized by packageSizeFor.
Bytes package(std::size_t prefix, std::size_t imageLength) {
  Bytes image(imageLength);
  for (std::size_t i = 0; i < imageLength; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::copy(qev::applicationSignature.begin(), qev::applicationSignature.end(), image.begin());
  Bytes p(qev::packageSizeFor(prefix, imageLength));
  qev::assemblePackage(Bytes(prefix, 0), image, p);
  return p;
}

// Footer fields are located from the last packageFooterSize bytes, whatever the package's length.
std::size_t footerIndex(const Bytes& p, std::uint64_t fieldOffset) {
  return p.size() - qev::packageFooterSize + fieldOffset;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const auto save = [&](const char* name, const Bytes& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const Bytes smallest = package(qev::minPrefixLength, qev::minApplicationLength);
  save("smallest", smallest);
  save("valid-7000", package(600, 7000));
  Bytes b = smallest;
  b.back() = '2';
  save("magic", b);
  b = smallest;
  b[footerIndex(b, qev::footerVersionOffset)] = 2;
  save("version", b);
  // One byte under minApplicationLength, then one under minPrefixLength.
  save("length-63", package(qev::minPrefixLength, qev::minApplicationLength - 1));
  save("prefix-511", package(qev::minPrefixLength - 1, 100));
  b = smallest;
  // The image's first two bytes, right after the prefix, become 'Z' then 'M', the reverse of the
  // fuzz target's check.
  b[qev::minPrefixLength] = 'Z';
  b[qev::minPrefixLength + 1] = 'M';
  save("zm", b);
  b = smallest;
  // One flipped image bit leaves the stored checksum stale.
  b[qev::minPrefixLength + 28] ^= 1;
  save("crc", b);
  b = smallest;
  b.push_back(0);
  save("trailing", b);
  // A zero input one byte shorter than a footer.
  save("short", Bytes(qev::packageFooterSize - 1, 0));
  return 0;
}
