#include "installer.h"

namespace qev {

void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  std::span<const std::uint8_t> bytes) {
  const DirectoryLock lock(targetPath);
  writeFileDurably(temporaryPath, bytes, targetPath);
  replaceFile(temporaryPath, targetPath);
}

void discardTemporaryFile(const NativePath& temporaryPath) noexcept {
  const DirectoryLock lock(temporaryPath);
  deleteFileQuietly(temporaryPath);
}

}  // namespace qev
