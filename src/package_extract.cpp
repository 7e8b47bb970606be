// package_extract PACKAGE TARGET: installs the application image carried in
// PACKAGE over TARGET. Prints nothing; the exit status is the whole report:
// 0 installed, 1 failed (target unchanged, no temporary file), 2 usage.
#include "installer.h"
#include "package_format.h"
#include "program_entry.h"

namespace qev {
namespace {

constexpr int exitInstalled = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// The file layer reads the whole package in one call.
static_assert(maxPackageSize <= maxTransferSize);
// A termination signal during the write is a failure like any other.
static_assert(terminatedExitStatus == exitFailed);

}  // namespace

int programMain(int argc, const NativeChar* const* argv) {
  if (argc != 3) return exitUsage;

  NativePath targetPath;
  NativePath temporaryPath;
  try {
    targetPath = argv[2];
    // A target that names no file would make the temporary name a bare
    // ".installing", which the failure path would then delete.
    if (!namesFile(targetPath)) return exitFailed;
    temporaryPath = targetPath + installingSuffix;
  } catch (...) {
    return exitFailed;  // out of memory before anything was touched
  }

  try {
    const PackageImage image = readWholeFile(NativePath(argv[1]), maxPackageSize);
    const PayloadView payload = validatePackage(image.bytes());
    installImage(temporaryPath, targetPath, payloadBytes(image.bytes(), payload));
    return exitInstalled;
  } catch (...) {
    // Also removes a temporary file left by an earlier run; one that another
    // installer is working on is left to it.
    deleteFileQuietly(temporaryPath);
    return exitFailed;
  }
}

}  // namespace qev
