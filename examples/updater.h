/* What both updaters (updater_win32.c and updater_posix.c) promise: their
 * arguments, their bounds and their exit statuses.
 *
 *   updater PID INSTALLER PACKAGE TARGET PROGRAM [ARGUMENT...]
 *
 *   PID        the application's process id; the updater waits for it to end
 *   INSTALLER  package_extract, by full path
 *   PACKAGE    the package to install
 *   TARGET     the file to replace, usually the application's own executable
 *   PROGRAM    started once the update is done or has failed, with the
 *              ARGUMENTs; usually TARGET again
 */
#ifndef QEV_EXAMPLES_UPDATER_H
#define QEV_EXAMPLES_UPDATER_H

enum {
  /* How long the application may take to exit. An application still running
     after this is left alone: nothing is installed and nothing is started,
     so there are never two copies of it. */
  updaterWaitMilliseconds = 30000,
  /* Exit status 1 from package_extract leaves the target intact and no
     temporary file behind, so trying again is safe; the usual causes (a
     scanner or an indexer holding the new file for a moment) go away. */
  updaterInstallAttempts = 5,
  updaterRetryDelayMilliseconds = 1000,
};

/* The updater's own exit status. Nobody may be waiting for it (the
   application has exited), but a script that runs it can read it. */
enum {
  updaterInstalled = 0,
  updaterNotInstalled = 1, /* the target is unchanged; PROGRAM was started */
  updaterUsage = 2,
  updaterApplicationStillRunning = 3, /* nothing installed, nothing started */
};

/* package_extract's exit statuses, and why only 1 is worth another try. */
enum {
  installerInstalled = 0,
  installerFailed = 1, /* target unchanged, no temporary file: safe to retry */
  installerUsage = 2,  /* these arguments are wrong and always will be */
  /* Anything else: the installer was killed (the target is whole, old or
     new), and whoever killed it did not want it run. */
};

#endif
