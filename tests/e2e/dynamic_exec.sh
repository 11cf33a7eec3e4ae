#!/usr/bin/env bash
# Dynamic programs linked by qk through the compiler driver run under qemu
# against the cross C library: a PIE and a position-dependent program using
# printf and __thread, lazy and -z now binding, -z relro, a shared library
# of our own (-shared, -soname) used through -rpath with a copy-relocated
# variable and a function pointer through the PLT, and an indirect function
# in a static and in a dynamic program, and a local one of a shared library
# reached every way at once. llvm-readelf-19 -d shows the
# .dynamic entries in the order the link appends them, ending in DT_NULL.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

sysroot=/usr/riscv64-linux-gnu
qk_path="$QK_BUILD_DIR/qk"
cc=(clang-19 --target=riscv64-linux-gnu "--ld-path=$qk_path" -O1)

# expect_run NAME OUTPUT: the program exits with 0 and prints OUTPUT.
expect_run() {
  local name=$1 output=$2
  if [ ! -x "$name" ]; then
    fail "$name: no executable output"
    return
  fi
  run qemu-riscv64 -L "$sysroot" "./$name"
  [ "$rc" -eq 0 ] || fail "$name: exit status $rc ($err)"
  [ "$out" = "$output" ] || fail "$name: printed '$out', expected '$output'"
}

# dynamic_tags FILE: the .dynamic tag names in file order, one per line.
dynamic_tags() {
  llvm-readelf-19 -d "$1" | awk '/^ *0x[0-9a-f]+ +\(/ { t = $2; gsub(/[()]/, "", t); print t }'
}

# The order in which the link appends .dynamic entries; the tag list of an
# output must follow it (DT_NULL entries close the table).
tag_order="NEEDED SONAME SYMBOLIC RPATH RUNPATH FILTER AUXILIARY AUDIT DEPAUDIT INIT FINI
PREINIT_ARRAY PREINIT_ARRAYSZ INIT_ARRAY INIT_ARRAYSZ FINI_ARRAY FINI_ARRAYSZ HASH GNU_HASH
STRTAB SYMTAB STRSZ SYMENT DEBUG PLTGOT PLTRELSZ PLTREL JMPREL RELA RELASZ RELAENT TEXTREL
RISCV_VARIANT_CC VERDEF VERDEFNUM FLAGS BIND_NOW FLAGS_1 VERNEED VERNEEDNUM VERSYM
RELACOUNT RELR RELRSZ RELRENT NULL"

# expect_tag_order FILE: its tags appear in the prescribed order and the
# table ends in DT_NULL.
expect_tag_order() {
  local file=$1 tags rank=0 tag r last=""
  tags=$(dynamic_tags "$file")
  [ -n "$tags" ] || {
    fail "$file: no .dynamic"
    return
  }
  while read -r tag; do
    r=$(printf '%s\n' $tag_order | grep -n -x -- "$tag" | cut -d: -f1)
    if [ -z "$r" ]; then
      fail "$file: unexpected tag $tag"
      continue
    fi
    [ "$r" -ge "$rank" ] || fail "$file: $tag after $last"
    rank=$r
    last=$tag
  done <<<"$tags"
  [ "$(printf '%s\n' "$tags" | tail -1)" = NULL ] || fail "$file: .dynamic does not end in NULL"
}

# expect_tags FILE TAG...: each tag is present.
expect_tags() {
  local file=$1 tag tags
  shift
  tags=$(dynamic_tags "$file")
  for tag in "$@"; do
    printf '%s\n' "$tags" | grep -x -- "$tag" >/dev/null || fail "$file: no DT_$tag in: $(echo $tags)"
  done
}
# expect_no_tags FILE TAG...: none of them is present.
expect_no_tags() {
  local file=$1 tag tags
  shift
  tags=$(dynamic_tags "$file")
  for tag in "$@"; do
    printf '%s\n' "$tags" | grep -x -- "$tag" >/dev/null && fail "$file: unexpected DT_$tag"
  done
}

