#!/usr/bin/env bash
# Section mapping and orphans through whole links: sorted rules change what
# a program computes, init priorities order .init_array (with .ctors
# reversed into it), EXCLUDE_FILE and /DISCARD/ choose what goes where,
# ONLY_IF_RO and ONLY_IF_RW pick one of two statements, orphans land after
# sections of their kind with notes kept together by alignment, allocated
# relocation sections combine into .rela.dyn, sections linked to discarded
# ones go too, KEEP survives garbage collection, --orphan-handling warns, fails
# or discards, and INSERT puts a script's sections into the default layout.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)

# asm NAME: assembles NAME.s (from standard input) into NAME.o.
asm() {
  cat >"$1.s"
  clang-19 "${rv64[@]}" -c "$1.s" -o "$1.o" || fail "assemble $1.s"
}

# link OUTPUT ARGS...: qk links; warnings are left in $err.
link() {
  local output=$1
  shift
  rm -f "$output"
  run qk -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "qk -o $output $*: exit $rc: $err"
}

# names FILE [FLAG]: the section names in header order, those with FLAG in
# their flags only when given, on one line.
names() {
  llvm-readelf-19 -S --wide "$1" |
    sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) *[A-Z_]* *[0-9a-f]* [0-9a-f]* [0-9a-f]* [0-9a-f]* *\([A-Za-z]*\).*/\1 \2/p' |
    awk -v f="${2:-}" 'f == "" || index($2, f) { printf "%s%s", sep, $1; sep = " " }'
}

# words FILE SECTION: the section's contents as 32-bit hexadecimal words.
words() {
  llvm-objdump-19 -s -j "$2" "$1" | sed -n 's/^ [0-9a-f]* \(\([0-9a-f]\{8\} \?\)\{1,4\}\).*/\1/p' |
    tr -s ' \n' ' ' | sed 's/ $//'
}

expect_eq() {
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}

# ---------------------------------------------------------------------------
# Sorting decides what the program computes: it folds a table in order.

asm table <<'EOF'
        .section .text.start,"ax"
        .globl _start
_start: la   t0, __tbl_start
        la   t1, __tbl_end
        li   a0, 0
1:      bgeu t0, t1, 2f
        lw   t2, 0(t0)
        slli a0, a0, 4
        add  a0, a0, t2
        addi t0, t0, 4
        j    1b
2:      li   a7, 93
        ecall
        .section .tbl.c,"a"
        .word 3
        .section .tbl.a,"a"
        .word 1
        .section .tbl.b,"a"
        .word 2
EOF
for rule in 'SORT_BY_NAME(.tbl.*)' '.tbl.*'; do
  cat >"table-$rule.ld" <<EOF
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text.start) }
  .tbl : { __tbl_start = .; *($rule) __tbl_end = .; }
}
EOF
done
# 0x123 in order, 0x312 as the input has them; the low byte is the status.
link sorted -T 'table-SORT_BY_NAME(.tbl.*).ld' table.o
run qemu-riscv64 ./sorted
expect_eq "SORT_BY_NAME status" "$rc" 35
link unsorted -T 'table-.tbl.*.ld' table.o
run qemu-riscv64 ./unsorted
expect_eq "unsorted status" "$rc" 18
link sort_option -T 'table-.tbl.*.ld' --sort-section=name table.o
run qemu-riscv64 ./sort_option
expect_eq "--sort-section=name status" "$rc" 35

# ---------------------------------------------------------------------------
# Init priorities: .init_array.N ascending, .ctors.N counting down, and the
# pointers of a .ctors section reversed inside .init_array.

asm init <<'EOF'
        .text
        .globl _start
_start: ret
        .section .init_array.00200,"aw",@init_array
        .quad 2
        .section .init_array.00100,"aw",@init_array
        .quad 1
        .section .ctors.00100,"aw",@progbits
        .quad 4
        .quad 5
        .section .ctors.00300,"aw",@progbits
        .quad 3
EOF
cat >init.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .init_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*))) }
}
EOF
link init -T init.ld init.o
expect_eq ".init_array" "$(words init .init_array)" \
  "01000000 00000000 02000000 00000000 03000000 00000000 05000000 00000000 04000000 00000000"

# ---------------------------------------------------------------------------
# EXCLUDE_FILE, /DISCARD/ and a section two rules could take.

asm one <<'EOF'
        .text
        .globl _start
