#!/usr/bin/env bash
# windows_sdk.sh BUILD CPACK CMAKE MINGW_CC CLANG LLD_LINK OBJDUMP WINE_RUN MSVC_HOST_C
#                TOOLCHAIN GENERATOR:
# makes the Windows SDK archive of BUILD with cpack, unpacks it into an empty
# folder and, with only what is in it,
#  - checks its contents;
#  - builds the example host with the MinGW compiler against include/ and
#    the MinGW import libraries, and again with CMake (TOOLCHAIN) through
#    the archive's CMake package, and runs both, and the archive's own
#    psd_example.exe, under Wine on the bundled sample: describe, load, save,
#    load what was saved, and the error of a missing file;
#  - builds MSVC_HOST_C as Microsoft's tools build a host (clang for
#    i686-pc-windows-msvc, lld-link) against psdfilter.lib and fltkernel.lib,
#    importing only kernel32 otherwise, and runs it under Wine: its checks
#    pass, it prints what the example prints, and it saves the same bytes.
set -euo pipefail
build=$1 cpack=$2 cmake=$3 mingw_cc=$4 clang=$5 lld_link=$6 objdump=$7 run=$8 msvc_host=$9
toolchain=${10} generator=${11}
work=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-sdk.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "windows sdk: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
zips=("$work"/package/psdfilter-*-win32.zip)
[ -f "${zips[0]}" ] || fail "cpack made no psdfilter-*-win32.zip: $(ls "$work/package")"
mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "${zips[0]}")
sdk=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
[ "$(wc -l <<<"$sdk")" = 1 ] || fail "the archive has more than one top folder"

# 1. Contents: everything a host developer needs, nothing outside these.
listing=$(cd "$sdk" && find . -type f | sed 's|^\./||' | sort)
for f in bin/psdfilter.dll bin/fltkernel.dll include/psdfilter.h include/fltkernel.h \
  lib/libpsdfilter.dll.a lib/libfltkernel.dll.a lib/psdfilter.lib lib/fltkernel.lib \
  lib/psdfilter.def lib/fltkernel.def examples/psd_example.c examples/psd_example.exe \
  examples/rose.psd LICENSE README.txt; do
  grep -qx "$f" <<<"$listing" || fail "the archive lacks $f; it holds:"$'\n'"$listing"
done
others=$(grep -Ev '^(bin|include|lib|examples)/|^(LICENSE|README\.txt)$' <<<"$listing" || true)
[ -z "$others" ] || fail "unexpected files in the archive: $others"
grep -q "MIT License" "$sdk/LICENSE" || fail "LICENSE is not the MIT licence"
grep -Eq "^ *fltInfo@4 +@100$" "$sdk/lib/psdfilter.def" || fail "psdfilter.def: $(cat "$sdk/lib/psdfilter.def")"

# The example host's cases, as tests/package/consume.sh checks them on Linux.
# Wine runs in the folder of the program, its DLLs and the sample.
check_example() {  # check_example FOLDER PROGRAM
  local dir=$1 program=$2 text again err status=0
  text=$(cd "$dir" && "$run" "./$program" rose.psd out.psd | tr -d '\r')
  grep -qx "rose.psd: 70 x 46, 24 bits per pixel, Run Length" <<<"$text" ||
    fail "unexpected output of $program: $text"
  grep -qx "saved out.psd" <<<"$text" || fail "$program saved nothing: $text"
  again=$(cd "$dir" && "$run" "./$program" out.psd | tr -d '\r')
  grep -qx "out.psd: 70 x 46, 24 bits per pixel, Run Length" <<<"$again" ||
    fail "the saved file does not describe as the sample: $again"
  [ "$(grep "first pixel" <<<"$again")" = "$(grep "first pixel" <<<"$text")" ] ||
    fail "the saved file loads other pixels: $again / $text"
  err=$(cd "$dir" && "$run" "./$program" missing.psd 2>&1 >/dev/null | tr -d '\r') || status=$?
  [ "$status" = 3 ] && grep -q "fltInfo: cannot open the file" <<<"$err" ||
    fail "$program on a missing file: status $status, $err"
  printf '%s\n' "$text"
}
fresh_folder() {  # fresh_folder NAME: the DLLs and the sample, nothing else
  mkdir "$work/$1"
  cp "$sdk"/bin/*.dll "$sdk/examples/rose.psd" "$work/$1/"
}

# 2. The archive's own program, and the example built with MinGW.
fresh_folder bundled
cp "$sdk/examples/psd_example.exe" "$work/bundled/"
check_example "$work/bundled" psd_example.exe >/dev/null
# The MinGW import libraries by name: with -static, -lpsdfilter would take
# psdfilter.lib, the MSVC one.
fresh_folder mingw
"$mingw_cc" -std=c99 -Wall -Wextra -Werror -static -I "$sdk/include" \
  -o "$work/mingw/psd_example.exe" "$sdk/examples/psd_example.c" \
  "$sdk/lib/libpsdfilter.dll.a" "$sdk/lib/libfltkernel.dll.a"
example=$(check_example "$work/mingw" psd_example.exe)
# find_package(psdfilter) from the archive: the toolchain file searches the
# MinGW root only, so the package's folder is named.
fresh_folder cmake
"$cmake" -S "$sdk/examples" -B "$work/cmake-build" -G "$generator" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dpsdfilter_DIR="$sdk/lib/cmake/psdfilter" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
cp "$work/cmake-build/psd_example.exe" "$work/cmake/"
check_example "$work/cmake" psd_example.exe >/dev/null

# 3. The MSVC-style host: by name through the MSVC import libraries; the
# mingw-w64 import library of kernel32 has no safe exception handler table,
# hence /safeseh:no.
kernel32=$("$mingw_cc" -print-file-name=libkernel32.a)
fresh_folder msvc
"$clang" --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror \
  -I "$sdk/include" -c "$msvc_host" -o "$work/msvc_host.obj"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /safeseh:no \
  "/out:$work/msvc/msvc_host.exe" "$work/msvc_host.obj" \
  "$sdk/lib/psdfilter.lib" "$sdk/lib/fltkernel.lib" "$kernel32"
imports=$("$objdump" -p "$work/msvc/msvc_host.exe")
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$imports" | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$dlls" = "fltkernel.dll kernel32.dll psdfilter.dll " ] ||
  fail "the MSVC-style host imports $dlls"
for name in fltInfo fltLoad fltSave; do
  grep -Eq "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$name\$" <<<"$imports" ||
    fail "the MSVC-style host does not import $name by name:"$'\n'"$imports"
done
status=0
msvc=$(cd "$work/msvc" && "$run" ./msvc_host.exe | tr -d '\r') || status=$?
[ "$status" = 0 ] && grep -qx "msvc host: every check passed" <<<"$msvc" ||
  fail "the MSVC-style host: status $status:"$'\n'"$msvc"
for line in "rose.psd: " "first pixel"; do
  [ "$(grep -m1 "$line" <<<"$msvc")" = "$(grep -m1 "$line" <<<"$example")" ] ||
    fail "the MSVC-style host and the example differ:"$'\n'"$msvc"$'\n'"$example"
done
cmp "$work/msvc/msvc_out.psd" "$work/mingw/out.psd" ||
  fail "the MSVC-style host saved other bytes than the example"
echo "windows sdk: both hosts build from the archive alone and pass under Wine"
