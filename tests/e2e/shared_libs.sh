#!/usr/bin/env bash
# Shared libraries of our own, linked by qk through the compiler driver and
# run under qemu against the cross C library:
# - a library with a version script and -soname, and programs using it: the
#   program runs, llvm-readelf-19 -V shows the definitions, the needs and a
#   .gnu.version entry per .dynsym symbol that agree with --dyn-syms;
# - every .dynsym name is found through .hash and .gnu.hash by a lookup
#   checker of our own, for --hash-style=sysv, gnu and both;
# - a library that needs another one: found through -rpath-link (also with
#   $ORIGIN), reported "not found (try using -rpath or -rpath-link)" without;
# - a reference of such a library is met by a hidden versioned definition
#   of another library only at its first version;
# - -l opens lib<name>.so before lib<name>.a unless -Bstatic, --as-needed
#   drops an unused library, --export-dynamic and --dynamic-list export the
#   program's own symbols.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

sysroot=/usr/riscv64-linux-gnu
qk_path="$QK_BUILD_DIR/qk"
cc=(clang-19 --target=riscv64-linux-gnu "--ld-path=$qk_path" -O1)

# expect_run PROGRAM OUTPUT: runs under qemu with the libraries of $tmp.
expect_run() {
  run qemu-riscv64 -L "$sysroot" -E "LD_LIBRARY_PATH=$tmp" "./$1"
  [ "$rc" -eq 0 ] || fail "$1: exit $rc: $err"
  [ "$out" = "$2" ] || fail "$1: printed '$out', expected '$2'"
}

# hash_check FILE: finds every .dynsym name through .hash and .gnu.hash (the
# ones present) the way the run-time loader does; prints what it checked.
hash_check() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
secs = []
for i in range(shnum):
    secs.append(struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize))
def name(off, strtab):
    end = data.index(b'\0', strtab + off)
    return data[strtab + off:end].decode()
