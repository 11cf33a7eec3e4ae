#!/usr/bin/env bash
# Object-only sections: a relocatable link of a mixed object (one carrying a
# plain object whole in ".gnu_object_only") with plain objects stores, as the
# output's ".gnu_object_only", a relocatable object that holds the plain
# code: the mixed file's object-only part and the plain objects. The rewrite
# keeps the output's relocations; archive members the link took are part of
# it; plain objects alone get no such section;
# the extracted temporary files are removed unless -plugin-save-temps.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

asm64() { llvm-mc-19 -triple=riscv64 -filetype=obj -o "$2" - || fail "assemble $2"; }
printf '.globl inner_fn\n.text\ninner_fn:\n  ret\n' | asm64 - inner.o
printf '.globl plain_fn\n.text\nplain_fn:\n  call ext\n  ret\n.data\n.quad ext\n' | asm64 - plain.o
printf '.globl ir_fn\n.text\nir_fn:\n  nop\n.section .gnu_object_only,"e"\n.incbin "inner.o"\n' |
  asm64 - mixed.o

# section_bytes FILE NAME OUT: copies a section's contents out of FILE.
section_bytes() {
  local off size
  read -r off size < <(llvm-readelf-19 -S --wide "$1" |
    awk -v n="$2" '{ for (i = 1; i < NF; i++) if ($i == n) { print $(i + 3), $(i + 4); exit } }')
  dd if="$1" of="$3" bs=1 skip=$((16#$off)) count=$((16#$size)) status=none
}

mkdir tmpdir
export TMPDIR=$PWD/tmpdir

run qk -r -o out.o mixed.o plain.o
[ "$rc" -eq 0 ] || fail "qk -r mixed.o plain.o: exit $rc: $err"
[ -z "$err" ] || fail "qk -r mixed.o plain.o: said '$err'"
# (Listings are read whole first: grep -q ending early would break the pipe.)
headers=$(llvm-readelf-19 -S --wide out.o)
if grep -q ' \.gnu_object_only ' <<<"$headers"; then
  section_bytes out.o .gnu_object_only inner-out.o
  type=$(llvm-readelf-19 -h inner-out.o | sed -n 's/ *Type: *//p')
  [ "$type" = "REL (Relocatable file)" ] || fail "object-only part: type '$type'"
  syms=$(llvm-nm-19 inner-out.o | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$syms" = "inner_fn plain_fn " ] || fail "object-only part defines '$syms'"
  relocs=$(llvm-readelf-19 -r inner-out.o | grep -c ' ext ')
  [ "$relocs" -eq 2 ] || fail "object-only part: $relocs relocations against ext"
else
  fail "qk -r mixed.o plain.o: no .gnu_object_only section"
fi
# The output itself keeps its code and relocations.
outsyms=$(llvm-nm-19 out.o | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
[ "$outsyms" = "ir_fn plain_fn " ] || fail "output defines '$outsyms'"
[ "$(llvm-readelf-19 -r out.o | grep -c ' ext ')" -eq 2 ] || fail "output lost relocations"
[ -z "$(ls tmpdir)" ] || fail "temporary files left: $(ls tmpdir)"

# Archive members the link takes join the object-only part; the others stay
# out. The second pass reads the archive again and takes only those members.
printf '.globl a_fn\n.text\na_fn:\n  ret\n' | asm64 - a.o
printf '.globl b_fn\n.text\nb_fn:\n  ret\n' | asm64 - b.o
printf '.globl c_fn\n.text\nc_fn:\n  ret\n' | asm64 - c.o
llvm-ar-19 rcs lib.a a.o b.o c.o || fail "cannot make lib.a"
printf '.globl ir2_fn\n.text\nir2_fn:\n  call c_fn\n  call a_fn\n.section .gnu_object_only,"e"\n.incbin "inner.o"\n' |
  asm64 - mixed2.o
run qk -r -o members.o mixed2.o lib.a
[ "$rc" -eq 0 ] || fail "qk -r mixed2.o lib.a: exit $rc: $err"
section_bytes members.o .gnu_object_only members-inner.o
syms=$(llvm-nm-19 members-inner.o | awk '{ print $NF ":" $(NF - 1) }' | sort | tr '\n' ' ')
[ "$syms" = "a_fn:T c_fn:T inner_fn:T " ] || fail "archive members: object-only part has '$syms'"

# Plain objects only: no second pass.
run qk -r -o plain-only.o plain.o inner.o
[ "$rc" -eq 0 ] || fail "qk -r plain objects: exit $rc: $err"
headers=$(llvm-readelf-19 -S --wide plain-only.o)
grep -q 'gnu_object_only' <<<"$headers" &&
  fail "plain objects: output has .gnu_object_only"

# -plugin-save-temps keeps the extracted part.
run qk -r -plugin-save-temps -o saved.o mixed.o plain.o
[ "$rc" -eq 0 ] || fail "-plugin-save-temps: exit $rc: $err"
kept=$(ls tmpdir)
[ -n "$kept" ] && cmp -s "tmpdir/$(ls tmpdir | grep 'obj-only' | head -1)" inner.o ||
  fail "-plugin-save-temps: kept '$kept'"

exit $((failures != 0))
