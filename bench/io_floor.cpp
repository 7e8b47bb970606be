// The I/O floor, with no validation at all, to measure the installer against.
//   io_floor calloc|large PACKAGE TARGET
//     the same file work as package_extract (read the whole package, write
//     the image beside the target, fsync, rename, fsync the directory), the
//     package read into
//       calloc: a plain calloc'ed buffer (base pages): the naive floor;
//       large:  a buffer on large pages wherever the system grants them,
//               whatever the package's size.
//   io_floor read PACKAGE [ROUNDS]
//     only the read into a fresh buffer, ROUNDS (default 40) times each way,
//     alternating, in one process; prints the fastest and the median time of
//     each and their ratio: where asking for large pages starts to pay.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "file_ops.h"
#include "installer.h"
#include "package_format.h"

namespace {

// Through std::filesystem::path: a native path is wide on Windows.
qev::NativePath nativePath(const char* argument) {
  return std::filesystem::path(argument).native();
}

int installFloor(const qev::NativePath& package, const qev::NativePath& target) {
  const qev::NativePath temporary = target + qev::installingSuffix;
  const qev::PackageImage image = qev::readWholeFile(package, qev::maxPackageSize);
  if (image.size() < qev::minPackageSize) return 1;
  // The bench's packages have the default 512-byte prefix, so these are the
  // bytes the installer writes, found without reading the footer.
  const std::uint64_t length = image.size() - qev::minPrefixLength - qev::packageFooterSize;
  qev::installImage(temporary, target, image.bytes().subspan(qev::minPrefixLength, length));
  return 0;
}

int compareReads(const qev::NativePath& package, int rounds) {
#ifdef __GLIBC__
  // As in a fresh installer, every buffer must be fresh memory from the
  // system: glibc would otherwise raise its mmap threshold after the first
  // free and hand the next buffers out of its heap, already faulted in.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  using Clock = std::chrono::steady_clock;
  std::vector<double> times[2];
  std::uint64_t size = 0;
  bool granted = false;
  for (int round = 0; round < rounds; ++round) {
    for (int large = 0; large < 2; ++large) {
      qev::setLargePages(large ? qev::LargePages::always : qev::LargePages::refused);
      const auto start = Clock::now();
      const qev::PackageImage image = qev::readWholeFile(package, qev::maxPackageSize);
      times[large].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      size = image.size();
      if (large) granted = image.largePages();
    }
  }
  for (auto& t : times) std::sort(t.begin(), t.end());
  std::printf("%llu bytes, %d alternating rounds, large pages %s\n",
              static_cast<unsigned long long>(size), rounds, granted ? "granted" : "refused");
  const char* names[2] = {"calloc", "large "};
  for (int large = 0; large < 2; ++large) {
    std::printf("  %s  min %9.1f us  median %9.1f us\n", names[large], times[large].front(),
                times[large][times[large].size() / 2]);
  }
  std::printf("  large/calloc  min %.3f  median %.3f\n", times[1].front() / times[0].front(),
              times[1][times[1].size() / 2] / times[0][times[0].size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  try {
    if ((mode == "calloc" || mode == "large") && argc == 4) {
      qev::setLargePages(mode == "large" ? qev::LargePages::always : qev::LargePages::refused);
      return installFloor(nativePath(argv[2]), nativePath(argv[3]));
    }
    if (mode == "read" && (argc == 3 || argc == 4)) {
      return compareReads(nativePath(argv[2]), argc == 4 ? std::max(1, std::atoi(argv[3])) : 40);
    }
  } catch (...) {
    return 1;
  }
  std::fputs("usage: io_floor calloc|large PACKAGE TARGET\n       io_floor read PACKAGE [ROUNDS]\n",
             stderr);
  return 2;
}
