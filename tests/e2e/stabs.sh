#!/usr/bin/env bash
# Stabs debugging sections in a link: strings merged into one table, a
# repeated header block reduced to one N_EXCL entry, only the first unit
# header kept (describing the whole section), entries of functions in
# sections removed by garbage collection dropped, and a string index past
# .stabstr refused.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

# stab_object NAME UNIT TYPENUM FUNC [BADINDEX]: an object with a .stab/.stabstr
# pair: unit header, a header block for hdr.h whose type number is TYPENUM,
# the function FUNC in its own section, and the end of the function; the
# function FUNC_keep keeps the file's debugging sections under garbage
# collection. BADINDEX adds an entry whose string lies past .stabstr.
stab_object() {
  python3 - "$@" >"$1.s" <<'PY'
import sys
name, unit, typenum, func = sys.argv[1:5]
bad = len(sys.argv) > 5
strings = [b""]
def s(text):
    off = sum(len(x) + 1 for x in strings)
    strings.append(text.encode())
    return off
entries = [
    (s(unit), 0, 0, None),
    (s("hdr.h"), 0x82, 0, "0"),
    (s("int:t(%s,1)=r(%s,1);0;1;" % (typenum, typenum)), 0x80, 0, "0"),
    (0, 0xa2, 0, "0"),
    (s(func + ":F(0,1)"), 0x24, 0, func),
    (0, 0x24, 0, "0"),
]
size = sum(len(x) + 1 for x in strings)
if bad:
    entries.append((size + 100, 0x80, 0, "0"))
print(".text\n.globl %s_keep\n%s_keep: ret" % (func, func))
if func == "_start":
    print(".globl _start\n_start: ret")
else:
    print(".section .text.%s,\"ax\",@progbits\n.globl %s\n%s: ret" % (func, func, func))
print('.section .stab,"",@progbits')
for i, (strx, typ, desc, value) in enumerate(entries):
    if i == 0:
        desc, value = len(entries) - 1, str(size)
    print(".word %d\n.byte %d, 0\n.half %d\n.word %s" % (strx, typ, desc, value))
print('.section .stabstr,"",@progbits')
for x in strings:
    print('.asciz "%s"' % x.decode())
PY
  llvm-mc-19 -triple=riscv64 -filetype=obj -o "$1" "$1.s" || fail "cannot assemble $1"
}

stab_object a.o a.c 1 _start
stab_object b.o b.c 2 unused
run qk --gc-sections -e _start -u unused_keep -o prog a.o b.o
[ "$rc" -eq 0 ] || fail "link with stabs: exit $rc: $err"
llvm-objcopy-19 --dump-section .stab=stab.bin --dump-section .stabstr=stabstr.bin prog prog.copy ||
  fail "cannot dump the stabs sections"
result=$(python3 - <<'PY'
import struct
stab = open("stab.bin", "rb").read()
strs = open("stabstr.bin", "rb").read()
def string(i):
    return strs[i:strs.index(b"\0", i)].decode()
rows = []
for off in range(0, len(stab), 12):
    strx, typ, other, desc, value = struct.unpack("<IBBhI", stab[off:off + 12])
    rows.append("%02x %s %d %d" % (typ, string(strx), desc, value if typ in (0, 0xc2) else 0))
print("strsize %d" % len(strs))
print("\n".join(rows))
PY
)
sum=$(python3 -c "print(sum(ord(c) for c in 'int:t(2,1)=r(2,1);0;1;'.replace('(2','(')))")
strsize=$(python3 -c "print(len(b'\0a.c\0hdr.h\0int:t(1,1)=r(1,1);0;1;\0_start:F(0,1)\0unused:F(0,1)\0'))")
expected="strsize $strsize
00 a.c 6 $strsize
82 hdr.h 0 0
80 int:t(1,1)=r(1,1);0;1; 0 0
a2  0 0
24 _start:F(0,1) 0 0
24  0 0
c2 hdr.h 0 $sum"
[ "$result" = "$expected" ] || fail "merged stabs:
$result
expected:
$expected"

# A string index past .stabstr fails the link.
stab_object c.o c.c 1 _start bad
run qk -e _start -o bad c.o
[ "$rc" -ne 0 ] || fail "bad string index: link succeeded"
grep -q 'c.o(.stab+0x48): stabs entry has invalid string index' <<<"$err" ||
  fail "bad string index: message '$err'"

exit $((failures != 0))
