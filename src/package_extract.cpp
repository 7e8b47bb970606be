// package_extract PACKAGE TARGET: installs the application image carried in
// PACKAGE over TARGET. Prints nothing; the exit status is the whole report:
// 0 installed, 1 failed (target unchanged, no temporary file), 2 usage.
#include "installer.h"
#include "program_entry.h"

namespace qev {

int programMain(int argc, const NativeChar* const* argv) {
  if (argc != 3) return exitUsage;
  try {
    return runInstall(NativePath(argv[1]), NativePath(argv[2]));
  } catch (...) {
    return exitFailed;  // out of memory copying the arguments: nothing touched
  }
}

}  // namespace qev
