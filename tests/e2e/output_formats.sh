#!/bin/bash
# The memory-image formats in real links: a file embedded with `-b binary`
# and used through its _binary_*_start/_end/_size symbols by a program run
# under qemu; Intel hex, S-record and Tektronix hex inputs linked into a
# program, their decoded bytes checked against an independent encoder; and
# the RISC-V emulations' refusal of a non-RISC-V output format.
set -uo pipefail
source "$QK_SOURCE_DIR/tests/e2e/lib.sh"

qk_path=$(command -v qk)
rv_start_object start.o

# --- -b binary: the blob and its three symbols in a running program
mkdir -p data
printf 'hello, blob!\n\x00\x01\xff' >data/blob.bin
cat >main.c <<'C'
#include <stdio.h>
extern const unsigned char _binary_data_blob_bin_start[], _binary_data_blob_bin_end[];
extern const char _binary_data_blob_bin_size[];
int main(void) {
  unsigned long n = (unsigned long)(_binary_data_blob_bin_end - _binary_data_blob_bin_start);
  printf("%lu %lu ", n, (unsigned long)_binary_data_blob_bin_size);
  for (unsigned long i = 0; i < n; ++i)
    printf("%02x", _binary_data_blob_bin_start[i]);
  printf("\n");
  return 0;
}
C
clang-19 --target=riscv64-linux-gnu -O2 -c main.c -o main.o || fail "cannot compile main.c"
# The blob as an object of its own first: a relocatable link relaxes
# nothing unless asked, and refuses to when asked.
run qk -r -b binary data/blob.bin -o blob.o
[ "$rc" = 0 ] && [ -z "$err" ] || fail "qk -r -b binary: exit $rc: $err"
rm -f blob-relax.o
run qk -r --relax -b binary data/blob.bin -o blob-relax.o
[ "$rc" = 1 ] && [ "$err" = "qk: --relax and -r may not be used together" ] ||
  fail "qk -r --relax -b binary: exit $rc: $err"
[ ! -e blob-relax.o ] || fail "qk -r --relax -b binary left its output"
# Static and position-independent: the size symbol is absolute, so a PIE
# must not move it with the load base.
for link in "-static -Wl,-b,binary,data/blob.bin,-b,default" \
  "-pie -Wl,-b,binary,data/blob.bin,-b,default" "-static blob.o" "-pie blob.o"; do
  rm -f prog
  run clang-19 --target=riscv64-linux-gnu --ld-path="$qk_path" main.o $link -o prog
  [ "$rc" = 0 ] || fail "link $link: $err"
  run qemu-riscv64 -L /usr/riscv64-linux-gnu ./prog
  [ "$out" = "16 16 68656c6c6f2c20626c6f62210a0001ff" ] || fail "$link: blob program printed: $out"
  run llvm-nm-19 prog
  for sym in "D _binary_data_blob_bin_start" "D _binary_data_blob_bin_end" \
    "A _binary_data_blob_bin_size"; do
    grep -q " $sym\$" <<<"$out" || fail "$link: missing symbol $sym in: $out"
  done
done

# --- hex inputs: an independent encoder writes the files and the bytes each
# run should decode to; the link's sections must hold exactly those bytes.
python3 - <<'PY' || fail "cannot write the hex inputs"
import random
rnd = random.Random(7)
runs = [(0x100, bytes(rnd.randrange(256) for _ in range(37))),
        (0xfff8, bytes(rnd.randrange(256) for _ in range(8))),
        (0x123450, bytes(rnd.randrange(256) for _ in range(20)))]

def ihex_rec(t, addr, data):
    b = bytes([len(data), addr >> 8 & 0xff, addr & 0xff, t]) + data
    return ':' + (b + bytes([-sum(b) & 0xff])).hex().upper() + '\r\n'

with open('in.ihex', 'w', newline='') as f:
    f.write(ihex_rec(0, 0x100, runs[0][1][:16]) + ihex_rec(0, 0x110, runs[0][1][16:]))
    f.write(ihex_rec(0, 0xfff8, runs[1][1]))
    f.write(ihex_rec(4, 0, bytes([0x00, 0x12])) + ihex_rec(0, 0x3450, runs[2][1]))
    f.write(ihex_rec(1, 0, b''))

def srec_rec(t, alen, addr, data):
    b = bytes([alen + len(data) + 1]) + addr.to_bytes(alen, 'big') + data
    return 'S%d' % t + (b + bytes([~sum(b) & 0xff])).hex().upper() + '\r\n'

with open('in.srec', 'w', newline='') as f:
    f.write(srec_rec(0, 2, 0, b'in.srec'))
    f.write(srec_rec(1, 2, 0x100, runs[0][1][:10]) + srec_rec(2, 3, 0x10a, runs[0][1][10:]))
    f.write(srec_rec(1, 2, 0xfff8, runs[1][1]) + srec_rec(3, 4, 0x123450, runs[2][1]))
    f.write(srec_rec(7, 4, 0, b''))

