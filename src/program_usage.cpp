// What the programs that explain themselves (package_tool, package_update)
// share: their command-line helpers and the words for a failed install.
// package_extract, which prints nothing, does not link them.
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

std::string shownArgument(const NativePath& argument) {
  // Appended piece by piece: for "'" + text, GCC 12 at -O3 warns of an
  // overlapping copy that cannot happen (-Wrestrict).
  std::string shown = displayPath(argument);
  shown.insert(shown.begin(), '\'');
  shown.push_back('\'');
  return shown;
}

std::string explainFailure(const std::exception_ptr& failure, const NativePath& packagePath) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileError& e) {
    return describe(e);
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    // A validation failure: its message is about the package.
    return std::string(e.what()) + ": " + displayPath(packagePath);
  } catch (...) {
    return "Unknown failure";  // runInstall gives none
  }
}

int reportUsageError(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, what.c_str(), program);
  return exitUsage;
}

}  // namespace qev
