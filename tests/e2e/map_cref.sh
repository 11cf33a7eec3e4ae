#!/usr/bin/env bash
# The link map and cross references on real links: a freestanding program of
# three objects and an archive, linked with -Map, --cref and
# --gc-sections, runs under qemu and its map shows the archive member taken,
# the sections garbage collection dropped, the memory configuration, each
# input section at its address with its symbols, and the cross-reference
# table at the end; --cref alone goes to standard output. NOCROSSREFS and
# NOCROSSREFS_TO report each forbidden relocation with its exact message and
# fail the link with status 1, and allow the references they do not name.
# With as-needed shared libraries, only the needed ones stay in the table.
# An input section relaxation shrank shows its size before relaxing, and
# --just-symbols definitions stay in the table.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
cc64() { clang-19 "${rv64[@]}" -O2 -ffreestanding -fno-common -ffunction-sections -c "$1" -o "$2" ||
  fail "compile $1"; }

# contains TEXT LINE WHAT: the exact line is in the text.
contains() {
  grep -qxF -- "$2" <<<"$1" || fail "$3: no line '$2'"
}

# ---------------------------------------------------------------------------
# A program: start.o calls helper (helper.o) and twice (an archive member);
# unused_fn and the variable nobody reads are collected.

cat >start.c <<'EOF'
extern int helper(int);
extern int twice(int);
extern int counter;
int unused_fn(void) { return 7; }
void _start(void) {
  int r = helper(3) + twice(counter) - 13;
  register long a0 __asm__("a0") = r;
  register long a7 __asm__("a7") = 93;
  __asm__ volatile("ecall" : : "r"(a0), "r"(a7));
  for (;;) {
  }
}
EOF
cat >helper.c <<'EOF'
int counter = 4;
int unread;
int helper(int x) { return x + 3; }
EOF
cat >twice.c <<'EOF'
int twice(int x) { return 2 * x - 1; }
int twice_unused(int x) { return x; }
EOF
cat >spare.c <<'EOF'
int spare(int x) { return x; }
EOF
for f in start helper twice spare; do cc64 $f.c $f.o; done
llvm-ar-19 rcs libm2.a twice.o spare.o || fail "archive"

run qk -o prog start.o helper.o libm2.a -Map prog.map --cref --gc-sections
[ "$rc" -eq 0 ] || fail "link with -Map: exit $rc: $err"
[ -z "$err" ] || fail "link with -Map said '$err'"
run qemu-riscv64 ./prog
[ "$rc" -eq 0 ] || fail "prog: exit status $rc"

map=$(cat prog.map)
contains "$map" "Archive member included to satisfy reference by file (symbol)" "map"
contains "$map" "libm2.a(twice.o)              start.o (twice)" "map"
contains "$map" "Discarded input sections" "map"
contains "$map" " .text.unused_fn" "map"
# The member's collected section is listed with the rest.
discarded=$(sed -n '/^Discarded input sections$/,/^Memory Configuration$/p' prog.map)
grep -A1 -xF " .text.twice_unused" <<<"$discarded" |
  grep -qE '^ {16}0x[0-9a-f]{16} +0x[0-9a-f]+ libm2\.a\(twice\.o\)$' ||
  fail "map: the member's .text.twice_unused is not among the discarded sections:
$discarded"
contains "$map" "Memory Configuration" "map"
contains "$map" "Name             Origin             Length             Attributes" "map"
contains "$map" "*default*        0x0000000000000000 0xffffffffffffffff" "map"
contains "$map" "Linker script and memory map" "map"
contains "$map" "LOAD start.o" "map"
contains "$map" "LOAD libm2.a" "map"
contains "$map" " *(.text .stub .text.* .gnu.linkonce.t.*)" "map"
contains "$map" "OUTPUT(prog elf64-littleriscv)" "map"

# Each symbol under its section, at the address the symbol table has.
for sym in _start helper twice counter; do
  addr=$(llvm-nm-19 prog | awk -v s="$sym" '$3 == s { print $1 }')
  [ -n "$addr" ] || fail "no $sym in prog"
  contains "$map" "                0x$addr                $sym" "map symbol $sym"
done
grep -qE '^ \.text\.twice +0x[0-9a-f]{16} +0x[0-9a-f]+ libm2\.a\(twice\.o\)$' prog.map ||
  fail "map: no line for .text.twice of the member"

