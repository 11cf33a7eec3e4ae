#!/usr/bin/env bash
# Section garbage collection end to end: a program built with
# -ffunction-sections -fdata-sections and linked with --gc-sections loses
# its unused functions and data (and still runs under qemu);
# --print-gc-sections names exactly the removed sections; -u,
# --require-defined and KEEP in a script keep what they name and what it
# reaches; a reference to __start_SECNAME keeps every SECNAME section. A C
# program against the static C library gets the same treatment.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)

cat >prog.c <<'EOF'
long sys_write(int fd, const void *buf, unsigned long len);
static const char message[] = "kept code runs\n";
const char unused_text[] = "never printed";
int unused_data[64] = {1, 2, 3};
int counter = 5;
__attribute__((noinline)) int helper(int x) { return x + counter; }
__attribute__((noinline)) int unused_fn(int x) { return x * unused_data[x & 63]; }
__attribute__((noinline)) int unused_caller(int x) { return unused_fn(x) + 1; }
int main(void) {
  sys_write(1, message, sizeof message - 1);
  return helper(2) == 7 ? 0 : 1;
}
EOF
# The example's entry point, with the note that asks for a non-executable stack.
{
  cat "$QK_SOURCE_DIR/examples/freestanding/start.s"
  printf '\n        .section .note.GNU-stack,"",@progbits\n'
} >start.s
clang-19 "${rv64[@]}" -c start.s -o start.o || fail "assemble start.s"
clang-19 "${rv64[@]}" -O2 -ffreestanding -ffunction-sections -fdata-sections -c prog.c -o prog.o ||
  fail "compile prog.c"

# symbols FILE: the names llvm-nm-19 lists, sorted.
symbols() { llvm-nm-19 "$1" 2>/dev/null | awk '{print $NF}' | sort; }

removed() {
  local s
  for s in "$@"; do echo "qk: removing unused section '$s' in file 'prog.o'"; done
}

# case NAME "REMOVED SECTIONS" "PRESENT SYMBOLS" "ABSENT SYMBOLS" ARGS...
check_case() {
  local name=$1 gone=$2 present=$3 absent=$4
  shift 4
  run qk -o "$name" "$@" start.o prog.o --gc-sections --print-gc-sections
  [ "$rc" -eq 0 ] || fail "$name: exit $rc: $err"
  # shellcheck disable=SC2086
  local want
  want=$(removed $gone)
  [ "$err" = "$want" ] || fail "$name: printed
$err
expected
$want"
  run qemu-riscv64 "./$name"
  [ "$rc" -eq 0 ] || fail "$name: exit status $rc"
  [ "$out" = "kept code runs" ] || fail "$name: printed '$out'"
  local syms s
  syms=$(symbols "$name")
  for s in $present; do grep -qx "$s" <<<"$syms" || fail "$name: $s is missing"; done
  for s in $absent; do grep -qx "$s" <<<"$syms" && fail "$name: $s was kept"; done
}

all_unused=".text.unused_fn .text.unused_caller .rodata.unused_text .data.unused_data"
check_case plain "$all_unused" "main helper counter" "unused_fn unused_caller unused_text unused_data"
# -u keeps a function and what it uses.
check_case undefined ".text.unused_caller .rodata.unused_text" "unused_fn unused_data" \
  "unused_caller unused_text" -u unused_fn
check_case required ".rodata.unused_text" "unused_caller unused_fn unused_data" "unused_text" \
  --require-defined unused_caller

cat >keep.ld <<'EOF'
ENTRY(_start)
SECTIONS
{
  . = 0x10000 + SIZEOF_HEADERS;
  .text : { *(.text._start) KEEP(*(.text.unused_caller)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.* .sdata .sdata.*) }
  .bss : { *(.bss .bss.* .sbss .sbss.*) }
}
EOF
check_case script-keep ".rodata.unused_text" "unused_caller unused_fn unused_data" "unused_text" \
  -T keep.ld

# Without --print-gc-sections the removal is silent; without --gc-sections
# nothing goes.
run qk -o quiet start.o prog.o --gc-sections
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "quiet: exit $rc, said '$err'"
grep -qx unused_fn <<<"$(symbols quiet)" && fail "quiet: unused_fn kept"
run qk -o full start.o prog.o --print-gc-sections
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "full: exit $rc, said '$err'"
grep -qx unused_fn <<<"$(symbols full)" || fail "full: unused_fn removed without --gc-sections"

# ---------------------------------------------------------------------------
# __start_SECNAME and __stop_SECNAME keep every input section of that name,
# from every file: the program sums a set gathered from two objects.

cat >set.c <<'EOF'
long sys_write(int fd, const void *buf, unsigned long len);
extern const int __start_myset[], __stop_myset[];
int main(void) {
  int sum = 0;
  for (const int *p = __start_myset; p < __stop_myset; ++p) sum += *p;
  sys_write(1, "set\n", 4);
  return sum;
}
EOF
note='.section .note.GNU-stack,"",@progbits'
printf '.section myset,"a",@progbits\n.word 3\n.section other,"a",@progbits\n.word 9\n%s\n' \
  "$note" >item1.s
printf '.section myset,"a",@progbits\n.word 4\n%s\n' "$note" >item2.s
clang-19 "${rv64[@]}" -O2 -ffreestanding -ffunction-sections -fdata-sections -c set.c -o set.o ||
  fail "compile set.c"
