#!/usr/bin/env bash
# Installs the build dependencies, builds the shell and runs it on the demo
# server, from a staged prefix (build/stage) laid out like an installation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DNIMBEL_BUILD_TESTS=OFF
exec build/stage/bin/nimbel-desktop "$@"
