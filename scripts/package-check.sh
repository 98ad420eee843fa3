#!/usr/bin/env bash
# Builds the Debian package, installs it with apt, and checks that the
# installed shell starts, shows the demo server's page and stops cleanly;
# then removes the package again. Needs root (CI runs as root) and the test
# dependencies (Xvfb, python3-xlib). With --rpm it also builds an RPM from a
# build stamped for RPM.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[[ $(id -u) -ne 0 ]] && as_root=(sudo)

# Builds and packs the tree in build directory $1 as package format $2, at
# -O2 with debug information as the distribution builds its packages (cpack
# strips the program).
build_package() {
  cmake -S . -B "$1" -G Ninja -DNIMBEL_BUILD_TESTS=OFF -DNIMBEL_PACKAGE_TYPE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBEL_WERROR=ON >/dev/null
  cmake --build "$1"
  rm -rf "$1/packages"
  (cd "$1" && cpack -G "${2^^}" >/dev/null)
}

build_package build-package deb
deb=$(ls build-package/packages/nimbel-desktop_*_amd64.deb)
echo "built $deb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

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

# Two builds of one tree, in different directories and at different times,
# give the same package byte for byte.
sleep 1
build_package build-package-again deb
cmp "$deb" build-package-again/packages/"$(basename "$deb")"
rm -rf build-package-again
echo "deb reproducible"

# The package passes lintian: no error and no warning. Its temporary files
# go to a directory of ours (it leaves one of them behind in TMPDIR).
mkdir "$stage/tmp"
TMPDIR="$stage/tmp" lintian --fail-on error,warning --no-tag-display-limit "$deb"
echo "lintian passed"

# The installed layout validates.
desktop-file-validate "$stage/root/usr/share/applications/ru.nimbel.desktop.desktop"
appstreamcli validate --no-net "$stage/root/usr/share/metainfo/ru.nimbel.desktop.metainfo.xml"
test -x "$stage/root/usr/bin/nimbel-desktop"
test ! -e "$stage/root/usr/lib/Nimbel/shell"
test -f "$stage/root/usr/lib/Nimbel/app/artisan"
test "$(readlink "$stage/root/usr/lib/Nimbel/app/php/php")" = ../../../../bin/php

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" >/dev/null
echo "installed; starting /usr/bin/nimbel-desktop"
status=0
/usr/bin/python3 tests/package/installed_smoke.py || status=$?
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q nimbel-desktop >/dev/null
[[ $status -eq 0 ]] || exit $status

if [[ "${1:-}" == "--rpm" ]]; then
  build_package build-rpm rpm
  rpm_file=$(ls build-rpm/packages/nimbel-desktop-*.x86_64.rpm)
  echo "built $rpm_file"
  # rpmlint passes with the settings in packaging/rpmlint.toml, which leave
  # out only what a signing distribution sets and what Debian's rpmlint
  # misreads (each filter says why).
  lint=$(rpmlint -c packaging/rpmlint.toml "$rpm_file")
  echo "$lint"
  grep -q ' 0 errors, 0 warnings' <<<"$lint" || { echo "rpmlint found something" >&2; exit 1; }
  # Not relocatable, the indicator library required, no standard directory
  # owned.
  [[ "$(rpm -qp --qf '%{PREFIXES}' "$rpm_file")" == "(none)" ]]
  grep -q -F 'libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit)' <<<"$(rpm -qp --requires "$rpm_file")"
  owned=$(rpm -qlvp "$rpm_file" | awk '$1 ~ /^d/ {print $NF}' | grep -v -E '^/usr/(lib/Nimbel|share/doc/nimbel-desktop)(/|$)' || true)
  [[ -z "$owned" ]] || { echo "the RPM owns directories of the system: $owned" >&2; exit 1; }
  # Packed again from the same build: the same bytes.
  cp "$rpm_file" "$stage/first.rpm"
  sleep 1
  (cd build-rpm && cpack -G RPM >/dev/null)
  cmp "$stage/first.rpm" "$rpm_file"
  echo "rpm checked and reproducible"
fi
echo "package check passed"
