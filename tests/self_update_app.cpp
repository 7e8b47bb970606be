// self_update_app (Windows test helper): the application package_update
// replaces, in one of four roles.
//   update MS UPDATER LOG PACKAGE [ARG...]
//                               hand PACKAGE to UPDATER as an application
//                               does (examples/start_update_win32.c), to
//                               start this program again with the ARGs;
//                               then take MS milliseconds to exit; just
//                               before exiting, create THIS.exe.exited
//   record MARKER [ARG...]      write this process's id and the ARGs (as
//                               its C runtime parsed them) to MARKER
//   run READY                   create READY, then keep running
//   --updated                   create THIS.exe.updated (how update.bat
//                               starts the application again)
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "self_update_helpers.h"
#include "start_update.h"
#include "win32_handle.h"

namespace {

using qev::test::exitedSuffix;
using qev::test::Handle;

bool writeWhole(const std::wstring& path, const std::wstring& text) {
  const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  const auto size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  return file.valid() && ::WriteFile(file.get(), text.data(), size, &written, nullptr) &&
         written == size;
}

std::wstring ownPath() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
}

int startUpdate(int argc, wchar_t** argv) {
  std::vector<const wchar_t*> relaunch(argv + 6, argv + argc);
  relaunch.push_back(nullptr);
  const std::wstring self = ownPath();
  if (::startUpdate(argv[3], argv[4], argv[5], self.c_str(), relaunch.data()) != 0) return 1;
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  // The test looks for this file to tell when the application had ended.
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
  if (role == L"update" && argc >= 6) return startUpdate(argc, argv);
  if (role == L"--updated" && argc == 2) return writeWhole(ownPath() + L".updated", L"") ? 0 : 1;
  if (role == L"record" && argc >= 3) return record(argc, argv);
  if (role == L"run" && argc == 3) return run(argv[2]);
  return 2;
}
