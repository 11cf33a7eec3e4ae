#!/usr/bin/env bash
# Call-frame data in linked programs: two objects whose compiler-made CIEs
# are identical give one CIE in the output, every function keeps an FDE
# that covers its code (checked against the symbol table), the program still
# runs, and --eh-frame-hdr gives .eh_frame_hdr with its PT_GNU_EH_FRAME
# segment, a header that points at .eh_frame and a search table sorted by
# location with one row per FDE, and __GNU_EH_FRAME_HDR at its start. A link
# without call-frame data drops .eh_frame_hdr. A C++ exception thrown in one
# file and caught in another unwinds in a static program.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

cflags=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -O1 -ffreestanding -funwind-tables)

cat >a.c <<'C'
int twice(int x);
int add_one(int x);
void _start(void) {
  register long a0 asm("a0") = add_one(twice(20)) + 1;
  register long a7 asm("a7") = 93;
  asm volatile("ecall" : : "r"(a0), "r"(a7));
  for (;;) {
  }
}
C
cat >b.c <<'C'
int add_one(int x) { return x + 1; }
int twice(int x) { return x * 2; }
C
clang-19 "${cflags[@]}" -c a.c -o a.o || fail "compile a.c"
clang-19 "${cflags[@]}" -c b.c -o b.o || fail "compile b.c"

run qk --eh-frame-hdr -o prog a.o b.o
[ "$rc" -eq 0 ] || fail "link: exit $rc: $err"
[ -z "$err" ] || fail "link said '$err'"
run qemu-riscv64 ./prog
[ "$rc" -eq 42 ] || fail "prog: exit status $rc, expected 42"

# One CIE, and an FDE starting at each function.
frames=$(llvm-dwarfdump-19 --eh-frame prog)
cies=$(grep -c ' CIE$' <<<"$frames")
[ "$cies" -eq 1 ] || fail "$cies CIEs, expected 1: $frames"
fde_starts=$(grep -o 'FDE cie=[0-9a-f]* pc=[0-9a-f]*' <<<"$frames" | sed 's/.*pc=//' | sort)
[ "$(wc -l <<<"$fde_starts")" -eq 3 ] || fail "FDEs: $fde_starts"
for f in _start twice add_one; do
  addr=$(llvm-nm-19 prog | awk -v f="$f" '$3 == f { print $1 }' | sed 's/^0*//')
  grep -q "^0*$addr$" <<<"$fde_starts" || fail "no FDE at $f ($addr): $fde_starts"
done

# The header and its segment.
grep -q GNU_EH_FRAME <<<"$(llvm-readelf-19 -l prog)" || fail "no PT_GNU_EH_FRAME"
section_address() { # address of section $1 of prog
  llvm-readelf-19 -S prog | awk -v s="$1" '{ for (i = 1; i < NF; i++) if ($i == s) print $(i + 2) }'
}
hdr_addr=$((0x$(section_address .eh_frame_hdr)))
eh_addr=$((0x$(section_address .eh_frame)))
llvm-objcopy-19 -O binary --only-section=.eh_frame_hdr prog hdr.bin || fail "extract header"
bytes=($(od -An -tx1 -v hdr.bin))
[ "${bytes[0]} ${bytes[1]}" = "01 1b" ] || fail "header version and pointer encoding: ${bytes[*]}"
word() { # signed little-endian 32-bit word at byte $1
  local v=$((0x${bytes[$1 + 3]}${bytes[$1 + 2]}${bytes[$1 + 1]}${bytes[$1]}))
  [ "$v" -ge $((1 << 31)) ] && v=$((v - (1 << 32)))
  echo "$v"
}
[ $((hdr_addr + 4 + $(word 4))) -eq "$eh_addr" ] || fail ".eh_frame pointer"
[ "${bytes[2]} ${bytes[3]}" = "03 3b" ] || fail "header encodings: ${bytes[*]}"
count=$(word 8)
[ "$count" -eq 3 ] || fail "table of $count rows"
[ "${#bytes[@]}" -eq $((12 + 8 * count)) ] || fail "header of ${#bytes[@]} bytes"
prev=-1
for ((i = 0; i < count; i++)); do
  start=$((hdr_addr + $(word $((12 + 8 * i)))))
  [ "$start" -gt "$prev" ] || fail "table not sorted at row $i"
  prev=$start
  grep -q "^0*$(printf '%x' "$start")$" <<<"$fde_starts" || fail "row $i names no FDE"
done
grep -q "^0*$(printf '%x' "$hdr_addr") [a-zA-Z] __GNU_EH_FRAME_HDR$" <<<"$(llvm-nm-19 prog)" ||
  fail "__GNU_EH_FRAME_HDR is not at .eh_frame_hdr"

# Nothing to index: no header.
clang-19 "${cflags[@]}" -fno-unwind-tables -fno-asynchronous-unwind-tables -c a.c -o a0.o
clang-19 "${cflags[@]}" -fno-unwind-tables -fno-asynchronous-unwind-tables -c b.c -o b0.o
run qk --eh-frame-hdr -o plain a0.o b0.o
[ "$rc" -eq 0 ] || fail "plain link: exit $rc: $err"
grep -q eh_frame_hdr <<<"$(llvm-readelf-19 -S plain)" && fail "plain program has .eh_frame_hdr"
grep -q __GNU_EH_FRAME_HDR <<<"$(llvm-nm-19 plain)" && fail "plain program defines __GNU_EH_FRAME_HDR"

# C++ exceptions thrown in one file and caught in another unwind through the
# table in a static program with the cross C++ runtime.
if [ -d /usr/riscv64-linux-gnu/lib ]; then
  cat >throw.cpp <<'CPP'
#include <stdexcept>
int thrower(int x) {
  if (x > 2) throw std::runtime_error("boom");
  return x;
}
CPP
  cat >catch.cpp <<'CPP'
#include <stdexcept>
int thrower(int x);
int main() {
  try {
    thrower(3);
  } catch (const std::runtime_error &e) {
    return e.what()[0] == 'b' ? 7 : 2;
  }
  return 1;
}
CPP
  clang++-19 --target=riscv64-linux-gnu -static --ld-path="$QK_BUILD_DIR/qk" -O1 throw.cpp catch.cpp \
    -o cxx 2>/dev/null || fail "C++ link"
  run qemu-riscv64 ./cxx
  [ "$rc" -eq 7 ] || fail "C++ program: exit status $rc, expected 7"
fi

exit $((failures != 0))
