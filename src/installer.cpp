#include "installer.h"

#include "package_format.h"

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

// The file layer reads the whole package in one call.
static_assert(maxPackageSize <= maxTransferSize);
// A signal during the write is a failure like any other.
static_assert(terminatedExitStatus == exitFailed);

int runInstall(const NativePath& packagePath, const NativePath& targetPath,
               std::exception_ptr* failure) noexcept {
  const auto keep = [&] {
    if (failure) *failure = std::current_exception();
  };
  NativePath temporaryPath;
  try {
    // A target that names no file would make the temporary name a bare
    // ".installing", which the failure path would then delete.
    if (!namesFile(targetPath)) {
      failFileOperation(createFailedMessage, targetPath, "it names no file");
    }
    temporaryPath = targetPath + installingSuffix;
    // A package at the temporary name (or another name for that file) would
    // be removed as a leftover, by the claim or by the failure path: it is
    // refused while nothing has been touched. A link there that leads to the
    // package is only a name, removed like any other link.
    if (namesSameFile(packagePath, temporaryPath, FinalLink::asItself)) {
      failFileOperation(createFailedMessage, temporaryPath, "it is the package itself");
    }
  } catch (...) {
    keep();  // before anything was touched
    return exitFailed;
  }

  try {
    const PackageImage image = readWholeFile(packagePath, maxPackageSize);
    const PayloadView payload = validatePackage(image.bytes());
    if (namesSameFile(packagePath, targetPath)) {
      failFileOperation(replaceFailedMessage, targetPath, "it is the package itself");
    }
    installImage(temporaryPath, targetPath, payloadBytes(image.bytes(), payload));
    return exitInstalled;
  } catch (...) {
    keep();
    // Also removes a temporary file left by an earlier run; one that another
    // installer is working on is left to it.
    deleteFileQuietly(temporaryPath);
    return exitFailed;
  }
}

}  // namespace qev