values = {c: i for i, c in enumerate('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$%._abcdefghijklmnopqrstuvwxyz')}
def tek(t, payload):
    length = '%02X' % (len(payload) + 5)
    s = sum(values.get(c, 0) for c in length + t + payload)
    return '%' + length + t + '%02X' % (s & 0xff) + payload + '\n'
def num(v):
    h = '%X' % v
    return '%X' % (len(h) & 0xf) + h

with open('in.tek', 'w', newline='') as f:
    for i, (addr, data) in enumerate(runs):
        f.write(tek('3', '4sec%d' % i + '1' + num(addr) + num(addr + len(data))))
    # Spans of 32 bytes, as a writer of this format emits them.
    mem = {}
    for addr, data in runs:
        for k, b in enumerate(data):
            mem[addr + k] = b
    for span in sorted({a & ~31 for a in mem}):
        f.write(tek('6', num(span) + ''.join('%02X' % mem.get(span + k, 0) for k in range(32))))
    f.write('%0781010\n')

with open('expect', 'w') as f:
    for addr, data in runs:
        f.write('%x %s\n' % (addr, data.hex()))
PY

# The link's bytes of each run, found through the section whose size matches.
check_sections() { # FORMAT ELF NAME...
  local fmt=$1 elf=$2
  shift 2
  local i=0
  while read -r addr hex; do
    local name=$1
    shift
    local got
    got=$(llvm-readelf-19 -x "$name" "$elf" 2>&1 | awk '/^ *0x/ {for (i = 2; i <= 5; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i}')
    [ "$got" = "$hex" ] || fail "$fmt: section $name (run at 0x$addr) holds $got, expected $hex"
    i=$((i + 1))
  done <expect
}

for fmt in ihex srec; do
  run qk --accept-unknown-input-arch start.o -b "$fmt" "in.$fmt" -o "out-$fmt"
  [ "$rc" = 0 ] || { fail "link of a $fmt input: $err"; continue; }
  check_sections "$fmt" "out-$fmt" .sec1 .sec2 .sec3
done
run qk --accept-unknown-input-arch start.o -b tekhex in.tek -o out-tekhex
if [ "$rc" = 0 ]; then
  check_sections tekhex out-tekhex sec0 sec1 sec2
else
  fail "link of a tekhex input: $err"
fi

# The symbol block of a symbolsrec input gives absolute symbols to the link.
grep -v '^S[79]' in.srec | sed '1i $$ in.sym\r\n  answer $2a\r\n  base_addr $80001000\r\n$$ \r' >in.sym
tail -n 1 in.srec >>in.sym
run qk --accept-unknown-input-arch start.o -b symbolsrec in.sym -o out-sym
if [ "$rc" = 0 ]; then
  run llvm-nm-19 out-sym
  grep -q "^000000000000002a A answer\$" <<<"$out" || fail "symbolsrec: answer missing: $out"
  grep -q "^0000000080001000 A base_addr\$" <<<"$out" || fail "symbolsrec: base_addr missing: $out"
  check_sections symbolsrec out-sym .sec1 .sec2 .sec3
else
  fail "link of a symbolsrec input: $err"
fi

# A hex input whose architecture is unknown is refused without the option.
run qk start.o -b ihex in.ihex -o refused
[ "$rc" = 1 ] || fail "unknown-architecture hex input accepted"
grep -q "unknown architecture of input file \`in.ihex' is incompatible with riscv output" <<<"$err" ||
  fail "unexpected message: $err"

# A bad checksum is reported with the line and both values.
printf ':0400000041424344F2\n:0100000041BF\n' >bad.hex
run qk --accept-unknown-input-arch start.o -b ihex bad.hex -o bad
[ "$rc" = 1 ] || fail "bad checksum accepted"
grep -q "^qk: bad.hex:2: bad checksum in Intel Hex file (expected 190, found 191)\$" <<<"$err" ||
  fail "unexpected checksum message: $err"

# --- the RISC-V emulations write RISC-V ELF only
# ("verilog" has no link hash table, so the link stops before that check.)
for fmt in binary ihex srec symbolsrec tekhex verilog; do
  rm -f "o.$fmt"
  run qk --oformat "$fmt" start.o -o "o.$fmt"
  [ "$rc" = 1 ] || fail "--oformat $fmt: status $rc"
  expected="qk: error: cannot change output format whilst linking RISC-V binaries"
  [ "$fmt" = verilog ] && expected="qk: can not create hash table: invalid operation"
  [ "$err" = "$expected" ] || fail "--oformat $fmt: $err"
  [ ! -e "o.$fmt" ] || fail "--oformat $fmt left an output file"
done

[ "$failures" = 0 ]
