#!/usr/bin/env bash
# Source positions from DWARF line tables in link messages: an undefined
# reference from an object compiled with -g is reported as "file:line" with
# the enclosing function, for DWARF 4 and 5, unoptimised and optimised, with
# one or several functions per section, and after relaxation shrank the
# code, and an object without debugging information falls back to the file
# symbol and the section offset.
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

# After relaxation: the calls before the undefined reference shrink, the
# message prints the offset in the relaxed section, and the line is the
# one the source has, as in a link without relaxation. A later section of
# a file whose .text shrank (.text.late) keeps its lines too, although it
# now starts inside the bytes the line table gives .text.
cat >r.c <<'C'
void helper(void) {}
void other(void) {}
void f(void) {
  helper();
  other();
  helper();
  missing();
  helper();
}
C
cat >s.c <<'C'
void h2(void) {}
void g(void) {
  h2();
  h2();
  h2();
  h2();
}
__attribute__((section(".text.late")))
void late(void) {
  missing2();
}
C
# reported FILE SYMBOL: "line offset" of the undefined reference to SYMBOL.
reported() {
  local form="^.*$1:([0-9]+):\\(\\.text[.a-z]*\\+(0x[0-9a-f]+)\\): undefined reference to \`$2'$"
  sed -nE "s/$form/\1 \2/p" <<<"$err"
}
for dwarf in 4 5; do
  for f in r s; do
    clang-19 --target=riscv64-linux-gnu -g -gdwarf-$dwarf -O0 \
      -Wno-implicit-function-declaration -c $f.c -o $f$dwarf.o || fail "cannot compile $f.c"
  done
  run qk -e f -o prog --no-relax r$dwarf.o s$dwarf.o
  read -r plain_line plain_at <<<"$(reported r.c missing)"
  read -r plain_late plain_late_at <<<"$(reported s.c missing2)"
  run qk -e f -o prog r$dwarf.o s$dwarf.o
  read -r line at <<<"$(reported r.c missing)"
  read -r late late_at <<<"$(reported s.c missing2)"
  [ "$plain_line $line" = "7 7" ] ||
    fail "dwarf $dwarf: missing on line '$line', '$plain_line' unrelaxed: $err"
  # Three calls before it lost 4 bytes each.
  [ -n "$at" ] && [ -n "$plain_at" ] && [ $((plain_at - at)) = 12 ] ||
    fail "dwarf $dwarf: missing at .text+$at, .text+$plain_at unrelaxed"
  [ "$plain_late $late" = "10 10" ] ||
    fail "dwarf $dwarf: missing2 on line '$late', '$plain_late' unrelaxed: $err"
  [ "$late_at" = "$plain_late_at" ] ||
    fail "dwarf $dwarf: missing2 at $late_at, $plain_late_at unrelaxed"
  grep -q "s$dwarf.o: in function \`late':" <<<"$err" ||
    fail "dwarf $dwarf: no function line for late: $err"
done

exit $((failures > 0))
