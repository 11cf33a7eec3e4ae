#!/usr/bin/env bash
# Inputs read ahead by the thread pool: the relocations of loaded sections
# and the local symbols they name are read for many inputs at once, ahead of
# the check of each input's relocations, which stays in the order of the
# inputs. Enough inputs for several stretches read ahead, each with local
# symbols named from code (a GOT slot, a call) and from data (a dynamic
# relocation of a position-independent output); inputs with a bad symbol
# number in a relocation, a symbol table past the end of the file or a
# section header linking to no section are reported word for word and in
# the place of a one-thread link, for any number of threads, and the output
# is the same bytes.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

asm() { llvm-mc-19 -triple=riscv64 -mattr=+relax -filetype=obj -o "$2" "$1" || fail "assemble $1"; }

count=150
inputs=()
for i in $(seq 1 $count); do
  {
    printf '\t.option pic\n\t.text\n\t.globl g%d\ng%d:\n' "$i" "$i"
    printf '\tcall helper\n\tla a0, local_data\n\tlla a1, local_data\n\tret\n'
    printf 'helper:\n\tret\n'
    printf '\t.data\nlocal_data:\n\t.quad helper\n\t.quad g%d\n\t.quad local_data+%d\n' "$i" "$i"
    printf '\t.section .debug_x,"",@progbits\n\t.quad helper\n'
  } >in$i.s
  asm in$i.s in$i.o
  inputs+=(in$i.o)
done
printf '\t.text\n\t.globl _start\n_start:\n\tret\n' >start.s
asm start.s start.o

# patch IN OUT WHAT: a copy of IN with one thing broken. `reloc`: the first
# relocation of .rela.text names a symbol past the table's end; `symtab`:
# the symbol table runs past the end of the file; `link`: a section header
# links to a section that does not exist.
patch() {
  python3 - "$1" "$2" "$3" <<'EOF'
import struct, sys
src, dst, what = sys.argv[1:]
b = bytearray(open(src, 'rb').read())
shoff, = struct.unpack_from('<Q', b, 0x28)
shnum, shstrndx = struct.unpack_from('<HH', b, 0x3c)
def hdr(i): return shoff + i * 64
stroff, = struct.unpack_from('<Q', b, hdr(shstrndx) + 24)
def name(i):
    n, = struct.unpack_from('<I', b, hdr(i))
    return bytes(b[stroff + n:b.index(0, stroff + n)]).decode()
for i in range(1, shnum):
    h = hdr(i)
    kind, = struct.unpack_from('<I', b, h + 4)
    if what == 'reloc' and name(i) == '.rela.text':
        off, = struct.unpack_from('<Q', b, h + 24)
        rtype = struct.unpack_from('<Q', b, off + 8)[0] & 0xffffffff
        struct.pack_into('<Q', b, off + 8, (0x7777 << 32) | rtype)
        break
    if what == 'symtab' and kind == 2:
        struct.pack_into('<Q', b, h + 32, len(b) * 4 - len(b) % 24 * 4)
        break
    if what == 'link' and name(i) == '.rela.data':
        struct.pack_into('<I', b, h + 40, shnum + 5)
        break
else:
    sys.exit('nothing to patch in ' + src)
open(dst, 'wb').write(b)
EOF
  [ $? -eq 0 ] || fail "patch $1 ($3)"
}
patch in12.o bad_reloc12.o reloc
patch in100.o bad_reloc100.o reloc
patch in40.o bad_symtab40.o symtab
patch in90.o bad_link90.o link

# Good inputs: the same output from every thread count, and a reading of it.
for kind in -pie -shared; do
  same_for_all_threads good$kind $kind start.o "${inputs[@]}"
  [ "$rc" -eq 0 ] && [ -z "$err" ] || fail "good$kind: exit $rc: $err"
  relocs=$(llvm-readobj-19 -r good$kind | grep -c R_RISCV_RELATIVE)
  [ "$relocs" -ge $((2 * count)) ] || fail "good$kind: $relocs relative relocations"
done

# Bad relocations in two inputs, read ahead in different stretches: both are
# reported, in the order of the inputs, and the link fails.
with_bad=("${inputs[@]}")
with_bad[11]=bad_reloc12.o
with_bad[99]=bad_reloc100.o
same_for_all_threads bad_relocs -pie start.o "${with_bad[@]}"
[ "$rc" -eq 1 ] || fail "bad_relocs: exit $rc, expected 1"
# Relaxation, later, reads the first one's again, and stops there.
bad_index="bad reloc symbol index (0x7777 >= 0x9) for offset 0 in section \`.text'"
[ "$err" = "qk: bad_reloc12.o: $bad_index
qk: bad_reloc100.o: $bad_index
qk: bad_reloc12.o: $bad_index
qk: can't relax section: bad value" ] || fail "bad_relocs: said $err"

# A symbol table past the end of the file and a section header linking
# nowhere stop the link where a one-thread link stops.
with_bad=("${inputs[@]}")
with_bad[39]=bad_symtab40.o
same_for_all_threads bad_symtab -pie start.o "${with_bad[@]}"
[ "$rc" -eq 1 ] && [ "$err" = "qk: warning: bad_symtab40.o has a section extending past end of file
qk: bad_symtab40.o: error adding symbols: file truncated" ] || fail "bad_symtab: exit $rc: $err"
with_bad=("${inputs[@]}")
with_bad[89]=bad_link90.o
same_for_all_threads bad_link -pie start.o "${with_bad[@]}"
[ "$rc" -eq 1 ] && [ "$err" = "bad_link90.o: file not recognized: file format not recognized" ] ||
  fail "bad_link: exit $rc: $err"

[ "$failures" -eq 0 ]
