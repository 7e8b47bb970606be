// The installer's one run sequence, shared by the POSIX main and the
// Windows wmain.
#pragma once

#include "file_ops.h"

namespace qev {

// Appended verbatim to the target path to name the temporary file, which
// therefore always lies in the target's directory.
inline constexpr NativeChar installingSuffix[] = {'.', 'i', 'n', 's', 't', 'a',
                                                  'l', 'l', 'i', 'n', 'g', '\0'};

inline constexpr int exitInstalled = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;

// Writes `bytes` durably under `temporaryPath` and moves that file over
// `targetPath`, holding the directory lock throughout.
void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  const std::uint8_t* bytes, std::uint64_t length);

// After a failure: deletes the temporary file, first waiting for any other
// installer that is working in the same directory to finish.
void discardTemporaryFile(const NativePath& temporaryPath) noexcept;

// argv[1] is the package, argv[2] the target. Prints nothing; the exit
// status is the whole report.
int runInstaller(int argc, const NativeChar* const* argv) noexcept;

}  // namespace qev
