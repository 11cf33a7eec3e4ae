#!/usr/bin/env bash
# --build-id notes as llvm-readelf-19 -n reads them, for every style: sha1
# (also the style of a bare --build-id), md5, uuid and 0xHEX (with ':' and
# '-' between the pairs). Identical links give identical digests, under any
# output name; uuid differs from link to link; an unrecognised style is
# dropped with a warning; the note sits in a PT_NOTE segment of the running
# program. --package-metadata gives an FDO note holding the text.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
cat >prog.s <<'EOF'
        .text
        .globl  _start
_start:
        li      a0, 5
        li      a7, 93
        ecall
        .data
value:  .word   1234
EOF
clang-19 "${rv64[@]}" -c prog.s -o prog.o || fail "assemble prog.s"

# build_id OUTPUT OPTIONS...: links with the options and prints the note's
# descriptor in hex (empty when there is no build-id note). Runs in a
# command substitution, so a failed link is told on stderr and shows as an
# empty id.
build_id() {
  local output=$1
  shift
  if ! qk -o "$output" "$@" prog.o; then
    echo "FAIL: qk -o $output $* prog.o failed" >&2
    return
  fi
  llvm-readelf-19 -n "$output" 2>&1 | sed -n 's/^ *Build ID: *//p'
}

# Every style: the descriptor length, and the exact bytes where they are given.
while read -r option digits exact; do
  id=$(build_id "out$option" "$option")
  [ "${#id}" -eq "$digits" ] || fail "$option: build id '$id' is not $digits hex digits"
  if [ "$exact" != - ] && [ "$id" != "$exact" ]; then fail "$option: build id '$id', expected '$exact'"; fi
  notes=$(llvm-readelf-19 -n "out$option")
  grep -q "GNU *0x000000$(printf %02x $((digits / 2))).*NT_GNU_BUILD_ID" <<<"$notes" ||
    fail "$option: note header: $notes"
done <<'EOF'
--build-id 40 -
--build-id=sha1 40 -
--build-id=md5 32 -
--build-id=uuid 32 -
--build-id=0x0123456789abcdef 16 0123456789abcdef
--build-id=0xDE:AD-be:EF 8 deadbeef
EOF
[ "$(build_id bare --build-id)" = "$(build_id sha1 --build-id=sha1)" ] ||
  fail "a bare --build-id is not sha1"

# Identical links, identical ids; a different program, a different id.
for style in sha1 md5; do
  first=$(build_id "first-$style" --build-id=$style)
  second=$(build_id "second-$style-other-name" --build-id=$style)
  [ -n "$first" ] && [ "$first" = "$second" ] ||
    fail "$style: identical links gave '$first' and '$second'"
  other=$(build_id "other-$style" --build-id=$style --defsym extra=1)
  [ "$first" != "$other" ] || fail "$style: different outputs share the id $first"
done
first=$(build_id uuid1 --build-id=uuid)
second=$(build_id uuid2 --build-id=uuid)
[ "$first" != "$second" ] || fail "uuid: two links gave the same id $first"

# The note is loaded (a PT_NOTE inside the first PT_LOAD) and the program runs.
run llvm-readelf-19 -l -W out--build-id
grep -q "^ *NOTE " <<<"$out" || fail "no PT_NOTE segment: $out"
grep -q "\.note\.gnu\.build-id" <<<"$out" || fail "the note is in no segment: $out"
run qemu-riscv64 ./out--build-id
[ "$rc" -eq 5 ] || fail "the program with a build id exits $rc"

# Unrecognised styles are dropped with a warning; none means none.
for option in --build-id=0x123 --build-id=0x --build-id=sha256 --build-id=none; do
  rm -f dropped
  run qk -o dropped "$option" prog.o
  [ "$rc" -eq 0 ] || fail "$option: exit $rc: $err"
  if [ "$option" = --build-id=none ]; then
    [ -z "$err" ] || fail "$option: said '$err'"
  else
    [ "$err" = "qk: warning: unrecognized --build-id style ignored" ] ||
      fail "$option: said '$err'"
  fi
  run llvm-readelf-19 -n dropped
  grep -q "Build ID" <<<"$out" && fail "$option: the output has a build id"
done

# Package metadata: five characters give a descriptor of eight bytes.
run qk -o package --package-metadata='{a:1}' prog.o
[ "$rc" -eq 0 ] || fail "--package-metadata: exit $rc: $err"
run llvm-readelf-19 -n package
grep -q "FDO *0x00000008" <<<"$out" || fail "--package-metadata: note header: $out"
grep -q "description data: 7b 61 3a 31 7d 00 00 00" <<<"$out" ||
  fail "--package-metadata: descriptor: $out"

exit $((failures != 0))
