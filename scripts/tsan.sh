#!/usr/bin/env bash
# ThreadSanitizer: builds qk with -fsanitize=thread in build-tsan/ and runs
# the end-to-end links with it (qk on its default threads, one per CPU) and
# the unit tests of the parts that share work between threads. A report
# stops the process at once with status 66, so it fails the test it is in.
#
#   scripts/tsan.sh                     the e2e links and the threaded unit tests
#   scripts/tsan.sh --bench [CACHE_DIR] the benchmark workloads instead, each
#                                       linked by the TSan build on 3 and on all
#                                       threads, compared with build/'s qk
#
# Ends with one line "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
jobs=${TSAN_JOBS:-$(nproc)}
"$root/scripts/install-deps.sh" || exit 1
cmake -S "$root" -B "$build" -G Ninja -DQK_TSAN=ON -DQK_WERROR=ON >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || { echo "0 passed, 1 failed"; exit 1; }
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}

if [[ ${1:-} == --bench ]]; then
  # The reference is the plain build; compare.sh fails a link whose status,
  # messages or output differ from it, which any report makes them do.
  cmake -S "$root" -B "$root/build" -G Ninja -DQK_WERROR=ON >/dev/null &&
    cmake --build "$root/build" -j "$jobs" --target qk || { echo "0 passed, 1 failed"; exit 1; }
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  QK_COMPARE_THREADS="3" "$root/bench/compare.sh" "$root/build/qk" "$build/qk" "${2:-}" | tee "$log"
  echo "$(grep -c ': identical' "$log") passed, $(grep -vc ': identical' "$log") failed"
  grep -vq ': identical' "$log" && exit 1
  exit 0
fi

# Every e2e test, and the unit tests of the threaded parts, in one run.
exec "$root/scripts/run-ctest.sh" "$build" -j "$jobs" \
  -R '^e2e\.|ThreadPool|TailOrderMatchesReversedStrings|ThreadCountsGiveTheSameMerge|looks_taken_ahead|ReadAhead|DebugReferencesToGlobals|MatchesFoundByThreads|CollectionIsTheSameOnAnyNumberOfThreads|indexes_built_ahead|AsNeededLibrary|ZeroRangeFdeIsDroppedAndItsSymbolMoves|RelocsReadAhead'
