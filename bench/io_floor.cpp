// io_floor PACKAGE TARGET: the same file work as package_extract (read the
// whole package, write the image beside the target, fsync, rename, fsync the
// directory) with no validation, to measure the installer against.
#include <cstdio>

#include "file_ops.h"
#include "installer.h"
#include "package_format.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: io_floor PACKAGE TARGET\n", stderr);
    return 2;
  }
  try {
    const qev::NativePath target = argv[2];
    const qev::NativePath temporary = target + qev::installingSuffix;
    const qev::PackageImage image = qev::readWholeFile(argv[1], qev::maxPackageSize);
    if (image.size() < qev::minPackageSize) return 1;
    // The bench's packages have the default 512-byte prefix, so these are the
    // bytes the installer writes, found without reading the footer.
    const std::uint64_t length = image.size() - qev::minPrefixLength - qev::packageFooterSize;
    qev::installImage(temporary, target, image.bytes().subspan(qev::minPrefixLength, length));
    return 0;
  } catch (...) {
    return 1;
  }
}
