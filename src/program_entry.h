// The entry of each program: program_entry.cpp holds the platform's main (a
// wide-character wmain on Windows) and hands the arguments, exactly as the
// platform delivered them, to the program's own programMain.
#pragma once

#include "file_ops.h"

namespace qev {

// Defined once by each program; its result is the process exit status.
int programMain(int argc, const NativeChar* const* argv);

}  // namespace qev
