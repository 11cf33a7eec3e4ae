#!/usr/bin/env bash
# __start_SECNAME and __stop_SECNAME: a static link defines them for every
# referenced section whose name is a C identifier, bracketing all input
# sections of that name across files, for strong and weak references alike
# (the C library reaches its exit-time stdio flush through a weak pair), and
# leaves unreferenced ones out of the symbol table.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax -O2 -ffreestanding)

cat >a.c <<'SRC'
__attribute__((section("items"), used)) static long a1 = 1;
__attribute__((section("items"), used)) static long a2 = 2;
__attribute__((section("hooks"), used)) static long h1 = 10;
__attribute__((section("unused_set"), used)) static long u1 = 5;
SRC
cat >b.c <<'SRC'
__attribute__((section("items"), used)) static long b1 = 4;
SRC
# main.c: exit status = the number of items * 8 + the first hook, read
# through a strong pair and a weak pair.
cat >main.c <<'SRC'
extern long __start_items[], __stop_items[];
extern long __start_hooks[] __attribute__((weak));
extern long __stop_hooks[] __attribute__((weak));
static void exit_with(long status) {
  register long a0 __asm__("a0") = status;
  register long a7 __asm__("a7") = 93;
  __asm__ volatile("ecall" : : "r"(a0), "r"(a7));
  for (;;) {}
}
void _start(void) {
  long sum = 0;
  for (long *p = __start_items; p < __stop_items; ++p) sum += *p;
  long hooks = __start_hooks != 0 ? __stop_hooks - __start_hooks : -1;
  exit_with(sum * 8 + hooks);
}
SRC
for f in a b main; do
  clang-19 "${rv64[@]}" -c $f.c -o $f.o || fail "compile $f.c"
done

# Case table: inputs, expected exit status (items 1+2+4 = 7, one hook).
cases=(
  "a.o b.o main.o|57"
  "main.o b.o a.o|57"
)
for c in "${cases[@]}"; do
  inputs=${c%|*} status=${c#*|}
  # shellcheck disable=SC2086
  run qk -o prog $inputs
  [ "$rc" -eq 0 ] || { fail "qk $inputs: exit $rc: $err"; continue; }
  run qemu-riscv64 ./prog
  [ "$rc" -eq "$status" ] || fail "qk $inputs: program exited $rc, expected $status"
done

run llvm-nm-19 prog
[[ $out == *"__start_items"* && $out == *"__stop_hooks"* ]] || fail "start/stop symbols missing: $out"
[[ $out != *"__start_unused_set"* ]] || fail "an unreferenced start symbol was defined: $out"

# Without any section of that name the weak pair stays undefined (null).
run qk -o prog2 main.o b.o
[ "$rc" -eq 0 ] || fail "qk main.o b.o: exit $rc: $err"
run qemu-riscv64 ./prog2
[ "$rc" -eq $((4 * 8 - 1 & 255)) ] || fail "without hooks: program exited $rc, expected $((4 * 8 - 1))"

exit $((failures > 0))
