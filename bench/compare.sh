#!/usr/bin/env bash
# Links every benchmark workload in every mode with two builds of qk (a
# reference, say from the commit before a speed change, and the changed one)
# and compares the outputs byte for byte. Run it by hand before landing a
# change meant to make links faster; it is not part of the test suite.
#
# Usage: bench/compare.sh REF_QK NEW_QK [CACHE_DIR]
#   CACHE_DIR (default /tmp/qk-bench-cache) keeps the compiled workloads
#   between runs; the first run generates and compiles them (minutes).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/workloads.sh"
[ $# -ge 2 ] || { echo "usage: $0 REF_QK NEW_QK [CACHE_DIR]" >&2; exit 2; }
ref=$(realpath "$1") new=$(realpath "$2")
cache=$(mkdir -p "${3:-/tmp/qk-bench-cache}" && cd "${3:-/tmp/qk-bench-cache}" && pwd)
out=$(mktemp -d /tmp/qk-compare.XXXXXX)
trap 'rm -rf "$out"' EXIT
# Copies, so that a rebuild while this runs changes nothing.
cp "$ref" "$out/ref-qk" && cp "$new" "$out/new-qk" || exit 1
ref=$out/ref-qk new=$out/new-qk
status=0
for w in "${bench_workloads[@]}"; do
  dir=$(bench_prepare "$w" "$cache") || { echo "$w: could not prepare"; exit 1; }
  while read -r mode options; do
    # shellcheck disable=SC2086
    bench_capture "$dir" $options $(bench_inputs "$w" "$dir") >"$out/args" || exit 1
    bench_link "$ref" "$dir" "$out/args" "$out/ref" 2>"$out/ref.err"
    rc_ref=$?
    bench_link "$new" "$dir" "$out/args" "$out/new" 2>"$out/new.err"
    rc_new=$?
    # Messages start with the program's own name.
    sed -i "s|$ref|qk|g" "$out/ref.err"
    sed -i "s|$new|qk|g" "$out/new.err"
    if [ $rc_ref -ne $rc_new ] || ! cmp -s "$out/ref.err" "$out/new.err"; then
      echo "$w $mode: exit status or messages differ ($rc_ref, $rc_new)"
      status=1
    elif [ $rc_ref -ne 0 ]; then
      echo "$w $mode: both links failed: $(head -1 "$out/ref.err")"
      status=1
    elif cmp "$out/ref" "$out/new"; then
      echo "$w $mode: identical ($(stat -c %s "$out/new") bytes)"
    else
      status=1
    fi
    rm -f "$out/ref" "$out/new"
  done < <(bench_modes "$w")
done
exit $status
