#include "installer.h"

#include "package_format.h"

namespace qev {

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
    writeFileDurably(temporaryPath, image.data() + payload.offset, payload.length, targetPath);
    replaceFile(temporaryPath, targetPath);
    return exitInstalled;
  } catch (...) {
    // Also removes a temporary file left by an earlier run.
    deleteFileQuietly(temporaryPath);
    return exitFailed;
  }
}

}  // namespace qev
