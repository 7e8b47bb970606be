// The portable part of the file layer: how a failure reads to a person.
#include "file_ops.h"

#include <string>

namespace qev {

std::string describe(const FileError& error) {
  std::string line = error.what();
  line += ": ";
  line += displayPath(error.path());
  if (error.systemError() != 0) {
    line += ": " + describeSystemError(error.systemError()) + " (" +
            std::to_string(error.systemError()) + ")";
  } else if (error.reason() != nullptr) {
    line += ": ";
    line += error.reason();
  }
  return line;
}

}  // namespace qev