_start: ret
        .section .data.x,"aw"
        .word 1
        .section .comment.x,"",@progbits
        .asciz "gone"
EOF
asm two <<'EOF'
        .section .data.x,"aw"
        .word 2
EOF
cat >exclude.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .one : { EXCLUDE_FILE(*two.o) *(.data.x) }
  .two : { *(.data.x) }
  /DISCARD/ : { *(.comment.x) }
}
EOF
link exclude -T exclude.ld one.o two.o
expect_eq ".one" "$(words exclude .one)" "01000000"
expect_eq ".two" "$(words exclude .two)" "02000000"
case " $(names exclude) " in
*" .comment.x "*) fail "/DISCARD/ kept .comment.x" ;;
esac

# KEEP holds a section that garbage collection would remove.
asm gc <<'EOF'
        .section .text._start,"ax"
        .globl _start
_start: ret
        .section .text.unused,"ax"
unused: ret
        .section .keep.me,"a"
        .word 0x1234
        .section .drop.me,"a"
        .word 0x5678
EOF
cat >gc.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text.*) }
  .kept : { KEEP(*(.keep.*)) *(.drop.*) }
}
EOF
link gc -T gc.ld --gc-sections gc.o
expect_eq "KEEP under --gc-sections" "$(words gc .kept)" "34120000"

# A section whose SHF_LINK_ORDER target is discarded goes too, also through
# a chain of two links; one linked to a kept section stays.
asm linked <<'EOF'
        .text
        .globl _start
_start: ret
        .section .text.unused,"ax"
unused: ret
        .section .meta,"ao",@progbits,.text.unused
        .word 0xdead
        .section .meta2,"ao",@progbits,.meta
        .word 0xbeef
        .section .kmeta,"ao",@progbits,.text
        .word 0xcafe
EOF
cat >linked.ld <<'EOF'
ENTRY(_start)
SECTIONS { . = 0x10000; .text : { *(.text) } /DISCARD/ : { *(.text.unused) } }
EOF
link linked -T linked.ld linked.o
expect_eq "linked to discarded" "$(names linked A)" ".text .kmeta"

# ---------------------------------------------------------------------------
# ONLY_IF_RO / ONLY_IF_RW: the first statement whose inputs fit is used.

asm ro <<'EOF'
        .text
        .globl _start
_start: ret
        .section .foo.ro,"a"
        .word 1
EOF
asm rw <<'EOF'
        .section .foo.rw,"aw"
        .word 2
EOF
cat >only.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .foo : ONLY_IF_RO { LONG(0xaaaa) *(.foo.*) }
  .foo : ONLY_IF_RW { LONG(0xbbbb) *(.foo.*) }
}
EOF
link only_ro -T only.ld ro.o
expect_eq "ONLY_IF_RO" "$(words only_ro .foo)" "aaaa0000 01000000"
expect_eq "ONLY_IF_RO flags" "$(names only_ro W)" ""
link only_rw -T only.ld ro.o rw.o
expect_eq "ONLY_IF_RW" "$(words only_rw .foo)" "bbbb0000 01000000 02000000"
expect_eq "ONLY_IF_RW flags" "$(names only_rw W)" ".foo"

# ---------------------------------------------------------------------------
# Orphans: after the sections of their kind; load notes together, larger
# alignments first, whatever the input order.

cat >kinds.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .rodata : { *(.rodata) }
  .data : { *(.data) }
  .bss : { *(.bss) }
}
EOF
for order in small-first big-first; do
  if [ "$order" = small-first ]; then first=small second=big; else first=big second=small; fi
  asm "orphans-$order" <<EOF
        .text
        .globl _start
_start: ret
        .section .rodata,"a"
        .word 1
        .section .data,"aw"
        .word 2
        .section .bss,"aw",@nobits
        .zero 8
        .section .my_ro,"a"
        .word 3
        .section .my_data,"aw"
        .word 4
        .section .my_bss,"aw",@nobits
        .zero 4
        .section .my_code,"ax"
        ret
        .section .note.$first,"a",@note
        .p2align $([ $first = big ] && echo 3 || echo 2)
        .word 0,0,0
        .section .note.$second,"a",@note
        .p2align $([ $second = big ] && echo 3 || echo 2)
        .word 0,0,0
EOF
  link "orphans-$order" -T kinds.ld "orphans-$order.o"
  expect_eq "orphans ($order)" "$(names "orphans-$order" A)" \
    ".text .my_code .rodata .my_ro .note.big .note.small .data .my_data .bss .my_bss"
