/* updater: the POSIX twin of updater_win32.c (arguments and exit statuses:
 * updater.h). The application starts it in the background and exits:
 *
 *   /opt/example/updater "$$" /usr/bin/package_extract \
 *     "/var/cache/example/app 2.0.pkg" /opt/example/app /opt/example/app --updated &
 *
 * POSIX lets a running program's file be replaced (the running copy keeps
 * the old file), so the install would work at once; the wait is still
 * needed, so that the new version is not started while the old one is
 * still writing its state, and never runs beside it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include "updater.h"

extern char** environ;

enum { pollMilliseconds = 50 };

static void sleepMilliseconds(long milliseconds) {
  struct timespec delay = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

/* Waits until the process PID has ended, at most updaterWaitMilliseconds.
   Returns 0 if it is still running. */
static int waitForExit(pid_t pid) {
  /* A process that is not our child cannot be waited for; signal 0 only
     asks whether it exists. Its parent must reap it: a zombie still
     exists. */
  for (long waited = 0; waited < updaterWaitMilliseconds; waited += pollMilliseconds) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return 1;
    sleepMilliseconds(pollMilliseconds);
  }
  return 0;
}

/* Starts PROGRAM with ARGV (its own name first, then a null pointer).
   Returns the process id, or -1. */
static pid_t start(const char* program, char** argv) {
  /* posix_spawn, not posix_spawnp: the program is named by its path and
     nothing is searched for on PATH. */
  pid_t pid = -1;
  return posix_spawn(&pid, program, NULL, NULL, argv, environ) == 0 ? pid : -1;
}

/* Runs INSTALLER PACKAGE TARGET and returns its exit status; killed by a
   signal is 128 plus the signal, as a shell reports it. */
static int runInstaller(char* installer, char* package, char* target) {
  char* argv[] = {installer, package, target, NULL};
  const pid_t pid = start(installer, argv);
  if (pid < 0) return installerFailed;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return installerFailed;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  if (argc < 6) return updaterUsage;
  char* end = NULL;
  errno = 0;
  const long pid = strtol(argv[1], &end, 10);
  /* 0 and negative ids name process groups to kill(). */
  if (end == argv[1] || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
    return updaterUsage;
  }

  /* Starting the installer at once would lose the race: the application
     is still running for a while after it started us. */
  if (!waitForExit((pid_t)pid)) return updaterApplicationStillRunning;

  int status = installerFailed;
  for (int attempt = 1; attempt <= updaterInstallAttempts; ++attempt) {
    if (attempt > 1) sleepMilliseconds(updaterRetryDelayMilliseconds);
    status = runInstaller(argv[2], argv[3], argv[4]);
    /* Only exit status 1 is worth another try (updater.h). */
    if (status != installerFailed) break;
  }

  /* Started whatever happened: after a failure the old version is intact.
     Not waited for: it outlives the updater. */
  start(argv[5], argv + 5);
  return status == installerInstalled ? updaterInstalled : updaterNotInstalled;
}
