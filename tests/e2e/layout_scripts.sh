#!/usr/bin/env bash
# Layout from -T scripts and address options: MEMORY regions choose run and
# load addresses, PHDRS make the program headers, data statements and fill
# patterns give exact bytes, PROVIDE defines only what is referenced, an
# ASSERT that fails stops the link, overlays share a run address and load
# back to back, regions that overflow, sections outside their region and
# sections no region takes are reported, -Ttext and --section-start place
# sections, and -z relro ends the RELRO part on a page boundary. The
# programs run under qemu where they can.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
rv32=(--target=riscv32-unknown-elf -march=rv32imac -mabi=ilp32 -mno-relax)

# expect_link OUTPUT ARGS...: qk links without a word.
expect_link() {
  local output=$1
  shift
  run qk -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "qk -o $output $*: exit $rc: $err"
  [ -z "$err" ] || fail "qk -o $output $*: said '$err'"
}

# expect_failure OUTPUT MESSAGE ARGS...: qk fails with exactly that message
# and leaves no output file.
expect_failure() {
  local output=$1 message=$2
  shift 2
  rm -f "$output"
  run qk -o "$output" "$@"
  [ "$rc" -eq 1 ] || fail "qk $*: exit $rc, expected 1"
  [ "$err" = "$message" ] || fail "qk $*: said '$err', expected '$message'"
  [ ! -e "$output" ] || fail "qk $*: left $output behind"
}

# expect_run PROGRAM QEMU STATUS OUTPUT
expect_run() {
  local name=$1 qemu=$2 status=$3 output=$4
  if [ ! -x "$name" ]; then
    fail "$name: no executable output"
    return
  fi
  run "$qemu" "./$name"
  [ "$rc" -eq "$status" ] || fail "$name: exit status $rc, expected $status ($err)"
  [ "$out" = "$output" ] || fail "$name: printed '$out', expected '$output'"
}

