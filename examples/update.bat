@echo off
rem update.bat: hands an application's update to package_update.exe, which
rem lives beside this script; for an application (or an installer) that
rem would rather start a script than package_update itself.
rem
rem Everything comes in through environment variables, never on the command
rem line: cmd.exe reads a command line for %NAME% and for ^ & | < > before
rem the script sees it, so a path holding them could arrive changed. A
rem variable expanded as !NAME! (delayed expansion) is never read again:
rem its value reaches package_update exactly, whatever it holds.
rem   UPDATE_PID      the application's process id
rem   UPDATE_PACKAGE  the package to install (a full path)
rem   UPDATE_TARGET   the application's .exe (a full path); started again
rem                   afterwards with --updated
rem   UPDATE_LOG      optional: the log to append to (a full path)
rem Exit status: package_update's (0 installed, 1 not installed, 2 usage,
rem 3 the application did not exit in time).

rem Read before delayed expansion is on, in which a ! in this script's own
rem path would be taken for the start of a variable.
setlocal DisableDelayedExpansion
set "updater=%~dp0package_update.exe"
setlocal EnableDelayedExpansion

if not defined UPDATE_PID goto usage
if not defined UPDATE_PACKAGE goto usage
if not defined UPDATE_TARGET goto usage

rem No start /wait: cmd.exe waits for a console program by itself. Inside
rem quotes, spaces and & ^ % ! in a value are only text.
if defined UPDATE_LOG (
  "!updater!" --log "!UPDATE_LOG!" --wait "!UPDATE_PID!" "!UPDATE_PACKAGE!" "!UPDATE_TARGET!" -- "!UPDATE_TARGET!" --updated
) else (
  "!updater!" --wait "!UPDATE_PID!" "!UPDATE_PACKAGE!" "!UPDATE_TARGET!" -- "!UPDATE_TARGET!" --updated
)
rem !ERRORLEVEL!, not %ERRORLEVEL%: inside a block, %...% is expanded before
rem the block runs.
exit /b !ERRORLEVEL!

:usage
echo update.bat: set UPDATE_PID, UPDATE_PACKAGE and UPDATE_TARGET first 1>&2
exit /b 2
