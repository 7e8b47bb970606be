// self_update_app (Windows test helper): the application the updater
// replaces, in one of three roles.
//   update MS UPDATER [ARG...]  start UPDATER with this process's id and the
//                               ARGs, then take MS milliseconds to exit;
//                               just before exiting, create THIS.exe.exited
//   record MARKER [ARG...]      write this process's id and the ARGs (as
//                               its C runtime parsed them) to MARKER
//   run READY                   create READY, then keep running
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "self_update_helpers.h"
#include "win32_handle.h"

namespace {

using qev::test::exitedSuffix;
using qev::test::Handle;
using qev::test::startProgram;

bool writeWhole(const std::wstring& path, const std::wstring& text) {
  const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  const auto size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  return file.valid() && ::WriteFile(file.get(), text.data(), size, &written, nullptr) &&
         written == size;
}

int startUpdater(int argc, wchar_t** argv) {
  std::vector<std::wstring> arguments = {std::to_wstring(::GetCurrentProcessId())};
  arguments.insert(arguments.end(), argv + 4, argv + argc);
  const Handle updater = startProgram(argv[3], arguments);
  if (!updater.valid()) return 1;
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  // The stand-in installer looks for this file to tell whether it was run
  // before the application had ended.
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return writeWhole(self + exitedSuffix, L"") ? 0 : 1;
}

int record(int argc, wchar_t** argv) {
  // One field a line, written under another name and moved into place, so
  // the test never reads half of it.
  std::wstring text = std::to_wstring(::GetCurrentProcessId());
  for (int i = 3; i < argc; ++i) text += L'\n' + std::wstring(argv[i]);
  const std::wstring marker = argv[2];
  const std::wstring partial = marker + L".partial";
  return writeWhole(partial, text) && ::MoveFileExW(partial.c_str(), marker.c_str(), 0) ? 0 : 1;
}

int run(const wchar_t* ready) {
  if (!writeWhole(ready, L"")) return 1;
  ::Sleep(INFINITE);  // ended by the test
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring role = argc > 1 ? argv[1] : L"";
  if (role == L"update" && argc >= 4) return startUpdater(argc, argv);
  if (role == L"record" && argc >= 3) return record(argc, argv);
  if (role == L"run" && argc == 3) return run(argv[2]);
  return 2;
}