cat >hello.c <<'EOF'
#include <stdio.h>
__thread int counter = 41;
static __thread int local_counter;
int main(void) {
  counter++;
  local_counter += 2;
  printf("hello %d %d\n", counter, local_counter);
  return 0;
}
EOF

# PIE (the driver's default) and position-dependent programs.
build hello-pie hello.c
expect_run hello-pie "hello 42 2"
expect_tag_order hello-pie
expect_tags hello-pie NEEDED DEBUG STRTAB SYMTAB RELA FLAGS_1
[ "$(llvm-readelf-19 -h hello-pie | awk '/Type:/ {print $2}')" = DYN ] || fail "hello-pie: not DYN"
llvm-readelf-19 -l hello-pie | grep 'Requesting program interpreter: /lib/ld-linux-riscv64-lp64d.so.1' >/dev/null ||
  fail "hello-pie: no interpreter"

build hello-pde -no-pie hello.c
expect_run hello-pde "hello 42 2"
expect_tag_order hello-pde
[ "$(llvm-readelf-19 -h hello-pde | awk '/Type:/ {print $2}')" = EXEC ] || fail "hello-pde: not EXEC"
llvm-readelf-19 -d hello-pde | grep 'NEEDED.*libc.so.6' >/dev/null || fail "hello-pde: libc.so.6 not needed"

# -z now: without new dtags DT_BIND_NOW, with them DT_FLAGS carrying BIND_NOW.
build hello-now -Wl,-z,now hello.c
expect_run hello-now "hello 42 2"
expect_tag_order hello-now
expect_tags hello-now BIND_NOW
expect_no_tags hello-now FLAGS
build hello-now-new -Wl,-z,now -Wl,--enable-new-dtags hello.c
expect_run hello-now-new "hello 42 2"
expect_tags hello-now-new FLAGS
expect_no_tags hello-now-new BIND_NOW
llvm-readelf-19 -d hello-now-new | grep -E '\(FLAGS\)' | grep BIND_NOW >/dev/null ||
  fail "hello-now-new: DT_FLAGS without BIND_NOW"
build hello-lazy hello.c
expect_no_tags hello-lazy BIND_NOW FLAGS

# -z relro gives a GNU_RELRO segment and still runs.
build hello-relro -Wl,-z,relro,-z,now hello.c
expect_run hello-relro "hello 42 2"
llvm-readelf-19 -l hello-relro | grep GNU_RELRO >/dev/null || fail "hello-relro: no GNU_RELRO segment"

# A shared library of our own: data copied into a position-dependent program,
# a function called and taken by address through the PLT.
cat >libfoo.c <<'EOF'
int foo_value = 7;
int foo_table[4] = {1, 2, 3, 4};
int foo_add(int a, int b) { return a + b + foo_value; }
int (*foo_get(void))(int, int) { return foo_add; }
EOF
cat >usefoo.c <<'EOF'
#include <stdio.h>
extern int foo_value;
extern int foo_table[4];
int foo_add(int, int);
int (*foo_get(void))(int, int);
int main(void) {
  int (*fp)(int, int) = foo_add;
  foo_value = 10;
  printf("%d %d %d %d\n", foo_add(1, 2), fp(3, 4), foo_table[3], fp == foo_get());
  return 0;
}
EOF
build libfoo.so -shared -fPIC -Wl,-soname,libfoo.so.1 libfoo.c
ln -sf libfoo.so libfoo.so.1
expect_tag_order libfoo.so
expect_tags libfoo.so SONAME
expect_no_tags libfoo.so DEBUG INTERP
llvm-readelf-19 -d libfoo.so | grep 'SONAME.*\[libfoo.so.1\]' >/dev/null || fail "libfoo.so: wrong soname"

