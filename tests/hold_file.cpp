// hold_file PATH write|run READY RELEASE (Windows test helper): holds PATH
// open as another process would, creates READY, and lets go once RELEASE
// exists (or after 30 s).
//   write: open for writing, sharing read and write (an editor saving it)
//   run:   open for reading without delete sharing (a running application)
#include <windows.h>

#include <cwchar>

#include "win32_handle.h"

namespace {

using qev::test::Handle;

bool exists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const bool write = std::wcscmp(argv[2], L"write") == 0;
  const Handle held(::CreateFileW(argv[1], write ? GENERIC_WRITE : GENERIC_READ,
                                  write ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) return 1;
  {
    // Tells the test the file is held.
    const Handle ready(::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  for (int i = 0; i < 3000 && !exists(argv[4]); ++i) ::Sleep(10);
  return 0;
}
