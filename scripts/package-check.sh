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

cmake -S . -B build-package -G Ninja -DNIMBEL_BUILD_TESTS=OFF -DNIMBEL_PACKAGE_TYPE=deb -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-package
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/packages/nimbel-desktop_*_amd64.deb)
echo "built $deb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The package passes lintian: no error and no warning. Its temporary files
# go to a directory of ours (it leaves one of them behind in TMPDIR).
mkdir "$stage/tmp"
TMPDIR="$stage/tmp" lintian --fail-on error,warning --no-tag-display-limit "$deb"
echo "lintian passed"

# The installed layout validates.
mkdir "$stage/root"
dpkg-deb -x "$deb" "$stage/root"
desktop-file-validate "$stage/root/usr/share/applications/ru.nimbel.desktop.desktop"
appstreamcli validate --no-net "$stage/root/usr/share/metainfo/ru.nimbel.desktop.metainfo.xml"
test -x "$stage/root/usr/bin/nimbel-desktop"
test -f "$stage/root/usr/lib/Nimbel/app/artisan"
test "$(readlink "$stage/root/usr/lib/Nimbel/app/php/php")" = ../../../../bin/php

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" >/dev/null
echo "installed; starting /usr/bin/nimbel-desktop"
status=0
/usr/bin/python3 tests/package/installed_smoke.py || status=$?
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q nimbel-desktop >/dev/null
[[ $status -eq 0 ]] || exit $status

if [[ "${1:-}" == "--rpm" ]]; then
  cmake -S . -B build-rpm -G Ninja -DNIMBEL_BUILD_TESTS=OFF -DNIMBEL_PACKAGE_TYPE=rpm -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-rpm
  (cd build-rpm && cpack -G RPM >/dev/null)
  ls build-rpm/packages/*.rpm
fi
echo "package check passed"
