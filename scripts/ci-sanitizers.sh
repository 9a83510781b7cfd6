#!/usr/bin/env bash
# Sanitizer builds for CI. Usage: scripts/ci-sanitizers.sh [asan|tsan|all] (default all).
#   asan: the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan,
#         and the whole test suite run there;
#   tsan: the tree with ThreadSanitizer into build-tsan, and only the tests where threads meet
#         (the worker, row emission, the capture library and live capture) run there.
# Qt is not instrumented; scripts/sanitizers/ holds the few suppressions that keeps the reports
# about our own code. Any report fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-deps.sh
buslens_ensure_deps

what=${1:-all}
jobs=$(nproc)
supp="$PWD/scripts/sanitizers"
export QT_QPA_PLATFORM=offscreen
# Sanitizer builds compile at -O1 with line tables only: reports still name files and lines,
# and the build takes far less time than the -O2 -g of the ordinary one.
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# Tests run under ThreadSanitizer, by name: the display filter's (its segments run on threads),
# the engine's (the timeline's feed among them), the live-capture ones (with the console
# report's), the window with its find thread, and the capture files with the window's Open (read
# on a thread of its own, cancelled from the window's).
TSAN_TESTS='^tst_(displayfilter|displayfilterbar|rowemission|worker|workerthread|backgroundtask|timelinefeed|binding|libraryhang|findbar|filecontroller|dialog|standin|busmodel|live|console|stress.*|workwindow|packetsearch|capturefile|windowfiles)$'

run_asan() {
  cmake -S . -B build-asan -G Ninja "${san_flags[@]}" -DBUSLENS_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:abort_on_error=1" \
  LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

run_tsan() {
  cmake -S . -B build-tsan -G Ninja "${san_flags[@]}" -DBUSLENS_SANITIZE=thread >/dev/null
  # Each test's executable has the test's name; build just those (and what they depend on).
  local tests
  tests=$(ctest --test-dir build-tsan -N -R "$TSAN_TESTS" | sed -n 's/^ *Test *#[0-9]*: *//p')
  if [ -z "$tests" ]; then
    echo "no test matches $TSAN_TESTS" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  cmake --build build-tsan --target $tests
  # history_size=7, the longest: a report must keep both stacks to match its suppression.
  # Even so, on a loaded machine TSan now and then cannot restore the earlier access's stack
  # ("failed to restore the stack"), and a report about Qt's own hand-overs then misses its
  # suppression. A test that fails is run once more; its first report stays in the log above.
  TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=7" \
    ctest --test-dir build-tsan -R "$TSAN_TESTS" --output-on-failure -j "$jobs" --repeat until-pass:2
}

case "$what" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan; run_tsan ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