# The cross-reference table closes the map: collected symbols are left out.
cref=$(sed -n '/^Cross Reference Table$/,$p' prog.map)
expected_cref="Cross Reference Table

Symbol                                            File
_start                                            start.o
counter                                           helper.o
                                                  start.o
helper                                            helper.o
                                                  start.o
twice                                             libm2.a(twice.o)
                                                  start.o"
[ "$cref" = "$expected_cref" ] || fail "cross references: got
$cref"
[ "$(tail -n 1 prog.map)" = "                                                  start.o" ] ||
  fail "the table is not the end of the map"

# --cref without a map: standard output.
run qk -o prog2 start.o helper.o libm2.a --cref --gc-sections
[ "$rc" -eq 0 ] || fail "--cref alone: exit $rc: $err"
[ "$out" = "
$expected_cref" ] || fail "--cref alone printed '$out'"

# -M: the map on standard output; --no-print-map-discarded drops the list.
run qk -o prog3 start.o helper.o libm2.a -M --gc-sections --no-print-map-discarded
[ "$rc" -eq 0 ] || fail "-M: exit $rc"
grep -q "^Linker script and memory map$" <<<"$out" || fail "-M: no map on standard output"
grep -q "Discarded input sections" <<<"$out" && fail "-M: discarded list printed"
grep -q "There are no discarded input sections" <<<"$out" && fail "-M: 'no discarded' printed"

# ---------------------------------------------------------------------------
# NOCROSSREFS: .ta calls fb (global) and lb (local) in .tb; .tc calls fb.

cat >x.s <<'EOF'
  .section .ta,"ax"
  .globl _start
_start:
  call fb
  call lb
  li a0, 0
  li a7, 93
  ecall
  .section .tb,"ax"
  .globl fb
fb:
  ret
lb:
  ret
  # A reference into its own output section: never reported.
lc:
  call fb
  ret
  .section .tc,"ax"
  .globl fc
fc:
  call fb
  ret
EOF
clang-19 "${rv64[@]}" -c x.s -o x.o || fail "assemble x.s"

layout='ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .ta : { *(.ta) }
  .tb : { *(.tb) }
  .tc : { *(.tc) }
}'

# case: the command; the expected messages (empty: the link succeeds).
check_refs() {
  local command=$1 expected=$2
  printf '%s\n%s\n' "$layout" "$command" >refs.ld
  rm -f refs
  run qk -o refs x.o -T refs.ld --print-map-locals -Map refs.map
  if [ -z "$expected" ]; then
    [ "$rc" -eq 0 ] || fail "$command: exit $rc: $err"
    [ -z "$err" ] || fail "$command: said '$err'"
    run qemu-riscv64 ./refs
    [ "$rc" -eq 0 ] || fail "$command: program exit $rc"
  else
    [ "$rc" -eq 1 ] || fail "$command: exit $rc, expected 1"
    [ "$err" = "$expected" ] || fail "$command: said
$err
expected
$expected"
  fi
}

