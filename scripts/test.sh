#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/build.sh -DNIMBEL_BUILD_TESTS=ON
jobs=$(( $(nproc) > 2 ? $(nproc) / 2 : 2 ))
# A failed test runs once more before it counts: libayatana-appindicator
# 0.5.92 rarely loses the race between its own session-bus connection and its
# first registration, and then the tray item never appears on the bus. A test
# that fails twice fails the run.
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs" --repeat until-pass:2
