#!/usr/bin/env bash
# What the final link does ahead of its turn, or on other threads, gives the
# bytes and the messages of a one-thread link, for any number of threads:
#  - references from debugging data to the copy of a COMDAT function that was
#    thrown away go to the kept copy (the kept group's symbols are matched
#    through sorted symbol buffers that the pool makes ahead);
#  - sections the program never loads, queued for the pool, see the local
#    symbols of their own input, however many inputs are queued at once and
#    whatever their number of locals (the link's buffers are handed over
#    and reused), also when a message in the middle of an input runs the
#    queue;
#  - relocation records looked through by the pool ahead of their input's
#    turn (for which of them the discarded-section check has to see) are
#    reported on in the one-thread link's order;
#  - sections the program loads are relocated by the pool only when their
#    relocations make no dynamic relocation and fill no GOT slot: the
#    dynamic relocations and the GOT come out as with one thread;
#  - sections without relocations, loaded or not, small or large, are copied
#    by the pool, also in inputs whose message runs the queue between them.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d)
asm() { clang-19 "${rv64[@]}" "${@:3}" -c "$1" -o "$2" || fail "assemble $1"; }
# asm_some_relaxed NAME I: NAME.s into NAME.o, relaxed when I is even (the
# link then keeps the input's symbols, code and records in memory).
asm_some_relaxed() {
  if [ $(($2 % 2)) -eq 0 ]; then asm "$1.s" "$1.o" -mrelax; else asm "$1.s" "$1.o" -mno-relax; fi
}
# The COMDAT function shared_fn, with the local label .Linside 4 bytes in.
comdat_function() {
  printf '\t.section .text.shared_fn,"axG",@progbits,shared_fn,comdat\n'
  printf '\t.globl shared_fn\n\t.type shared_fn,@function\nshared_fn:\n'
  printf '\t.option norvc\n\tnop\n.Linside:\n\tret\n'
}

# A COMDAT function `shared_fn` in every input of a group, with a local
# label; each input's .debug_info names the label, which in all but the
# first input lies in a copy that is thrown away, and the kept copy's label
# is what they all get.
comdat_inputs=()
for i in $(seq 1 12); do
  {
    comdat_function
    printf '\t.text\n\t.globl caller%d\ncaller%d:\n\tcall shared_fn\n\tret\n' "$i" "$i"
    printf '\t.section .debug_info,"",@progbits\n\t.quad .Linside\n\t.quad caller%d\n' "$i"
  } >comdat$i.s
  asm_some_relaxed comdat$i "$i"
  comdat_inputs+=(comdat$i.o)
done

# Inputs with from 1 to 40 named local symbols each, every one named from a
# section that is never loaded; the section comes before .text, whose call
# to an undefined function (a message) runs the queue in the middle of the
# input. Some have a local symbol past the end of a merged section, which
# is reported when the input's symbols are read (so in its turn, not when
# the pool reads them ahead).
local_inputs=()
for i in $(seq 1 20); do
  n=$(((i * 7) % 40 + 1))
  {
    printf '\t.section .notes_%d,"",@progbits\n' "$i"
    for k in $(seq 1 $n); do printf '\t.quad here_%d_%d\n' "$i" "$k"; done
    printf '\t.text\n\t.globl g%d\ng%d:\n' "$i" "$i"
    for k in $(seq 1 $n); do printf 'here_%d_%d:\n\tnop\n' "$i" "$k"; done
    [ $((i % 5)) -eq 0 ] && printf '\tcall missing_%d\n' "$i"
    printf '\tret\n'
    if [ $((i % 4)) -eq 0 ]; then
      printf '\t.section .rodata.str1.1,"aMS",@progbits,1\nstr:\n\t.asciz "abc"\n'
      printf '\t.set beyond, str + %d\n\t.section .notes_%d\n\t.quad beyond\n' $((4 + i)) "$i"
    fi
  } >loc$i.s
  asm loc$i.s loc$i.o -mno-relax
  local_inputs+=(loc$i.o)
done
# Inputs with more relocation records in one section than are read into
# memory (they are used where the file is mapped): most name local labels,
# some the label in the COMDAT copy (thrown away but in the first input: a
# complaint, this section being neither loaded nor debugging data), some
# undefined data.
record_inputs=()
for i in $(seq 1 8); do
  {
    comdat_function
    printf '\t.text\n'
    for k in $(seq 0 19); do printf 'lab_%d:\n\tnop\n' "$k"; done
    printf '\t.section .notes_big,"",@progbits\n'
    for k in $(seq 0 899); do
      if [ $((k % 300)) -eq 150 ]; then
        printf '\t.quad .Linside\n'
      elif [ $((k % 250)) -eq 7 ]; then
        printf '\t.quad missing_rec_%d_%d\n' "$i" "$k"
      else
        printf '\t.quad lab_%d\n' $((k % 20))
      fi
    done
  } >rec$i.s
  asm rec$i.s rec$i.o -mno-relax
  record_inputs+=(rec$i.o)
