#!/usr/bin/env bash
# Links of code written elsewhere, made through the compiler driver and run
# under qemu against the cross C library:
# - the stack is executable only with -z execstack or an input whose stack
#   note has the code flag: inputs without the note ask for nothing, so the
#   README's example links without a word and gets a non-executable stack;
# - absolute symbols (--defsym, `sym = value` in assembly) keep their value
#   in PIEs, position-dependent programs and shared libraries, through GOT
#   slots, data words and lui/addi pairs, with no dynamic relocation that
#   would add the load base; lui/addi against an address is still refused
#   in a PIE, with a message that names a PIE;
# - hidden and internal definitions are local symbols in .symtab of every
#   executable and shared library, global in -r output;
# - a program that copies a library's variable has one copy for all its
#   names (strong and weak aliases), which the library's references reach;
# - a library's needs are found in the -L directories the driver passes
#   when every other list missed them (the C library's libm.so.6), and a
#   need found nowhere is still a warning with undefined references.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

sysroot=/usr/riscv64-linux-gnu
cc=(clang-19 --target=riscv64-linux-gnu "--ld-path=$QK_BUILD_DIR/qk")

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

# --- Absolute symbols in position-independent outputs

# The first example of the report: a PIE prints the address of a --defsym
# symbol through its GOT slot.
cat >ds.c <<'EOF'
#include <stdio.h>
extern char foo;
int main(void) { printf("%p\n", (void *)&foo); }
EOF
"${cc[@]}" -fPIC -c ds.c -o ds.o || fail "compile ds.c"
build ds ds.o -Wl,--defsym=foo=0x10
expect_run ds 0x10

# habs is hidden and absolute, gabs (--defsym) absolute with default
# visibility; each is reached through a GOT slot, a data word and (gabs) a
# lui/addi pair.
cat >absdef.s <<'EOF'
  .globl habs
  .hidden habs
  habs = 0xf00
EOF
cat >abs.s <<'EOF'
  .hidden habs
  .data
  .globl words
  .type words, @object
  .size words, 16
words:
  .quad habs
  .quad gabs
  .text
  .globl got_habs, got_gabs, hi_gabs
got_habs:
1: auipc a0, %got_pcrel_hi(habs)
  ld a0, %pcrel_lo(1b)(a0)
  ret
got_gabs:
1: auipc a0, %got_pcrel_hi(gabs)
  ld a0, %pcrel_lo(1b)(a0)
  ret
hi_gabs:
  lui a0, %hi(gabs)
  addi a0, a0, %lo(gabs)
  ret
  .section .note.GNU-stack,"",@progbits
EOF
cat >absmain.c <<'EOF'
#include <stdio.h>
extern unsigned long words[2];
long got_habs(void), got_gabs(void), hi_gabs(void);
int main(void) {
  printf("%lx %lx %lx %lx %lx\n", words[0], words[1], got_habs(), got_gabs(), hi_gabs());
  return 0;
}
EOF
"${cc[@]}" -c abs.s absdef.s absmain.c || fail "compile the absolute-symbol sources"
absolute="f00 20 f00 20 20"
build abs-pie absmain.o abs.o absdef.o -Wl,--defsym=gabs=0x20
expect_run abs-pie "$absolute"
build abs-pde -no-pie absmain.o abs.o absdef.o -Wl,--defsym=gabs=0x20
expect_run abs-pde "$absolute"
# In a shared library the hidden symbol's slot and word hold the value; the
# exported one is left to the run-time linker by name.
build libabs.so -shared abs.o absdef.o -Wl,--defsym=gabs=0x20
build abs-shlib absmain.o -L. -labs
expect_run abs-shlib "$absolute"
for f in abs-pie abs-pde libabs.so; do
  # No RELATIVE record may carry an absolute value as its addend.
  relative=$(llvm-readelf-19 -r "$f" | awk '$3 == "R_RISCV_RELATIVE" { print $4 }')
  grep -Ex '0*(f00|20)' <<<"$relative" >/dev/null && fail "$f: R_RISCV_RELATIVE of an absolute value"
  # Nor may any record name habs.
  llvm-readelf-19 -r "$f" | grep -w habs >/dev/null && fail "$f: a dynamic relocation names habs"