for mode in pde pie; do
  flags=()
  # Position-dependent code reaches the library's data directly: a copy.
  [ "$mode" = pde ] && flags=(-no-pie -fno-pic)
  build usefoo-$mode "${flags[@]}" usefoo.c ./libfoo.so "-Wl,-rpath,$tmp"
  expect_run usefoo-$mode "13 17 4 1"
  expect_tag_order usefoo-$mode
  expect_tags usefoo-$mode RPATH JMPREL
  llvm-readelf-19 -d usefoo-$mode | grep 'NEEDED.*\[libfoo.so.1\]' >/dev/null ||
    fail "usefoo-$mode: libfoo.so.1 not needed"
  llvm-readelf-19 -d usefoo-$mode | grep -E 'R(UN)?PATH' | grep -- "$tmp" >/dev/null ||
    fail "usefoo-$mode: run path missing"
done
# With new dtags the run path is DT_RUNPATH.
build usefoo-runpath usefoo.c ./libfoo.so "-Wl,-rpath,$tmp" -Wl,--enable-new-dtags
expect_tags usefoo-runpath RUNPATH
expect_no_tags usefoo-runpath RPATH
expect_run usefoo-runpath "13 17 4 1"
# The position-dependent program copies the library's data.
llvm-readelf-19 -r usefoo-pde | grep R_RISCV_COPY >/dev/null || fail "usefoo-pde: no copy relocation"
llvm-readelf-19 -r usefoo-pde | grep R_RISCV_JUMP_SLOT | grep foo_add >/dev/null ||
  fail "usefoo-pde: foo_add not bound through the PLT"

# An indirect function, in a static and in a dynamic program.
cat >ifunc.c <<'EOF'
#include <stdio.h>
static int impl_a(void) { return 1; }
static int impl_b(void) { return 2; }
static int chosen = 2;
static int (*resolve_pick(void))(void) { return chosen == 2 ? impl_b : impl_a; }
int pick(void) __attribute__((ifunc("resolve_pick")));
int main(void) {
  int (*fp)(void) = pick;
  printf("ifunc %d %d\n", pick(), fp());
  return 0;
}
EOF
# At -O0 the compiler leaves the calls to the linker.
build ifunc-static -O0 -static ifunc.c
expect_run ifunc-static "ifunc 2 2"
llvm-readelf-19 -r ifunc-static | grep R_RISCV_IRELATIVE >/dev/null || fail "ifunc-static: no IRELATIVE"
build ifunc-pie -O0 ifunc.c
expect_run ifunc-pie "ifunc 2 2"
llvm-readelf-19 -r ifunc-pie | grep R_RISCV_IRELATIVE >/dev/null || fail "ifunc-pie: no IRELATIVE"
build ifunc-pde -O0 -no-pie ifunc.c
expect_run ifunc-pde "ifunc 2 2"
llvm-readelf-19 -r ifunc-pde | grep R_RISCV_IRELATIVE >/dev/null || fail "ifunc-pde: no IRELATIVE"

# A local indirect function of a shared library, called through the PLT,
# loaded from the GOT and stored as a data word, all in one library: every
# reference needs its dynamic relocation, and the program gets the same
# working function each way.
cat >liblocalifunc.s <<'EOF'
        .text
        .type   impl, @function
impl:   li      a0, 42
        ret
        .type   resolver, @function
resolver:
        lla     a0, impl
        ret
        .type   lfn, @gnu_indirect_function
        .set    lfn, resolver

        .globl  call_it
        .type   call_it, @function
call_it:
        tail    lfn

        .globl  got_addr
        .type   got_addr, @function
got_addr:
1:      auipc   a0, %got_pcrel_hi(lfn)
        ld      a0, %pcrel_lo(1b)(a0)
        ret

        .data
        .globl  stored
        .type   stored, @object
        .p2align 3
stored: .quad   lfn
        .size   stored, 8
