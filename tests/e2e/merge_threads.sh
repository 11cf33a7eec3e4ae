#!/usr/bin/env bash
# Mergeable strings of many inputs, read from the inputs' maps and written
# into the mapped output: a group large enough for the threads to share
# (duplicates across the inputs, strings ending others, an input whose last
# string has no terminator), and a loaded group whose strings the program
# points at. The output is the same bytes for any number of threads, each
# pointer finds its string, and the big group holds each string once.
# A ".ctf" section marked mergeable is left to the CTF writer, not merged.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

# The inputs, and what each pointer in .data must find: one string per line.
python3 - <<'PY' || fail "generate the inputs"
import random
random.seed(7)
count, per_input = 40, 3500
expected = []
for i in range(count):
    with open(f"in{i}.s", "w") as f:
        f.write('\t.section .debug_str,"MS",@progbits,1\n')
        for j in range(per_input):
            word = f"name_{random.randrange(200000)}_of_the_link_{j % 7}"
            if random.randrange(3) == 0:
                word = word[random.randrange(len(word)):]
            f.write(f'\t.asciz "{word}"\n')
        if i == count // 2:
            f.write('\t.ascii "unterminated"\n')
        f.write('\t.section .rodata.str1.1,"aMS",@progbits,1\n')
        labels = []
        for j in range(40):
            word = f"text_{random.randrange(300)}"[random.randrange(3):]
            f.write(f'.Ls{i}_{j}:\n\t.asciz "{word}"\n')
            labels.append((f".Ls{i}_{j}", word))
        f.write('\t.data\n')
        for label, word in labels:
            f.write(f'\t.quad {label}\n')
            expected.append(word)
with open("expected", "w") as f:
    f.write("\n".join(expected) + "\n")
PY
inputs=()
for i in $(seq 0 39); do
  llvm-mc-19 -triple=riscv64 -filetype=obj -o in$i.o in$i.s || fail "assemble in$i.s"
  inputs+=(in$i.o)
done
rv_start_object start.o

run qk --threads=1 -o one start.o "${inputs[@]}"
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "one thread: exit $rc: $err"
for threads in default 2 3 16; do
  opt=()
  [ "$threads" = default ] || opt=(--threads=$threads)
  run qk "${opt[@]}" -o linked start.o "${inputs[@]}"
  [ "$rc" -eq 0 ] && [ -z "$err" ] || fail "$threads threads: exit $rc: $err"
  cmp -s one linked || fail "$threads threads: output differs from one thread's"
done
# Each pointer finds its string, and the big group holds each string once.
python3 - <<'PY' || fail "check the merged strings"
import struct, sys
data = open("one", "rb").read()
shoff, = struct.unpack_from("<Q", data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
def section(k):
    name, typ, flags, addr, off, size = struct.unpack_from("<IIQQQQ", data, shoff + k * shentsize)
    return name, addr, off, size
names = section(shstrndx)[2]
sections = {}
for k in range(shnum):
    name, addr, off, size = section(k)
    sections[data[names + name:data.index(b"\0", names + name)].decode()] = (addr, off, size)
rodata, got = sections[".rodata"], []
addr, off, size = sections[".data"]
for at in range(off, off + size, 8):
    value, = struct.unpack_from("<Q", data, at)
    where = rodata[1] + value - rodata[0]
    got.append(data[where:data.index(b"\0", where)].decode())
expected = open("expected").read().split("\n")[:-1]
if got != expected:
    sys.exit("pointers find other strings")
addr, off, size = sections[".debug_str"]
strings = data[off:off + size].split(b"\0")[:-1]
if len(strings) != len(set(strings)):
    sys.exit(".debug_str holds a string twice")
PY

# The CTF writer supplies the output's ".ctf", which merging must leave
# alone, here where the input's section is no dictionary at all.
printf '\t.text\n\t.globl _start\n_start:\n\tret\n\t.section .ctf,"MS",@progbits,1\n\t.asciz "abc"\n\t.asciz "abc"\n' >ctf.s
clang-19 --target=riscv64-unknown-elf -march=rv64gc -c ctf.s -o ctf.o || fail "assemble ctf.s"
same_for_all_threads ctf ctf.o
[ "$rc" -eq 0 ] || fail "ctf: exit $rc: $err"
grep -q "internal error" <<<"$err" && fail "ctf: $err"

[ "$failures" -eq 0 ]
