#!/usr/bin/env bash
# Source positions from DWARF line tables in link messages: an undefined
# reference from an object compiled with -g is reported as "file:line" with
# the enclosing function, for DWARF 4 and 5, unoptimised and optimised, with
# one or several functions per section, and an object without debugging
# information falls back to the file symbol and the section offset.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

cat >u.c <<'C'
extern int missing(int);
extern int other(int);
int helper(int x) {
  return x + 1;
}
int main(void) {
  int y = helper(2);
  return missing(y) +
         other(y);
}
C

# case: name | compiler flags | expected lines
while IFS='|' read -r name flags want_missing want_other; do
  clang-19 --target=riscv64-linux-gnu $flags -c u.c -o "$name.o" || { fail "$name: cannot compile"; continue; }
  run qk -e main -o prog "$name.o"
  [ "$rc" -ne 0 ] || fail "$name: link with undefined symbols succeeded"
  grep -q "$name.o: in function \`main':" <<<"$err" || fail "$name: no function line: $err"
  grep -qE "u\.c:$want_missing:\(\.text(\.main)?\+0x[0-9a-f]+\): undefined reference to \`missing'" <<<"$err" ||
    fail "$name: no file:line for missing: $err"
  grep -qE "u\.c:$want_other:\(\.text(\.main)?\+0x[0-9a-f]+\): undefined reference to \`other'" <<<"$err" ||
    fail "$name: no file:line for other: $err"
done <<'CASES'
dw4|-g -gdwarf-4 -O0|8|9
dw5|-g -gdwarf-5 -O0|8|9
dw5sections|-g -gdwarf-5 -O0 -ffunction-sections|8|9
dw4sections|-g -gdwarf-4 -O0 -ffunction-sections|8|9
CASES

# Optimised code: the call lines are still those of the source.
clang-19 --target=riscv64-linux-gnu -g -O2 -c u.c -o opt.o || fail "cannot compile opt.o"
run qk -e main -o prog opt.o
grep -qE "u\.c:(8|9):\(\.text\+0x[0-9a-f]+\): undefined reference to \`missing'" <<<"$err" ||
  fail "optimised: no file:line: $err"

# Without debugging information: the file symbol's name and the section
# offset, no line.
clang-19 --target=riscv64-linux-gnu -O0 -c u.c -o nodebug.o || fail "cannot compile nodebug.o"
run qk -e main -o prog nodebug.o
grep -qE "(^|: )u\.c:\(\.text\+0x[0-9a-f]+\): undefined reference to \`missing'" <<<"$err" ||
  fail "no debug info: unexpected form: $err"

exit $((failures > 0))
