/* startUpdate on Linux and other POSIX systems (see start_update.h). A
 * running program's file can be replaced there (the running copy keeps the
 * old file); the wait is still needed so that the new version never starts
 * while the old one is still writing its state. */
#define _GNU_SOURCE /* POSIX_SPAWN_SETSID, where the C library has it */

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "start_update.h"

extern char** environ;

unsigned long startUpdate(const char* updater, const char* log, const char* package,
                          const char* target, const char* const* relaunch) {
  size_t relaunchCount = 0;
  while (relaunch != NULL && relaunch[relaunchCount] != NULL) ++relaunchCount;
  /* updater, --log LOG, --wait PID, PACKAGE TARGET, -- TARGET, RELAUNCH..., NULL */
  const char** argv = calloc(11 + relaunchCount, sizeof *argv);
  if (argv == NULL) return ENOMEM;
  char pid[24];
  snprintf(pid, sizeof pid, "%ld", (long)getpid());
  size_t n = 0;
  argv[n++] = updater;
  if (log != NULL) {
    argv[n++] = "--log";
    argv[n++] = log;
  }
  argv[n++] = "--wait";
  argv[n++] = pid;
  argv[n++] = package;
  argv[n++] = target;
  argv[n++] = "--";
  argv[n++] = target;
  for (size_t i = 0; i < relaunchCount; ++i) argv[n++] = relaunch[i];
  argv[n] = NULL;

  /* A list of arguments, no shell: nothing needs quoting. posix_spawn, not
     posix_spawnp: the updater is named by its path, nothing is searched
     for on PATH. A session of its own, where the C library offers it: the
     hangup that ends the application's terminal session must not end the
     updater too. */
  posix_spawnattr_t attributes;
  int error = posix_spawnattr_init(&attributes);
  if (error == 0) {
#ifdef POSIX_SPAWN_SETSID
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
    pid_t started;
    error = posix_spawn(&started, updater, NULL, &attributes, (char* const*)argv, environ);
    posix_spawnattr_destroy(&attributes);
  }
  free(argv);
  /* Not waited for: when the application exits, the updater is adopted
     (by init, or the session's subreaper) and reaped when it ends. */
  return (unsigned long)error;
}
