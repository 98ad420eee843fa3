#!/usr/bin/env bash
# Sanitizer builds and their test runs.
#
#   scripts/sanitize.sh [--asan] [--tsan] [--no-integration]
#
# --asan  AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/: the
#         unit tests, the GUI tests (Xvfb, WebKitGTK) and the integration
#         tests against the instrumented program (WebKit's helper processes
#         and the local server are not instrumented).
# --tsan  ThreadSanitizer in build-tsan/: only the tests labelled threads,
#         the suites that run threads of our own (server controller and output
#         relay, readiness wait, status poller and HTTP fetch, alert delivery,
#         audio output, notifier); the target nimbel_threads_tests builds them.
# With neither flag both run. --no-integration leaves out the integration
# tests of the ASan run.
#
# Any finding fails the run: every executable of these builds is linked with
# sanitizers/default_options.c (stop at the first error, leak checking, the
# suppression files in sanitizers/), so programs the tests start with a
# cleaned environment are checked the same way. The *_OPTIONS variables
# below repeat those settings and may be extended from outside. They are also
# linked with sanitizers/icon_search_path_guard.c, which keeps a read past
# the end of an array in libayatana-appindicator from crashing the tray under
# ASan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_asan=0
run_tsan=0
integration=1
for arg in "$@"; do
  case "$arg" in
    --asan) run_asan=1 ;;
    --tsan) run_tsan=1 ;;
    --no-integration) integration=0 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $arg (use --asan, --tsan, --no-integration)" >&2; exit 2 ;;
  esac
done
if [[ $run_asan == 0 && $run_tsan == 0 ]]; then
  run_asan=1
  run_tsan=1
fi

jobs=$(( $(nproc) > 2 ? $(nproc) / 2 : 2 ))
supp=$root/sanitizers


elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# Tests of what the sanitizers' own runtime changes, left out of their runs:
# a death by SIGSEGV or SIGABRT (their handlers catch it and exit with a
# status instead), a limit on the address space (AddressSanitizer reserves
# terabytes for its shadow memory) and the shell's resident memory under a
# flood (its quarantine keeps freed blocks: a page's POSTs, a flood of
# Activate calls on the bus).
unsanitized='NothingOfTheServerOutlivesAShellThatDiesOutright|integration_lifetime_ShellEndTest|integration_lifetime_LimitsTest|PostsThatGetNoAnswerKeepNothingInTheShell|integration_instance_bus_ActivateFloodTest'

# configure <build dir> <cmake args...>: compiles the sanitizer builds' own
# objects (built-in settings, third-party workarounds) and configures the
# build to link them into every executable. The objects' names carry a hash of
# their sources, so a change relinks every executable.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local hash objects=()
  hash=$( (cat "$supp/default_options.c" "$supp/icon_search_path_guard.c"; echo "$supp") | sha1sum | cut -c1-12)
  for source in default_options icon_search_path_guard; do
    local object=$root/$dir/sanitizer-$source-$hash.o
    if [[ ! -f $object ]]; then
      cc -O1 -g -fPIC -DNIMBEL_SANITIZER_DIR="\"$supp\"" -c "$supp/$source.c" -o "$object"
    fi
    objects+=("$object")
  done
  # The icon-path wrapper is exported by name, so that the indicator library
  # finds it before GTK's own.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBEL_BUILD_TESTS=ON \
    -DCMAKE_EXE_LINKER_FLAGS="${objects[*]} -Wl,--export-dynamic-symbol=gtk_icon_theme_get_search_path" "$@" >/dev/null
}

status=0

if [[ $run_asan == 1 ]]; then
  start=$(date +%s)
  echo "== ASan+UBSan: build (build-asan)"
  configure build-asan -DNIMBEL_SANITIZE=ON -DNIMBEL_TSAN=OFF
  cmake --build build-asan
  echo "   built in $(elapsed "$start")"

  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0:malloc_context_size=40${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

  labels='^(unit|gui)$'
  [[ $integration == 1 ]] && labels='^(unit|gui|integration)$'
  start=$(date +%s)
  echo "== ASan+UBSan: tests labelled $labels"
  if ! ctest --test-dir build-asan -L "$labels" -E "$unsanitized" -j "$jobs" --timeout 900 --output-on-failure; then
    status=1
  fi
  echo "   tests ran in $(elapsed "$start")"
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi

if [[ $run_tsan == 1 ]]; then
  start=$(date +%s)
  echo "== TSan: build (build-tsan, only the suites it runs)"
  configure build-tsan -DNIMBEL_TSAN=ON -DNIMBEL_SANITIZE=OFF
  cmake --build build-tsan --target nimbel_threads_tests
  echo "   built in $(elapsed "$start")"

  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  start=$(date +%s)
  echo "== TSan: controller, relay, readiness wait, poller, fetch, delivery, audio output, notifier"
  # --no-tests=error: a label that selects nothing fails the run.
  if ! ctest --test-dir build-tsan -L '^threads$' -E "$unsanitized" --no-tests=error -j "$jobs" --timeout 900 --output-on-failure; then
    status=1
  fi
  echo "   tests ran in $(elapsed "$start")"
  unset TSAN_OPTIONS
fi

exit $status