# expect_sections FILE EXPECTED: "name vma lma" of each allocated section.
expect_sections() {
  local file=$1 expected=$2 got
  got=$(llvm-objdump-19 -h "$file" | awk '$2 ~ /^\./ && $2 != ".riscv.attributes" &&
        $2 != ".symtab" && $2 != ".strtab" && $2 != ".shstrtab" { print $2, $4, $5 }')
  [ "$got" = "$expected" ] || fail "$file sections:
$got
expected:
$expected"
}

# expect_symbols FILE EXPECTED: llvm-nm's listing.
expect_symbols() {
  local file=$1 expected=$2 got
  got=$(llvm-nm-19 "$file")
  [ "$got" = "$expected" ] || fail "$file symbols:
$got
expected:
$expected"
}

# ---------------------------------------------------------------------------
# A script with MEMORY, PHDRS, data statements, a fill, PROVIDE and ASSERT.
# The program prints the string the script placed and exits with the value
# the script provided.

cat >prog.s <<'EOF'
        .text
        .globl  _start
_start:
        li      a0, 1
        lla     a1, message
        lla     a2, message_end
        sub     a2, a2, a1
        addi    a2, a2, -1      # not the terminating NUL
        li      a7, 64          # write
        ecall
        lla     a0, exit_code
        li      a7, 93          # exit
        ecall

        .data
        .quad   0x1122334455667788
        .bss
        .zero   32
EOF

cat >memory.ld <<'EOF'
MEMORY {
  rom (rx)   : ORIGIN = 0x10000, LENGTH = 0x1000
  ram (rw!x) : ORIGIN = 0x20000, LENGTH = 0x1000
}
PHDRS {
  code PT_LOAD FILEHDR PHDRS;
  rw PT_LOAD;
}
ENTRY(_start)
SECTIONS {
  .text : { *(.text) } > rom :code
  .rodata : {
    *(.rodata)
    BYTE(0x5a) SHORT(0x1234) LONG(0xdeadbeef) QUAD(0x0102030405060708)
    message = .;
    ASCIZ "hello from the script\n"
    message_end = .;
    . = ALIGN(8);
  } > rom :code =0xee
  .data : ALIGN(16) { data_start = .; *(.data) } > ram AT> rom :rw
  .bss (NOLOAD) : { *(.bss) } > ram :rw
  PROVIDE(exit_code = 42);
  PROVIDE(never_used = 1);
  ASSERT(SIZEOF(.data) == 8, "data is one quad")
}
EOF

clang-19 "${rv64[@]}" -c prog.s -o prog64.o || fail "assemble rv64"
clang-19 "${rv32[@]}" -c prog.s -o prog32.o || fail "assemble rv32"
expect_link memory64 -T memory.ld prog64.o
expect_run memory64 qemu-riscv64 42 "hello from the script"
expect_link memory32 -m elf32lriscv -T memory.ld prog32.o
expect_run memory32 qemu-riscv32 42 "hello from the script"

# .text fills rom from its origin; .rodata follows; .data runs in ram and
# loads into rom after .rodata at its 16-byte alignment; .bss carries the
# load region on and takes the next load address.
expect_sections memory64 ".text 0000000000010000 0000000000010000
.rodata 000000000001002e 000000000001002e
.data 0000000000020000 0000000000010060
.bss 0000000000020008 0000000000010068"

# BYTE, SHORT, LONG, QUAD little-endian, the string with its NUL, then the
# 0xee fill up to the 8-byte boundary.
got=$(llvm-objdump-19 -s -j .rodata memory64 | tail -n +4)
expected=" 1002e 5a3412ef beadde08 07060504 03020168  Z4.............h
 1003e 656c6c6f 2066726f 6d207468 65207363  ello from the sc
 1004e 72697074 0a00eeee eeee               ript......"
[ "$got" = "$expected" ] || fail ".rodata bytes:
$got
expected:
$expected"

# Only the referenced PROVIDE takes effect.
expect_symbols memory64 "0000000000010000 T _start
0000000000020000 D data_start
000000000000002a A exit_code
000000000001003d R message
0000000000010054 R message_end"

# Two program headers as PHDRS says: the headers and code, then the data
# loaded from rom.
got=$(llvm-readelf-19 -lW memory64 | awk '$1 == "LOAD" { print $3, $4, $5, $6, $7 }')
expected="0x000000000000f000 0x000000000000f000 0x001058 0x001058 R
0x0000000000020000 0x0000000000010060 0x000008 0x000028 RW"
[ "$got" = "$expected" ] || fail "program headers:
$got
expected:
$expected"

# ---------------------------------------------------------------------------
# Failures: an ASSERT, an overflowing region, a section placed outside its
# region. Each fails the link with its message and leaves no output.

sed 's/SIZEOF(.data) == 8/SIZEOF(.data) == 16/' memory.ld >assert.ld
expect_failure asserted "qk: data is one quad" -T assert.ld prog64.o

sed 's/ORIGIN = 0x10000, LENGTH = 0x1000/ORIGIN = 0x10000, LENGTH = 0x40/' memory.ld >small.ld
expect_failure small "qk: small section \`.rodata' will not fit in region \`rom'
qk: region \`rom' overflowed by 40 bytes" -T small.ld prog64.o

sed 's/\.text : { \*(.text) } > rom/.text 0x30000 : { *(.text) } > rom/' memory.ld >outside.ld
expect_failure outside "qk: address 0x3002e of outside section \`.text' is not within region \`rom'
qk: outside section \`.rodata' will not fit in region \`rom'
qk: region \`rom' overflowed by 127080 bytes" -T outside.ld prog64.o

# A loadable section that no region's attributes take: an error while
# section checks are on, a warning (once per section) with them off.
cat >noregion.ld <<'EOF'
MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000 }
SECTIONS { .text : { *(.text) } .data : { *(.data) } }
EOF
syms=(--defsym exit_code=1 --defsym message=0 --defsym message_end=0)
expect_failure noregion "qk: error: no memory region specified for loadable section \`.data'" \
  -T noregion.ld "${syms[@]}" prog64.o
rm -f noregion
run qk -o noregion --no-check-sections -T noregion.ld "${syms[@]}" prog64.o
[ "$rc" -eq 0 ] || fail "--no-check-sections: exit $rc: $err"
[ "$err" = "qk: warning: no memory region specified for loadable section \`.data'
qk: warning: no memory region specified for loadable section \`.bss'" ] ||
  fail "--no-check-sections: said '$err'"

# ---------------------------------------------------------------------------
# Overlays: one run address, load addresses back to back, and the
# __load_start_/__load_stop_ symbols for the code that copies them.

cat >overlay.s <<'EOF'
        .text
        .globl  _start
_start:
        lla     a0, __load_start_ov1
        lla     a0, __load_stop_ov2
        ret
        .section .ov1,"aw"
        .quad   1
        .section .ov2,"aw"
        .quad   2, 3
        .section .after,"aw"
        .quad   4
EOF
cat >overlay.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  .text 0x10000 : { *(.text) }
  OVERLAY 0x30000 : AT (0x20000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } }
  .after : { *(.after) }
  ASSERT(__load_stop_ov2 - __load_start_ov1 == 24, "overlay load range")
}
EOF
clang-19 "${rv64[@]}" -c overlay.s -o overlay.o || fail "assemble overlay"
expect_link overlay -T overlay.ld overlay.o
# .after runs past the larger overlay section and keeps the distance
# between run and load address of the last one.
expect_sections overlay ".text 0000000000010000 0000000000010000
.ov1 0000000000030000 0000000000020000
.ov2 0000000000030000 0000000000020008
.after 0000000000030010 0000000000020018"
expect_symbols overlay "0000000000020000 A __load_start_ov1
0000000000020018 A __load_stop_ov2
0000000000010000 T _start"

# ---------------------------------------------------------------------------
# Load addresses (rv32): a load region other than the run region packs the
# images, aligned only by the statement's own ALIGN(); a later section of
# the run region carries that load region on; a section at an address of
# its own without AT loads where it runs, whatever its inputs' alignment.

cat >lma.s <<'EOF2'
        .section .o2,"aw"
        .p2align 3
        .byte   1, 2, 3, 4, 5, 6
        .section .d2,"aw"
        .p2align 3
        .quad   7
EOF2
llvm-mc-19 -triple riscv32 -filetype=obj lma.s -o lma.o || fail "assemble lma"
regions='MEMORY { rom : ORIGIN = 0x8000, LENGTH = 0x100  ram : ORIGIN = 0x2000, LENGTH = 0x100 }'
# Each row: the sections of the script, then "name vma lma" of what it lays out.
lma_cases=(
  ".a : { BYTE(1) } > rom  .b : { *(.o2) } > ram AT> rom  .c : { BYTE(3) } > ram"
  ".a 00008000 00008000
.b 00002000 00008001
.c 00002006 00008007"
  ".a : { BYTE(1) } > rom  .b : ALIGN(4) { *(.o2) } > ram AT> rom"
  ".a 00008000 00008000
.b 00002000 00008004"
  ".a : { BYTE(1) } > rom  .b : { *(.o2) } > ram AT> rom  .c 0x2010 : { BYTE(3) } > ram"
  ".a 00008000 00008000
.b 00002000 00008001
.c 00002010 00002010"
  ".a : { BYTE(1) } > rom  OVERLAY : { .ov1 { BYTE(2) } .ov2 { *(.o2) } } > ram AT> rom"
  ".a 00008000 00008000
.ov1 00002000 00008001
.ov2 00002000 00008002"
  # llvm-objdump leaves the load column out when every section loads where
  # it runs.
  ".a 0x2000 : { BYTE(1) }  .b 0x2101 : { *(.d2) }"
  ".a 00002000 DATA
.b 00002101 DATA"
)
for ((i = 0; i < ${#lma_cases[@]}; i += 2)); do
  printf '%s\nSECTIONS { %s /DISCARD/ : { *(*) } }\n' "$regions" "${lma_cases[i]}" >lma.ld
  expect_link lma -m elf32lriscv -T lma.ld lma.o
  expect_sections lma "${lma_cases[i + 1]}"
done
# The last one: its segment loads where it runs.
got=$(llvm-readelf-19 -lW lma | awk '$1 == "LOAD" { print $3, $4 }')
[ "$got" = "0x00002000 0x00002000" ] || fail "explicit address: LOAD $got"

# A removed section still moves "." to its address: what follows it, in
# the layout and in the symbols, starts there.
cat >edata.s <<'EOF2'
        .text
        .globl  _start
_start: nop
        .bss
        .p2align 3
        .zero   16
EOF2
llvm-mc-19 -triple riscv64 -filetype=obj edata.s -o edata.o || fail "assemble edata"
cat >edata.ld <<'EOF2'
SECTIONS {
  .text 0x10000 : { *(.text) }
  .data 0x20000 : { *(.data) }
  _edata = .;
  .bss : { *(.bss) }
  _end = .;
  /DISCARD/ : { *(.riscv.attributes) *(.comment) }
}
EOF2
expect_link edata -T edata.ld edata.o
expect_symbols edata "0000000000020000 T _edata
0000000000020010 B _end
0000000000010000 T _start"

# "." moved back below a section that loads elsewhere: one warning, however
# many sizing passes the link makes.
printf 'SECTIONS { .a 0x2000 : AT(0x8000) { BYTE(1) } .b 0x1000 : { BYTE(2) } }\n' >backwards.ld
run qk -o backwards -m elf32lriscv -T backwards.ld lma.o
[ "$rc" -eq 0 ] || fail "dot moved backwards: exit $rc"
[ "$err" = "qk: warning: dot moved backwards before \`.b'" ] || fail "dot moved backwards: said '$err'"

# ---------------------------------------------------------------------------
# -Ttext and --section-start with the built-in script.

cat >hello.s <<'EOF'
        .text
        .globl  _start
_start:
        li      a0, 1
        lla     a1, message
        li      a2, 6
        li      a7, 64
        ecall
        lla     a0, counter
        ld      a0, 0(a0)
        li      a7, 93
        ecall
        .section .rodata
message:
        .ascii  "hello\n"
        .data
counter:
        .quad   5
EOF
clang-19 "${rv64[@]}" -c hello.s -o hello.o || fail "assemble hello"

# address SECTION FILE: the section's address.
address() {
  llvm-readelf-19 -SW "$2" | sed 's/^ *\[ *[0-9]*\]//' | awk -v s="$1" '$1 == s { print $3 }'
}

expect_link ttext -Ttext=0x400000 --section-start=.data=0x600000 hello.o
[ "$(address .text ttext)" = 0000000000400000 ] || fail "-Ttext: .text at $(address .text ttext)"
[ "$(address .data ttext)" = 0000000000600000 ] ||
  fail "--section-start: .data at $(address .data ttext)"
expect_run ttext qemu-riscv64 5 "hello"

expect_link start -Ttext 0x400000 --section-start .rodata=0x500000 hello.o
[ "$(address .text start)" = 0000000000400000 ] || fail "-Ttext: .text at $(address .text start)"
[ "$(address .rodata start)" = 0000000000500000 ] ||
  fail "--section-start: .rodata at $(address .rodata start)"
expect_run start qemu-riscv64 5 "hello"

# ---------------------------------------------------------------------------
# -z relro with the built-in script: the RELRO part of the data segment is
# moved so that it ends on a page boundary, where the writable data starts.

cat >relro.s <<'EOF'
        .text
        .globl  _start
_start:
        lla     a0, table
        ld      a0, 0(a0)
        li      a7, 93
        ecall
        .section .data.rel.ro,"aw"
table:
        .quad   9
        .data
        .quad   1
EOF
clang-19 "${rv64[@]}" -c relro.s -o relro.o || fail "assemble relro"
expect_link relro -z relro relro.o
got=$(llvm-readelf-19 -lW relro | awk '$1 == "GNU_RELRO" { print $3, $6 }')
if [ -z "$got" ]; then
  fail "-z relro: no PT_GNU_RELRO"
else
  read -r relro_start relro_size <<<"$got"
  relro_end=$((relro_start + relro_size))
  [ $((relro_end % 0x1000)) -eq 0 ] || fail "-z relro: RELRO ends at $relro_end"
  [ "$(address .data relro)" = "$(printf '%016x' "$relro_end")" ] ||
    fail "-z relro: .data at $(address .data relro), RELRO end $relro_end"
fi
expect_run relro qemu-riscv64 9 ""

# ---------------------------------------------------------------------------
# Sections that are not allocated (.comment, .riscv.attributes,
# .note.GNU-stack) and that no statement names must not move the allocated
# ones: every address and symbol comes out as in the link of the same inputs
# without those sections, and they go after the allocated sections. Either
# may be the first such orphan (a C object leads with .comment, an assembly
# start file with .riscv.attributes), with and without MEMORY regions, and a
# script's own non-allocated statement between two allocated ones moves
# nothing either.

cat >fw_start.s <<'EOF'
        .attribute arch, "rv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_zicsr2p0"
        .text
        .globl  _start
_start:
        lla     a0, _fw_start
        lla     a1, _text_start
        bne     a0, a1, 1f
        call    status
        li      a7, 93
        ecall
1:      li      a0, 99
        li      a7, 93
        ecall
EOF
cat >fw_main.c <<'EOF'
int counter = 5;
int table[64];
int status(void) { return counter + table[3]; }
EOF
clang-19 "${rv64[@]}" -c fw_start.s -o fw_start.o || fail "assemble fw_start"
clang-19 "${rv64[@]}" -O1 -mcmodel=medany -msmall-data-limit=0 -c fw_main.c -o fw_main.o || fail "compile fw_main"
for o in fw_start fw_main; do
  llvm-objcopy-19 -R .comment -R .riscv.attributes -R .note.GNU-stack "$o.o" "$o-alloc.o" ||
    fail "strip $o.o"
done

cat >fw_plain.ld <<'EOF'
ENTRY(_start)
SECTIONS {
  . = 0x80000000;
  PROVIDE(_fw_start = .);
  . = ALIGN(0x1000);
  _text_start = .;
  .text : { *(.text*) }
  .data : { *(.data*) }
  . = ALIGN(0x1000);
  __bss_start = .;
  .bss : { *(.bss*) }
  _end = .;
}
EOF
cat >fw_memory.ld <<'EOF'
MEMORY {
  rom (rx) : ORIGIN = 0x80000000, LENGTH = 64K
  ram (rw) : ORIGIN = 0x80100000, LENGTH = 64K
}
ENTRY(_start)
SECTIONS {
  . = ORIGIN(rom);
  PROVIDE(_fw_start = .);
  . = ALIGN(0x1000);
  _text_start = .;
  .text : { *(.text*) } > rom
  .data : { *(.data*) } > ram
  . = ALIGN(0x100);
  __bss_start = .;
  .bss : { *(.bss*) } > ram
  _end = .;
}
EOF
sed 's/^  \.data : .*$/&\n  .comment 0 : { *(.comment) }/' fw_plain.ld >fw_named.ld

# layout FILE: "name address" of each allocated section, then llvm-nm's
# listing of the script's symbols.
layout() {
  llvm-readelf-19 -SW "$1" | awk '/^ *\[/ && / WA? | AX / { sub(/^ *\[ *[0-9]*\]/, ""); print $1, $3 }'
  llvm-nm-19 "$1" | grep -E ' (_fw_start|_text_start|__bss_start|_end)$'
}

# script | first object | the script of the link without those sections |
# .text | .bss | __bss_start
while IFS='|' read -r script order baseline text bss bss_start; do
  case "$order" in
  comment-first) objects=(fw_main fw_start) ;;
  attributes-first) objects=(fw_start fw_main) ;;
  esac
  name="fw-${script%.ld}-$order"
  expect_link "$name" --no-warn-rwx-segments -T "$script" -Map "$name.map" "${objects[@]/%/.o}"
  expect_link "$name-alloc" --no-warn-rwx-segments -T "$baseline" "${objects[@]/%/-alloc.o}"
  [ -f "$name" ] && [ -f "$name-alloc" ] || continue
  got=$(layout "$name")
  want=$(layout "$name-alloc")
  [ "$got" = "$want" ] || fail "$name: layout
$got
expected (the same inputs without the non-allocated sections):
$want"
  [ "$(address .text "$name")" = "$text" ] || fail "$name: .text at $(address .text "$name")"
  [ "$(address .bss "$name")" = "$bss" ] || fail "$name: .bss at $(address .bss "$name")"
  grep -q "^$bss_start . __bss_start$" <<<"$got" || fail "$name: __bss_start is not $bss_start"
  grep -q "^0*80000000 . _text_start$" <<<"$got" || fail "$name: _text_start moved"
  # The map shows "." where the link had it: __bss_start's alignment.
  aligned=$(grep -E '^ +0x[0-9a-f]+ +\. = ALIGN' "$name.map" | tail -1 | awk '{ print $1 }')
  [ "$aligned" = "0x$bss_start" ] || fail "$name: the map shows \". = ALIGN\" at '$aligned'"
  # Where the script names none of them, the non-allocated sections follow
  # every allocated one.
  if [ "$script" = "$baseline" ]; then
    headers=$(llvm-readelf-19 -SW "$name")
    last_alloc=$(awk '/^ *\[/ && / WA? | AX / { n = NR } END { print n }' <<<"$headers")
    first_other=$(awk '/\.comment|\.riscv\.attributes|\.note\.GNU-stack/ { print NR; exit }' \
      <<<"$headers")
    [ -n "$first_other" ] && [ "$first_other" -gt "$last_alloc" ] ||
      fail "$name: a non-allocated section lies among the allocated ones"
  fi
  expect_run "$name" qemu-riscv64 5 ""
done <<'EOF'
fw_plain.ld|comment-first|fw_plain.ld|0000000080000000|0000000080001000|0000000080001000
fw_plain.ld|attributes-first|fw_plain.ld|0000000080000000|0000000080001000|0000000080001000
fw_memory.ld|comment-first|fw_memory.ld|0000000080000000|0000000080100004|0000000080100100
fw_memory.ld|attributes-first|fw_memory.ld|0000000080000000|0000000080100004|0000000080100100
fw_named.ld|comment-first|fw_plain.ld|0000000080000000|0000000080001000|0000000080001000
fw_named.ld|attributes-first|fw_plain.ld|0000000080000000|0000000080001000|0000000080001000
EOF

[ "$failures" -eq 0 ] || exit 1
echo "layout_scripts: all checks passed"