done
# Position-independent inputs: code that only calls and branches, code that
# loads addresses from the GOT (the first reference to each symbol fills its
# slot), words that become dynamic relocations, thread-local references;
# half of them relaxed (their code and records then kept in memory).
loaded_inputs=()
for i in $(seq 1 16); do
  {
    printf '\t.option pic\n\t.text\n\t.globl fn%d\n\t.type fn%d,@function\nfn%d:\n' "$i" "$i" "$i"
    printf '\tcall fn%d\n\tj 1f\n1:\tret\n' $((i % 16 + 1))
    printf '\t.section .text.got%d,"ax",@progbits\ngot%d:\n' "$i" "$i"
    printf '\tla a0, shared_data_%d\n\tla a1, data%d\n\tret\n' $((i % 3)) "$i"
    printf '\t.section .text.tls%d,"ax",@progbits\ntls%d:\n' "$i" "$i"
    printf '\tla.tls.ie a0, tls_%d\n\tadd a0, a0, tp\n\tret\n' $((i % 2))
    printf '\t.data\n\t.globl data%d\ndata%d:\n\t.quad fn%d\n\t.quad got%d\n' "$i" "$i" "$i" "$i"
    printf '\t.section .tbss,"awT",@nobits\n\t.globl tls_%d\n' $((i % 2))
    [ "$i" -le 2 ] && printf 'tls_%d:\n\t.zero 8\n' $((i % 2))
    [ "$i" -le 3 ] && printf '\t.data\n\t.globl shared_data_%d\nshared_data_%d:\n\t.quad 0\n' $((i % 3)) $((i % 3))
  } >load$i.s
  asm_some_relaxed load$i "$i"
  loaded_inputs+=(load$i.o)
done
# Code with undefined calls and high parts that cannot hold their value,
# in many inputs: reported in order, the overflows cut short after ten.
message_inputs=()
for i in $(seq 1 24); do
  {
    printf '\t.text\n\t.globl m%d\nm%d:\n\tnop\n' "$i" "$i"
    [ $((i % 3)) -eq 0 ] && printf '\tcall missing_m%d\n' "$i"
    [ $((i % 2)) -eq 0 ] && printf '\tlui a0, %%hi(far_away)\n'
    printf '\tret\n'
  } >msg$i.s
  asm msg$i.s msg$i.o -mno-relax
  message_inputs+=(msg$i.o)
done
# Inputs whose sections have no relocations: a loaded one, a large one never
# loaded (past the size whose pages are given back once copied) and a small
# one, around code that calls an undefined function in some inputs.
plain_inputs=()
for i in $(seq 1 12); do
  {
    printf '\t.section .rodata.plain%d,"a",@progbits\n\t.quad 0x%x\n' "$i" $((0x1000 + i))
    printf '\t.section .blob,"",@progbits\n\t.quad 0x%x\n\t.fill %d, 8, 0x%x\n' \
      $((0x2000 + i)) $((i % 3 == 0 ? 4096 : 3)) "$i"
    printf '\t.text\n\t.globl p%d\np%d:\n' "$i" "$i"
    [ $((i % 4)) -eq 0 ] && printf '\tcall missing_p%d\n' "$i"
    printf '\tret\n\t.section .small,"",@progbits\n\t.byte %d\n' "$i"
  } >plain$i.s
  asm plain$i.s plain$i.o -mno-relax
  plain_inputs+=(plain$i.o)
done
printf '\t.text\n\t.globl _start\n_start:\n\tret\n' >start.s
asm start.s start.o -mno-relax

# The 64-bit little-endian words of section SECTION of FILE, one a line.
words() {
  llvm-objcopy-19 --dump-section "$2"=section.bin "$1" /dev/null || fail "extract $2"
  od -An -v -t x8 -w8 section.bin | tr -d ' '
}
symbol() {
  printf '%016x\n' "0x$(llvm-nm-19 "$1" | awk -v s="$2" '$3 == s {print $1}')"
}

