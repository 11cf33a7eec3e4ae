#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one briefly over a copy of its
# seed corpus. Ends with one line "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
build="$root/build-fuzz"
"$root/scripts/install-deps.sh" || exit 1
cmake -S "$root" -B "$build" -G Ninja -DQK_FUZZ=ON -DQK_TESTS=OFF -DQK_WERROR=ON >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" || exit 1

passed=0
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for bin in "$build"/fuzz/fuzz_*; do
  [[ -x $bin ]] || continue
  name=$(basename "$bin")
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d $root/fuzz/corpus/${name#fuzz_} ]]; then
    cp -r "$root/fuzz/corpus/${name#fuzz_}/." "$corpus/"
  fi
  echo "== $name (${seconds}s)"
  if (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" >"$work/$name.log" 2>&1); then
    passed=$((passed + 1))
    tail -n 1 "$work/$name.log"
  else
    failed=$((failed + 1))
    tail -n 40 "$work/$name.log"
    echo "FAILED: $name"
  fi
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
