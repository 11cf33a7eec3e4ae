#!/usr/bin/env bash
# Link-time optimisation through the compiler driver: clang-19 -flto (full
# and thin) hands qk the plugin of its own toolchain with -plugin, and qk
# hosts it. C and C++ programs linked as PIE, -no-pie, -static and as a
# shared library with a program using it run under qemu; mixed LTO and plain
# objects referring both ways, weak symbols, -fcommon, archives of bitcode
# (only the needed members pulled) and mixed archives, -r of bitcode linked
# again, a library reached only through DT_NEEDED, many bitcode inputs
# under a low open-file limit, a plugin that aborts (no output, no
# temporary left), and --wrap of a symbol defined in bitcode (a warning).
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

sysroot=/usr/riscv64-linux-gnu
qk_path="$QK_BUILD_DIR/qk"
cc=(clang-19 --target=riscv64-linux-gnu "--ld-path=$qk_path" -O2 -Wno-unused-command-line-argument)
cxx=(clang++-19 --target=riscv64-linux-gnu "--ld-path=$qk_path" -O2 -Wno-unused-command-line-argument)

# The driver names its plugin only on the command line it would run.
plugin=$(clang-19 --target=riscv64-linux-gnu -flto -### "--ld-path=$qk_path" -x c /dev/null 2>&1 |
  tr ' ' '\n' | grep -A1 '^"-plugin"$' | tail -1 | tr -d '"')
if [ ! -f "$plugin" ]; then
  echo "FAIL: no linker plugin from clang-19 -flto ($plugin)"
  exit 1
fi

# build OUTPUT ARGS...: links through the driver (C or C++ by $driver).
driver=("${cc[@]}")
build() {
  local output=$1
  shift
  rm -f "$output"
  run "${driver[@]}" -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "link $output: exit $rc: $err"
  local other
  other=$(printf '%s\n' "$err" | grep -v -e '\.note\.GNU-stack' -e 'NOTE: This behaviour' -e '^$')
  [ -z "$other" ] || fail "link $output: said '$other'"
}

# expect_run NAME OUTPUT [LIBDIR]: the program exits with 0 and prints OUTPUT.
expect_run() {
  local name=$1 output=$2
  if [ ! -x "$name" ]; then
    fail "$name: no executable output"
    return
  fi
  run env LD_LIBRARY_PATH="${3:-}" qemu-riscv64 -L "$sysroot" "./$name"
  [ "$rc" -eq 0 ] || fail "$name: exit status $rc ($err)"
  [ "$out" = "$output" ] || fail "$name: printed '$out', expected '$output'"
}

# is_bitcode FILE: the object holds intermediate code, not ELF.
is_bitcode() {
  [ "$(head -c 2 "$1")" = "BC" ]
}

# ---------------------------------------------------------------------------
# C: a program of two files, in every output kind, full and thin.
cat >main.c <<'EOF'
#include <stdio.h>
#include <string.h>
extern int square(int);
extern const char *greeting(void);
static int table[16];
int main(void) {
  for (int i = 0; i < 16; ++i) table[i] = square(i);
  printf("%s %d %zu\n", greeting(), table[15], strlen(greeting()));
  return 0;
}
EOF
cat >lib.c <<'EOF'
int square(int x) { return x * x; }
const char *greeting(void) { return "hello from lto"; }
EOF
c_expected="hello from lto 225 14"

for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  "${cc[@]}" $flto -fPIC -c main.c -o main-$mode.o
  "${cc[@]}" $flto -fPIC -c lib.c -o lib-$mode.o
  is_bitcode main-$mode.o || fail "$mode: clang did not write bitcode"
  for kind in pie no-pie static; do
    flags=()
    [ $kind = no-pie ] && flags=(-no-pie)
    [ $kind = static ] && flags=(-static)
    build c-$mode-$kind $flto "${flags[@]}" main-$mode.o lib-$mode.o
    expect_run c-$mode-$kind "$c_expected"
  done
  # A shared library of bitcode and a program of bitcode using it.
  build libsq-$mode.so $flto -shared lib-$mode.o
  build c-$mode-shared $flto main-$mode.o ./libsq-$mode.so
  expect_run c-$mode-shared "$c_expected" .
  llvm-readelf-19 --dyn-syms libsq-$mode.so | grep ' square$' >/dev/null ||
    fail "$mode: the library does not export square: $(llvm-readelf-19 --dyn-syms libsq-$mode.so)"
  # The intermediate objects leave no trace of themselves in the output.
  llvm-readelf-19 -s c-$mode-pie | grep 'symbol from plugin' >/dev/null &&
    fail "$mode: a plugin dummy reached the symbol table"
