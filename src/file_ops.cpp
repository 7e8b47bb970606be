// The portable part of the file layer: how a failure reads to a person.
#include "file_ops.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qev {

std::string describe(const FileError& error) {
  std::string line = error.what();
  line += ": ";
  line += displayPath(error.path());
  if (error.reason() != nullptr) {
    line += ": ";
    line += error.reason();
  }
  if (error.systemError() != 0) {
    line += error.reason() != nullptr ? " [" : ": ";
    line += describeSystemError(error.systemError()) + " (" +
            std::to_string(error.systemError()) + ")";
    if (error.reason() != nullptr) line += "]";
  }
  return line;
}

PackageImage readStandardInput(std::uint64_t maxSize) {
  // Its size is known only at its end: gathered, then copied into an image of
  // exactly that size, as every other package image is.
  const std::uint64_t limit = std::min(maxSize, maxTransferSize);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(65536);
  while (const std::size_t got = readStandardInputSome(chunk)) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (bytes.size() > limit) {
      throw InvalidFileSize(standardInputName(), static_cast<std::int64_t>(bytes.size()));
    }
  }
  if (bytes.empty()) throw InvalidFileSize(standardInputName(), 0);
  PackageImage image(bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.data());
  return image;
}

}  // namespace qev
