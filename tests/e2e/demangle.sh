#!/usr/bin/env bash
# Symbol names in messages come out demangled: Rust (legacy and v0) and D
# names under the default style, only the chosen language's under
# --demangle=STYLE, none under --no-demangle or TROVEL_NO_DEMANGLE; an
# unknown style name ends the run.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

legacy='_ZN4core3ptr13drop_in_place17h0123456789abcdefE'
v0='_RINvC7mycrate3fooTlBg_EE'
dsym='_D3foo3barFiZv'
printf '\t.text\n\t.globl _start\n_start:\n\tcall %s\n\tcall %s\n\tcall %s\n' \
  "$legacy" "$v0" "$dsym" | llvm-mc-19 -triple=riscv64 -filetype=obj -o calls.o - ||
  fail "cannot assemble calls.o"

# expect_names ARGS...: the three undefined names as the link reports them.
expect_names() {
  local a=$1 b=$2 c=$3
  shift 3
  run qk -o calls calls.o "$@"
  [ "$rc" -eq 1 ] || fail "qk $*: exit $rc, expected 1"
  local want="qk: calls.o: in function \`_start':
(.text+0x0): undefined reference to \`$a'
qk: (.text+0x8): undefined reference to \`$b'
qk: (.text+0x10): undefined reference to \`$c'"
  [ "$err" = "$want" ] || fail "qk $*: said
$err
expected
$want"
  [ ! -e calls ] || fail "qk $*: left its output behind"
}

expect_names 'core::ptr::drop_in_place' 'mycrate::foo::<(i32, i32)>' 'foo.bar(int)'
expect_names 'core::ptr::drop_in_place' 'mycrate::foo::<(i32, i32)>' 'foo.bar(int)' --demangle
expect_names 'core::ptr::drop_in_place' 'mycrate::foo::<(i32, i32)>' "$dsym" --demangle=rust
expect_names "$legacy" "$v0" 'foo.bar(int)' --demangle=dlang
expect_names "$legacy" "$v0" "$dsym" --demangle=none
expect_names "$legacy" "$v0" "$dsym" --no-demangle
TROVEL_NO_DEMANGLE=1 expect_names "$legacy" "$v0" "$dsym"

run qk -o calls calls.o --demangle=Rust
[ "$rc" -eq 1 ] || fail "unknown style: exit $rc, expected 1"
[ "$err" = "qk: unknown demangling style \`Rust'" ] || fail "unknown style said: $err"

[ "$failures" -eq 0 ] || exit 1
echo "demangle: all checks passed"
