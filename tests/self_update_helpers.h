// What the self-update test and its helper programs share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "win32_handle.h"

namespace qev::test {

// self_update_app creates its own path with this appended just before it
// exits, once it has started the updater.
inline constexpr wchar_t exitedSuffix[] = L".exited";

// Starts PROGRAM with ARGUMENTS, every argument quoted for the program's C
// runtime, as examples/start_update_win32.c starts the updater.
inline Handle startProgram(const std::wstring& program,
                           const std::vector<std::wstring>& arguments) {
  static CommandLine line;
  commandLineClear(&line);
  commandLineAppend(&line, program.c_str());
  for (const std::wstring& argument : arguments) commandLineAppend(&line, argument.c_str());
  if (line.tooLong) return Handle(nullptr);
  return startWithCommandLine(program, line.text);
}

}  // namespace qev::test
