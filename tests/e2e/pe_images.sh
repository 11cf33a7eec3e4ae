#!/bin/bash
# RISC-V PE images: written through the library (zorv-mkpe) and checked with
# llvm-readobj, obj2yaml, llvm-objdump and the independent decoder of
# pe_image.py; copied file to file; the private-data printer; the checksum
# algorithm against an image lld-link writes; and images and import members
# as inputs of RISC-V ELF links: recognised directly and in archives, their
# symbols used by a program run under qemu, COMDAT duplicates discarded, and
# the messages for what such a link cannot use. No tool here loads or runs
# a RISC-V PE image; the code of images read as inputs runs in ELF links.
set -uo pipefail
source "$QK_SOURCE_DIR/tests/e2e/lib.sh"
export LC_ALL=C TZ=UTC

pe="python3 $QK_SOURCE_DIR/tests/e2e/pe_image.py"
mkpe="$QK_BUILD_DIR/zorv-mkpe"

# --- an image written through the library
run "$mkpe" w.efi
[ "$rc" = 0 ] || fail "zorv-mkpe: $err"
run $pe decode w.efi
[ "$out" = "machine 0x5064 sections 5 stamp 0 symptr 0xc00 nsyms 4 opthdr 240 characteristics 0x206
section .text vaddr 0x1000 vsize 0xc raw 0x200 ptr 0x400 file-aligned yes relptr 0x0 nreloc 0 lnptr 0x0 nlnno 0 flags 0x60000020 align 0
section .rdata vaddr 0x2000 vsize 0x3c raw 0x200 ptr 0x600 file-aligned yes relptr 0x0 nreloc 0 lnptr 0x0 nlnno 0 flags 0x40000040 align 0
section .data vaddr 0x3000 vsize 0xa raw 0x200 ptr 0x800 file-aligned yes relptr 0x0 nreloc 0 lnptr 0x0 nlnno 0 flags 0xc0000040 align 0
section .bss vaddr 0x4000 vsize 0x100 raw 0x0 ptr 0x0 file-aligned - relptr 0x0 nreloc 0 lnptr 0x0 nlnno 0 flags 0xc0000080 align 0
section .reloc vaddr 0x5000 vsize 0xc raw 0x200 ptr 0xa00 file-aligned yes relptr 0x0 nreloc 0 lnptr 0x0 nlnno 0 flags 0x42000040 align 0
symbols at 0xc00 (4-aligned) strings 38 end file-end
checksum ok" ] || fail "decoded layout of the written image:
$out"

run llvm-readobj-19 --file-headers w.efi
for want in "Machine: 0x5064" "Magic: 0x20B" "MajorLinkerVersion: 2" "MinorLinkerVersion: 44" \
  "SizeOfCode: 512" "SizeOfInitializedData: 1536" "SizeOfUninitializedData: 512" \
  "AddressOfEntryPoint: 0x1000" "ImageBase: 0x140000000" "SizeOfImage: 24576" \
  "SizeOfHeaders: 1024" "IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)" "NumberOfRvaAndSize: 16" \
  "BaseRelocationTableRVA: 0x5000" "BaseRelocationTableSize: 0xC" "DebugRVA: 0x2000" \
  "DebugSize: 0x1C" "AddressOfNewExeHeader: 128" "InitialSP: 184"; do
  grep -qF "$want" <<<"$out" || fail "readobj headers lack '$want'"
done
run llvm-readobj-19 --coff-basereloc --coff-debug-directory --symbols w.efi
for want in "Type: DIR64" "Address: 0x3000" "PDBGUID: {04030201-0605-0807-090A-0B0C0D0E0F10}" \
  "PDBAge: 7" "PDBFileName: a.pdb" "PointerToRawData: 0x61C" "Name: greeting_message_text" \
  "Name: efi_main"; do
  grep -qF "$want" <<<"$out" || fail "readobj tables lack '$want'"
done
run obj2yaml-19 w.efi
for want in "Machine:         IMAGE_FILE_MACHINE_RISCV64" "SectionData:     1305A0026780000013000000" \
  "SectionData:     68656C6C6F2C2050450A" "SectionData:     003000000C00000000A00000" \
  "Subsystem:       IMAGE_SUBSYSTEM_EFI_APPLICATION" "VirtualSize:     256"; do
  grep -qF "$want" <<<"$out" || fail "obj2yaml lacks '$want'"
done
run llvm-objdump-19 -d --triple=riscv64 w.efi
grep -q "02a00513.*li.*a0, 0x2a" <<<"$out" && grep -q "00008067.*ret" <<<"$out" ||
  fail "disassembly of .text:
$out"
run llvm-objdump-19 -p w.efi
grep -qE "Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)" <<<"$out" &&
  grep -qE "Subsystem[[:space:]]+0000000a[[:space:]]+\(EFI application\)" <<<"$out" ||
  fail "objdump -p:
$out"

# The private-data printer of the library.
run "$mkpe" --print w.efi
for want in "Characteristics 0x206" $'\texecutable' "Time/Date		Thu Jan  1 00:00:00 1970" \
  "Magic			020b	(PE32+)" "Subsystem		0000000a	(EFI application)" \
  "Entry 5 0000000000005000 0000000c Base Relocation Directory [.reloc]" \
  "Virtual Address: 00003000 Chunk size 12 (0xc) Number of fixups 2" \
  "reloc    0 offset    0 [3000] DIR64" "There is a debug directory in .rdata at 0x140002000" \
  "  2        CodeView 00000020 0000201c 0000061c" \
  "(format RSDS signature 0403020106050807090a0b0c0d0e0f10 age 7 pdb a.pdb)"; do
  grep -qF -- "$want" <<<"$out" || fail "printer lacks '$want':
$out"
done

# --- read -> write -> read: a copy keeps headers, sections and symbols.
run "$mkpe" --copy w.efi c.efi
[ "$rc" = 0 ] || fail "copy: $err"
sorted_syms() { llvm-nm-19 "$1" | sort; }
[ "$(sorted_syms w.efi)" = "$(sorted_syms c.efi)" ] || fail "symbols differ after a copy"
strip_names() { llvm-readobj-19 --file-headers --sections --coff-debug-directory "$1" | grep -v 'File:'; }
[ "$(strip_names w.efi)" = "$(strip_names c.efi)" ] || fail "headers differ after a copy"

# --- the checksum algorithm against an image lld-link writes
printf '.globl main\nmain:\n  ret\n' | llvm-mc-19 -triple=x86_64-pc-windows-msvc -filetype=obj -o x.obj -
lld-link-19 /entry:main /subsystem:console /release /nodefaultlib /out:x.exe x.obj ||
  fail "lld-link"
read -r computed stored < <($pe checksum x.exe)
[ "$computed" = "$stored" ] && [ "$stored" != 0x0 ] || fail "checksum $computed != $stored"

# --- resource merging by direct call: trees from llvm-rc and lld-link (x86-64)
# images, moved to one section at 0x1000 one after another
cat >a.rc <<'RC'
STRINGTABLE
{
  1, "one"
  2, "two"
}
100 RCDATA { "alpha" }
RC
cat >b.rc <<'RC'
STRINGTABLE
{
  5, "five"
}
200 RCDATA { "beta" }
RC
printf '100 RCDATA { "clash" }\n' >c.rc
for x in a b c; do
  llvm-rc-19 /fo $x.res $x.rc && lld-link-19 /entry:main /subsystem:console /nodefaultlib \
    /out:$x.exe x.obj $x.res || fail "resource fixture $x"
done
$pe rsrc a.exe a.set 0x1000
size_a=$(stat -c %s a.set)
$pe rsrc b.exe b.set $((0x1000 + size_a))
$pe rsrc c.exe c.set $((0x1000 + size_a))
run "$mkpe" --rsrc r.efi a.set b.set
[ "$rc" = 0 ] || fail "merge: $err"
run llvm-readobj-19 --coff-resources r.efi
tree=$(grep -E 'Total|Type:|Name:|Language:|DataSize|[0-9]{4}: ' <<<"$out" | sed 's/^ *//')
[ "$tree" = "Total Number of Resources: 3
Type: STRINGTABLE (ID 6) [
Name: (ID 1) [
Language: (ID 1033) [
DataSize: 52
0000: 00000300 6F006E00 65000300 74007700  |....o.n.e...t.w.|
0010: 6F000000 00000400 66006900 76006500  |o.......f.i.v.e.|
0020: 00000000 00000000 00000000 00000000  |................|
0030: 00000000                             |....|
Type: RCDATA (ID 10) [
Name: (ID 100) [
Language: (ID 1033) [
DataSize: 5
0000: 616C7068 61                          |alpha|
Name: (ID 200) [
Language: (ID 1033) [
DataSize: 4
0000: 62657461                             |beta|" ] || fail "merged resource tree:
$tree"
run "$mkpe" --rsrc r2.efi a.set c.set
[ "$rc" = 3 ] && grep -qF "r2.efi: .rsrc merge failure: duplicate leaf: type: a (RCDATA) name: 64 lang: 409" \
  <<<"$err" || fail "duplicate leaf: rc=$rc $err"
# One set alone is left as it is.
run "$mkpe" --rsrc r3.efi a.set
llvm-objcopy-19 --dump-section .rsrc=r3.rsrc r3.efi || fail "objcopy"
[ "$(head -c "$size_a" r3.rsrc | od -An -tx1)" = "$(od -An -tx1 a.set)" ] || fail "one set changed"
# The library's own printer reads the merged tree.
run "$mkpe" --print r.efi
grep -qF "The .rsrc Resource Directory section:" <<<"$out" &&
  grep -qF "Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 2" <<<"$out" ||
  fail "resource printer:
$out"

# --- images and import members as inputs of RISC-V ELF links
printf '.globl _start\n_start:\n  call func\n  li a7, 93\n  ecall\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o start.o -
# func: li a0, 43; ret
cat >img.json <<'J'
{"image_base": 5368709120, "sections": [{"name": ".text", "vaddr": 4096,
  "data": "1305b0026780000013000000", "flags": 1610612768}],
 "symbols": [{"name": "func", "section": 1, "type": 32, "class": 2},
             {"name": "a_long_function_name", "value": 8, "section": 1, "class": 2}]}
J
$pe image img.exe img.json
run qk start.o img.exe -o prog
[ "$rc" = 0 ] || fail "link with an image input: $err"
run qemu-riscv64 ./prog
[ "$rc" = 43 ] || fail "image code in a program: status $rc"
run llvm-nm-19 prog
grep -q " T a_long_function_name" <<<"$out" || fail "long-named image symbol: $out"

# The image's .text keeps its 4-byte alignment (its header's alignment field
# is 0) after an input that ends at an odd offset: its code is entered where
# it starts.
printf '.text\n.byte 0\n' | llvm-mc-19 -triple=riscv64 -filetype=obj -o odd.o -
run qk start.o odd.o img.exe -o prog-odd
[ "$rc" = 0 ] || fail "link after an odd-sized input: $err"
run llvm-nm-19 prog-odd
func_at=$(awk '$3 == "func" { print $1 }' <<<"$out")
[ -n "$func_at" ] && [ $((0x$func_at % 4)) = 0 ] || fail "image .text at 0x$func_at"
run qemu-riscv64 ./prog-odd
[ "$rc" = 43 ] || fail "image code after an odd-sized input: status $rc"

# The image and an import member in an archive: the image is taken for func.
$pe ilf imp.o 0x5064 1 0 1 ifunc x.dll
$pe archive lib.a imp.o img.exe
run qk start.o lib.a -o prog2
[ "$rc" = 0 ] || fail "link with an archive of PE members: $err"
run qemu-riscv64 ./prog2
[ "$rc" = 43 ] || fail "archive member code: status $rc"

# COMDAT duplicates: the second copy of .text$x is discarded.
for n in 1 2; do
  cat >cd$n.json <<J
{"sections": [{"name": ".text\$x", "vaddr": 4096, "data": "1305${n}00067800000",
  "flags": 1610616864}],
 "symbols": [{"name": ".text\$x", "section": 1, "class": 3,
   "aux": ["0800000000000000000000000200"]},
  {"name": "func", "section": 1, "type": 32, "class": 2}]}
J
  $pe image cd$n.exe cd$n.json
done
run qk start.o cd1.exe cd2.exe -o prog3
[ "$rc" = 0 ] && [ -z "$err" ] || fail "COMDAT duplicates: $err"
run qemu-riscv64 ./prog3
[ "$rc" = 1 ] || fail "the first COMDAT copy is kept: status $rc"
# Without COMDAT the same symbol twice is a multiple definition.
run qk start.o img.exe img.exe -o prog4
grep -qF "img.exe:(.text+0x0): multiple definition of \`func'" <<<"$err" || fail "duplicate: $err"

# An import member's relocations have no howto in an ELF link.
$pe ilf m.o 0x5064 1 0 1 func x.dll
run qk start.o m.o -o prog5
[ "$rc" = 1 ] || fail "import member linked: status $rc"
grep -qF "m.o:(.text+0x0): undefined reference to \`__imp_func'" <<<"$err" &&
  grep -qF "m.o:(.idata\$4+0x0): undefined reference to \`.idata\$6'" <<<"$err" ||
  fail "import member messages: $err"
run qk -r --relax start.o m.o -o r.o
grep -qF -- "--relax and -r may not be used together" <<<"$err" || fail "-r with relax: $err"
run qk -r start.o m.o -o r.o
grep -qF "attempt to do relocatable link with pei-riscv64-little input and elf64-littleriscv output" \
  <<<"$err" || fail "-r with an import member: $err"
# An import member for another machine is not recognised.
$pe ilf amd.o 0x8664 1 0 1 func x.dll
run qk start.o amd.o -o prog6
grep -qF "amd.o: recognised but unhandled machine type (0x8664) in Import Library Format archive" \
  <<<"$err" || fail "x86-64 import member: $err"

# --- the RISC-V emulations write only their ELF targets, PE included.
run qk --oformat pei-riscv64-little start.o -o out.efi
[ "$rc" = 1 ] && [ ! -e out.efi ] &&
  grep -qF "error: cannot change output format whilst linking RISC-V binaries" <<<"$err" ||
  fail "PE output refused: rc=$rc $err"

echo "$failures failure(s)"
[ "$failures" = 0 ]
