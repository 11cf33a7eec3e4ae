#!/usr/bin/env bash
# The link benchmark: for every workload (workloads.sh) and link mode, the
# command line the compiler driver would hand to its linker is captured once,
# then run QK_BENCH_REPEAT times (default 5) with qk on its default threads,
# qk --threads=1 and, on the very same arguments, with the host's ld.lld-19
# on all its threads and with --threads=1 as a yardstick, the four
# alternating. Prints per link the median wall time of each, the largest peak
# resident size of qk and of lld (over both thread counts), and the ratios:
# qk to lld on all threads, qk --threads=1 to lld --threads=1, and memory.
# Run by hand; not part of the tests.
#
# Usage: bench/run.sh [BUILD_DIR] [CACHE_DIR]
#   BUILD_DIR defaults to build (where qk is); CACHE_DIR (default
#   /tmp/qk-bench-cache) keeps the compiled workloads between runs.
#   BENCH_WORKLOADS="mixed" picks workloads; QK_BENCH_NO_LLD=1 times qk only.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/workloads.sh"
build=$(cd "${1:-$here/../build}" && pwd) || exit 1
qk="$build/qk"
cache=$(mkdir -p "${2:-/tmp/qk-bench-cache}" && cd "${2:-/tmp/qk-bench-cache}" && pwd)
repeat=${QK_BENCH_REPEAT:-5}
[ -x "$qk" ] || { echo "no qk at $qk (build it first)"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)"; exit 1; }
lld=$(command -v ld.lld-19)
[ "${QK_BENCH_NO_LLD:-0}" = 1 ] && lld=""
out=$(mktemp -d /tmp/qk-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT

# once LINKER TAG: one link; appends "seconds kilobytes" to $out/TAG.
once() {
  local linker=$1 tag=$2
  shift 2
  if ! /usr/bin/time -f '%e %M' -o "$out/time" bash -c "$(declare -f bench_link); bench_link \"\$@\"" \
    _ "$linker" "$dir" "$out/args" "$out/$tag.out" "$@" >/dev/null 2>"$out/$tag.err"; then
    echo "link failed ($tag): $(grep -m1 -v '^Command' "$out/$tag.err")" >&2
    return 1
  fi
  tail -1 "$out/time" >>"$out/$tag"
}

# summary TAG: "median-seconds max-KiB"
summary() {
  sort -n "$out/$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%.2f %d", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m }'
}

# rss TAG...: the largest peak resident size of the links TAG... in KiB.
rss() {
  local m=0 k
  for k in "$@"; do
    read -r _ k <<<"$(summary "$k")"
    ((k > m)) && m=$k
  done
  echo "$m"
}

ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

echo "median of $repeat links, largest peak RSS; lld: ${lld:-(not run)}; qk1, lld1: --threads=1"
printf '%-9s %-12s %7s %7s %7s %7s %8s %8s %6s %6s %6s  %s\n' workload mode qk-s qk1-s lld-s lld1-s \
  qk-MiB lld-MiB time time1 rss output
for w in "${bench_workloads[@]}"; do
  dir=$(bench_prepare "$w" "$cache") || { echo "$w: could not prepare"; exit 1; }
  while read -r mode options; do
    # shellcheck disable=SC2086
    bench_capture "$dir" $options $(bench_inputs "$w" "$dir") >"$out/args" || exit 1
    rm -f "$out/qk" "$out/qk1" "$out/lld" "$out/lld1"
    for ((i = 0; i < repeat; ++i)); do
      once "$qk" qk || continue 2
      once "$qk" qk1 --threads=1 || continue 2
      if [ -n "$lld" ]; then
        once "$lld" lld || continue 2
        once "$lld" lld1 --threads=1 || continue 2
      fi
    done
    read -r qs _ <<<"$(summary qk)"
    read -r q1s _ <<<"$(summary qk1)"
    qm=$(rss qk qk1)
    ls=- l1s=- lm=0 rt=- rt1=- rr=-
    if [ -n "$lld" ]; then
      read -r ls _ <<<"$(summary lld)"
      read -r l1s _ <<<"$(summary lld1)"
      lm=$(rss lld lld1)
      rt=$(ratio "$qs" "$ls") rt1=$(ratio "$q1s" "$l1s") rr=$(ratio "$qm" "$lm")
    fi
    printf '%-9s %-12s %7s %7s %7s %7s %8d %8d %6s %6s %6s  %s bytes\n' "$w" "$mode" "$qs" "$q1s" \
      "$ls" "$l1s" $((qm / 1024)) $((lm / 1024)) "$rt" "$rt1" "$rr" "$(stat -c %s "$out/qk.out")"
  done < <(bench_modes "$w")
done
