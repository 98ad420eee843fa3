#!/usr/bin/env bash
# Runs the status poller's own code (real HTTP fetch, alert rules, release
# markers) for many short cycles under valgrind and prints its memory figures.
#
#   scripts/memcheck-poller.sh [cycles]      (default 3000, or $POLLER_CYCLES)
#
# The driver is the test tray_poller_memory_test (tests/tray/poller_memory_test.cpp),
# built without sanitizers in build-memcheck/. It runs twice:
#   memcheck  --leak-check=full; any definite leak or memory error fails;
#   massif    heap snapshots after 10% of the cycles and after the last one;
#             fails when the heap grew by more than 16 KiB between them.
# Reports stay in build-memcheck/valgrind/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cycles=${1:-${POLLER_CYCLES:-3000}}
if ! [[ $cycles =~ ^[0-9]+$ ]] || (( cycles < 20 )); then
  echo "cycles must be a whole number of at least 20, not '$cycles'" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install -y valgrind)" >&2; exit 2; }
allowed_growth=$((16 * 1024))

build=build-memcheck
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBEL_BUILD_TESTS=ON \
  -DNIMBEL_SANITIZE=OFF -DNIMBEL_TSAN=OFF >/dev/null
cmake --build "$build" --target tray_poller_memory_test
test_binary=$root/$build/tests/tray/tray_poller_memory_test
out=$root/$build/valgrind
rm -rf "$out"
mkdir -p "$out"

status=0
echo "== memcheck, $cycles cycles"
start=$(date +%s)
if ! NIMBEL_POLLER_CYCLES=$cycles valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
    --error-exitcode=1 --log-file="$out/memcheck.log" "$test_binary" >"$out/memcheck.test.log" 2>&1; then
  status=1
  echo "   FAILED (see $out/memcheck.log and $out/memcheck.test.log)"
  grep -E "^==[0-9]+== (Invalid|Conditional|Syscall|Mismatched|.*definitely lost)" "$out/memcheck.log" | head -n 20 || true
fi
echo "   ran in $(( $(date +%s) - start ))s"
definite=$(grep -Eo "definitely lost: [0-9,]+ bytes in [0-9,]+ blocks" "$out/memcheck.log" || true)
errors=$(grep -Eo "ERROR SUMMARY: [0-9,]+ errors" "$out/memcheck.log" || true)
total=$(grep -Eo "total heap usage: .*" "$out/memcheck.log" || true)
if grep -q "All heap blocks were freed" "$out/memcheck.log"; then definite="definitely lost: 0 bytes in 0 blocks (all heap blocks freed)"; fi
echo "   ${definite:-definitely lost: (no figure in the log)}"
echo "   ${errors:-ERROR SUMMARY: (no figure in the log)}"
echo "   ${total:-}"

echo "== massif, $cycles cycles"
start=$(date +%s)
if ! NIMBEL_POLLER_CYCLES=$cycles NIMBEL_POLLER_SNAPSHOT_DIR=$out valgrind --tool=massif \
    --massif-out-file="$out/massif.out" --log-file="$out/massif.log" "$test_binary" >"$out/massif.test.log" 2>&1; then
  status=1
  echo "   FAILED (see $out/massif.log and $out/massif.test.log)"
fi
echo "   ran in $(( $(date +%s) - start ))s"

# mem_heap_B of the single snapshot in a file the test asked massif to write.
heap_of() { sed -n 's/^mem_heap_B=//p' "$1" | head -n 1; }
extra_of() { sed -n 's/^mem_heap_extra_B=//p' "$1" | head -n 1; }
if [[ -f $out/early.massif && -f $out/late.massif ]]; then
  early=$(heap_of "$out/early.massif")
  late=$(heap_of "$out/late.massif")
  peak=$(awk -F= '/^mem_heap_B=/ { if ($2 > max) max = $2 } END { print max + 0 }' "$out/massif.out")
  peak_extra=$(awk -F= '/^mem_heap_B=/ { h = $2 } /^mem_heap_extra_B=/ { if (h + $2 > max) { max = h + $2 } }
                         END { print max + 0 }' "$out/massif.out")
  growth=$(( late - early ))
  echo "   peak heap: $peak bytes ($peak_extra with allocator overhead)"
  echo "   heap after $(( cycles / 10 )) cycles: $early bytes (+$(extra_of "$out/early.massif") overhead)"
  echo "   heap after $cycles cycles: $late bytes (+$(extra_of "$out/late.massif") overhead)"
  echo "   growth over the last $(( cycles - cycles / 10 )) cycles: $growth bytes (allowed $allowed_growth)"
  if (( growth > allowed_growth )); then
    echo "   FAILED: the heap grows with the number of cycles"
    status=1
  fi
  ms_print "$out/massif.out" >"$out/massif.txt" 2>/dev/null || true
else
  echo "   FAILED: the test wrote no heap snapshots (is valgrind/valgrind.h installed at build time?)"
  status=1
fi
exit $status
