/* startUpdate: how an application hands its update to package_update and
 * exits. Plain C, to be copied into an application as it is: with
 * start_update_win32.c and command_line.c on Windows, start_update_posix.c
 * elsewhere.
 *
 * The application has downloaded PACKAGE and checked that it comes from its
 * vendor (a signature, or a digest from a signed manifest: the package's
 * CRC-32 catches corruption, not tampering). It then calls startUpdate and
 * exits normally. package_update waits until the application's process has
 * ended, installs PACKAGE over TARGET, and starts TARGET again with the
 * RELAUNCH arguments, whether the install succeeded or not. */
#ifndef START_UPDATE_H
#define START_UPDATE_H

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t UpdateChar; /* paths as Windows gives them: UTF-16 */
#else
typedef char UpdateChar; /* paths as POSIX gives them: bytes */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts UPDATER (package_update, by its full path) with this process's id:
 *
 *   UPDATER [--log LOG] --wait PID PACKAGE TARGET -- TARGET RELAUNCH...
 *
 * LOG may be NULL (no log). RELAUNCH is a NULL-terminated list of the
 * arguments the new version is started with (for example "--updated"); it
 * may be NULL. Every path must be a full path: package_update takes nothing
 * that begins with '-' for a file name. Does not wait: the updater outlives
 * the application. Returns 0, or the system's error (GetLastError(), errno)
 * when the updater could not be started; the application then simply keeps
 * running its old version. */
unsigned long startUpdate(const UpdateChar* updater, const UpdateChar* log,
                          const UpdateChar* package, const UpdateChar* target,
                          const UpdateChar* const* relaunch);

#ifdef __cplusplus
}
#endif

#endif
