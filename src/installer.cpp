#include "installer.h"

namespace qev {

// By hand rather than with std::filesystem::path: that class alone would
// pull hundreds of kilobytes of locale code into the static Windows build.
bool namesFile(const NativePath& targetPath) {
  constexpr NativeChar preferred = std::filesystem::path::preferred_separator;
  constexpr bool windowsPaths = preferred != '/';
  const auto isSeparator = [&](NativeChar c) { return c == '/' || c == preferred; };
  std::size_t start = 0;
  for (std::size_t i = 0; i < targetPath.size(); ++i) {
    if (isSeparator(targetPath[i])) start = i + 1;
  }
  // "C:" alone names a drive's current directory, not a file.
  if (windowsPaths && start == 0 && targetPath.size() >= 2 && targetPath[1] == ':') start = 2;
  const NativePath::size_type length = targetPath.size() - start;
  const auto dotsOnly = [&] {
    for (std::size_t i = start; i < targetPath.size(); ++i) {
      if (targetPath[i] != '.') return false;
    }
    return true;
  };
  // Empty (or ending in a separator), ".", "..".
  return length != 0 && !(length <= 2 && dotsOnly());
}

void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  std::span<const std::uint8_t> bytes) {
  // A name lost at the last moment to another installer's removal of a
  // leftover is a race, not a failure: write again, a bounded number of times.
  constexpr int attempts = 4;
  for (int attempt = 1;; ++attempt) {
    try {
      replaceFile(writeFileDurably(temporaryPath, bytes, targetPath), targetPath);
      return;
    } catch (const TemporaryNameLost&) {
      if (attempt == attempts) throw;
    }
  }
}

}  // namespace qev
