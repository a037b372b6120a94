#!/bin/sh
# Runs a Windows test program under Wine, as the Windows build's
# CMAKE_CROSSCOMPILING_EMULATOR. The Wine prefix is the caller's: scripts/test.sh
# win32 makes one in a temporary folder for the run; this script never falls
# back on the user's home.
#
# Wine 8.0 itself now and then dies of SIGSEGV as a process exits, after the
# Windows program has finished (about one run in a thousand, whatever the
# program). A fault of the Windows program never looks like that: Wine turns
# it into the program's exception exit code. So a run that ends by SIGSEGV
# (status 139) is run once more, and said so.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set; run the tests through scripts/test.sh win32" >&2
  exit 1
fi
export WINEDEBUG="${WINEDEBUG:--all}"
wine "$@"
status=$?
if [ "$status" -eq 139 ]; then
  echo "wine-run.sh: Wine died of SIGSEGV after or while running $1; running it again" >&2
  wine "$@"
  status=$?
fi
exit "$status"
