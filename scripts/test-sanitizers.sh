#!/usr/bin/env bash
# Builds the suite with sanitizers and runs it:
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer (and LeakSanitizer
#               at exit), the engine binary included, so the process and
#               end-to-end tests check it too;
#   build-tsan: ThreadSanitizer, for what runs on several threads: the engine
#               over the in-memory client and the libtorrent client's own tests.
# libtorrent itself is not rebuilt; tests/lsan.supp holds the (commented)
# leak reports that lie entirely inside it. TSan needs no suppression: it
# leaves the uninstrumented library's own locks out (see TSAN_OPTIONS).
#
#   scripts/test-sanitizers.sh [asan|tsan|all]   (default all)
# Environment: VORNEX_ASAN_TESTS / VORNEX_TSAN_TESTS (ctest -R regexes) narrow
# or widen what runs. Every report, from a test or from a child engine, is
# written under build-*/sanitizer-logs/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
which=${1:-all}
case $which in asan | tsan | all) ;; *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;; esac

scripts/setup.sh --test

# Everything but the headless browser, which adds a minute of Chromium and
# no code path of ours that the process and end-to-end tests miss.
asan_tests=${VORNEX_ASAN_TESTS:-'^(unit|engine|swarm|process)\.'}
# The engine's coroutines and blocking pool over the in-memory client, and the
# libtorrent client (its alert thread, readers woken across threads).
tsan_tests=${VORNEX_TSAN_TESTS:-'^(engine\.|swarm\.Client)'}
# How much of a file arrives before a read in its middle completes depends on
# how fast our reader runs, and TSan slows it several times over.
tsan_skip=${VORNEX_TSAN_SKIP:-'ReaderInTheMiddleGetsItsBytesBeforeTheFront'}

# Configures, builds only what the chosen tests need, and runs them with the
# sanitizer's options; then fails if any report was written.
run_one() {
  local kind=$1 dir=$2 tests=$3 skip=$4
  shift 4
  local logs=$src/$dir/sanitizer-logs
  (cd "$src" && cmake --preset "$kind" >/dev/null)
  echo "== $dir: building $*"
  ninja -C "$src/$dir" -j2 "$@"
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "== $dir: running $tests"
  local status=0
  "$src/scripts/in-netns.sh" ctest --test-dir "$src/$dir" -R "$tests" ${skip:+-E "$skip"} --output-on-failure -j2 --timeout 900 ||
    status=$?
  if [ -n "$(ls -A "$logs")" ]; then
    echo "!! $dir: sanitizer reports:"
    for f in "$logs"/*; do
      echo "--- $f"
      head -n 80 "$f"
    done
    status=1
  fi
  return $status
}

status=0
if [ "$which" != tsan ]; then
  # Leaks are checked at every exit, the engine binary's included;
  # halt_on_error keeps the first report readable.
  export ASAN_OPTIONS="log_path=$src/build-asan/sanitizer-logs/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$src/tests/lsan.supp:print_suppressions=0"
  # UBSan's fatal reports (the build does not recover from them) always go
  # to standard error; the abort fails the test or the engine's exit status.
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_one asan build-asan "$asan_tests" "" vornex unit_tests engine_tests swarm_tests process_tests || status=1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi
if [ "$which" != asan ]; then
  # ignore_noninstrumented_modules: libtorrent is not built with TSan, so the
  # locks and frees it does itself are left out of the analysis; without it,
  # every session teardown reports its disk threads' last unlock racing with
  # the free of its disk layer, an order TSan cannot see inside the library.
  # Our own accesses, including those on the library's threads, stay checked.
  # second_deadlock_stack: lock-order reports name both acquisitions.
  export TSAN_OPTIONS="log_path=$src/build-tsan/sanitizer-logs/tsan:ignore_noninstrumented_modules=1:second_deadlock_stack=1"
  run_one tsan build-tsan "$tsan_tests" "$tsan_skip" engine_tests swarm_tests || status=1
  unset TSAN_OPTIONS
fi
exit $status
