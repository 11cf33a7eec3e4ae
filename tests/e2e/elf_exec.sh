#!/usr/bin/env bash
# An executable written through the library alone runs: zorv-mkexec makes a
# static riscv64 and a riscv32 program (code and constants, data, and .bss
# two pages further) and closes it, which lays out the segments and writes
# the headers. Each must run under qemu, print its message and exit 0, and
# llvm-readelf-19 must show three PT_LOADs: code and constants readable and
# executable from offset 0 with the headers, data readable and writable,
# and .bss alone with no file bytes; every loaded segment's offset is
# congruent with its address modulo its alignment.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"
mkexec="$QK_BUILD_DIR/zorv-mkexec"

# check NAME QEMU [OPTIONS...]
check() {
  local name=$1 qemu=$2
  shift 2
  local message="message from $name"
  run "$mkexec" "$@" --message "$message" "$name"
  if [ "$rc" -ne 0 ]; then
    fail "$name: zorv-mkexec exit $rc: $err"
    return
  fi
  [ -x "$name" ] || fail "$name: not executable"

  run "$qemu" "./$name"
  [ "$rc" -eq 0 ] || fail "$name: exit status $rc under $qemu"
  [ "$out" = "$message" ] || fail "$name: printed '$out', expected '$message'"

  run llvm-readelf-19 -h -l -W "$name"
  [ "$rc" -eq 0 ] || fail "$name: llvm-readelf-19 exit $rc: $err"
  grep -q "Type: *EXEC" <<<"$out" || fail "$name: not ET_EXEC"
  grep -q "Entry point address: *0x10200" <<<"$out" || fail "$name: wrong entry"
  local loads
  loads=$(grep "^ *LOAD " <<<"$out")
  [ "$(wc -l <<<"$loads")" -eq 3 ] || fail "$name: expected 3 PT_LOADs, got: $loads"

  # Type Offset VirtAddr PhysAddr FileSiz MemSiz Flags... Align
  local i=0 type offset vaddr paddr filesz memsz rest align flags
  while read -r type offset vaddr paddr filesz memsz rest; do
    align=${rest##* }
    flags=${rest% *}
    flags=$(tr -d ' ' <<<"$flags")
    [ "$((offset % align))" -eq "$((vaddr % align))" ] ||
      fail "$name: segment $i offset $offset not congruent with $vaddr modulo $align"
    [ "$align" = 0x1000 ] || fail "$name: segment $i alignment $align"
    case $i in
    0)
      [ "$flags" = RE ] || fail "$name: code segment flags '$flags'"
      [ "$((offset))" -eq 0 ] || fail "$name: code segment does not start with the headers"
      [ "$((vaddr))" -eq $((0x10000)) ] || fail "$name: code segment at $vaddr"
      ;;
    1)
      [ "$flags" = RW ] || fail "$name: data segment flags '$flags'"
      [ "$((filesz))" -eq 4 ] && [ "$((memsz))" -eq 4 ] || fail "$name: data sizes $filesz $memsz"
      ;;
    2)
      [ "$flags" = RW ] || fail "$name: bss segment flags '$flags'"
      [ "$((filesz))" -eq 0 ] || fail "$name: bss segment has $filesz file bytes"
      [ "$((memsz))" -eq $((0x100)) ] || fail "$name: bss segment memory size $memsz"
      [ "$((offset))" -lt $((0x1000)) ] || fail "$name: bss segment offset $offset beyond a page"
      ;;
    esac
    i=$((i + 1))
  done <<<"$loads"
  echo "ok   $name"
}

check hello64 qemu-riscv64
check hello32 qemu-riscv32 --rv32

if [ "$failures" -ne 0 ]; then
  echo "elf_exec: $failures failure(s)"
  exit 1
fi
echo "elf_exec: ok"
