#!/usr/bin/env bash
# Builds the Debian package and its debug-symbol package, installs it with
# apt, and checks that the installed shell starts, shows the demo server's
# page and stops cleanly; then removes the package again. Needs root (CI runs as root) and the test
# dependencies (Xvfb, python3-xlib). With --rpm it also builds an RPM from a
# build stamped for RPM.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[[ $(id -u) -ne 0 ]] && as_root=(sudo)

# Builds and packs the tree in build directory $1 as package format $2, at
# -O2 with debug information as the distribution builds its packages (cpack
# strips the program and puts its debug information into the debug package).
build_package() {
  cmake -S . -B "$1" -G Ninja -DNIMBEL_BUILD_TESTS=OFF -DNIMBEL_PACKAGE_TYPE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBEL_WERROR=ON >/dev/null
  cmake --build "$1"
  rm -rf "$1/packages"
  (cd "$1" && cpack -G "${2^^}" >/dev/null)
}

build_package build-package deb
deb=$(ls build-package/packages/nimbel-desktop_*_amd64.deb)
ddeb=$(ls build-package/packages/nimbel-desktop-dbgsym_*_amd64.ddeb)
echo "built $deb and $ddeb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() { echo "$*" >&2; exit 1; }
elf_files() { find "$1" -type f -exec sh -c 'for f; do readelf -h "$f" >/dev/null 2>&1 && echo "$f"; done' sh {} + | sort; }
build_id() { readelf -nW "$1" 2>/dev/null | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p'; }
has_debug_info() { readelf -SW "$1" | grep -q ' \.debug_info '; }

# Every program file of package tree $1 is stripped, and the debug package's
# tree $2 holds its debug information under its build id, in a file with
# the same build id.
check_debug_symbols() {
  local elf id debug count=0
  while IFS= read -r elf; do
    id=$(build_id "$elf")
    [[ -n $id ]] || fail "${elf#"$1"} has no build id"
    ! has_debug_info "$elf" || fail "${elf#"$1"} is not stripped"
    debug="$2/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [[ -e $debug ]] || fail "the debug package has nothing for ${elf#"$1"} (build id $id)"
    [[ $(build_id "$debug") == "$id" ]] || fail "${debug#"$2"} has another build id than ${elf#"$1"}"
    has_debug_info "$debug" || fail "${debug#"$2"} holds no debug information"
    count=$((count + 1))
  done < <(elf_files "$1")
  [[ $count -gt 0 ]] || fail "no program file in $1"
  echo "debug symbols of $count program files match their build ids"
}

# Documentation is in /usr/share/doc only.
check_documentation_place() {
  local misplaced
  misplaced=$(cd "$1" && find . -type f \( -iname 'readme*' -o -iname '*.md' -o -iname 'changelog*' -o -iname 'copying*' \
                                            -o -iname 'license*' -o -iname 'authors*' -o -iname '*.txt' \) |
              grep -v '^\./usr/share/doc/' || true)
  [[ -z $misplaced ]] || fail "documentation outside /usr/share/doc: $misplaced"
}

# README's install and layout sections name every program file the package
# holds.
readme_section() { awk -v head="## $1" '$0 == head {on = 1; next} on && /^## / {exit} on' README.md; }
check_readme_names_program_files() {
  local elf name section
  while IFS= read -r elf; do
    name=$(basename "$elf")
    for section in "Installing the packages" "Layout"; do
      grep -q -F -- "$name" <<<"$(readme_section "$section")" ||
        fail "README's section \"$section\" does not name the program file ${elf#"$1"}"
    done
  done < <(elf_files "$1")
}

# The installed program has the distribution's hardening: a position-
# independent executable with full RELRO and every symbol bound at start,
# the stack protector, and fortified functions where the code that calls
# them is.
mkdir "$stage/root"
dpkg-deb -x "$deb" "$stage/root"
program="$stage/root/usr/bin/nimbel-desktop"
has_marks() {
  local elf
  elf=$(readelf -hlW --dynamic --dyn-syms "$1")
  shift
  for mark in "$@"; do
    grep -q -- "$mark" <<<"$elf" || { echo "$file lacks hardening: no '$mark'" >&2; exit 1; }
  done
}
file=$program has_marks "$program" 'Type: *DYN' GNU_RELRO 'FLAGS.*BIND_NOW' 'FLAGS_1.*NOW.*PIE' '__stack_chk_fail' \
  '__[a-z]*_chk@'
echo "hardening present"

# The debug-symbol package goes with this package's version, and holds the
# debug information of every program file by its build id.
mkdir "$stage/debug"
dpkg-deb -x "$ddeb" "$stage/debug"
[[ "$(dpkg-deb -f "$ddeb" Package)" == nimbel-desktop-dbgsym ]]
[[ "$(dpkg-deb -f "$ddeb" Depends)" == "nimbel-desktop (= $(dpkg-deb -f "$deb" Version))" ]]
check_debug_symbols "$stage/root" "$stage/debug"
[[ "$(dpkg-deb -f "$ddeb" Build-Ids | tr ' ' '\n' | sort)" == \
   "$(elf_files "$stage/root" | while IFS= read -r f; do build_id "$f"; done | sort)" ]] ||
  fail "the debug package's Build-Ids are not those of the program files"

# The package's homepage is the metainfo's; documentation is where it
# belongs and README names every program file.
homepage=$(sed -n 's|.*<url type="homepage">\(.*\)</url>.*|\1|p' packaging/ru.nimbel.desktop.metainfo.xml)
[[ -n $homepage && "$(dpkg-deb -f "$deb" Homepage)" == "$homepage" ]] || fail "the .deb's Homepage is not $homepage"
check_documentation_place "$stage/root"
check_readme_names_program_files "$stage/root"

# Two builds of one tree, in different directories and at different times,
# give the same packages byte for byte.
sleep 1
build_package build-package-again deb
cmp "$deb" build-package-again/packages/"$(basename "$deb")"
cmp "$ddeb" build-package-again/packages/"$(basename "$ddeb")"
rm -rf build-package-again
echo "deb and ddeb reproducible"

# The package passes lintian: no error and no warning. Its temporary files
# go to a directory of ours (it leaves one of them behind in TMPDIR).
mkdir "$stage/tmp"
TMPDIR="$stage/tmp" lintian --fail-on error,warning --no-tag-display-limit "$deb" "$ddeb"
echo "lintian passed"

# The installed layout validates.
desktop-file-validate "$stage/root/usr/share/applications/ru.nimbel.desktop.desktop"
appstreamcli validate --no-net "$stage/root/usr/share/metainfo/ru.nimbel.desktop.metainfo.xml"
test -x "$stage/root/usr/bin/nimbel-desktop"
test ! -e "$stage/root/usr/lib/Nimbel/shell"
test -f "$stage/root/usr/lib/Nimbel/app/artisan"
test "$(readlink "$stage/root/usr/lib/Nimbel/app/php/php")" = ../../../../bin/php

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" "./$ddeb" >/dev/null
# Installed, both packages' files are what their md5sums say.
verified=$(dpkg --verify nimbel-desktop nimbel-desktop-dbgsym 2>&1 || true)
[[ -z $verified ]] || fail "dpkg --verify: $verified"
echo "installed with its debug symbols; starting /usr/bin/nimbel-desktop"
status=0
/usr/bin/python3 tests/package/installed_smoke.py || status=$?
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q nimbel-desktop nimbel-desktop-dbgsym >/dev/null
[[ $status -eq 0 ]] || exit $status

if [[ "${1:-}" == "--rpm" ]]; then
  build_package build-rpm rpm
  rpm_file=$(ls build-rpm/packages/nimbel-desktop-[0-9]*.x86_64.rpm)
  debuginfo=$(ls build-rpm/packages/nimbel-desktop-debuginfo-[0-9]*.x86_64.rpm)
  echo "built $rpm_file and $debuginfo"
  # rpmlint passes with the settings in packaging/rpmlint.toml, which leave
  # out only what a signing distribution sets and what Debian's rpmlint
  # misreads (each filter says why).
  lint=$(rpmlint -c packaging/rpmlint.toml "$rpm_file")
  echo "$lint"
  grep -q ' 0 errors, 0 warnings' <<<"$lint" || { echo "rpmlint found something" >&2; exit 1; }
  # Not relocatable, the indicator library required, no standard directory
  # owned.
  [[ "$(rpm -qp --qf '%{PREFIXES}' "$rpm_file")" == "(none)" ]]
  grep -q -x -F 'libayatana-appindicator3.so.1()(64bit)' <<<"$(rpm -qp --requires "$rpm_file")" ||
    fail "the RPM does not require the indicator library it links"
  owned=$(rpm -qlvp "$rpm_file" | awk '$1 ~ /^d/ {print $NF}' | grep -v -E '^/usr/(lib/Nimbel|share/doc/nimbel-desktop)(/|$)' || true)
  [[ -z "$owned" ]] || { echo "the RPM owns directories of the system: $owned" >&2; exit 1; }
  # It provides nothing but itself, its launcher and its metainfo: no
  # private library of the program's; nor does it require one.
  provides=$(rpm -qp --provides "$rpm_file")
  extra=$(grep -v -E '^(nimbel-desktop(\(x86-64\))? = |application\(|metainfo\()' <<<"$provides" || true)
  [[ -z $extra ]] || fail "the RPM provides more than itself: $extra"
  ! rpm -qp --requires "$rpm_file" | grep -q -i nimbel || fail "the RPM requires a library of its own"
  [[ "$(rpm -qp --qf '%{URL}' "$rpm_file")" == "$homepage" ]] || fail "the RPM's URL is not $homepage"
  # The debuginfo package goes with it and holds the debug information of
  # every program file by its build id, and the sources it names.
  [[ "$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$debuginfo")" == "$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm_file")" ]]
  mkdir "$stage/rpm-root" "$stage/rpm-debug"
  rpm2cpio "$rpm_file" | (cd "$stage/rpm-root" && cpio -idm --quiet)
  rpm2cpio "$debuginfo" | (cd "$stage/rpm-debug" && cpio -idm --quiet)
  check_debug_symbols "$stage/rpm-root" "$stage/rpm-debug"
  test -f "$stage/rpm-debug/usr/src/debug/nimbel-desktop/src_0/src/sidecar/reaper_main.cpp"
  check_documentation_place "$stage/rpm-root"
  check_readme_names_program_files "$stage/rpm-root"
  # Packed again from the same build: the same bytes.
  cp "$rpm_file" "$stage/first.rpm"
  sleep 1
  (cd build-rpm && cpack -G RPM >/dev/null)
  cmp "$stage/first.rpm" "$rpm_file"
  echo "rpm checked and reproducible"
fi
echo "package check passed"
