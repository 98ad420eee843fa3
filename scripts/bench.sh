#!/usr/bin/env bash
# Builds the shell and the least WebKitGTK program in build-bench and measures
# them side by side. Arguments go to bench/run.py, e.g. --quick (60 s idle
# window, 3 launches) or --json figures.json.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DNIMBEL_BUILD_BENCH=ON -DNIMBEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target nimbel-desktop least_webview >&2
exec /usr/bin/python3 bench/run.py --build-dir build-bench "$@"
