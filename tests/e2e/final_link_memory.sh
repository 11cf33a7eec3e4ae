#!/usr/bin/env bash
# The final link reads the local symbols of the inputs ahead of their turn on
# the pool's threads, into buffers the inputs hand on to each other. One
# input with far more local symbols than the others must not make every
# buffer that size: linked on 16 threads, such a link takes little more
# memory than on one thread (before, about a buffer of the large input's
# size for every thread), and the output is the same bytes for every number
# of threads. The large input comes early and late among many small ones,
# and its sections and theirs are queued for the pool (debugging data with
# relocations), so that the buffers change hands both ways.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

locals=300000
small=200
python3 - "$locals" "$small" <<'PY' || fail "generate the inputs"
import sys
locals, small = int(sys.argv[1]), int(sys.argv[2])
with open("big.s", "w") as f:
    f.write("\t.text\n\t.globl big_entry\nbig_entry:\n")
    for i in range(locals):
        f.write(f"loc{i}:\n\tnop\n")
    f.write("\tret\n\t.section .debug_x,\"\",@progbits\n")
    for i in range(0, locals, 1000):
        f.write(f"\t.quad loc{i}\n")
for i in range(small):
    with open(f"s{i}.s", "w") as f:
        f.write(f"\t.text\n\t.globl f{i}\nf{i}:\n\tcall big_entry\nhelper{i}:\n\tret\n")
        f.write(f"\t.section .debug_x,\"\",@progbits\n\t.quad helper{i}\n\t.quad f{i}\n")
with open("start.s", "w") as f:
    f.write("\t.text\n\t.globl _start\n_start:\n\tcall big_entry\n\tret\n")
PY
asm() { llvm-mc-19 -triple=riscv64 -filetype=obj -o "$2" "$1" || fail "assemble $1"; }
asm big.s big.o
asm start.s start.o
inputs=()
for i in $(seq 0 $((small - 1))); do
  asm s$i.s s$i.o
  inputs+=(s$i.o)
done

# The large input among the first ones, and near the end.
early=(start.o "${inputs[@]:0:3}" big.o "${inputs[@]:3}")
late=(start.o "${inputs[@]:0:180}" big.o "${inputs[@]:180}")
same_for_all_threads early "${early[@]}"
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "early: exit $rc: $err"
same_for_all_threads late "${late[@]}"
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "late: exit $rc: $err"
locals_out=$(llvm-readelf-19 -s early | grep -c ' loc[0-9]*$')
[ "$locals_out" -eq "$locals" ] || fail "early: $locals_out of the $locals local symbols written"

# A sanitizer's run time keeps freed memory and shadows it: the peak then
# says nothing of the link's own buffers.
if sanitizer_build; then
  echo "the memory taken not measured: a sanitizer build"
  [ "$failures" -eq 0 ]
  exit
fi

# peak_kib THREADS ARGS...: the link's peak resident memory, in KiB.
peak_kib() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
threads, args = sys.argv[1], sys.argv[2:]
subprocess.run(["qk", f"--threads={threads}", "-o", "measured", *args], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}
# The room one buffer pair of the large input takes, in KiB (a symbol and
# its section: 40 bytes).
pair_kib=$((locals * 40 / 1024))
for order in early late; do
  declare -n list=$order
  one=$(peak_kib 1 "${list[@]}") || fail "$order: the one-thread link failed"
  many=$(peak_kib 16 "${list[@]}") || fail "$order: the 16-thread link failed"
  [ "$many" -lt $((one + 4 * pair_kib)) ] ||
    fail "$order: $many KiB on 16 threads, $one KiB on one (a pair of buffers: $pair_kib KiB)"
done

[ "$failures" -eq 0 ]
