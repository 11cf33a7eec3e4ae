#!/usr/bin/env bash
# Linker scripts and address options decide the layout, end to end: a -T
# script with MEMORY, PHDRS, data statements (BYTE ... QUAD, ASCIZ), PROVIDE
# and ASSERT gives the addresses, segments, bytes and symbols expected (read
# back with llvm-readelf-19, llvm-objdump-19 and llvm-nm-19) and the program
# runs; a failed ASSERT stops the link; overlays share their run address and
# load one after the other; -Ttext and --section-start move sections of the
# built-in script.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
asm() { clang-19 "${rv64[@]}" -c "$1" -o "$2" || fail "assemble $1"; }

# section_field FILE SECTION FIELD: VMA or LMA of a section (llvm-objdump -h).
section_field() {
  llvm-objdump-19 -h "$1" | awk -v name="$2" -v field="$3" \
    '$2 == name { print "0x" (field == "VMA" ? $4 : $5) }'
}
# expect_section FILE SECTION VMA [LMA]
expect_section() {
  local vma lma
  vma=$(section_field "$1" "$2" VMA)
  [ -n "$vma" ] && [ "$((vma))" -eq "$(($3))" ] || fail "$1: $2 at VMA '$vma', expected $3"
  if [ $# -ge 4 ]; then
    lma=$(section_field "$1" "$2" LMA)
    [ -n "$lma" ] && [ "$((lma))" -eq "$(($4))" ] || fail "$1: $2 loads at '$lma', expected $4"
  fi
}
# expect_symbol FILE NAME VALUE TYPE
expect_symbol() {
  local line
  line=$(llvm-nm-19 "$1" | awk -v name="$2" '$3 == name')
  [ -n "$line" ] || {
    fail "$1: no symbol $2"
    return
  }
  set -- "$1" "$2" "$3" "$4" $line
  [ "$((0x$5))" -eq "$(($3))" ] && [ "$6" = "$4" ] || fail "$1: $2 is '$5 $6', expected $3 $4"
}

cat >prog.s <<'EOF'
        .text
        .globl  _start
_start:
        lla     a1, table
        lbu     a0, 0(a1)       # the first data byte is the exit status
        lla     a2, provided
        li      a7, 93
        ecall
        .data
        .globl  value
value:  .word   0x11223344
EOF
asm prog.s prog.o

cat >layout.ld <<'EOF'
MEMORY {
  rom (rx) : ORIGIN = 0x20000, LENGTH = 64K
  ram (rw) : ORIGIN = 0x40000, LENGTH = 64K
}
PHDRS {
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
}
ENTRY(_start)
SECTIONS {
  .text : { *(.text) } >rom :text
  .rodata : {
    table = .;
    BYTE(42) BYTE(7) SHORT(0x1234) LONG(0xdeadbeef) QUAD(0x0102030405060708)
    ASCIZ "qk"
  } >rom :text
  .data : { *(.data) } >ram AT>rom :data
  PROVIDE(provided = 0x1234);
  PROVIDE(value = 1);
  PROVIDE(unused = 2);
  ASSERT(SIZEOF(.text) > 0, "text must not be empty")
  /DISCARD/ : { *(.riscv.attributes) *(.comment) }
}
EOF
run qk -o laid -T layout.ld prog.o
[ "$rc" -eq 0 ] || fail "-T layout.ld: exit $rc: $err"
expect_section laid .text 0x20000 0x20000
expect_section laid .rodata 0x2001c 0x2001c
expect_section laid .data 0x40000 0x2002f
run llvm-objdump-19 -s -j .rodata laid
grep -q " 2001c 2a073412 efbeadde 08070605 04030201 " <<<"$out" || fail "data statements: $out"
grep -q " 2002c 716b00 " <<<"$out" || fail "ASCIZ: $out"
expect_symbol laid table 0x2001c D
expect_symbol laid provided 0x1234 A
expect_symbol laid value 0x40000 D
grep -q " unused$" <<<"$(llvm-nm-19 laid)" && fail "an unreferenced PROVIDE was defined"
# Two PT_LOADs as PHDRS says: the headers with .text and .rodata, then .data
# loaded after .rodata in rom but run in ram.
run llvm-readelf-19 -l -W laid
[ "$(grep -c "^ *LOAD " <<<"$out")" -eq 2 ] || fail "PHDRS: $out"
grep -Eq "^ *00 +\.text \.rodata *$" <<<"$out" || fail "PHDRS: first segment: $out"
grep -Eq "^ *01 +\.data *$" <<<"$out" || fail "PHDRS: second segment: $out"
grep -Eq "^ *LOAD +0x[0-9a-f]+ 0x0*40000 0x0*2002f " <<<"$out" || fail "PHDRS: data segment: $out"
run qemu-riscv64 ./laid
[ "$rc" -eq 42 ] || fail "laid: exit status $rc, expected 42"

# A failed ASSERT: its message, status 1, no output.
sed 's/SIZEOF(.text) > 0/SIZEOF(.text) > 0x1000/' layout.ld >assert.ld
rm -f asserted
run qk -o asserted -T assert.ld prog.o
[ "$rc" -eq 1 ] || fail "ASSERT: exit $rc"
grep -qx "qk: text must not be empty" <<<"$err" || fail "ASSERT: said '$err'"
[ ! -e asserted ] || fail "ASSERT: left an output"

# Overlays: one run address, load addresses one after the other, with
# AT(address) and with a load region.
cat >ovl.s <<'EOF'
        .text
        .globl  _start
_start:
        li      a7, 93
        ecall
        .section .ovl1, "ax"
        ret
        .section .ovl2, "ax"
        .4byte  0x00000013
        ret
        .data
        .4byte  __load_start_ovl2, __load_stop_ovl2
EOF
asm ovl.s ovl.o
cat >ovl-at.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x20000;
  .text : { *(.text) }
  OVERLAY 0x40000 : AT(0x20100) {
    .ovl1 { *(.ovl1) }
    .ovl2 { *(.ovl2) }
  }
  . = 0x50000;
  .data : { *(.data) }
  /DISCARD/ : { *(.riscv.attributes) *(.comment) }
}
EOF
run qk -o ovl-at -T ovl-at.ld ovl.o
[ "$rc" -eq 0 ] || fail "overlay AT(): exit $rc: $err"
expect_section ovl-at .ovl1 0x40000 0x20100
expect_section ovl-at .ovl2 0x40000 0x20102
expect_symbol ovl-at __load_start_ovl2 0x20102 A
expect_symbol ovl-at __load_stop_ovl2 0x20108 A

