#include "installer.h"

#include "package_format.h"

namespace qev {

void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  const std::uint8_t* bytes, std::uint64_t length) {
  const DirectoryLock lock(targetPath);
  writeFileDurably(temporaryPath, bytes, length, targetPath);
  replaceFile(temporaryPath, targetPath);
}

void discardTemporaryFile(const NativePath& temporaryPath) noexcept {
  const DirectoryLock lock(temporaryPath);
  deleteFileQuietly(temporaryPath);
}

int runInstaller(int argc, const NativeChar* const* argv) noexcept {
  if (argc != 3) return exitUsage;

  NativePath targetPath;
  NativePath temporaryPath;
  try {
    targetPath = argv[2];
    temporaryPath = targetPath + installingSuffix;
  } catch (...) {
    return exitFailed;  // out of memory before anything was touched
  }

  try {
    const PackageImage image = readWholeFile(NativePath(argv[1]));
    const PayloadView payload = validatePackage(image.data(), image.size());
    installImage(temporaryPath, targetPath, image.data() + payload.offset, payload.length);
    return exitInstalled;
  } catch (...) {
    // Also removes a temporary file left by an earlier run. The lock taken
    // for the write has been released by unwinding.
    discardTemporaryFile(temporaryPath);
    return exitFailed;
  }
}

}  // namespace qev