for mode in "" "-pie"; do
  same_for_all_threads comdat$mode $mode start.o "${comdat_inputs[@]}"
  [ "$rc" -eq 0 ] || fail "comdat$mode: exit $rc: $err"
  # Every input's reference is the kept copy's label, 4 bytes in.
  inside=$(printf '%016x' $((0x$(symbol comdat$mode shared_fn) + 4)))
  mapfile -t got < <(words comdat$mode .debug_info)
  [ "${#got[@]}" -eq 24 ] || fail "comdat$mode: .debug_info has ${#got[@]} words"
  for i in $(seq 1 12); do
    [ "${got[$((2 * i - 2))]}" = "$inside" ] ||
      fail "comdat$mode: input $i names ${got[$((2 * i - 2))]}, not the kept copy at $inside"
    [ "${got[$((2 * i - 1))]}" = "$(symbol comdat$mode caller$i)" ] ||
      fail "comdat$mode: input $i's caller is ${got[$((2 * i - 1))]}"
  done
done

same_for_all_threads locals --warn-unresolved-symbols start.o "${local_inputs[@]}"
[ "$rc" -eq 0 ] || fail "locals: exit $rc: $err"
[ "$(grep -c 'undefined reference to' <<<"$err")" -eq 4 ] || fail "locals: expected 4 references: $err"
grep -q "loc20.o: access beyond end of merged section (24)" <<<"$err" ||
  fail "locals: no word of the symbol past the end: $err"
for i in 3 17 20; do
  n=$(((i * 7) % 40 + 1))
  mapfile -t got < <(words locals .notes_$i)
  [ "${#got[@]}" -eq $((n + (i % 4 == 0))) ] || fail "locals: .notes_$i has ${#got[@]} words"
  for k in 1 $n; do
    [ "${got[$((k - 1))]}" = "$(symbol locals here_${i}_$k)" ] ||
      fail "locals: .notes_$i word $k is ${got[$((k - 1))]}, not here_${i}_$k"
  done
done

for mode in "" "-pie"; do
  same_for_all_threads loaded$mode $mode start.o "${loaded_inputs[@]}"
  [ "$rc" -eq 0 ] || fail "loaded$mode: exit $rc: $err"
done
[ "$(llvm-readelf-19 -r loaded-pie | grep -c R_RISCV_RELATIVE)" -ge 32 ] ||
  fail "loaded-pie: expected the data words' dynamic relocations"

same_for_all_threads messages --defsym far_away=0x123456789000 --warn-unresolved-symbols \
  --noinhibit-exec start.o "${message_inputs[@]}"
[ "$(grep -c 'undefined reference to' <<<"$err")" -eq 8 ] || fail "messages: expected 8: $err"
[ "$(grep -c 'relocation truncated to fit' <<<"$err")" -eq 10 ] || fail "messages: expected 10: $err"
grep -A1 "msg22.o: in function" <<<"$err" | grep -q "additional relocation overflows omitted" ||
  fail "messages: overflows not cut short at msg22.o: $err"

same_for_all_threads plain --warn-unresolved-symbols start.o "${plain_inputs[@]}"
[ "$rc" -eq 0 ] || fail "plain: exit $rc: $err"
[ "$(grep -c 'undefined reference to' <<<"$err")" -eq 3 ] || fail "plain: expected 3: $err"
# Each input's bytes, in input order.
mapfile -t got < <(words plain .blob)
at=0
for i in $(seq 1 12); do
  n=$((i % 3 == 0 ? 4096 : 3))
  [ "${got[$at]}" = "$(printf '%016x' $((0x2000 + i)))" ] ||
    fail "plain: .blob of input $i starts with ${got[$at]}"
  [ "${got[$((at + n))]}" = "$(printf '%016x' "$i")" ] ||
    fail "plain: .blob of input $i ends with ${got[$((at + n))]}"
  at=$((at + n + 1))
done
[ "${#got[@]}" -eq "$at" ] || fail "plain: .blob has ${#got[@]} words, expected $at"
llvm-objcopy-19 --dump-section .small=small.bin plain /dev/null || fail "extract .small"
[ "$(od -An -v -t u1 small.bin | tr -s ' \n' ' ')" = " 1 2 3 4 5 6 7 8 9 10 11 12 " ] ||
  fail "plain: .small is $(od -An -v -t u1 small.bin)"
[ "$(words plain .rodata | head -1)" = "0000000000001001" ] || fail "plain: .rodata starts wrong"

# Every complaint and every undefined reference, in order; the link fails.
same_for_all_threads records --warn-unresolved-symbols start.o "${record_inputs[@]}"
[ "$rc" -eq 1 ] || fail "records: exit $rc, expected 1"
[ "$(grep -c 'defined in discarded section' <<<"$err")" -eq 7 ] ||
  fail "records: expected 7 complaints: $err"
[ "$(grep -c 'undefined reference to' <<<"$err")" -eq 32 ] ||
  fail "records: expected 32 undefined references: $err"

[ "$failures" -eq 0 ]
