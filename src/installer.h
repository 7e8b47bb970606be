// The safe-write procedure: an image is written in full beside its final name,
// flushed, and moved over that name in one step, so the name never points at
// a half-written file. Used by package_extract for the application and by
// package_tool for the packages it makes. And the installer's run sequence,
// which package_extract and package_tool install both run.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include "file_ops.h"

namespace qev {

// Appended verbatim to the target path to name the temporary file, which
// therefore always lies in the target's directory.
inline constexpr NativeChar installingSuffix[] = {'.', 'i', 'n', 's', 't', 'a',
                                                  'l', 'l', 'i', 'n', 'g', '\0'};

// Whether `targetPath` names a file: not empty, not ending in a directory
// separator, not "." or "..". For anything else the temporary name would be
// ".installing" in some directory, a name that belongs to nobody's target.
bool namesFile(const NativePath& targetPath);

// Writes `bytes` durably under `temporaryPath` and moves that file over
// `targetPath`. Throws the file layer's failures, after deleting the
// temporary file this call created.
//
// When installers meet: the temporary file is held (see TemporaryFile) from
// before its first byte until the move is durable, so a second installer of
// the same target waits (bounded) for the first to finish rather than
// putting its file under the first one's move. A termination signal during
// the write removes the temporary file; during the move it is deferred.
void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  std::span<const std::uint8_t> bytes);

// The installer's exit statuses.
inline constexpr int exitInstalled = 0;  // the target holds the new image, durably
inline constexpr int exitFailed = 1;     // the target is as it was; no temporary file
inline constexpr int exitUsage = 2;      // not exactly two arguments; nothing touched

// The run sequence: loads the package, validates it, installs its image over
// the target, and after any failure deletes the target's temporary file (a
// leftover of an earlier run too, never another installer's live one).
// Returns exitInstalled or exitFailed; never throws. When `failure` is not
// null it receives what made the run fail, as thrown: a FileError, a
// validation failure (std::runtime_error with the package's message, about
// `packagePath`) or std::bad_alloc. Refused before anything is touched: a
// target that names no file, and a package at the temporary name (it would
// be removed as a leftover); and, before anything is written, a package that
// is the target itself (the install would destroy it).
int runInstall(const NativePath& packagePath, const NativePath& targetPath,
               std::exception_ptr* failure = nullptr) noexcept;

}  // namespace qev