shstr = secs[shstrndx][4]
by_name = {name(s[0], shstr): s for s in secs}
dynsym, dynstr = by_name['.dynsym'], by_name['.dynstr']
syms = []
for i in range(dynsym[5] // 24):
    st_name, info, other, shndx, value, size = struct.unpack_from('<IBBHQQ', data, dynsym[4] + 24 * i)
    syms.append((name(st_name, dynstr[4]), shndx))
problems, checked = [], []
if '.hash' in by_name:
    off = by_name['.hash'][4]
    nbucket, nchain = struct.unpack_from('<II', data, off)
    if nchain != len(syms):
        problems.append('nchain %d for %d symbols' % (nchain, len(syms)))
    def sysv(s):
        h = 0
        for c in s.encode():
            h = (h << 4) + c
            g = h & 0xf0000000
            if g:
                h ^= g >> 24
            h &= ~g & 0xffffffff
        return h
    for i, (n, _) in enumerate(syms[1:], 1):
        if n == '':
            continue  # section symbols are never looked up
        y = struct.unpack_from('<I', data, off + 8 + 4 * (sysv(n) % nbucket))[0]
        # Versions of one name share it: the walk must reach this one.
        steps = 0
        while y != 0 and y != i and y < nchain and steps < nchain:
            y = struct.unpack_from('<I', data, off + 8 + 4 * nbucket + 4 * y)[0]
            steps += 1
        if y != i:
            problems.append('.hash misses %s' % n)
    checked.append('sysv')
if '.gnu.hash' in by_name:
    off = by_name['.gnu.hash'][4]
    nbuckets, symndx, maskwords, shift2 = struct.unpack_from('<IIII', data, off)
    bloom = off + 16
    buckets = bloom + 8 * maskwords
    chains = buckets + 4 * nbuckets
    def gnu(s):
        h = 5381
        for c in s.encode():
            h = (h * 33 + c) & 0xffffffff
        return h
    for i, (n, shndx) in enumerate(syms[1:], 1):
        if i < symndx:
            if shndx != 0 and n != '':
                problems.append('defined %s below symndx' % n)
            continue
        h = gnu(n)
        word, = struct.unpack_from('<Q', data, bloom + 8 * ((h // 64) % maskwords))
        if not (word >> (h % 64)) & (word >> ((h >> shift2) % 64)) & 1:
            problems.append('bloom rejects %s' % n)
            continue
        y, = struct.unpack_from('<I', data, buckets + 4 * (h % nbuckets))
        found = False
        while y >= symndx:
            ch, = struct.unpack_from('<I', data, chains + 4 * (y - symndx))
            if (ch | 1) == (h | 1) and syms[y][0] == n and y == i:
                found = True
                break
            if ch & 1:
                break
            y += 1
        if not found:
            problems.append('.gnu.hash misses %s' % n)
    checked.append('gnu')
for p in problems:
    print('problem: ' + p)
print(' '.join(checked) + ' %d' % (len(syms) - 1))
sys.exit(1 if problems else 0)
EOF
}

# ---------------------------------------------------------------------------
# A versioned library and programs using it

cat >libv.c <<'EOF'
int shared_counter = 40;
int add_one(int x) { return x + 1; }
int helper_hidden(int x) { return x - 1; }
int new_twice(int x) { return 2 * x; }
int old_twice(int x) { return 3 * x; }
__asm__(".symver new_twice,twice@@VERS_2");
__asm__(".symver old_twice,twice@VERS_1");
EOF
cat >libv.map <<'EOF'
VERS_1 { global: add_one; shared_counter; twice; local: *; };
VERS_2 { global: twice; } VERS_1;
EOF
build libv.so.1 -shared -fPIC -Wl,-soname,libv.so.1 -Wl,--version-script=libv.map libv.c
ln -sf libv.so.1 libv.so

cat >usev.c <<'EOF'
#include <stdio.h>
extern int shared_counter;
int add_one(int);
int twice(int);
int main(void) {
  int (*fp)(int) = twice;
  printf("%d %d %d\n", add_one(shared_counter), fp(5), shared_counter);
  return 0;
}
EOF
build usev usev.c -L. -lv
expect_run usev "41 10 40"
build usev-nopie -no-pie usev.c -L. -lv
expect_run usev-nopie "41 10 40"

run llvm-readelf-19 -V libv.so.1
[ "$rc" -eq 0 ] || fail "readelf -V libv.so.1: $err"
grep -Eq 'Index: 1 +Cnt: 1 +Name: libv\.so\.1' <<<"$out" || fail "libv: base definition: $out"
grep -Eq 'Flags: BASE' <<<"$out" || fail "libv: no BASE flag: $out"
grep -Eq 'Index: 2 +Cnt: 1 +Name: VERS_1' <<<"$out" || fail "libv: VERS_1 definition: $out"
grep -Eq 'Index: 3 +Cnt: 2 +Name: VERS_2' <<<"$out" || fail "libv: VERS_2 definition: $out"
grep -Eq 'Parent 1: VERS_1' <<<"$out" || fail "libv: VERS_2 does not name VERS_1: $out"
grep -Eq 'File: libc\.so\.6' <<<"$out" || fail "libv: no need of libc.so.6: $out"

# Each .dynsym entry has one .gnu.version entry, and the version names of
# --dyn-syms are those of the definitions.
run llvm-readelf-19 --dyn-syms -W libv.so.1
syms=$out
nsyms=$(sed -n "s/.*'.dynsym' contains \([0-9]*\) entries.*/\1/p" <<<"$syms")
run llvm-readelf-19 -V libv.so.1
nvers=$(sed -n "s/.*'.gnu.version' contains \([0-9]*\) entries.*/\1/p" <<<"$out")
[ -n "$nsyms" ] && [ "$nsyms" = "$nvers" ] || fail "libv: $nsyms symbols, $nvers versions"
for want in 'add_one@@VERS_1' 'shared_counter@@VERS_1' 'twice@@VERS_2' 'twice@VERS_1' \
  'VERS_1@@VERS_1' 'VERS_2@@VERS_2'; do
  grep -q " $want\$" <<<"$syms" || fail "libv --dyn-syms lacks $want: $syms"
done
grep -Eq 'helper_hidden|_twice' <<<"$syms" && fail "libv: local: * left a local in .dynsym"

# The program needs the versions it binds to.
run llvm-readelf-19 -V usev
grep -Eq 'File: libv\.so\.1' <<<"$out" || fail "usev: no need of libv.so.1: $out"
grep -Eq 'Name: VERS_1' <<<"$out" || fail "usev: no need of VERS_1: $out"
grep -Eq 'Name: VERS_2' <<<"$out" || fail "usev: no need of VERS_2: $out"
run llvm-readelf-19 -d usev
grep -Eq 'NEEDED.*\[libv\.so\.1\]' <<<"$out" || fail "usev: no DT_NEEDED libv.so.1: $out"
grep -Eq 'VERNEEDNUM' <<<"$out" || fail "usev: no DT_VERNEEDNUM: $out"

for f in libv.so.1 usev usev-nopie; do
  run hash_check "$f"
  [ "$rc" -eq 0 ] || fail "hash check $f: $out"
done

# ---------------------------------------------------------------------------
# --hash-style

for style in sysv gnu both; do
  build "libh-$style.so" -shared -fPIC "-Wl,--hash-style=$style" libv.c -Wl,--version-script=libv.map
  run llvm-readelf-19 -S -d -W "libh-$style.so"
  sections=$out
  case $style in
  sysv) want_hash=1 want_gnu=0 expect="sysv" ;;
  gnu) want_hash=0 want_gnu=1 expect="gnu" ;;
  both) want_hash=1 want_gnu=1 expect="sysv gnu" ;;
  esac
  have_hash=0 have_gnu=0
  grep -q ' \.hash ' <<<"$sections" && have_hash=1
  grep -q ' \.gnu\.hash ' <<<"$sections" && have_gnu=1
  [ "$have_hash$have_gnu" = "$want_hash$want_gnu" ] ||
    fail "--hash-style=$style: .hash $have_hash, .gnu.hash $have_gnu"
  grep -q '(HASH)' <<<"$sections" && [ "$want_hash" = 0 ] && fail "$style: DT_HASH"
  grep -q '(GNU_HASH)' <<<"$sections" && [ "$want_gnu" = 0 ] && fail "$style: DT_GNU_HASH"
  run hash_check "libh-$style.so"
  [ "$rc" -eq 0 ] || fail "hash check $style: $out"
  grep -q "^$expect [0-9]" <<<"$out" || fail "hash check $style checked '$out'"
