#!/usr/bin/env bash
# Links of code written elsewhere, made through the compiler driver and run
# under qemu against the cross C library:
# - the stack is executable only with -z execstack or an input whose stack
#   note has the code flag: inputs without the note ask for nothing, so the
#   README's example links without a word and gets a non-executable stack.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

sysroot=/usr/riscv64-linux-gnu
cc=(clang-19 --target=riscv64-linux-gnu "--ld-path=$QK_BUILD_DIR/qk")

# build OUTPUT ARGS...: links through the driver, which must print nothing.
build() {
  local output=$1
  shift
  rm -f "$output"
  run "${cc[@]}" -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "link $output: exit $rc: $err"
  [ -z "$err" ] || fail "link $output: said '$err'"
}

# expect_run PROGRAM OUTPUT: exits with 0 and prints OUTPUT.
expect_run() {
  if [ ! -x "$1" ]; then
    fail "$1: no executable output"
    return
  fi
  run qemu-riscv64 -L "$sysroot" -E "LD_LIBRARY_PATH=$tmp" "./$1"
  [ "$rc" -eq 0 ] || fail "$1: exit $rc: $err"
  [ "$out" = "$2" ] || fail "$1: printed '$out', expected '$2'"
}

# --- The stack: executable only when asked

# The README's example links quietly (crti.o and crtn.o have no stack note)
# and gets a non-executable stack; -z execstack and an input whose note has
# the code flag each give an executable one, the note with its warning
# unless --no-warn-execstack quiets it.
example=$QK_SOURCE_DIR/examples/hello.c
printf '  .section .note.GNU-stack,"x",@progbits\n' >xstack.s
"${cc[@]}" -c xstack.s -o xstack.o || fail "compile xstack.s"
# stack_flags FILE: the flags of its PT_GNU_STACK, or "none".
stack_flags() {
  llvm-readelf-19 -lW "$1" | awk '$1 == "GNU_STACK" { f = $7 } END { print f == "" ? "none" : f }'
}
for mode in "" -no-pie -static "-shared -fPIC"; do
  name=hello${mode%% *}
  build "$name" $mode "$example"
  [ "$(stack_flags "$name")" = RW ] || fail "$name: stack $(stack_flags "$name")"
done
run qemu-riscv64 -L "$sysroot" ./hello
[ "$rc" -eq 0 ] && [ "$(wc -l <<<"$out")" -eq 2 ] || fail "hello: exit $rc, printed '$out'"
build hello-z -Wl,-z,execstack "$example"
[ "$(stack_flags hello-z)" = RWE ] || fail "-z execstack: stack $(stack_flags hello-z)"
rm -f hello-x
run "${cc[@]}" -o hello-x "$example" xstack.o
[ "$rc" -eq 0 ] || fail "executable note: exit $rc: $err"
[ "$err" = "$QK_BUILD_DIR/qk: warning: xstack.o: requires executable stack (because the .note.GNU-stack section is executable)" ] ||
  fail "executable note: said '$err'"
[ "$(stack_flags hello-x)" = RWE ] || fail "executable note: stack $(stack_flags hello-x)"
build hello-xq -Wl,--no-warn-execstack "$example" xstack.o
[ "$(stack_flags hello-xq)" = RWE ] || fail "quiet executable note: stack $(stack_flags hello-xq)"

[ "$failures" -eq 0 ]
