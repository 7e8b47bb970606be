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
    const qev::PackageImage image = qev::readWholeFile(argv[1]);
    if (image.size() < qev::minPackageSize) return 1;
    // Same bytes as the installer writes, found from the footer length alone.
    const std::uint64_t length = image.size() - qev::minPrefixLength - qev::packageFooterSize;
    qev::writeFileDurably(temporary, image.data() + qev::minPrefixLength, length, target);
    qev::replaceFile(temporary, target);
    return 0;
  } catch (...) {
    return 1;
  }
}