done
# A program linked with a sysv-only library runs.
build useh usev.c -L. -l:libh-sysv.so -Wl,--hash-style=sysv
expect_run useh "41 10 40"
# Without a soname, -l:NAME gives DT_NEEDED the name as written.
run llvm-readelf-19 -d useh
grep -q 'NEEDED.*\[libh-sysv\.so\]' <<<"$out" || fail "-l:libh-sysv.so: DT_NEEDED: $out"

# ---------------------------------------------------------------------------
# A library needing another: the DT_NEEDED search

mkdir -p deps/sub
cat >inner.c <<'EOF'
int inner_value(void) { return 7; }
EOF
cat >outer.c <<'EOF'
int inner_value(void);
int outer_value(void) { return inner_value() * 6; }
EOF
cat >useouter.c <<'EOF'
#include <stdio.h>
int outer_value(void);
int main(void) { printf("%d\n", outer_value()); return 0; }
EOF
build deps/sub/libinner.so -shared -fPIC -Wl,-soname,libinner.so inner.c
build deps/libouter.so -shared -fPIC -Wl,-soname,libouter.so outer.c -Ldeps/sub -linner

# Without a way to find libinner.so: the warning, then the undefined
# reference of libouter.so that nothing defines.
rm -f useouter
run "${cc[@]}" -o useouter useouter.c -Ldeps -louter
grep -q 'libinner.so, needed by deps/libouter.so, not found (try using -rpath or -rpath-link)' <<<"$err" ||
  fail "no not-found warning: $err"

