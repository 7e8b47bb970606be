#include "installer.h"

namespace qev {

bool namesFile(const NativePath& targetPath) {
  const std::filesystem::path path(targetPath);
  if (!path.has_filename()) return false;  // empty, or ends with a separator
  const NativePath name = path.filename().native();
  const NativeChar dot = '.';
  return name != NativePath(1, dot) && name != NativePath(2, dot);
}

void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  std::span<const std::uint8_t> bytes) {
  replaceFile(writeFileDurably(temporaryPath, bytes, targetPath), targetPath);
}

}  // namespace qev
