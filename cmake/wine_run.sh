#!/bin/sh
# ARGS...: wine ARGS..., the way every test starts a Windows program.
#
# Debian's Wine has no preloader, so nothing reserves Windows' fixed
# addresses before the loader's own heap (brk) is placed. With address-space
# randomisation that heap starts anywhere in the gigabyte above the loader,
# and now and then it covers the range Wine must then map for the shared user
# data (0x7ff00000-0x7fff0000). That start fails with exit 1 before the
# program runs, and with WINEDEBUG=-all it prints nothing: a test would see a
# program that exited 1 and wrote nothing. Without randomisation the heap
# starts right after the loader, far below that range. The setting is
# inherited, so it also covers every process Wine starts from this one.
#
# Where the personality cannot be set (a container whose seccomp filter
# forbids it), wine runs as it is.
wine=${QEV_WINE:-wine}
arch=$(uname -m)
if setarch "$arch" -R true 2>/dev/null; then
  exec setarch "$arch" -R "$wine" "$@"
fi
exec "$wine" "$@"