for how in "-Wl,-rpath-link,$tmp/deps/sub" "-Wl,-rpath-link,\$ORIGIN/sub"; do
  build useouter useouter.c -Ldeps -louter "$how"
  grep -q 'not found' <<<"$err" && fail "$how: $err"
  run llvm-readelf-19 -d useouter
  grep -q 'NEEDED.*\[libouter.so\]' <<<"$out" || fail "$how: no DT_NEEDED libouter.so: $out"
  # Found through the search, not named on the command line: no DT_NEEDED.
  grep -q 'NEEDED.*\[libinner.so\]' <<<"$out" && fail "$how: DT_NEEDED libinner.so: $out"
  run qemu-riscv64 -L "$sysroot" -E "LD_LIBRARY_PATH=$tmp/deps:$tmp/deps/sub" ./useouter
  [ "$out" = "42" ] || fail "$how: useouter printed '$out': $err"
done

# -rpath is searched as well, and --verbose tells where the library was found.
build useouter useouter.c -Ldeps -louter "-Wl,-rpath,$tmp/deps/sub" -Wl,--verbose
grep -q "found libinner.so at $tmp/deps/sub/libinner.so" <<<"$out" ||
  fail "-rpath: not found through it: $out"

# An as-needed library of the command line is what another library's
# DT_NEEDED entry finds first, without any search path.
build useouter-asneeded useouter.c -Ldeps -louter -Wl,--as-needed -Ldeps/sub -linner \
  -Wl,--no-as-needed
grep -q 'not found' <<<"$err" && fail "as-needed libinner.so not used: $err"

# A DT_NEEDED entry that is an absolute path is tried there and nowhere else.
mkdir -p abs other
build abs/libabs.so -shared -fPIC inner.c
build libmidabs.so -shared -fPIC -Wl,-soname,libmidabs.so outer.c "$tmp/abs/libabs.so"
run llvm-readelf-19 -d libmidabs.so
grep -q "NEEDED.*\[$tmp/abs/libabs.so\]" <<<"$out" || fail "libmidabs.so: DT_NEEDED: $out"
build useabs useouter.c -L. -lmidabs -Wl,--verbose
grep -q "found libabs.so at $tmp/abs/libabs.so" <<<"$out" || fail "absolute DT_NEEDED not found"
mv abs/libabs.so other/libabs.so
rm -f useabs
run "${cc[@]}" -o useabs useouter.c -L. -lmidabs -Wl,-rpath-link,other
grep -q "$tmp/abs/libabs.so, needed by ./libmidabs.so, not found" <<<"$err" ||
  fail "absolute DT_NEEDED looked elsewhere: $err"

# An undefined reference of a library found through DT_NEEDED is met by a
# hidden definition of another library only at its base or first version.
cat >hdef.c <<'EOF'
int real_first(void) { return 5; }
__asm__(".symver real_first,first@HV_1");
int real_second(void) { return 6; }
__asm__(".symver real_second,second@HV_2");
EOF
printf 'HV_1 { global: first; local: *; };\nHV_2 { global: second; } HV_1;\n' >hdef.map
build libhdef.so -shared -fPIC -Wl,--version-script=hdef.map hdef.c
cat >huser.c <<'EOF'
int first(void);
int second(void);
int use_first(void) { return first(); }
int use_second(void) { return second(); }
EOF
build libhuser.so -shared -fPIC -Wl,-soname,libhuser.so huser.c
echo 'int use_first(void); int hmid(void) { return use_first(); }' >hmid.c
build libhmid.so -shared -fPIC -Wl,-soname,libhmid.so hmid.c -L. -lhuser
echo 'int hmid(void); int main(void) { return hmid(); }' >hmain.c
rm -f hmain
run "${cc[@]}" -o hmain hmain.c -L. -lhmid -lhdef -Wl,-rpath-link,. -Wl,--no-allow-shlib-undefined
[ "$rc" -ne 0 ] || fail "hidden HV_2 definition met a plain reference"
grep -q "libhuser.so: undefined reference to \`second'" <<<"$err" || fail "no error for second: $err"
grep -q "undefined reference to \`first'" <<<"$err" && fail "HV_1 (index 2) did not count: $err"

