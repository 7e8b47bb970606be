// The command-line helpers of the programs that explain themselves
// (package_tool, package_update); package_extract, which prints nothing,
// does not link them.
#include <cstdio>

#include "installer.h"
#include "program_entry.h"

namespace qev {

bool isArgument(const NativeChar* arg, const char* ascii) noexcept {
  for (; *ascii; ++arg, ++ascii) {
    if (*arg != static_cast<NativeChar>(*ascii)) return false;
  }
  return *arg == 0;
}

std::string shownArgument(const NativePath& argument) { return "'" + displayPath(argument) + "'"; }

int reportUsageError(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, what.c_str(), program);
  return exitUsage;
}

}  // namespace qev
