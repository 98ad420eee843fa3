#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60) on a copy of its seed corpus. A crash leaves its
# input in build-fuzz/findings/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DNIMBEL_FUZZ=ON -DNIMBEL_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=build-fuzz/corpus/$name
  findings=build-fuzz/findings/$name
  mkdir -p "$work" "$findings"
  cp -n "$corpus"* "$work"/ 2>/dev/null || true
  echo "== fuzz_$name for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" "$work" 2>build-fuzz/fuzz_"$name".log; then
    tail -n 40 build-fuzz/fuzz_"$name".log
    status=1
  else
    grep -E "^#[0-9]+.*DONE" build-fuzz/fuzz_"$name".log | tail -n 1 || true
  fi
done
exit $status