done

# ---------------------------------------------------------------------------
# C++: strings, virtual calls, exceptions, and an inline function shared
# with a plain object.
cat >shape.h <<'EOF'
#include <string>
struct shape {
  virtual ~shape() = default;
  virtual std::string name() const = 0;
  virtual int area() const = 0;
};
inline std::string describe(const shape &s) {
  return s.name() + "=" + std::to_string(s.area());
}
shape *make_square(int side);
int checked(int v);
EOF
cat >shapes.cpp <<'EOF'
#include "shape.h"
#include <stdexcept>
namespace {
struct square final : shape {
  int side;
  explicit square(int s) : side(s) {}
  std::string name() const override { return "square"; }
  int area() const override { return side * side; }
};
}
shape *make_square(int side) { return new square(side); }
int checked(int v) {
  if (v < 0) throw std::invalid_argument("negative " + std::to_string(v));
  return v;
}
EOF
cat >prog.cpp <<'EOF'
#include "shape.h"
#include <cstdio>
#include <memory>
#include <stdexcept>
std::string plain_describe(const shape &s);
int main() {
  std::unique_ptr<shape> s(make_square(7));
  std::printf("%s %s\n", describe(*s).c_str(), plain_describe(*s).c_str());
  try {
    checked(-3);
  } catch (const std::invalid_argument &e) {
    std::printf("caught %s\n", e.what());
  }
  return 0;
}
EOF
cat >plain.cpp <<'EOF'
#include "shape.h"
std::string plain_describe(const shape &s) { return "[" + describe(s) + "]"; }
EOF
cxx_expected=$'square=49 [square=49]\ncaught negative -3'
driver=("${cxx[@]}")
"${cxx[@]}" -fPIC -c plain.cpp -o plain.o
for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  "${cxx[@]}" $flto -fPIC -c shapes.cpp -o shapes-$mode.o
  "${cxx[@]}" $flto -fPIC -c prog.cpp -o prog-$mode.o
  for kind in pie no-pie static; do
    flags=()
    [ $kind = no-pie ] && flags=(-no-pie)
    [ $kind = static ] && flags=(-static)
    build cxx-$mode-$kind $flto "${flags[@]}" prog-$mode.o shapes-$mode.o plain.o
    expect_run cxx-$mode-$kind "$cxx_expected"
  done
  build libshapes-$mode.so $flto -shared shapes-$mode.o
  build cxx-$mode-shared $flto prog-$mode.o plain.o ./libshapes-$mode.so
  expect_run cxx-$mode-shared "$cxx_expected" .
done
driver=("${cc[@]}")

# ---------------------------------------------------------------------------
# Mixed bitcode and plain objects referring both ways; weak symbols; commons.
cat >ir-side.c <<'EOF'
#include <stdio.h>
extern int plain_value(void);
__attribute__((weak)) int overridable(void) { return 1; }
__attribute__((weak)) extern int maybe_missing(void);
int shared_counter;
int ir_twice(int x) { return 2 * x; }
void ir_report(void) {
  printf("plain=%d overridable=%d missing=%s counter=%d\n", plain_value(), overridable(),
         maybe_missing ? "no" : "yes", shared_counter);
}
EOF
cat >plain-side.c <<'EOF'
extern int ir_twice(int);
extern void ir_report(void);
int shared_counter;
int overridable(void) { return 2; }
int plain_value(void) { return ir_twice(21); }
int main(void) { shared_counter = 5; ir_report(); return 0; }
EOF
for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  "${cc[@]}" $flto -fcommon -c ir-side.c -o ir-side-$mode.o
  "${cc[@]}" -fcommon -c plain-side.c -o plain-side.o
  build mixed-$mode $flto ir-side-$mode.o plain-side.o
  expect_run mixed-$mode "plain=42 overridable=2 missing=yes counter=5"
  build mixed-rev-$mode $flto plain-side.o ir-side-$mode.o
  expect_run mixed-rev-$mode "plain=42 overridable=2 missing=yes counter=5"