cat >ovl-region.ld <<'EOF'
MEMORY {
  rom (rx) : ORIGIN = 0x20000, LENGTH = 64K
  ram (rw) : ORIGIN = 0x40000, LENGTH = 64K
}
ENTRY(_start)
SECTIONS {
  .text : { *(.text) } >rom
  OVERLAY : {
    .ovl1 { *(.ovl1) }
    .ovl2 { *(.ovl2) }
  } >ram AT>rom
  .data : { *(.data) } >ram AT>rom
  /DISCARD/ : { *(.riscv.attributes) *(.comment) }
}
EOF
run qk -o ovl-region -T ovl-region.ld ovl.o
[ "$rc" -eq 0 ] || fail "overlay in regions: exit $rc: $err"
expect_section ovl-region .text 0x20000 0x20000
expect_section ovl-region .ovl1 0x40000 0x20008
expect_section ovl-region .ovl2 0x40000 0x2000a
# The overlay is as long as its longest section (.ovl2, 6 bytes).
expect_section ovl-region .data 0x40006 0x20010

# -Ttext and --section-start with the built-in script.
cat >plain.s <<'EOF'
        .text
        .globl  _start
_start:
        lla     a1, datum
        lw      a0, 0(a1)
        li      a7, 93
        ecall
        .data
datum:  .word   9
EOF
asm plain.s plain.o
run qk -o moved -Ttext=0x300000 --section-start=.data=0x500000 plain.o
[ "$rc" -eq 0 ] || fail "-Ttext/--section-start: exit $rc: $err"
expect_section moved .text 0x300000
expect_section moved .data 0x500000
run qemu-riscv64 ./moved
[ "$rc" -eq 9 ] || fail "moved: exit status $rc, expected 9"
run qk -o moved2 -Ttext 0x310000 plain.o
expect_section moved2 .text 0x310000
run qemu-riscv64 ./moved2
[ "$rc" -eq 9 ] || fail "moved2: exit status $rc, expected 9"

# Region attributes choose where sections without a region go. Inside the
# parentheses every letter is an attribute letter: l (and L, i, I) means
# loadable there, not LENGTH.
printf '.globl _start\n_start: li a0, 0\n li a7, 93\n ecall\n.data\n.word 1\n' >attr.s
asm attr.s attr.o
for letter in l L i I; do
  cat >attr-$letter.ld <<EOF
MEMORY {
  data (w!x) : ORIGIN = 0x40000, LENGTH = 64K
  load ($letter) : ORIGIN = 0x20000, LENGTH = 64K
}
ENTRY(_start)
SECTIONS {
  .text : { *(.text) }
  .data : { *(.data) }
}
EOF
  run qk -o attr-$letter -T attr-$letter.ld attr.o
  [ "$rc" -eq 0 ] || fail "attributes ($letter): exit $rc: $err"
  expect_section attr-$letter .text 0x20000
  expect_section attr-$letter .data 0x40000
done

exit $((failures != 0))
