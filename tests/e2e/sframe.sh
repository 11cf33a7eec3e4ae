#!/usr/bin/env bash
# .sframe merging end to end: the SFrame sections of two objects become one
# output section whose FDEs are sorted and whose function starts are the
# functions' addresses relative to the section; the FDE of a discarded
# function is dropped with its rows; inputs of another ABI byte or of
# format version 1 stop the link with their messages.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

# sframe_object FILE ABI VERSION FUNC...: an object with one function per
# name (each in its own section, 8 bytes) and a .sframe section with one FDE
# per function: two rows, the second at offset 4.
sframe_object() {
  local file=$1 abi=$2 version=$3
  shift 3
  local n=$#
  {
    echo "  .option norelax"
    for f in "$@"; do
      printf '  .section .text.%s,"ax",@progbits\n  .globl %s\n%s:\n  nop\n  ret\n' "$f" "$f" "$f"
    done
    echo '  .section .sframe,"a",@progbits'
    echo "  .2byte 0xdee2"
    echo "  .byte $version, 1, $abi, 0, -8, 0"
    echo "  .4byte $n, $((2 * n)), $((7 * n)), 0, $((20 * n))"
    local i=0
    for f in "$@"; do
      echo "  .reloc ., R_RISCV_32_PCREL, $f"
      echo "  .4byte 0, 8, $((7 * i)), 2"
      echo "  .byte 0, 0"
      echo "  .2byte 0"
      i=$((i + 1))
    done
    for f in "$@"; do
      echo "  .byte 0, 0x03, 16"
      echo "  .byte 4, 0x05, 32, -16"
    done
  } >"$file.s"
  llvm-mc-19 -triple=riscv64 -filetype=obj -o "$file" "$file.s" || fail "cannot assemble $file"
}

# check_sframe EXE FUNC...: the output .sframe holds exactly the FDEs of
# FUNC..., sorted, each start = function address - section address, each
# with its two rows.
check_sframe() {
  local exe=$1
  shift
  llvm-objcopy-19 --dump-section .sframe=sframe.bin "$exe" /dev/null ||
    { fail "$exe: no .sframe to dump"; return; }
  local addr
  addr=$(llvm-objdump-19 -h "$exe" | awk '$2 == ".sframe" {print $4}')
  llvm-nm-19 "$exe" >syms.txt
  python3 - "$addr" "$@" <<'PY' || fail "$exe: .sframe contents"
import struct, sys
addr = int(sys.argv[1], 16)
want = sys.argv[2:]
syms = {}
for line in open("syms.txt"):
    parts = line.split()
    if len(parts) == 3:
        syms[parts[2]] = int(parts[0], 16)
data = open("sframe.bin", "rb").read()
magic, version, flags, abi, fp, ra, aux, nfdes, nfres, frelen, fdeoff, freoff = struct.unpack_from("<HBBBbbBIIIII", data)
assert magic == 0xdee2 and version == 2 and flags & 1 and abi == 3 and ra == -8, (magic, version, flags, abi, ra)
assert len(data) == 28 + 20 * nfdes + frelen, (len(data), nfdes, frelen)
assert nfdes == len(want) and nfres == 2 * nfdes, (nfdes, nfres)
starts = []
for i in range(nfdes):
    start, size, off, n, info, rep = struct.unpack_from("<iIIIBB", data, 28 + 20 * i)
    assert n == 2 and size == 8, (n, size)
    rows = data[28 + 20 * nfdes + off:28 + 20 * nfdes + off + 7]
    assert rows == bytes([0, 3, 16, 4, 5, 32, 0xf0]), rows
    starts.append(start)
assert starts == sorted(starts), starts
expect = sorted(syms[f] - addr for f in want)
assert starts == expect, (starts, expect)
PY
}

sframe_object a.o 3 2 f g h
sframe_object b.o 3 2 k

run qk -static -e f -o both a.o b.o
[ "$rc" = 0 ] || fail "link with .sframe: status $rc: $err"
[ -z "$err" ] || fail "link with .sframe printed: $err"
check_sframe both f g h k

# g's section is discarded: its FDE goes with its rows, silently.
printf 'SECTIONS {\n  /DISCARD/ : { *(.text.g) }\n  .text : { *(.text*) }\n  .sframe : { *(.sframe) }\n}\n' >drop.t
run qk -static -e f -T drop.t -o dropped a.o b.o
[ "$rc" = 0 ] || fail "link discarding g: status $rc: $err"
[ -z "$err" ] || fail "link discarding g printed: $err"
check_sframe dropped f h k

# Nothing left to describe: the output still holds a valid, empty section.
rv_start_object start.o
sframe_object solo.o 3 2 g
run qk -static -T drop.t -o empty start.o solo.o
[ "$rc" = 0 ] || fail "link with every FDE dropped: status $rc: $err"
if llvm-objcopy-19 --dump-section .sframe=empty.bin empty /dev/null; then
  python3 - <<'PY' || fail "empty .sframe contents"
import struct
data = open("empty.bin", "rb").read()
assert len(data) == 28, len(data)
magic, version, flags, abi, fp, ra, aux, nfdes, nfres, frelen, fdeoff, freoff = struct.unpack("<HBBBbbBIIIII", data)
assert (magic, version, flags, abi, nfdes, nfres, frelen) == (0xdee2, 2, 1, 3, 0, 0, 0), data
PY
else
  fail "empty: no .sframe"
fi

# Inputs that cannot share one output section.
sframe_object other_abi.o 2 2 k
run qk -static -e f -o bad a.o other_abi.o
[ "$rc" = 1 ] || fail "different ABI: status $rc"
[ "$err" = "qk: input SFrame sections with different abi prevent .sframe generation" ] ||
  grep -qx "qk: input SFrame sections with different abi prevent .sframe generation" "$tmp/err" ||
  fail "different ABI message: $err"
sframe_object v1.o 3 1 k
run qk -static -e f -o bad a.o v1.o
[ "$rc" = 1 ] || fail "version 1: status $rc"
grep -qx "qk: input SFrame sections with different format versions prevent .sframe generation" \
  "$tmp/err" || fail "version 1 message: $err"

# A damaged input is reported and not merged; the link goes on.
printf '  .section .sframe,"a",@progbits\n  .2byte 0xdee2\n  .byte 2\n' >cut.s
llvm-mc-19 -triple=riscv64 -filetype=obj -o cut.o cut.s || fail "cannot assemble cut.o"
run qk -static -e f -o cut a.o cut.o
grep -qx "qk: error in cut.o(.sframe); no .sframe will be created" "$tmp/err" ||
  fail "damaged input message: $err"

[ "$failures" = 0 ] && echo "sframe: all passed"
exit $((failures != 0))
