#!/usr/bin/env bash
# The link benchmark: generates a large C and C++ program (gen.py), compiles
# it once with -g, then links it with qk through the compiler driver in a
# few modes and prints each link's wall time and peak memory. Run by hand;
# it is not part of the test suite.
#
# Usage: bench/run.sh [BUILD_DIR] [WORK_DIR] [gen.py options...]
#   BUILD_DIR defaults to build (where qk is), WORK_DIR to a fresh directory
#   under /tmp; QK_BENCH_REPEAT (default 3) links per mode, best time kept.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd) || exit 1
work=${2:-$(mktemp -d /tmp/qk-bench.XXXXXX)}
shift $(($# > 2 ? 2 : $#))
qk="$build/qk"
repeat=${QK_BENCH_REPEAT:-3}
[ -x "$qk" ] || { echo "no qk at $qk (build it first)"; exit 1; }
mkdir -p "$work"
cd "$work" || exit 1

target=(--target=riscv64-linux-gnu)
python3 "$here/gen.py" src "$@" || exit 1

# Compile everything once: position-independent code serves every mode.
echo "compiling $(find src -name '*.c' -o -name '*.cpp' | wc -l) files with -O1 -g ..."
mkdir -p obj
find src \( -name '*.c' -o -name '*.cpp' \) -print0 | xargs -0 -P "$(nproc)" -I{} sh -c '
  f={}; o=obj/$(basename "${f%.*}").o
  case $f in *.cpp) cc=clang++-19 ;; *) cc=clang-19 ;; esac
  $cc --target=riscv64-linux-gnu -O1 -g -fPIC -ffunction-sections -c "$f" -o "$o"' || exit 1
rm -f liba.a libb.a
llvm-ar-19 rcs liba.a obj/liba_*.o && llvm-ar-19 rcs libb.a obj/libb_*.o || exit 1
objs=(obj/c_*.o obj/cxx_*.o obj/main.o)
echo "inputs: ${#objs[@]} objects, 2 archives, $(du -shc obj/*.o | tail -1 | cut -f1) of objects"

# measure NAME ARGS...: links REPEAT times, prints the best wall time and
# the peak resident size of that run, and whether the program runs.
have_time=0
[ -x /usr/bin/time ] && have_time=1
measure() {
  local name=$1
  shift
  local best="" best_rss="" i wall rss
  for ((i = 0; i < repeat; ++i)); do
    rm -f "prog-$name"
    if [ $have_time = 1 ]; then
      /usr/bin/time -v clang++-19 "${target[@]}" "--ld-path=$qk" "$@" -o "prog-$name" \
        2>"time-$name.txt" >/dev/null
      local rc=$?
      # The driver's own child is the linker; its peak dominates.
      wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "time-$name.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }')
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "time-$name.txt")
    else
      local start end
      start=$(date +%s.%N)
      clang++-19 "${target[@]}" "--ld-path=$qk" "$@" -o "prog-$name" 2>"time-$name.txt" >/dev/null
      local rc=$?
      end=$(date +%s.%N)
      wall=$(awk "BEGIN { printf \"%.2f\", $end - $start }")
      rss="?"
    fi
    if [ $rc -ne 0 ]; then
      printf '%-22s link failed: %s\n' "$name" "$(grep -m1 -E 'error|qk:' "time-$name.txt")"
      return
    fi
    if [ -z "$best" ] || awk "BEGIN { exit !($wall < $best) }"; then
      best=$wall best_rss=$rss
    fi
  done
  local runs printed
  if printed=$(timeout 60 qemu-riscv64 -L /usr/riscv64-linux-gnu "./prog-$name" 2>/dev/null); then
    runs="runs, prints $printed"
  else
    runs="does not run"
  fi
  printf '%-22s %8ss %10s KiB peak  %9s bytes  %s\n' "$name" "$best" "$best_rss" \
    "$(stat -c %s "prog-$name")" "$runs"
}

echo "links (best of $repeat):"
measure static -static "${objs[@]}" -L. -la -lb
measure static-gc-sections -static -Wl,--gc-sections "${objs[@]}" -L. -la -lb
measure no-pie -no-pie "${objs[@]}" -L. -la -lb
measure pie "${objs[@]}" -L. -la -lb
measure static-strip -static -s "${objs[@]}" -L. -la -lb
echo "work directory: $work"
