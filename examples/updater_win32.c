/* updater.exe: replaces a running application with the image in a package
 * and starts it again (arguments and exit statuses: updater.h).
 *
 * A running program's file cannot be replaced on Windows, so an application
 * cannot install its own update. It starts this updater instead and exits;
 * the updater waits until the application's process has ended, runs
 * package_extract, retries while that fails in the way that is safe to
 * retry, and starts the application again.
 *
 * The application starts it with CREATE_NO_WINDOW, for example:
 *   "C:\Program Files\Example\updater.exe" 4242
 *     "C:\Program Files\Example\package_extract.exe"
 *     "C:\ProgramData\Example\app-2.0.pkg" "C:\Program Files\Example\app.exe"
 *     "C:\Program Files\Example\app.exe" --updated
 * (one line), quoting each argument with commandLineAppend. */
#include <windows.h>

#include "command_line.h"
#include "updater.h"

/* Waits until the process PID has ended, at most updaterWaitMilliseconds.
   Returns 0 if it is still running. */
static int waitForExit(DWORD pid) {
  /* SYNCHRONIZE is the only right a wait needs, so this works for any
     process of the same user. While a handle is open, the id cannot be
     given to a new process; the updater opens it first thing, while the
     application is still waiting to exit. */
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == NULL) {
    /* No process has this id any more: the application has already gone. */
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  const DWORD result = WaitForSingleObject(process, updaterWaitMilliseconds);
  CloseHandle(process);
  return result == WAIT_OBJECT_0;
}

/* Starts PROGRAM with the arguments ARGV[0..COUNT) after its own name.
   Returns the process handle, or NULL. */
static HANDLE start(const wchar_t* program, int count, wchar_t** argv, DWORD flags) {
  /* Quoted like any argument: a path holds no quote and does not end in a
     backslash, so the simpler rule a program applies to its own name reads
     it back the same. */
  static CommandLine line; /* 64 KiB: kept off the stack */
  commandLineClear(&line);
  commandLineAppend(&line, program);
  for (int i = 0; i < count; ++i) commandLineAppend(&line, argv[i]);
  if (line.tooLong) return NULL;

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  /* The program is named by its full path in lpApplicationName: nothing is
     searched for, so no other file of that name (in the current directory,
     on PATH) can be run instead. No handles are inherited: the new process
     keeps nothing of ours open. */
  if (!CreateProcessW(program, line.text, NULL, NULL, FALSE, flags, NULL, NULL, &startup,
                      &started)) {
    return NULL;
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

/* Runs INSTALLER PACKAGE TARGET and returns its exit status, or
   installerFailed if it could not be started or its status not read. */
static DWORD runInstaller(wchar_t* installer, wchar_t* package, wchar_t* target) {
  wchar_t* arguments[] = {package, target};
  /* package_extract is a console program: without CREATE_NO_WINDOW, a
     console window would flash up when the updater has none. */
  HANDLE process = start(installer, 2, arguments, CREATE_NO_WINDOW);
  if (process == NULL) return installerFailed;
  /* Unbounded: the installer asks nobody anything and ends on its own, and
     killing it mid-write would gain nothing. */
  WaitForSingleObject(process, INFINITE);
  DWORD status = installerFailed;
  if (!GetExitCodeProcess(process, &status)) status = installerFailed;
  CloseHandle(process);
  return status;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return updaterUsage;
  wchar_t* end = NULL;
  const unsigned long pid = wcstoul(argv[1], &end, 10);
  if (end == argv[1] || *end != L'\0' || pid == 0) return updaterUsage;

  /* Nobody watches this process: a drive with no medium must fail the call,
     and a crash end the process, instead of opening a dialog. */
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

  /* Starting the installer at once would lose the race: the application is
     still running for a while after it started us, and its file cannot be
     replaced until it has ended. */
  if (!waitForExit((DWORD)pid)) return updaterApplicationStillRunning;

  DWORD status = installerFailed;
  for (int attempt = 1; attempt <= updaterInstallAttempts; ++attempt) {
    if (attempt > 1) Sleep(updaterRetryDelayMilliseconds);
    status = runInstaller(argv[2], argv[3], argv[4]);
    /* Only exit status 1 is worth another try (updater.h). */
    if (status != installerFailed) break;
  }

  /* Started whatever happened: after a failure the target is unchanged and
     the old version still runs. */
  HANDLE program = start(argv[5], argc - 6, argv + 6, 0);
  if (program != NULL) CloseHandle(program);
  return status == installerInstalled ? updaterInstalled : updaterNotInstalled;
}
