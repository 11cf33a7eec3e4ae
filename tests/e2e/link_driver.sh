#!/usr/bin/env bash
# The link as a whole: a successful link exits 0 with an executable output;
# a failed one exits 1 and removes even an output that existed before; an
# output that is one of the inputs is refused before anything is written.
# The entry address comes from -e (a symbol or a number), "start", or the
# start of .text; -u and EXTERN pull archive members; --require-defined
# wants a real definition; common symbols are allocated by alignment with
# their table in the map; __ehdr_start is the address of the ELF header;
# inputs of another architecture are reported.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -mno-relax)
as64() { clang-19 "${rv64[@]}" -c -x assembler - -o "$1" || fail "assemble $1"; }

# The entry address, the address of .text and a symbol's value and type.
entry_of() { printf 0x%x "$(llvm-readelf-19 -h "$1" | sed -n 's/^ *Entry point address: *//p')"; }
text_of() { printf 0x%x "0x$(llvm-readelf-19 -SW "$1" | sed -n 's/.*\] \.text  *PROGBITS  *\([0-9a-f]*\).*/\1/p')"; }
symbol_of() { llvm-nm-19 "$1" | awk -v s="$2" '$3 == s { print $1 " " $2 }'; }

as64 exit.o <<'EOF2'
        .globl  _start
_start: li      a0, 3
        li      a7, 93
        ecall
EOF2
as64 nostart.o <<'EOF2'
        .globl  begin
begin:  li      a0, 4
        li      a7, 93
        ecall
EOF2
as64 undef.o <<'EOF2'
        .globl  _start
_start: call    missing
EOF2

# A successful link: status 0, silence, an executable that runs.
umask 022
run qk -o ok exit.o
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "plain link: exit $rc: $err"
[ "$(stat -c %a ok 2>/dev/null)" = 755 ] || fail "output mode $(stat -c %a ok 2>/dev/null), expected 755"
run qemu-riscv64 ./ok
[ "$rc" -eq 3 ] || fail "ok: exit status $rc, expected 3"

# A failed link removes the output, also one that was there before.
echo old >failed
run qk -o failed undef.o
[ "$rc" -eq 1 ] || fail "undefined symbol: exit $rc, expected 1"
[ ! -e failed ] || fail "undefined symbol: the earlier output is still there"

# The output may not be an input: refused before the input is touched.
cp exit.o same.o
ln -s same.o alias.o
run qk -o alias.o same.o
[ "$rc" -eq 1 ] || fail "output is input: exit $rc, expected 1"
[ "$err" = "qk: input file 'same.o' is the same as output file" ] ||
  fail "output is input: said '$err'"
cmp -s same.o exit.o || fail "output is input: the input was changed"

# The entry address: the script's ENTRY(_start) when it is defined, else the
# start of .text with a warning; -e names a symbol or gives a number.
run qk -o e_default exit.o
[ -z "$err" ] && [ "$(entry_of e_default)" = "$(text_of e_default)" ] ||
  fail "_start: entry $(entry_of e_default), .text at $(text_of e_default): '$err'"
run qk -o e_nostart nostart.o
text=$(text_of e_nostart)
[ "$rc" -eq 0 ] || fail "no _start: exit $rc"
[ "$err" = "qk: warning: cannot find entry symbol _start; defaulting to $(printf %016x "$text")" ] ||
  fail "no _start: said '$err'"
[ "$(entry_of e_nostart)" = "$text" ] || fail "no _start: entry $(entry_of e_nostart)"
run qk -o e_sym -e begin nostart.o
[ -z "$err" ] && [ "$(entry_of e_sym)" = "$(text_of e_sym)" ] ||
  fail "-e begin: entry $(entry_of e_sym): '$err'"
run qk -o e_num -e 0x80000000 nostart.o
[ -z "$err" ] && [ "$(entry_of e_num)" = 0x80000000 ] || fail "-e number: $(entry_of e_num) '$err'"
run qk -o e_abs --defsym there=0x1234 -e there nostart.o
[ -z "$err" ] && [ "$(entry_of e_abs)" = 0x1234 ] || fail "-e absolute symbol: $(entry_of e_abs) '$err'"
run qk -o e_missing -e nosuch exit.o
[ "$err" = "qk: warning: cannot find entry symbol nosuch; defaulting to $(printf %016x "$(text_of e_missing)")" ] ||
  fail "-e nosuch: said '$err'"
