#!/bin/bash
# Installation: `cmake --install` into a temporary prefix puts bin/qk and
# bin/ld.qk, a link to it, there and nothing else. With that bin first on
# PATH a compiler driver given -fuse-ld=qk runs the installed ld.qk (its
# -### line says so), and the programs it links, dynamic and static, run
# under qemu.
set -uo pipefail
source "$QK_SOURCE_DIR/tests/e2e/lib.sh"

prefix=$tmp/prefix
run cmake --install "$QK_BUILD_DIR" --prefix "$prefix"
[ "$rc" = 0 ] || fail "cmake --install: $err"
installed=$(cd "$prefix" 2>/dev/null && find . ! -type d | sort)
[ "$installed" = "./bin/ld.qk
./bin/qk" ] || fail "installed files:
$installed"
[ -L "$prefix/bin/ld.qk" ] && [ "$(readlink "$prefix/bin/ld.qk")" = qk ] ||
  fail "ld.qk is not a link to qk"
cmp -s "$prefix/bin/qk" "$QK_BUILD_DIR/qk" || fail "the installed qk differs from the built one"

cat >hello.c <<'C'
#include <stdio.h>
int main(void) {
  printf("hello from qk\n");
  return 0;
}
C
export PATH="$prefix/bin:$PATH"
cc=(clang-19 --target=riscv64-linux-gnu -fuse-ld=qk)
for mode in -pie -static; do
  run "${cc[@]}" $mode -### hello.c -o hello
  [ "$rc" = 0 ] || fail "$mode: -### failed: $err"
  # The last line is the link editor's command.
  link_line=$(tail -n 1 <<<"$err")
  [[ $link_line == " \"$prefix/bin/ld.qk\" "* ]] ||
    fail "$mode: the driver did not pick the installed ld.qk: ${link_line:0:200}"
  build hello $mode hello.c
  run qemu-riscv64 -L /usr/riscv64-linux-gnu ./hello
  [ "$rc" = 0 ] && [ "$out" = "hello from qk" ] || fail "$mode: program: status $rc, '$out'"
done
# Run under its link's name, the program is the same link editor.
run ld.qk --version
[ "$rc" = 0 ] && [ -n "$out" ] || fail "ld.qk --version: status $rc: $err"

[ "$failures" = 0 ]
