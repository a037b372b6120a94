#!/usr/bin/env bash
# check_symbols.sh DEB_DIR EXPORTS_DIR NM READELF LIBRARY...: the runtime
# package's symbols and shlibs files (DEB_DIR/libpsdfilter0.symbols,
# .shlibs) agree with each library's export list (EXPORTS_DIR/NAME.exports)
# and with what the built library exports (its dynamic symbol table):
# the same names, under the library's soname, each at a version no later
# than the project's first release, and a shlibs line per soname.
set -euo pipefail
deb=$1 exports=$2 nm=$3 readelf=$4
shift 4
symbols=$deb/libpsdfilter0.symbols shlibs=$deb/libpsdfilter0.shlibs
status=0
differ() {  # differ WHAT A B: reports the lines in one list and not the other
  if [ "$2" != "$3" ]; then
    echo "$1 differ:" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    status=1
  fi
}
sonames=""
for library in "$@"; do
  soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ -n "$soname" ] || { echo "$library has no soname" >&2; exit 1; }
  sonames+="$soname "
  name=${soname%%.so*}
  name=${name#lib}
  # The export list: first field of each line, comments and blank lines aside.
  listed=$(sed 's/#.*//' "$exports/$name.exports" | awk 'NF { print $1 }' | sort)
  # The symbols file: the entries under this soname's header line, up to
  # the next header ("name@Base version").
  entries=$(awk -v soname="$soname" '
    /^[^ *]/ { inside = ($1 == soname); next }
    inside && /^ / { print $1, $2 }' "$symbols")
  declared=$(awk 'NF { split($1, s, "@"); print s[1] }' <<<"$entries" | sort)
  versions=$(grep -v '@Base 0\.1\.0$' <<<"$entries" || true)
  exported=$("$nm" -D --defined-only "$library" | awk '{ print $NF }' | sort)
  differ "$soname: export list ($name.exports) and symbols file" "$listed" "$declared"
  differ "$soname: export list ($name.exports) and the library's dynamic symbols" "$listed" "$exported"
  [ -z "$versions" ] || { echo "$soname: entries not at @Base 0.1.0: $versions" >&2; status=1; }
  [ -n "$declared" ] || { echo "$soname: no entries in $symbols" >&2; status=1; }
  # shlibs: "libNAME SOVERSION PACKAGE (>= VERSION)".
  soversion=${soname##*.so.}
  grep -Eqx "lib$name $soversion libpsdfilter0 \(>= 0\.1\.0\)" "$shlibs" || {
    echo "$shlibs has no line for $soname" >&2; status=1; }
done
# Nothing in the symbols file for a library that is not built.
for header in $(awk '/^[^ *]/ { print $1 }' "$symbols"); do
  grep -qw -- "$header" <<<"$sonames" || { echo "$symbols names $header, not built" >&2; status=1; }
done
[ "$status" = 0 ] && echo "symbols: $sonames: symbols file, export lists and libraries agree"
exit $status