EOF
cat >uselocalifunc.c <<'EOF'
#include <stdio.h>
extern int call_it(void);
extern int (*got_addr(void))(void);
extern int (*stored)(void);
int main(void) {
  printf("%d %d %d %d\n", call_it(), got_addr()(), stored(), got_addr() == stored);
  return 0;
}
EOF
# Linked alone, without the C library's start files: the library's own
# relocations are the whole of .rela.dyn.
clang-19 --target=riscv64-linux-gnu -c liblocalifunc.s -o liblocalifunc.o || fail "assemble liblocalifunc.s"
run "$qk_path" -shared -o liblocalifunc.so liblocalifunc.o
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "liblocalifunc.so: exit $rc: $err"
relocs=$(llvm-readelf-19 -r liblocalifunc.so)
grep -q R_RISCV_NONE <<<"$relocs" && fail "liblocalifunc.so: an empty dynamic relocation: $relocs"
stored=$(llvm-nm-19 liblocalifunc.so | awk '$3 == "stored" { print $1 }')
grep -Eq "^0*$stored +[0-9a-f]+ +R_RISCV_(RELATIVE|IRELATIVE) " <<<"$relocs" ||
  fail "liblocalifunc.so: no dynamic relocation for the stored pointer at $stored: $relocs"
build uselocalifunc uselocalifunc.c ./liblocalifunc.so "-Wl,-rpath,$tmp"
expect_run uselocalifunc "42 42 42 1"

# ---------------------------------------------------------------------------
# DT_RELA, DT_RELASZ and DT_RELAENT come with dynamic relocations and only
# then: a PIE or an exporting program without any has none of the three
# (they would point at address 0), nor one whose only dynamic relocations
# are the PLT's, and one with a relative or a symbol relocation has them
# describing .rela.dyn.
rv_start_object plain.o
printf '.globl _start\n_start:\n  ret\n.data\n.quad _start\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o pointer.o - || fail "cannot assemble pointer.o"
printf '.globl _start\n_start:\n  ret\n.data\n.quad elsewhere\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o symbol.o - || fail "cannot assemble symbol.o"
printf '.globl lib_fn\nlib_fn:\n  ret\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o lib_fn.o - || fail "cannot assemble lib_fn.o"
run qk -shared lib_fn.o -o libfn.so
[ "$rc" = 0 ] || fail "libfn.so: $err"
printf '.globl _start\n_start:\n  call lib_fn\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o plt.o - || fail "cannot assemble plt.o"
# Each row: output, whether it has dynamic relocations, qk's arguments.
while read -r name relocs args; do
  rm -f "$name"
  # shellcheck disable=SC2086
  run qk -o "$name" $args
  [ "$rc" = 0 ] && [ -z "$err" ] || fail "$name ($args): exit $rc: $err"
  [ -f "$name" ] || continue
  expect_tag_order "$name"
  run llvm-readelf-19 -d "$name"
  [ -z "$err" ] || fail "$name: llvm-readelf-19 -d says: $err"
  if [ "$relocs" = no ]; then
    expect_no_tags "$name" RELA RELASZ RELAENT RELACOUNT
    # The PLT's relocations are DT_JMPREL's alone.
    case "$args" in *.so) expect_tags "$name" JMPREL PLTRELSZ ;; esac
    continue
  fi
  expect_tags "$name" RELA RELASZ RELAENT
  section=$(llvm-readelf-19 -SW "$name" | sed 's/^ *\[ *[0-9]*\]//' |
    awk '$1 == ".rela.dyn" { print "0x" $3, "0x" $5 }')
  read -r rela_addr rela_size <<<"$section"
  tags=$(llvm-readelf-19 -d "$name")
  [ "$(awk '/\(RELA\)/ { print $3 }' <<<"$tags")" = "$(printf '0x%x' "$rela_addr")" ] ||
    fail "$name: DT_RELA is not .rela.dyn's address $rela_addr"
  [ "$(awk '/\(RELASZ\)/ { print $3 }' <<<"$tags")" = "$((rela_size))" ] ||
    fail "$name: DT_RELASZ is not .rela.dyn's size $rela_size"
done <<'EOF'
pie-plain no -pie plain.o
exported-plain no --no-dynamic-linker -E plain.o
shared-plain no -shared plain.o
pie-plt no -pie plt.o libfn.so
pie-pointer yes -pie pointer.o
shared-symbol yes -shared symbol.o
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "dynamic_exec: all passed"
