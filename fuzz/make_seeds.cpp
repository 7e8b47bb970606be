// make_seeds DIR: writes valid and near-valid packages as a seed corpus.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "package_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes package(std::size_t prefix, std::size_t imageLength) {
  Bytes p(prefix + imageLength + qev::packageFooterSize, 0);
  for (std::size_t i = 0; i < imageLength; ++i)
    p[prefix + i] = static_cast<std::uint8_t>(i * 7 + 3);
  p[prefix] = 'M';
  p[prefix + 1] = 'Z';
  qev::PackageFooter footer;
  footer.applicationLength = imageLength;
  footer.applicationChecksum = qev::crc32(p.data() + prefix, imageLength);
  footer.formatVersion = qev::supportedFormatVersion;
  footer.magic = qev::packageMagic;
  qev::encodeFooter(footer, p.data() + p.size() - qev::packageFooterSize);
  return p;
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
  const Bytes smallest = package(512, 64);
  save("smallest", smallest);
  save("valid-7000", package(600, 7000));
  Bytes b = smallest;
  b[b.size() - 1] = '2';
  save("magic", b);
  b = smallest;
  b[b.size() - 20] = 2;
  save("version", b);
  save("length-63", package(512, 63));
  save("prefix-511", package(511, 100));
  b = smallest;
  b[512] = 'Z';
  b[513] = 'M';
  save("zm", b);
  b = smallest;
  b[540] ^= 1;
  save("crc", b);
  b = smallest;
  b.push_back(0);
  save("trailing", b);
  save("short", Bytes(31, 0));
  return 0;
}