clang-19 "${rv64[@]}" -c item1.s -o item1.o || fail "assemble item1.s"
clang-19 "${rv64[@]}" -c item2.s -o item2.o || fail "assemble item2.s"
run qk -o set start.o set.o item1.o item2.o --gc-sections --print-gc-sections
[ "$rc" -eq 0 ] || fail "set: exit $rc: $err"
[ "$err" = "qk: removing unused section 'other' in file 'item1.o'" ] || fail "set: said '$err'"
run qemu-riscv64 ./set
[ "$rc" -eq 7 ] && [ "$out" = "set" ] || fail "set: exit status $rc, printed '$out'"

# ---------------------------------------------------------------------------
# Many inputs collected on any number of threads: the same output and the
# same messages (removed sections, undefined references from kept code, in
# order) as on one.

for i in $(seq 0 23); do
  n1=$(((i + 1) % 24))
  n2=$(((i + 5) % 24))
  cat >"many$i.c" <<EOF
extern int missing_$((i % 3))(int);
int f$n1(int), f$n2(int);
static int table$i[8] = {$i};
__attribute__((noinline)) static int local$i(int x) { return x + table$i[x & 7]; }
__attribute__((noinline)) int unused$i(int x) { return missing_$((i % 3))(x) + f$n1(x); }
__attribute__((noinline)) int f$i(int x) {
  if (x <= 0) return local$i(x);
  if ($((i % 4 == 0 ? 1 : 0)) && x > 100) return missing_$((i % 3))(x);
  return f$n1(x - 1) + (x > 40 ? f$n2(x - 2) : 0);
}
EOF
  clang-19 "${rv64[@]}" -O1 -g -ffreestanding -ffunction-sections -fdata-sections -funwind-tables \
    -c "many$i.c" -o "many$i.o" || fail "compile many$i.c"
done
cat >many_main.c <<'EOF'
int f0(int);
long sys_write(int fd, const void *buf, unsigned long len);
int main(void) { sys_write(1, "many\n", 5); return f0(3) == -1; }
EOF
clang-19 "${rv64[@]}" -O1 -g -ffreestanding -ffunction-sections -fdata-sections -c many_main.c \
  -o many_main.o || fail "compile many_main.c"
many=(start.o many_main.o many*[0-9].o --gc-sections --print-gc-sections --noinhibit-exec)
run qk -o many-1 "${many[@]}" --threads=1
[ -s many-1 ] || fail "many: no output ($rc): $err"
grep -q "removing unused section '.text.unused7' in file 'many7.o'" <<<"$err" ||
  fail "many: unused7 not reported: $err"
grep -q "undefined reference to \`missing_" <<<"$err" || fail "many: no undefined reference: $err"
err1=$err
rc1=$rc
for t in 2 3 16; do
  run qk -o "many-$t" "${many[@]}" --threads=$t
  [ "$rc" -eq "$rc1" ] || fail "many: --threads=$t: exit $rc, not $rc1"
  [ "$err" = "$err1" ] || fail "many: --threads=$t said
$err
not
$err1"
  cmp -s many-1 "many-$t" || fail "many: --threads=$t: output differs"
done

# ---------------------------------------------------------------------------
# A C program against the static C library.

cat >libc_prog.c <<'EOF'
#include <stdio.h>
__attribute__((noinline)) int used_fn(int x) { return x + 1; }
__attribute__((noinline)) int unused_fn(int x) { return x * 3; }
int unused_data[100] = {1};
int main(int argc, char **argv) { printf("v=%d\n", used_fn(argc + 40)); return 0; }
EOF
linux=(--target=riscv64-linux-gnu --ld-path="$QK_BUILD_DIR/qk")
clang-19 --target=riscv64-linux-gnu -O1 -ffunction-sections -fdata-sections -c libc_prog.c \
  -o libc_prog.o || fail "compile libc_prog.c"
# The project installs the cross C library, so a static link against it
# must work: a failure here is qk's.
run clang-19 "${linux[@]}" -static libc_prog.o -o libc_plain
[ "$rc" -eq 0 ] || fail "libc_plain: exit $rc: $err"
run qemu-riscv64 ./libc_plain
[ "$out" = "v=42" ] || fail "libc_plain: printed '$out' ($rc)"
run clang-19 "${linux[@]}" -static libc_prog.o -o libc_gc -Wl,--gc-sections \
  -Wl,--print-gc-sections
[ "$rc" -eq 0 ] || fail "libc_gc: exit $rc: $err"
for s in .text.unused_fn .data.unused_data; do
  # The compiler driver runs qk by its full path.
  grep -q "qk: removing unused section '$s' in file 'libc_prog.o'$" <<<"$err" ||
    fail "libc_gc: $s not reported"
done
grep -q "'.text.used_fn' in file 'libc_prog.o'\|'.text.main' in file 'libc_prog.o'" <<<"$err" &&
  fail "libc_gc: used code reported as removed"
run qemu-riscv64 ./libc_gc
[ "$out" = "v=42" ] || fail "libc_gc: printed '$out' ($rc)"
syms=$(symbols libc_gc)
grep -qx unused_fn <<<"$syms" && fail "libc_gc: unused_fn kept"
grep -qx unused_data <<<"$syms" && fail "libc_gc: unused_data kept"
grep -qx used_fn <<<"$syms" || fail "libc_gc: used_fn missing"

exit $((failures != 0))
