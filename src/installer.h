// The safe-write procedure: an image is written in full beside its final name,
// flushed, and moved over that name in one step, so the name never points at
// a half-written file. Used by package_extract for the application and by
// package_tool for the packages it makes.
#pragma once

#include <cstdint>
#include <span>

#include "file_ops.h"

namespace qev {

// Appended verbatim to the target path to name the temporary file, which
// therefore always lies in the target's directory.
inline constexpr NativeChar installingSuffix[] = {'.', 'i', 'n', 's', 't', 'a',
                                                  'l', 'l', 'i', 'n', 'g', '\0'};

// Writes `bytes` durably under `temporaryPath` and moves that file over
// `targetPath`. Throws the file layer's failures; a temporary file may then
// be left behind, for discardTemporaryFile.
//
// Holds the directory lock from before the temporary file is created until
// the move is durable: the temporary name is fixed and the move is by name,
// so without it a second installer could put its half-written file under
// this one's move.
void installImage(const NativePath& temporaryPath, const NativePath& targetPath,
                  std::span<const std::uint8_t> bytes);

// After a failure: deletes the temporary file, holding the directory lock so
// that a file another installer is about to move is never taken from under it.
void discardTemporaryFile(const NativePath& temporaryPath) noexcept;

}  // namespace qev