done
# The built-in script has .interp: notes go after it, at the front.
link orphans-default "orphans-small-first.o"
expect_eq "orphans (built-in script)" "$(names orphans-default A)" \
  ".note.big .note.small .text .my_code .rodata .my_ro .data .my_data .bss .my_bss"

# An allocated relocation section of any name goes into .rela.dyn, unless
# -z nocombreloc.
cat >rela.yaml <<'EOF'
--- !ELF
FileHeader:
  Class:   ELFCLASS64
  Data:    ELFDATA2LSB
  Type:    ET_REL
  Machine: EM_RISCV
  Flags:   [ EF_RISCV_FLOAT_ABI_DOUBLE, EF_RISCV_RVC ]
Sections:
  - Name:    .text
    Type:    SHT_PROGBITS
    Flags:   [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 2
    Content: "8280"
  - Name:    .rela.mine
    Type:    SHT_RELA
    Flags:   [ SHF_ALLOC ]
    AddressAlign: 8
    EntSize: 24
    Content: "000000000000000000000000000000000000000000000000"
Symbols:
  - Name:    _start
    Section: .text
    Binding: STB_GLOBAL
EOF
/usr/lib/llvm-19/bin/yaml2obj rela.yaml -o rela.o || fail "yaml2obj rela.yaml"
link rela -T kinds.ld rela.o
expect_eq "combreloc" "$(names rela A)" ".text .rela.dyn"
link norela -T kinds.ld -z nocombreloc rela.o
expect_eq "nocombreloc" "$(names norela A)" ".text .rela.mine"

# --orphan-handling: warn names each orphan, error fails the link after
# naming them all, discard drops them.
asm few <<'EOF'
        .text
        .globl _start
_start: ret
        .section .extra,"a"
        .word 9
EOF
cat >few.ld <<'EOF'
ENTRY(_start)
SECTIONS { . = 0x10000; .text : { *(.text) } .riscv.attributes 0 : { *(.riscv.attributes) } }
EOF
link warned -T few.ld --orphan-handling=warn few.o
expect_eq "--orphan-handling=warn" "$err" \
  "qk: warning: orphan section \`.extra' from \`few.o' being placed in section \`.extra'"
rm -f failed
run qk -o failed -T few.ld --orphan-handling=error few.o
expect_eq "--orphan-handling=error status" "$rc" 1
expect_eq "--orphan-handling=error" "$err" "qk: error: unplaced orphan section \`.extra' from \`few.o'"
[ ! -e failed ] || fail "--orphan-handling=error left its output"
link discarded -T few.ld --orphan-handling=discard few.o
expect_eq "--orphan-handling=discard" "$(names discarded A)" ".text"
link placed -T few.ld few.o
expect_eq "orphan placed" "$(names placed A)" ".text .extra"
expect_eq "orphan placed quietly" "$err" ""

# ---------------------------------------------------------------------------
# INSERT: the script's sections join the built-in layout at the named place.

asm ins <<'EOF'
        .text
        .globl _start
_start: ret
        .section .rodata,"a"
        .word 1
        .section .data,"aw"
        .word 2
        .section .mine,"aw"
        .word 7
EOF
echo 'SECTIONS { .mine : { *(.mine) } } INSERT AFTER .text;' >after.ld
link inserted_after -T after.ld ins.o
expect_eq "INSERT AFTER .text" "$(names inserted_after A | cut -d' ' -f1-2)" ".text .mine"
echo 'SECTIONS { .mine : { *(.mine) } } INSERT BEFORE .data;' >before.ld
link inserted_before -T before.ld ins.o
names_before=$(names inserted_before A)
case " $names_before " in
*" .mine .data "*) ;;
*) fail "INSERT BEFORE .data: got '$names_before'" ;;
esac
echo 'SECTIONS { .mine : { *(.mine) } } INSERT AFTER .nope;' >nowhere.ld
rm -f nowhere
run qk -o nowhere -T nowhere.ld ins.o
expect_eq "INSERT nowhere status" "$rc" 1
expect_eq "INSERT nowhere" "$err" "qk: .nope not found for insert"
[ ! -e nowhere ] || fail "INSERT nowhere left its output"

[ "$failures" -eq 0 ] || exit 1
echo "mapping: all checks passed"