# ---------------------------------------------------------------------------
# -l: shared before static, -Bstatic, --as-needed

cat >pick.c <<'EOF'
int pick(void) { return PICK; }
EOF
cat >usepick.c <<'EOF'
#include <stdio.h>
int pick(void);
int main(void) { printf("%d\n", pick()); return 0; }
EOF
mkdir -p pick
build pick/libpick.so -shared -fPIC -DPICK=1 pick.c
"${cc[@]}" -c -DPICK=2 pick.c -o pick/pick.o && llvm-ar-19 rcs pick/libpick.a pick/pick.o ||
  fail "cannot make libpick.a"
build usepick usepick.c -Lpick -lpick
run qemu-riscv64 -L "$sysroot" -E "LD_LIBRARY_PATH=$tmp/pick" ./usepick
[ "$out" = "1" ] || fail "-lpick did not take libpick.so: '$out'"
build usepick-static usepick.c -Lpick -Wl,-Bstatic -lpick -Wl,-Bdynamic
run qemu-riscv64 -L "$sysroot" ./usepick-static
[ "$out" = "2" ] || fail "-Bstatic -lpick did not take libpick.a: '$out'"
run llvm-readelf-19 -d usepick-static
grep -q 'libpick' <<<"$out" && fail "-Bstatic: libpick.so still needed: $out"

build asneeded usev.c -L. -Wl,--as-needed -lv -Lpick -lpick -Wl,--no-as-needed
run llvm-readelf-19 -d asneeded
grep -q 'NEEDED.*\[libv\.so\.1\]' <<<"$out" || fail "--as-needed dropped a used library: $out"
grep -q 'NEEDED.*libpick' <<<"$out" && fail "--as-needed kept an unused library: $out"

# ---------------------------------------------------------------------------
# The program's own symbols in .dynsym

cat >exported.c <<'EOF'
int exported_function(void) { return 1; }
int listed_function(void) { return 2; }
int main(void) { return exported_function() + listed_function() - 3; }
EOF
printf '{ listed_function; };\n' >dyn.list
build plain exported.c
build exportall exported.c -Wl,--export-dynamic
build listed exported.c -Wl,--dynamic-list=dyn.list
for case in "plain::exported_function listed_function" \
  "exportall:exported_function listed_function:" \
  "listed:listed_function:exported_function"; do
  IFS=: read -r prog present absent <<<"$case"
  run llvm-readelf-19 --dyn-syms -W "$prog"
  for s in $present; do grep -q " $s\$" <<<"$out" || fail "$prog: $s not in .dynsym"; done
  for s in $absent; do grep -q " $s\$" <<<"$out" && fail "$prog: $s in .dynsym"; done
  run hash_check "$prog"
  [ "$rc" -eq 0 ] || fail "hash check $prog: $out"
  run qemu-riscv64 -L "$sysroot" "./$prog"
  [ "$rc" -eq 0 ] || fail "$prog: exit $rc"
done

# -Bsymbolic binds the library's own references inside it.
cat >sym.c <<'EOF'
int sym_value(void) { return 1; }
int sym_call(void) { return sym_value(); }
EOF
build libsym.so -shared -fPIC -Wl,-Bsymbolic sym.c
run llvm-readelf-19 -d libsym.so
grep -Eq 'SYMBOLIC' <<<"$out" || fail "-Bsymbolic: no DT_SYMBOLIC or DF_SYMBOLIC: $out"

if [ "$failures" -ne 0 ]; then
  echo "shared_libs: $failures failure(s)"
  exit 1
fi
echo "shared_libs: ok"
