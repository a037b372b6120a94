#!/usr/bin/env bash
# lintian.sh BUILD SOURCE [OTHER]: makes the Debian packages of BUILD
# (configured with the prefix /usr, as the README says), and of OTHER, a
# build of the same for another architecture, and checks them as Debian
# would:
#  - lintian reports no error and no warning that is not overridden, on
#    every .deb and -dbgsym .ddeb;
#  - the Multi-Arch: same packages of the two architectures install the
#    same bytes wherever they share a path (so both can be installed);
#  - every package has its own summary; the runtime and development packages
#    and the gdk-pixbuf loader are Multi-Arch: same; no package calls ldconfig from a maintainer script;
#  - unpacked, no binary (of any package) has a run path, pkg-config prints no -I or -L for
#    the system's folders, the changelog carries no name or time stamp, and
#    psdtool converts the sample with the unpacked module.
# Prints lintian's remaining informational tags.
#
# Under pipefail, no pipeline here has a reader that may stop before its
# writer has finished (head, grep -q): the writer would die of SIGPIPE and
# end the script by chance. Outputs are read whole, then cut.
set -euo pipefail
build=$1 source=$2 other=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
# dpkg-deb and lintian make their scratch folders here, gone with $work.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
fail() { echo "packages: $*" >&2; status=1; }
status=0
(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null)
shopt -s nullglob
debs=("$work"/packages/*.deb)
ddebs=("$work"/packages/*.ddeb)
[ ${#debs[@]} -ge 3 ] || { echo "packages: expected 3 or more .deb files: ${debs[*]}" >&2; exit 1; }
others=()
if [ -n "$other" ]; then
  (cd "$other" && cpack -G DEB -B "$work/other" >/dev/null)
  others=("$work"/other/*.deb "$work"/other/*.ddeb)
fi

# lintian: errors and warnings fail; overrides count only with their reason.
for deb in "${debs[@]}" "${ddebs[@]}" "${others[@]}"; do
  if ! out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
    fail "lintian on $(basename "$deb"):"$'\n'"$out"
  fi
  grep -v "running with root privileges" <<<"$out" | sed "s|^|$(basename "$deb"): |" || true
done

summaries=""
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  description=$(dpkg-deb -f "$deb" Description)
  summaries+=${description%%$'\n'*}$'\n'
  case "$package" in
    libpsdfilter0 | libpsdfilter-dev | psdfilter-pixbuf-loader)
      [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same" ;;
  esac
  # The thumbnailer entry runs gdk-pixbuf-thumbnailer, which is in its own package.
  if [ "$package" = psdfilter-pixbuf-loader ]; then
    recommends=$(dpkg-deb -f "$deb" Recommends)
    [[ $recommends == *libgdk-pixbuf2.0-bin* ]] ||
      fail "$package does not recommend libgdk-pixbuf2.0-bin: $recommends"
  fi
  mkdir "$work/control-$package"
  dpkg-deb -e "$deb" "$work/control-$package"
  for script in postinst postrm preinst prerm; do
    [ ! -e "$work/control-$package/$script" ] || fail "$package has a $script"
  done
  dpkg-deb -x "$deb" "$work/root"
done
# Multi-Arch: same, for real: every path the two architectures' packages
# share holds the same bytes.
if [ -n "$other" ]; then
  for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
    twin=("$work"/other/"${package}"_*.deb)
    if [ ${#twin[@]} -eq 0 ] && [ "$package" = psdfilter-pixbuf-loader ]; then
      # The other architecture's build has no gdk-pixbuf of its own to build
      # the loader against.
      echo "$package: not built in $other, so not compared"
      continue
    fi
    [ ${#twin[@]} -gt 0 ] || { fail "no $package in $other"; continue; }
    [ "$(dpkg-deb -f "${twin[0]}" Architecture)" != "$(dpkg-deb -f "$deb" Architecture)" ] ||
      fail "$other is a build for the same architecture"
    mkdir -p "$work/ma/one" "$work/ma/two"
    dpkg-deb -x "$deb" "$work/ma/one/$package"
    dpkg-deb -x "${twin[0]}" "$work/ma/two/$package"
    shared=$(comm -12 <(cd "$work/ma/one/$package" && find . -type f | sort) \
      <(cd "$work/ma/two/$package" && find . -type f | sort))
    [ -n "$shared" ] || fail "$package: the architectures share no file (not even copyright?)"
    while IFS= read -r f; do
      cmp -s "$work/ma/one/$package/$f" "$work/ma/two/$package/$f" ||
        fail "$package: ${f#.} differs between the architectures"
    done <<<"$shared"
  done
fi
[ "$(sort <<<"$summaries" | uniq -d)" = "" ] || fail "packages share a summary:"$'\n'"$summaries"
grep -qx "activate-noawait ldconfig" "$work/control-libpsdfilter0/triggers" ||
  fail "libpsdfilter0 has no ldconfig trigger"

root=$work/root
libdir=$(dirname "$(find "$root" -name libpsdfilter.so.0 -print -quit)")
elves=0
while IFS= read -r -d '' binary; do
  [ "$(od -An -c -N4 "$binary" | tr -d ' ')" = '177ELF' ] || continue
  elves=$((elves + 1))
  dynamic=$(readelf -d "$binary")
  if paths=$(grep -E 'RPATH|RUNPATH' <<<"$dynamic"); then
    fail "${binary#"$root"} has a run path: $paths"
  fi
done < <(find "$root/usr" -type f -print0)
[ "$elves" -ge 3 ] || fail "only $elves binaries in the packages"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags psdfilter) libs=$(pkg-config --libs psdfilter)
[ -z "${cflags// /}" ] || fail "pkg-config --cflags psdfilter: $cflags"
[ "$(echo $libs)" = "-lpsdfilter -lfltkernel" ] || fail "pkg-config --libs psdfilter: $libs"
for changelog in "$root"/usr/share/doc/*/changelog.gz; do
  # gzip's header: byte 3 flags (8: a file name follows), bytes 4-7 time.
  header=$(od -An -tx1 -N8 "$changelog" | tr -d ' \n')
  [ "${header:6:2}" = 00 ] && [ "${header:8:8}" = 00000000 ] ||
    fail "${changelog#"$root"} has a name or time in its gzip header: $header"
done
# psdtool from the unpacked packages: no run path, so the loader is told
# where the kernel is; the tool finds the module from its own place.
LD_LIBRARY_PATH=$libdir "$root/usr/bin/psdtool" topng "$source/samples/rose.psd" "$work/rose.png" ||
  fail "the unpacked psdtool does not convert samples/rose.psd"
[ -s "$work/rose.png" ] || fail "the unpacked psdtool wrote no PNG"
[ "$status" = 0 ] && echo "packages: $(cd "$work/packages" && echo *.deb *.ddeb)" \
  "${others[@]##*/}: lintian and the checks pass"
exit $status
