#!/usr/bin/env bash
# Installs, from Debian, what the build, the tests and the peer readers need.
# Idempotent: asks apt only for packages that are missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format clang-tidy
  # cpack's .deb: Depends from dpkg-shlibdeps, which needs file
  dpkg-dev file
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
  # the host library's colour conversion (CMYK, Lab, 32-bit files)
  liblcms2-dev
  # zlib: the ZIP-coded layer channels (host/) and psdtool's PNG data
  zlib1g-dev
  # independent PSD readers and writers used by the tests
  imagemagick python3-psd-tools python3-pil python3-numpy libstb-dev
  # the Python package: its extension (pybind11) and pip's build in a venv
  pybind11-dev python3-dev python3-pip python3-setuptools python3-wheel python3-venv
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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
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
apt=(apt-get -o DPkg::Lock::Timeout=600)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO "${apt[@]}" update -qq
$SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
