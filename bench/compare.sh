#!/usr/bin/env bash
# Links every benchmark workload in every mode with two builds of qk (a
# reference, say from the commit before a speed change, and the changed one)
# and compares the outputs and the messages byte for byte; the changed build
# also links each with --threads=1 and --threads=3 (QK_COMPARE_THREADS picks
# other counts), which must give what its default thread count gives. Run it
# by hand before landing a change meant to make links faster; it is not part
# of the test suite. REF_QK may be NEW_QK itself, to compare thread counts only.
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
read -r -a thread_counts <<<"${QK_COMPARE_THREADS:-1 3}"
out=$(mktemp -d /tmp/qk-compare.XXXXXX)
trap 'rm -rf "$out"' EXIT
# Copies, so that a rebuild while this runs changes nothing.
cp "$ref" "$out/ref-qk" && cp "$new" "$out/new-qk" || exit 1
ref=$out/ref-qk new=$out/new-qk
status=0

# link TAG QK [options...]: one link into $out/TAG, its messages (which start
# with the program's own name) in $out/TAG.err, its status in $out/TAG.rc.
link() {
  local tag=$1 qk=$2
  shift 2
  bench_link "$qk" "$dir" "$out/args" "$out/$tag" "$@" 2>"$out/$tag.err"
  echo $? >"$out/$tag.rc"
  sed -i "s|$qk|qk|g" "$out/$tag.err"
}

# same A B WHAT: whether links A and B agree in status, messages and output.
same() {
  local a=$1 b=$2 what=$3
  if ! cmp -s "$out/$a.rc" "$out/$b.rc" || ! cmp -s "$out/$a.err" "$out/$b.err"; then
    echo "$w $mode: $what: exit status or messages differ ($(cat "$out/$a.rc"), $(cat "$out/$b.rc"))"
    return 1
  elif [ "$(cat "$out/$a.rc")" -ne 0 ]; then
    echo "$w $mode: $what: both links failed: $(head -1 "$out/$a.err")"
    return 1
  elif ! cmp "$out/$a" "$out/$b"; then
    echo "$w $mode: $what: outputs differ"
    return 1
  fi
}

for w in "${bench_workloads[@]}"; do
  dir=$(bench_prepare "$w" "$cache") || { echo "$w: could not prepare"; exit 1; }
  while read -r mode options; do
    # shellcheck disable=SC2086
    bench_capture "$dir" $options $(bench_inputs "$w" "$dir") >"$out/args" || exit 1
    link ref "$ref"
    link new "$new"
    ok=1
    same ref new "reference and new" || ok=0
    for t in "${thread_counts[@]}"; do
      link "new-$t" "$new" --threads="$t"
      same new "new-$t" "new and new --threads=$t" || ok=0
      rm -f "$out/new-$t"
    done
    if [ $ok = 1 ]; then
      echo "$w $mode: identical ($(stat -c %s "$out/new") bytes; --threads=${thread_counts[*]} too)"
    else
      status=1
    fi
    rm -f "$out/ref" "$out/new"
  done < <(bench_modes "$w")
done
exit $status
