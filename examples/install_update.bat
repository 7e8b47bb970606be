@echo off
rem install_update.bat INSTALLER PACKAGE TARGET
rem Runs package_extract, trying again while it exits 1 (target intact, safe
rem to retry); any other status is final. Exits with the installer's status.
setlocal
rem %~1 is the argument without the quotes it was given in; each use below
rem quotes it again, so spaces and parentheses in a path are harmless.
set "installer=%~1"
set "package=%~2"
set "target=%~3"
set attempt=1

:install
"%installer%" "%package%" "%target%"
rem Read at once: every later command may change ERRORLEVEL. %ERRORLEVEL%
rem (not "if errorlevel 1", which means 1 or more) tells 1 from 2.
set status=%ERRORLEVEL%
if %status% EQU 0 exit /b 0
if %status% NEQ 1 goto failed
if %attempt% GEQ 5 goto failed
set /a attempt+=1
rem About a second's pause; timeout.exe is not on every system.
ping -n 2 127.0.0.1 >nul
goto install

:failed
echo package_extract exited %status% after %attempt% attempt(s) 1>&2
exit /b %status%
