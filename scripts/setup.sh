#!/usr/bin/env bash
# Installs, from Debian, what is missing:
#   scripts/setup.sh tool   what building and running psdtool needs (scripts/demo.sh)
#   scripts/setup.sh        that, and what the whole test suite, the peer readers,
#                           the gdk-pixbuf loader, the Python package, the 32-bit
#                           builds and the Debian packages' check need (scripts/test.sh)
# Idempotent: asks apt only for packages that are missing, and shows apt's
# progress as it downloads and installs.
set -euo pipefail

# The module, its kernel and psdtool (the tool preset).
# zlib: the ZIP-coded layer channels (host/) and psdtool's PNG data;
# LittleCMS: the colour conversions (host/).
tool_packages=(cmake ninja-build g++ pkg-config libpng-dev zlib1g-dev liblcms2-dev)
packages=(
  # build
  clang libclang-rt-14-dev clang-format clang-tidy
  # cpack's .deb: Depends from dpkg-shlibdeps, which needs file
  dpkg-dev file
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent PSD readers and writers used by the tests
  imagemagick python3-psd-tools python3-pil python3-numpy libstb-dev
  # the Python package: its extension (pybind11) and pip's build in a venv
  pybind11-dev python3-dev python3-pip python3-setuptools python3-wheel python3-venv
  # its typed-API check (mypy --strict) and the cluster example (Dask)
  mypy python3-dask python3-distributed
  # the gdk-pixbuf loader and its tests through the real gdk-pixbuf
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin python3-gi gir1.2-gdkpixbuf-2.0
  # psdtool's tests: system calls of durable output, an unprivileged user
  strace util-linux
  # the 32-bit Windows DLLs, run under Wine, and the 32-bit Linux build;
  # GoogleTest's sources, built for each of them
  g++-mingw-w64-i686-posix wine wine32:i386 g++-multilib libpng-dev:i386 liblcms2-dev:i386
  googletest
  # the Windows SDK archive: MSVC import libraries (llvm-dlltool) and the
  # MSVC-style test host (clang for i686-pc-windows-msvc, lld-link)
  llvm-14 lld-14 clang-14
  # the Debian packages' check
  lintian
)

case "${1:-all}" in
  tool) packages=("${tool_packages[@]}") ;;
  all) packages=("${tool_packages[@]}" "${packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [tool]" >&2; exit 2 ;;
esac

# (Each status is read whole, then compared: a reader that stops early
# under pipefail would make the writer's SIGPIPE a failure by chance.)
missing=()
for p in "${packages[@]}"; do
  # One line per architecture it is known for.
  status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null) || status=
  grep -qx "install ok installed" <<<"$status" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${#missing[@]} packages and what they depend on: ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else
    echo "setup: run as root, or install: ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Other installs may be running: wait for dpkg's lock instead of failing.
apt=(apt-get -q -o DPkg::Lock::Timeout=600)
if [[ " ${missing[*]}" == *:i386* ]]; then
  foreign=$(dpkg --print-foreign-architectures)
  if ! grep -qx i386 <<<"$foreign"; then
    echo "setup: adding the i386 architecture (Wine and the 32-bit build)" >&2
    $SUDO dpkg --add-architecture i386
  fi
fi
echo "setup: apt-get update" >&2
$SUDO "${apt[@]}" update
echo "setup: apt-get install" >&2
$SUDO "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}" >&2
