#!/usr/bin/env bash
# Messages of a link whose sections are relocated on several threads: the
# sections the program never loads are relocated by the thread pool, yet
# what the link says (undefined references; relocations that do not fit,
# cut short after ten; the first error that stops it) comes out
# word for word and in the order of a one-thread link, for any number of
# threads, and the output is the same bytes.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
asm() { clang-19 "${rv64[@]}" -c "$1" -o "$2" || fail "assemble $1"; }

# Many small inputs. Each calls an undefined function from .text (reported
# by the link's own thread) and names undefined data from a section that is
# never loaded, where every other one also has a high part that cannot hold
# its value (reported from the pool's work); which overflow is the last one
# reported in full depends on their order.
count=24
inputs=()
for i in $(seq 1 $count); do
  {
    printf '\t.text\n\t.globl f%d\nf%d:\n\tcall missing_text_%d\n\tret\n' "$i" "$i" $((i % 3))
    printf '\t.section .notes_%d,"",@progbits\n\t.quad missing_data_%d\n' "$i" $((i % 4))
    [ $((i % 2)) -eq 0 ] && printf '\tlui a0, %%hi(far_away)\n'
    printf '\t.quad f%d\n' "$i"
  } >in$i.s
  asm in$i.s in$i.o
  inputs+=(in$i.o)
done
printf '\t.text\n\t.globl _start\n_start:\n\tret\n' >start.s
asm start.s start.o
# An input whose unloaded section refers to a local indirect function: an
# error that stops the link.
for i in 1 2; do
  printf '\t.text\n\t.type local_ifunc, @gnu_indirect_function\nlocal_ifunc:\n\tret\n' >ifunc$i.s
  printf '\t.section .notes_ifunc_%d,"",@progbits\n\t.quad local_ifunc\n' $i >>ifunc$i.s
  asm ifunc$i.s ifunc$i.o
done

defsym=(--defsym far_away=0x123456789000)
# Errors: every reference and every overflow reported, the link fails.
same_for_all_threads errors "${defsym[@]}" start.o "${inputs[@]}"
[ -n "$err" ] || fail "errors: a one-thread link said nothing"
[ "$rc" -eq 1 ] || fail "errors: exit $rc, expected 1"
[ "$(grep -c 'undefined reference to' <<<"$err")" -eq $((2 * count)) ] ||
  fail "errors: expected $((2 * count)) undefined references: $err"
# Overflows are reported up to a limit, then once cut short.
[ "$(grep -c 'relocation truncated to fit: R_RISCV_HI20' <<<"$err")" -eq 10 ] ||
  fail "errors: expected 10 overflows: $err"
grep -q "in22.o:(.notes_22+0x8): additional relocation overflows omitted from the output" <<<"$err" ||
  fail "errors: overflows were not cut short at in22.o: $err"
# The same as warnings, with an output written regardless.
same_for_all_threads warnings --warn-unresolved-symbols --noinhibit-exec "${defsym[@]}" \
  start.o "${inputs[@]}"
[ -n "$err" ] || fail "warnings: a one-thread link said nothing"
[ -e warnings ] || fail "warnings: no output"
# The first error that stops the link is the first input's, whatever ran
# ahead on other threads, and nothing after it is said.
same_for_all_threads stop --warn-unresolved-symbols "${defsym[@]}" \
  start.o "${inputs[@]:0:10}" ifunc1.o "${inputs[@]:10}" ifunc2.o
[ "$rc" -eq 1 ] || fail "stop: exit $rc, expected 1"
[ "$(grep -c 'STT_GNU_IFUNC' <<<"$err")" -eq 1 ] || fail "stop: expected one refusal: $err"
grep -q "ifunc1.o: relocation R_RISCV_64 against STT_GNU_IFUNC symbol \`local_ifunc' isn't supported" <<<"$err" ||
  fail "stop: not stopped by ifunc1.o: $err"
[ "$(tail -1 <<<"$err")" = "qk: final link failed: bad value" ] || fail "stop: ended with $(tail -1 <<<"$err")"
grep -q 'in10.o' <<<"$err" || fail "stop: nothing said about the inputs before the stop: $err"
! grep -q 'in11.o' <<<"$err" || fail "stop: inputs after the stop reported: $err"

[ "$failures" -eq 0 ]
