/* startUpdate on Windows (see start_update.h). A running program's file
 * cannot be replaced on Windows, so the application cannot install its own
 * update: package_update does it once the application has exited. */
#include <windows.h>

#include "command_line.h"
#include "start_update.h"

/* The decimal digits of VALUE. */
static void formatId(unsigned long value, wchar_t text[16]) {
  wchar_t reversed[16];
  int length = 0;
  do {
    reversed[length++] = (wchar_t)(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
  text[length] = L'\0';
}

unsigned long startUpdate(const wchar_t* updater, const wchar_t* log, const wchar_t* package,
                          const wchar_t* target, const wchar_t* const* relaunch) {
  /* Every argument quoted for package_update's C runtime: it reads back
     exactly these strings, whatever spaces, quotes or backslashes they
     hold. 64 KiB: kept off the stack. */
  static CommandLine line;
  wchar_t pid[16];
  formatId(GetCurrentProcessId(), pid);
  commandLineClear(&line);
  commandLineAppend(&line, updater);
  if (log != NULL) {
    commandLineAppend(&line, L"--log");
    commandLineAppend(&line, log);
  }
  commandLineAppend(&line, L"--wait");
  commandLineAppend(&line, pid);
  commandLineAppend(&line, package);
  commandLineAppend(&line, target);
  commandLineAppend(&line, L"--");
  commandLineAppend(&line, target);
  for (const wchar_t* const* argument = relaunch; argument != NULL && *argument != NULL;
       ++argument) {
    commandLineAppend(&line, *argument);
  }
  if (line.tooLong) return ERROR_FILENAME_EXCED_RANGE;

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  /* The updater is named by its full path in lpApplicationName: nothing is
     searched for. It is a console program: CREATE_NO_WINDOW keeps a
     console window from flashing up. No handles are inherited, so the
     updater holds none of the application's files open. */
  if (!CreateProcessW(updater, line.text, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL,
                      &startup, &started)) {
    return GetLastError();
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return 0;
}