done

# ---------------------------------------------------------------------------
# Archives: of bitcode members (only the needed members are pulled) and of
# bitcode mixed with plain members.
cat >used.c <<'EOF'
int used(void) { return 11; }
EOF
cat >unused.c <<'EOF'
#include <stdio.h>
int unused(void) { puts("unused member linked"); return 0; }
EOF
cat >plainmember.c <<'EOF'
int plain_member(void) { return 31; }
EOF
cat >armain.c <<'EOF'
#include <stdio.h>
int used(void);
int plain_member(void);
int main(void) { printf("%d %d\n", used(), plain_member()); return 0; }
EOF
for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  "${cc[@]}" $flto -c used.c -o used-$mode.o
  "${cc[@]}" $flto -c unused.c -o unused-$mode.o
  "${cc[@]}" $flto -c armain.c -o armain-$mode.o
  "${cc[@]}" -c plainmember.c -o plainmember.o
  rm -f libir-$mode.a libmixed-$mode.a
  llvm-ar-19 rcs libir-$mode.a used-$mode.o unused-$mode.o
  llvm-ar-19 rcs libmixed-$mode.a plainmember.o used-$mode.o unused-$mode.o
  build ar-$mode $flto armain-$mode.o libir-$mode.a plainmember.o -Wl,-Map=ar-$mode.map
  expect_run ar-$mode "11 31"
  grep -qF "(unused-$mode.o)" ar-$mode.map && fail "$mode: an unneeded bitcode member was pulled"
  grep -qF "(used-$mode.o)" ar-$mode.map || fail "$mode: the needed bitcode member is not in the map"
  build armixed-$mode $flto armain-$mode.o libmixed-$mode.a
  expect_run armixed-$mode "11 31"
  llvm-nm-19 armixed-$mode | grep ' unused$' >/dev/null && fail "$mode: mixed archive pulled 'unused'"
done

# ---------------------------------------------------------------------------
# -r of bitcode: the result is linked again and runs.
for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  rm -f partial-$mode.o
  run "${cc[@]}" $flto -r -nostdlib main-$mode.o lib-$mode.o -o partial-$mode.o
  [ "$rc" -eq 0 ] || fail "$mode: -r of bitcode: exit $rc: $err"
  build relinked-$mode partial-$mode.o
  expect_run relinked-$mode "$c_expected"
done

# ---------------------------------------------------------------------------
# A library reached only through DT_NEEDED: the program's bitcode calls into
# libinner.so, which only libouter.so names.
mkdir -p libs
cat >inner.c <<'EOF'
int inner_value(void) { return 77; }
EOF
cat >outer.c <<'EOF'
int inner_value(void);
int outer_value(void) { return inner_value() + 1; }
EOF
cat >needmain.c <<'EOF'
#include <stdio.h>
int outer_value(void);
int main(void) { printf("%d\n", outer_value()); return 0; }
EOF
"${cc[@]}" -fPIC -shared -o libs/libinner.so inner.c
"${cc[@]}" -fPIC -shared -o libs/libouter.so outer.c -Llibs -linner -Wl,-rpath-link,libs
for mode in full thin; do
  flto=-flto
  [ $mode = thin ] && flto=-flto=thin
  "${cc[@]}" $flto -c needmain.c -o needmain-$mode.o
  build needed-$mode $flto needmain-$mode.o -Llibs -louter -Wl,-rpath-link,libs
  expect_run needed-$mode "78" libs
  llvm-readelf-19 -d needed-$mode | grep 'libinner' >/dev/null && fail "$mode: libinner became a DT_NEEDED of the program"
done

# ---------------------------------------------------------------------------
# Many bitcode inputs under an open-file soft limit far below their number:
# the plugin keeps each claimed file open until it compiles, so the limit
# is raised to the hard limit when descriptors run out.
mkdir -p many
count=300
{
  echo '#include <stdio.h>'
  for i in $(seq 1 $count); do echo "int f$i(void);"; done
  echo 'int main(void) { long s = 0;'
  for i in $(seq 1 $count); do echo "  s += f$i();"; done
  echo '  printf("%ld\n", s); return 0; }'
} >many/main.c
objs=()
for i in $(seq 1 $count); do
  echo "int f$i(void) { return $i; }" >many/f$i.c
