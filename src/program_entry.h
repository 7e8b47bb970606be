// The entry of each program: program_entry.cpp holds the platform's main (a
// wide-character wmain on Windows) and hands the arguments, exactly as the
// platform delivered them, to the program's own programMain.
#pragma once

#include <exception>
#include <string>

#include "file_ops.h"

namespace qev {

// Defined once by each program; its result is the process exit status.
int programMain(int argc, const NativeChar* const* argv);

// For the programs that explain themselves (program_usage.cpp).

// Whether the argument `arg` is exactly the ASCII text `ascii`.
bool isArgument(const NativeChar* arg, const char* ascii) noexcept;

// A usage error found in the command line: what was wrong, in one line.
struct UsageError {
  std::string what;
};

// An argument as a message shows it: in UTF-8, within single quotes.
std::string shownArgument(const NativePath& argument);

// What made runInstall fail, in one line for a person (package_tool install
// prints it, package_update logs it): a FileError as describe() gives it, a
// validation failure as its message and the package's path, "Out of memory".
std::string explainFailure(const std::exception_ptr& failure, const NativePath& packagePath);

// A usage error of the programs that explain themselves: one line naming
// the mistake, "PROGRAM: WHAT", then where the whole usage is, on standard
// error. Returns exitUsage.
int reportUsageError(const char* program, const std::string& what);

}  // namespace qev
