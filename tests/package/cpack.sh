#!/usr/bin/env bash
# cpack.sh BUILD CPACK [pixbuf]: makes the .tar.gz packages of BUILD and
# checks that each component holds its part, with a copyright file: runtime
# the two libraries, dev the headers, CMake package and pkg-config files,
# tool psdtool and its manual page, and (when the build has it) pixbuf the
# gdk-pixbuf loader in a loaders folder and its thumbnailer entry.
set -euo pipefail
build=$1 cpack=$2 pixbuf=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-cpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -G TGZ -B "$work" >/dev/null
status=0
expect() {  # expect COMPONENT PACKAGE PATTERN...: the archive lists each pattern
  local component=$1 package=$2 listing
  shift 2
  listing=$(tar -tzf "$work"/psdfilter-*-"$component".tar.gz)
  for pattern in "share/doc/$package/copyright" "$@"; do
    if ! grep -Eq -- "$pattern" <<<"$listing"; then
      echo "$component package lacks $pattern:" >&2
      echo "$listing" >&2
      status=1
    fi
  done
}
expect runtime libpsdfilter0 'lib[^ ]*/libpsdfilter\.so\.0$' 'lib[^ ]*/libfltkernel\.so\.0$' \
  'lib[^ ]*/libpsdfilter\.so$'
expect dev libpsdfilter-dev 'include/psdfilter\.h$' 'include/fltkernel\.h$' \
  'pkgconfig/psdfilter\.pc$' 'pkgconfig/fltkernel\.pc$' 'cmake/psdfilter/psdfilterConfig\.cmake$' \
  'lib[^ ]*/libfltkernel\.so$'
expect tool psdtool 'bin/psdtool$' 'man/man1/psdtool\.1\.gz$'
if [ "$pixbuf" = pixbuf ]; then
  expect pixbuf psdfilter-pixbuf-loader 'gdk-pixbuf-2\.0/[^/]+/loaders/libpixbufloader-psd\.so$' \
    'share/thumbnailers/psdfilter\.thumbnailer$'
fi
# Nothing of the tool or the headers in the runtime package.
# (The listing is read whole: grep -q could stop reading before tar ends,
# and tar's SIGPIPE would fail the test under pipefail.)
runtime=$(tar -tzf "$work"/psdfilter-*-runtime.tar.gz)
if extra=$(grep -E 'bin/|include/' <<<"$runtime"); then
  echo "the runtime package holds more than the libraries: $extra" >&2
  status=1
fi
exit $status
