#!/usr/bin/env bash
# Takes the README's pictures of the window and the tray menu, from the
# staged build on the demo server, into docs/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/build.sh
exec /usr/bin/python3 scripts/screenshots.py "${1:-docs}" build/stage