from_ta_to_fb="qk: x.o: in function \`_start':
(.ta+0x0): prohibited cross reference from .ta to \`fb' in .tb"
from_ta_to_lb="qk: (.ta+0x8): prohibited cross reference from .ta to \`lb' in .tb"
from_tc_to_fb="qk: x.o: in function \`fc':
(.tc+0x0): prohibited cross reference from .tc to \`fb' in .tb"

check_refs 'NOCROSSREFS(.ta .tb)' "$from_ta_to_fb
$from_ta_to_lb"
check_refs 'NOCROSSREFS(.tb .tc)' "$from_tc_to_fb"
# Into the first section only: from .ta and .tc into .tb.
check_refs 'NOCROSSREFS_TO(.tb .ta .tc)' "$from_ta_to_fb
$from_tc_to_fb
qk: x.o: in function \`_start':
(.ta+0x8): prohibited cross reference from .ta to \`lb' in .tb"
# Nothing refers into .ta: allowed, whatever .ta refers to.
check_refs 'NOCROSSREFS_TO(.ta .tb .tc)' ""
# Sections that do not refer to each other.
check_refs 'NOCROSSREFS(.ta .tc)' ""

# The local symbols of the output in the map.
check_refs 'NOCROSSREFS(.ta .tc)' ""
grep -qE '^ {16}0x[0-9a-f]{16}        \(local\) lb$' refs.map || fail "map: no local lb"

# ---------------------------------------------------------------------------
# As-needed shared libraries: one that is not needed leaves nothing in the
# table; the needed one keeps its definition. A symbol only shared
# libraries define and use (sofn2 calls sofn) is not listed.

cat >so1.s <<'EOF'
  .text
  .globl sofn, sofn2
sofn:
  ret
sofn2:
  call sofn
  ret
EOF
cat >so2.s <<'EOF'
  .text
  .globl unneeded_fn
unneeded_fn:
  ret
EOF
cat >main.s <<'EOF'
  .text
  .globl _start
_start:
  call sofn
  li a0, 0
  li a7, 93
  ecall
EOF
for f in so1 so2 main; do
  clang-19 "${rv64[@]}" -fPIC -c $f.s -o $f.o || fail "assemble $f.s"
done
run qk -shared -o libso1.so so1.o
[ "$rc" -eq 0 ] || fail "libso1.so: $err"
run qk -shared -o libso2.so so2.o
[ "$rc" -eq 0 ] || fail "libso2.so: $err"
run qk -o dyn main.o --as-needed libso2.so libso1.so --no-as-needed --cref \
  --dynamic-linker /lib/ld.so
[ "$rc" -eq 0 ] || fail "as-needed link: exit $rc: $err"
grep -q "unneeded_fn" <<<"$out" && fail "--cref lists a symbol of the dropped library"
grep -q "libso2.so" <<<"$out" && fail "--cref lists the dropped library"
grep -q "^sofn2 " <<<"$out" && fail "--cref lists a symbol only shared libraries use"
expected_sofn="sofn                                              libso1.so
                                                  main.o"
[[ "$out" == *"$expected_sofn"* ]] || fail "--cref: no sofn rows in '$out'"

# ---------------------------------------------------------------------------
# Relaxation: an input section it shrank shows its size before relaxing,
# that size in the column of the size above it.

cat >relaxed.c <<'EOF'
int g(int x) { return x + 1; }
int main(void) { return g(41); }
EOF
clang-19 --target=riscv64-linux-gnu -O1 -fno-inline -c relaxed.c -o relaxed.o || fail "compile relaxed.c"
# text_size FILE: the size of .text, in hexadecimal digits.
text_size() { llvm-readelf-19 -SW "$1" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".text" { print $5 }'; }
before=$(text_size relaxed.o)
run qk -o relaxed -e main relaxed.o -M
[ "$rc" -eq 0 ] || fail "relaxed link: exit $rc: $err"
after=$(text_size relaxed)
[ $((0x$after)) -lt $((0x$before)) ] || fail "relaxation did not shrink .text ($before -> $after)"
line=$(grep -A1 -E '^ \.text +0x[0-9a-f]{16} +0x[0-9a-f]+ relaxed\.o$' <<<"$out")
address=$(llvm-nm-19 relaxed | awk '$3 == "g" { print $1 }')
expected=$(printf ' .text          0x%s %10s relaxed.o\n%45s (size before relaxing)' "$address" \
  "$(printf '0x%x' $((0x$after)))" "$(printf '0x%x' $((0x$before)))")
[ "$line" = "$expected" ] || fail "relaxed section in the map:
$line
expected:
$expected"

# ---------------------------------------------------------------------------
# --just-symbols: the symbols of the file stay in the table, the entry
# symbol among them.

cat >justsyms.s <<'EOF'
  .text
  .globl js_fn, js_entry
js_fn:
  ret
js_entry:
  ret
EOF
cat >usejs.s <<'EOF'
  .text
  .globl _start
_start:
  call js_fn
EOF
clang-19 "${rv64[@]}" -c justsyms.s -o justsyms.o || fail "assemble justsyms.s"
clang-19 "${rv64[@]}" -c usejs.s -o usejs.o || fail "assemble usejs.s"
run qk -o justsyms -Ttext=0x40000 -e js_entry justsyms.o
[ "$rc" -eq 0 ] || fail "justsyms: exit $rc: $err"
run qk -o usesjs --just-symbols=justsyms -e js_entry usejs.o --cref
[ "$rc" -eq 0 ] || fail "--just-symbols link: exit $rc: $err"
expected_js="js_entry                                          justsyms
js_fn                                             justsyms
                                                  usejs.o"
[[ "$out" == *"$expected_js"* ]] || fail "--cref: no --just-symbols rows in '$out'"

[ "$failures" -eq 0 ]