done
# In the PIE gabs binds locally too: its slot and word need no record at all.
llvm-readelf-19 -r abs-pie | grep -w gabs >/dev/null && fail "abs-pie: a dynamic relocation names gabs"

# lui/addi against an address is refused in a PIE and in a shared library,
# each named for what it is.
cat >hivar.s <<'EOF'
  .text
  .globl hi_var
hi_var:
  lui a0, %hi(var)
  addi a0, a0, %lo(var)
  ret
  .data
var:
  .quad 1
  .globl var
EOF
"${cc[@]}" -c hivar.s || fail "compile hivar.s"
for kind in "PIE object|-fPIE|" "shared object|-fPIC|-shared"; do
  IFS='|' read -r what flag option <<<"$kind"
  run "${cc[@]}" $option absmain.o abs.o absdef.o hivar.o -Wl,--defsym=gabs=0x20 -o bad
  [ "$rc" -ne 0 ] || fail "lui against an address linked as a $what"
  grep -F "hivar.o: relocation R_RISCV_HI20 against \`var' can not be used when making a $what; recompile with $flag" \
    <<<"$err" >/dev/null || fail "lui against an address in a $what: said '$err'"
  [ ! -e bad ] || fail "lui against an address in a $what: output left behind"
done

# --- Hidden definitions are local in .symtab of an executable or library

cat >hid.c <<'EOF'
#include <stdio.h>
__attribute__((visibility("hidden"))) int hvar = 3;
extern __attribute__((visibility("hidden"))) int ivar; // internal: the compiler says hidden
__attribute__((visibility("protected"))) int pvar = 5;
__attribute__((visibility("hidden"))) int hfun(void) { return hvar + ivar + pvar; }
int main(void) { printf("%d\n", hfun()); return 0; }
EOF
cat >ivar.s <<'EOF'
  .data
  .globl ivar
  .internal ivar
  .type ivar, @object
  .size ivar, 4
ivar:
  .word 4
  .section .note.GNU-stack,"",@progbits
EOF
# binding FILE NAME: "BINDING VISIBILITY" of NAME in .symtab.
binding() { llvm-readelf-19 -sW "$1" | awk -v n="$2" '$8 == n { print $5, $6; exit }'; }
# locals_first FILE: every local of .symtab comes before the first global.
locals_first() {
  llvm-readelf-19 -sW "$1" | awk '
    /Symbol table .\.symtab./ { on = 1; next }
    /Symbol table/ { on = 0 }
    on && $5 == "LOCAL" && seen { bad = 1 }
    on && ($5 == "GLOBAL" || $5 == "WEAK") { seen = 1 }
    END { exit bad }'
}
for mode in "" -no-pie -static "-shared -fPIC" -r; do
  name=hid${mode%% *}
  build "$name" $mode hid.c ivar.s
  [ "$mode" = -r ] && want=(GLOBAL HIDDEN GLOBAL INTERNAL) || want=(LOCAL DEFAULT LOCAL DEFAULT)
  for sym in "hvar ${want[0]} ${want[1]}" "hfun ${want[0]} ${want[1]}" "ivar ${want[2]} ${want[3]}" \
    "pvar GLOBAL PROTECTED"; do
    read -r n b v <<<"$sym"
    [ "$(binding "$name" "$n")" = "$b $v" ] || fail "$name: $n is '$(binding "$name" "$n")', not '$b $v'"
  done
  locals_first "$name" || fail "$name: a local symbol after the first global"
done
expect_run hid-no-pie 12
expect_run hid-static 12

# --- One copy for one variable

