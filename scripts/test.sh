#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
# The build is free of warnings: a new one fails it.
scripts/build.sh -DNIMBEL_BUILD_TESTS=ON -DNIMBEL_WERROR=ON
jobs=$(( $(nproc) > 2 ? $(nproc) / 2 : 2 ))
# Every test runs once: a failure fails the run.
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs"