[ "$(entry_of e_missing)" = "$(text_of e_missing)" ] || fail "-e nosuch: entry $(entry_of e_missing)"

# -u and EXTERN make archive members be pulled; --require-defined wants a
# definition, not a weak reference.
as64 member.o <<'EOF2'
        .globl  pulled
pulled: ret
EOF2
as64 other.o <<'EOF2'
        .globl  other
other:  ret
EOF2
llvm-ar-19 rcs lib.a member.o other.o
run qk -o u1 exit.o lib.a
[ -z "$(symbol_of u1 pulled)" ] || fail "no -u: pulled is in"
run qk -o u2 exit.o -u pulled lib.a
[ -n "$(symbol_of u2 pulled)" ] || fail "-u pulled: not pulled"
[ -z "$(symbol_of u2 other)" ] || fail "-u pulled: other came too"
printf 'EXTERN(pulled other)\n' >extern.t
run qk -o u3 exit.o extern.t lib.a
[ -n "$(symbol_of u3 pulled)" ] && [ -n "$(symbol_of u3 other)" ] || fail "EXTERN: $err"
as64 weakref.o <<'EOF2'
        .weak   maybe
        .globl  _start
_start: la      a0, maybe
        li      a7, 93
        ecall
EOF2
run qk -o r1 weakref.o --require-defined=maybe
[ "$rc" -eq 1 ] && [ ! -e r1 ] || fail "--require-defined weak: exit $rc"
grep -qx "qk: required symbol \`maybe' not defined" <<<"$err" ||
  fail "--require-defined weak: said '$err'"
run qk -o r2 weakref.o member.o --require-defined=pulled
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "--require-defined defined: exit $rc, '$err'"

# Common symbols: --sort-common puts the most aligned first, and the map
# lists each with its size and file (a long name on a line of its own).
cat >commons.c <<'EOF2'
int small_one;
int aligned_one[4] __attribute__((aligned(16)));
char a_name_longer_than_eighteen[3];
extern char __ehdr_start[];
char *ehdr(void) { return __ehdr_start; }
EOF2
clang-19 "${rv64[@]}" -fcommon -O2 -c commons.c -o commons.o || fail "compile commons.c"
run qk -o commons exit.o commons.o --sort-common -Map commons.map
[ "$rc" -eq 0 ] || fail "commons: exit $rc: $err"
table=$(sed -n '/^Allocating common symbols$/,/^$/{/^Allocating/d;p}' commons.map)
expected_head='Common symbol       size              file'
[ "$(printf '%s\n' "$table" | head -1)" = "$expected_head" ] || fail "commons: heading '$table'"
grep -qx 'aligned_one         0x10              commons.o' commons.map ||
  fail "commons: no row for aligned_one"
grep -A1 -x 'a_name_longer_than_eighteen' commons.map | tail -1 |
  grep -qx '                    0x3               commons.o' || fail "commons: long name row"
aligned=$(symbol_of commons aligned_one | cut -d' ' -f1)
small=$(symbol_of commons small_one | cut -d' ' -f1)
[ $((16#$aligned)) -lt $((16#$small)) ] && [ $((16#$aligned % 16)) -eq 0 ] ||
  fail "commons: aligned_one at $aligned, small_one at $small"

# __ehdr_start: the ELF header's address, local to the output.
first_load=$(llvm-readelf-19 -lW commons | awk '$1 == "LOAD" { print $3; exit }')
[ "$(symbol_of commons __ehdr_start)" = "$(printf %016x $((first_load))) t" ] ||
  fail "__ehdr_start: '$(symbol_of commons __ehdr_start)', first LOAD at $first_load"

# An input of another architecture.
printf '.globl h\nh: ret\n' | clang-19 --target=x86_64-linux-gnu -c -x assembler - -o x86.o
run qk -o mixed exit.o x86.o
[ "$rc" -eq 1 ] && [ ! -e mixed ] || fail "x86 input: exit $rc"
[ "$err" = "qk: unknown architecture of input file \`x86.o' is incompatible with riscv output" ] ||
  fail "x86 input: said '$err'"

[ "$failures" -eq 0 ] || exit 1
echo "link_driver: all checks passed"