done
for i in $(seq 1 $count); do
  "${cc[@]}" -flto -c many/f$i.c -o many/f$i.o &
  [ $((i % 16)) -eq 0 ] && wait
  objs+=(many/f$i.o)
done
wait
"${cc[@]}" -flto -c many/main.c -o many/main.o
rm -f many-prog
run prlimit --nofile=64:1024 "${cc[@]}" -flto -o many-prog many/main.o "${objs[@]}"
[ "$rc" -eq 0 ] || fail "many inputs under --nofile=64:1024: exit $rc: $(printf '%s' "$err" | head -5)"
expect_run many-prog "$((count * (count + 1) / 2))"

# ---------------------------------------------------------------------------
# A plugin that aborts: bitcode for x86_64 in a riscv64 link makes LLVM's
# code generation stop with "LLVM ERROR: ..." and abort(). The link fails
# with status 1 and a message naming the plugin and the input, and leaves
# neither the output nor its temporary file.
# (The same main serves the --wrap cases below.)
cat >helper-main.c <<'EOF'
#include <stdio.h>
int helper(int);
int main(void) { printf("%d\n", helper(1)); return 0; }
EOF
cat >abort-helper.c <<'EOF'
int helper(int x) { return x + 1; }
EOF
"${cc[@]}" -flto -c helper-main.c -o abort-main.o
clang-19 --target=x86_64-linux-gnu -O2 -flto -c abort-helper.c -o abort-helper-x86.o
run "${cc[@]}" -flto -o aborted abort-main.o abort-helper-x86.o
[ "$rc" -eq 1 ] || fail "aborting plugin: exit $rc"
expected="$qk_path: $plugin: plugin stopped the link (abort) while compiling (last input read: abort-helper-x86.o)"
grep -qxF -- "$expected" <<<"$err" || fail "aborting plugin: no line '$expected' in: $err"
grep -q 'exit code 1' <<<"$err" || fail "aborting plugin: the driver saw no exit status 1: $err"
leftovers=$(ls -A | grep -e '^aborted$' -e '^\.aborted\.qk-')
[ -z "$leftovers" ] || fail "aborting plugin: left $leftovers"

# ---------------------------------------------------------------------------
# --wrap=helper where helper is defined in bitcode: the plugin binds the
# bitcode's own references to that definition, so they bypass __wrap_helper
# (2 where the native link prints 1002). The link says so once, naming the
# symbol and the input that defines it; references from native code are
# still wrapped.
cat >wrap-helper.c <<'EOF'
int helper(int x) { return x + 1; }
int helper_twice(int x) { return helper(helper(x)); }
EOF
cat >wrap-wrapper.c <<'EOF'
int __real_helper(int);
int __wrap_helper(int x) { return __real_helper(x) + 1000; }
EOF
"${cc[@]}" -c wrap-wrapper.c -o wrap-wrapper.o
for kind in native bitcode; do
  flto=
  [ $kind = bitcode ] && flto=-flto
  "${cc[@]}" $flto -c helper-main.c -o wrap-main-$kind.o
  "${cc[@]}" $flto -c wrap-helper.c -o wrap-helper-$kind.o
done
wrap_warning="$qk_path: warning: --wrap=helper has no effect on references from intermediate code: helper is defined in intermediate code in wrap-helper-bitcode.o"
# name | main | helper | output | warned
for row in "native|native|native|1002|no" "bitcode|bitcode|bitcode|2|yes" \
  "native main, bitcode helper|native|bitcode|1002|yes" \
  "bitcode main, native helper|bitcode|native|1002|no"; do
  IFS='|' read -r name main helper want warned <<<"$row"
  rm -f wrapped
  run "${cc[@]}" -flto -o wrapped -Wl,--wrap=helper wrap-main-$main.o wrap-helper-$helper.o \
    wrap-wrapper.o
  [ "$rc" -eq 0 ] || fail "wrap, $name: exit $rc: $err"
  count=$(grep -cxF -- "$wrap_warning" <<<"$err")
  if [ "$warned" = yes ]; then
    [ "$count" -eq 1 ] || fail "wrap, $name: warned $count times: $err"
  else
    [ -z "$err" ] || fail "wrap, $name: said '$err'"
  fi
  expect_run wrapped "$want"
done

[ "$failures" -eq 0 ] || exit 1
echo "lto: all passed"
