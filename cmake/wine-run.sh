#!/bin/sh
# Runs a Windows test program under Wine, as the Windows build's
# CMAKE_CROSSCOMPILING_EMULATOR. The Wine prefix is the caller's: scripts/test.sh
# win32 makes one in a temporary folder for the run; this script never falls
# back on the user's home.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set; run the tests through scripts/test.sh win32" >&2
  exit 1
fi
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