# foo has a strong alias bar and a weak one wbar in the library; programs
# built -fno-PIC -no-pie copy what they read directly. Every name must lead
# to the one copy: the library's get_bar() is the program's &foo, and a
# write through one name is seen through the others.
cat >alias.c <<'EOF'
int foo = 42;
extern int bar __attribute__((alias("foo")));
extern int wbar __attribute__((weak, alias("foo")));
int *get_bar(void) { return &bar; }
int *get_wbar(void) { return &wbar; }
EOF
cat >usefoo.c <<'EOF'
#include <stdio.h>
extern int foo;
int *get_bar(void), *get_wbar(void);
int main(void) { printf("%d %d %d %d\n", foo, *get_bar(), &foo == get_bar(), &foo == get_wbar()); }
EOF
cat >usebar.c <<'EOF'
#include <stdio.h>
extern int foo, bar;
int *get_bar(void), *get_wbar(void);
int main(void) {
  bar = 7;
  printf("%d %d %d %d\n", foo, *get_wbar(), &bar == get_bar(), &foo == get_wbar());
}
EOF
build libalias.so -shared -fPIC alias.c
for prog in "usefoo|42 42 1 1" "usebar|7 7 1 1"; do
  IFS='|' read -r name want <<<"$prog"
  build "$name" -no-pie -fno-PIC "$name.c" -L. -lalias
  expect_run "$name" "$want"
  copies=$(llvm-readelf-19 -r "$name" | grep -c R_RISCV_COPY)
  [ "$copies" -eq 1 ] || fail "$name: $copies R_RISCV_COPY records, not one"
  # The aliases are exported at the copy.
  at=$(llvm-readelf-19 --dyn-syms "$name" | awk '$8 ~ /^(foo|bar|wbar)$/ && $7 != "UND" { print $2 }' | sort -u)
  [ "$(wc -w <<<"$at")" -eq 1 ] || fail "$name: foo, bar and wbar defined at '$(echo $at)'"
done

# --- Needed libraries found where the compiler driver looks

# libx.so needs the C library's libm.so.6, whose directory the driver names
# only with -L: the program linking libx.so finds it there, last.
cat >x.c <<'EOF'
#include <math.h>
double x(double a) { return sin(a) + sqrt(a); }
EOF
cat >usex.c <<'EOF'
#include <stdio.h>
double x(double);
int main(void) { printf("%.3f\n", x(4.0)); return 0; }
EOF
build libx.so -shared -fPIC x.c -lm
for mode in "" -no-pie; do
  build "usex$mode" $mode usex.c -L. -lx '-Wl,-rpath,$ORIGIN'
  expect_run "usex$mode" 1.243
done
# With --verbose the -L attempts print like the others'.
run "${cc[@]}" usex.c -L. -lx -Wl,--verbose -o usex-verbose
grep -E "^found libm\.so\.6 at /.*/libm\.so\.6\$" <<<"$out" >/dev/null || fail "--verbose: no -L find of libm.so.6"
grep -F "attempt to open ./libm.so.6 failed" <<<"$out" >/dev/null ||
  fail "--verbose: no -L attempt in ."
# A library that is nowhere still draws the warning and the undefined
# references of what it would have defined.
printf 'int gone(void) { return 1; }\n' >gone.c
printf 'int gone(void);\nint needs_gone(void) { return gone(); }\n' >needgone.c
printf 'int needs_gone(void);\nint main(void) { return needs_gone(); }\n' >usegone.c
build libgone.so -shared -fPIC gone.c
build libneedgone.so -shared -fPIC needgone.c -L. -lgone
rm -f libgone.so
run "${cc[@]}" usegone.c -L. -lneedgone -o usegone
[ "$rc" -ne 0 ] || fail "a library found nowhere: the link succeeded"
grep -F "warning: libgone.so, needed by ./libneedgone.so, not found (try using -rpath or -rpath-link)" \
  <<<"$err" >/dev/null || fail "a library found nowhere: no warning in '$err'"
grep -F "./libneedgone.so: undefined reference to \`gone'" <<<"$err" >/dev/null ||
  fail "a library found nowhere: no undefined reference in '$err'"

[ "$failures" -eq 0 ]
