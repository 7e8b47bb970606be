// io_floor calloc|large PACKAGE TARGET: the same file work as package_extract
// (read the whole package, write the image beside the target, fsync, rename,
// fsync the directory) with no validation, to measure the installer against.
//   calloc: the package read into a plain calloc'ed buffer (4 KiB pages),
//           the naive floor;
//   large:  into a buffer on large pages wherever the system grants them,
//           whatever the package's size.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "file_ops.h"
#include "installer.h"
#include "package_format.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode != "calloc" && mode != "large") {
    std::fputs("usage: io_floor calloc|large PACKAGE TARGET\n", stderr);
    return 2;
  }
  qev::setLargePages(mode == "large" ? qev::LargePages::always : qev::LargePages::refused);
  try {
    // Through std::filesystem::path: a native path is wide on Windows.
    const qev::NativePath package = std::filesystem::path(argv[2]).native();
    const qev::NativePath target = std::filesystem::path(argv[3]).native();
    const qev::NativePath temporary = target + qev::installingSuffix;
    const qev::PackageImage image = qev::readWholeFile(package, qev::maxPackageSize);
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
