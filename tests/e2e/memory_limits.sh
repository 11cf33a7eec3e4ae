#!/usr/bin/env bash
# Links under a limit on the address space, from one too small to start to
# one that is plenty, on one thread and on several: every link either
# succeeds, with the same bytes as without a limit, or fails with status 1,
# saying that memory was exhausted and leaving neither the output nor its
# temporary behind. Never an abort, a crash or a half-written file. The
# inputs give the threaded parts of the link work: COMDAT groups kept
# once and discarded elsewhere, referred to from code and debugging data,
# mergeable strings, and relocations to relax.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

# A sanitizer's run time reserves far more address space than any limit
# here leaves: such a build cannot start under them.
if grep -qE '^QK_(TSAN|SANITIZE|FUZZ):BOOL=ON' "$QK_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  echo "skipped: a sanitizer build"
  exit 77
fi

python3 - <<'PY' || fail "generate the inputs"
count = 60
for i in range(count):
    with open(f"in{i}.s", "w") as f:
        for g in range(80):
            name = f"shared_{g}"
            f.write(f'\t.section .text.{name},"axG",@progbits,{name},comdat\n')
            f.write(f'\t.globl {name}\n\t.type {name},@function\n{name}:\n')
            f.write('\tcall helper\n\tret\n')
        f.write('\t.text\n')
        f.write(f'\t.globl own_{i}\nown_{i}:\n')
        for g in range(80):
            f.write(f'\tcall shared_{g}\n')
        f.write('\tret\n')
        f.write('\t.section .debug_info,"",@progbits\n')
        for g in range(80):
            f.write(f'\t.quad shared_{g}\n')
        f.write('\t.section .debug_str,"MS",@progbits,1\n')
        for j in range(1500):
            f.write(f'\t.asciz "string_{(i * 7 + j) % 20000}_of_input"\n')
f = open("main.s", "w")
f.write('\t.globl _start\n\t.text\n_start:\n\tcall helper\n\tli a0, 0\n\tli a7, 93\n\tecall\n')
f.write('\t.globl helper\nhelper:\n\tret\n')
PY
inputs=(main.o)
llvm-mc-19 -triple=riscv64 -mattr=+relax -filetype=obj -o main.o main.s || fail "assemble main.s"
for i in $(seq 0 59); do
  llvm-mc-19 -triple=riscv64 -mattr=+relax -filetype=obj -o in$i.o in$i.s ||
    fail "assemble in$i.s"
  inputs+=(in$i.o)
done

run qk -o whole "${inputs[@]}"
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "without a limit: exit $rc: $err"

# Address-space limits in KiB, closely spaced where the link begins to fit.
succeeded=0 failed=0
for limit in $(seq 20000 4000 140000) 200000 400000 1000000; do
  for threads in 1 8; do
    rm -rf out.d && mkdir out.d
    run bash -c 'ulimit -v "$1" && shift && exec "$@"' _ "$limit" \
      qk --threads=$threads -o out.d/linked "${inputs[@]}"
    what="limit $limit KiB, $threads threads"
    case $rc in
    0)
      succeeded=$((succeeded + 1))
      cmp -s whole out.d/linked || fail "$what: the output differs from the unlimited link's"
      ;;
    1)
      failed=$((failed + 1))
      [[ "$err" == *"memory exhausted"* || "$err" == *"out of memory"* ||
        "$err" == *"out of dynamic memory"* ]] || fail "$what: failed without saying why: $err"
      [ -z "$(ls -A out.d)" ] || fail "$what: a failed link left $(ls -A out.d)"
      ;;
    *)
      fail "$what: exit $rc: $err"
      ;;
    esac
  done
done
# The sweep reaches both ends.
[ "$succeeded" -gt 0 ] && [ "$failed" -gt 0 ] ||
  fail "the limits gave $succeeded links that succeeded and $failed that failed"

[ "$failures" -eq 0 ]
