#!/usr/bin/env bash
# The compiler-plugin host driven by the test plugin of our own
# (qk-test-plugin.so, built beside qk): what a real optimiser's plugin never
# does. One table of cases; each links a small program whose "intermediate"
# file a.qkir the plugin claims and replaces by the real object helper.o,
# and checks the exit status and the lines printed.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

tp="$QK_BUILD_DIR/qk-test-plugin.so"
[ -f "$tp" ] || {
  echo "FAIL: no test plugin at $tp"
  exit 1
}

# _start calls helper and exits with its result.
printf '.globl _start\n_start:\n  call helper\n  li a7, 93\n  ecall\n' >start.s
llvm-mc-19 -triple=riscv64 -filetype=obj -o start.o start.s || fail "cannot assemble start.s"
printf '.globl helper\nhelper:\n  li a0, 0\n  ret\n' >helper.s
llvm-mc-19 -triple=riscv64 -filetype=obj -o helper.o helper.s || fail "cannot assemble helper.s"
mkdir -p libdir
llvm-ar-19 rc libdir/libhelperlib.a helper.o

printf 'QKIR\ndef helper\ndef only_ir\nundef puts_never\nobj helper.o\n' >a.qkir
printf 'QKIR\nundef helper\nlibpath libdir\nlib helperlib\n' >lib.qkir
printf 'QKIR\ndef helper\ncommon cbuf 64\nweakundef maybe\nhidden secret\nobj helper.o\n' >kinds.qkir
size_a=$(stat -c %s a.qkir)

# An archive whose intermediate member's header claims more than the file holds.
llvm-ar-19 rc trunc.a a.qkir
llvm-ar-19 rc ir.a a.qkir
head -c $(($(stat -c %s trunc.a) - 10)) trunc.a >trunc-cut.a

# Object-only input: an object with a .gnu_object_only section holding a
# plain object, and intermediate code the plugin claims.
printf '.globl extra\nextra:\n  ret\n' | llvm-mc-19 -triple=riscv64 -filetype=obj -o extra.o -
printf '.section .gnu.lto_.lto.qk,"",@progbits\n.ascii "QKIR\\ndef extra_ir\\n"\n.byte 0\n' |
  llvm-mc-19 -triple=riscv64 -filetype=obj -o ir-part.o -
llvm-objcopy-19 --add-section .gnu_object_only=extra.o ir-part.o mixed.o 2>/dev/null ||
  fail "cannot make mixed.o"

P=(-plugin "$tp")
# name | rc | arguments | lines that must appear (stdout and stderr joined), ';'-separated
cases=(
  "claim v1|0|${P[*]} -o prog start.o a.qkir|tp: claim a.qkir offset 0 size $size_a fd same known_used -1;tp: add_symbols status 0;tp: all symbols read;tp: resolution helper 2;tp: resolution only_ir 3;tp: resolution puts_never 1;tp: obj helper.o status 0;tp: cleanup;tp: cleanup sees a.qkir fd -1"
  "traced resolutions|0|${P[*]} --verbose=2 -o prog start.o a.qkir|qk: a.qkir (symbol from plugin): symbol \`helper' definition: DEF, visibility: DEFAULT, resolution: PREVAILING_DEF"
  "claim v2 hook|0|${P[*]} -plugin-opt=claim=v2 -o prog start.o a.qkir|known_used 1;tp: resolution helper 2"
  "both hooks: v2 preferred|0|${P[*]} -plugin-opt=claim=both -o prog start.o a.qkir|known_used 1"
  "get_symbols v1|0|${P[*]} -plugin-opt=symbols=v1 -shared -o lib.so start.o a.qkir|tp: resolution only_ir 2"
  "get_symbols v2 shared|0|${P[*]} -shared -o lib.so start.o a.qkir|tp: resolution only_ir 9;output 2"
  "output kinds|0|${P[*]} -pie -o pie start.o a.qkir|output 3 name pie"
  "relocatable output|0|${P[*]} -r -o part.o start.o a.qkir|output 0 name part.o;tp: resolution only_ir 9"
  "symbol kinds|0|${P[*]} -o prog start.o kinds.qkir|tp: resolution cbuf 3;tp: resolution maybe 1;tp: resolution secret 3"
  "add_input_library and library path|0|${P[*]} -o prog start.o lib.qkir|tp: lib helperlib status 0;tp: libpath libdir status 0"
  "pass-through options|0|${P[*]} -plugin-opt=-pass-through=-lc -plugin-opt=--pass-through=-lm -plugin-opt=view -o prog start.o a.qkir|tp: option view;!pass-through"
  "view twice|0|${P[*]} -plugin-opt=view -o prog start.o a.qkir|tp: view same"
  "message levels|1|${P[*]} -plugin-opt=messages -o prog start.o a.qkir|tp: info x 42 text %F;qk: warning: tp: warning 1;qk: error: tp: error 2"
  "fatal message|1|${P[*]} -plugin-opt=fatal -o prog start.o a.qkir|qk: error: tp: fatal stop;!tp: all symbols read"
  "onload fails|1|${P[*]} -plugin-opt=fail=onload -o prog start.o a.qkir|qk: $tp: plugin error: 3"
  "claim fails|1|${P[*]} -plugin-opt=fail=claim -o prog start.o a.qkir|qk: $tp: plugin reported error claiming file"
  "all-symbols-read fails|1|${P[*]} -plugin-opt=fail=read -o prog start.o a.qkir|qk: $tp: plugin reported error after all symbols read"
  "plugin aborts claiming|1|${P[*]} -plugin-opt=abort=claim -o prog start.o a.qkir|qk: $tp: plugin stopped the link (abort) while reading a.qkir;!tp: all symbols read"
  "plugin aborts compiling|1|${P[*]} -plugin-opt=abort=read -o prog start.o a.qkir|tp: all symbols read;qk: $tp: plugin stopped the link (abort) while compiling (last input read: a.qkir)"
  "plugin aborts on an archive member|1|${P[*]} -plugin-opt=abort=claim -o prog start.o --whole-archive ir.a|qk: $tp: plugin stopped the link (abort) while reading ir.a(a.qkir)"
  "cleanup fails|0|${P[*]} -plugin-opt=fail=cleanup -o prog start.o a.qkir|qk: $tp: error in plugin cleanup: 3 (ignored)"
  "unknown symbol kind|1|${P[*]} -plugin-opt=badkind -o prog start.o a.qkir|tp: add_symbols status 3;plugin reported error claiming file"
  "duplicate plugin|0|${P[*]} -plugin-opt=view ${P[*]} -plugin-opt=claim=v2 -o prog start.o a.qkir|qk: $tp: duplicated plugin;tp: option view;tp: option claim=v2;known_used 1"
  "option before plugin|1|-plugin-opt=view ${P[*]} -o prog start.o a.qkir|qk: bad -plugin-opt option"
  "plugin that cannot load|1|-plugin ./no-such-plugin.so -o prog start.o|qk: ./no-such-plugin.so: error loading plugin: "
  "truncated archive member|1|${P[*]} -o prog start.o --whole-archive trunc-cut.a|undefined reference to \`helper';!tp: claim"
  "names freed after add_symbols|0|${P[*]} -plugin-opt=scribble --cref -Map=scribble.map -o prog start.o a.qkir|tp: obj helper.o status 0;helper  *helper.o"
  "object-only input|0|${P[*]} --verbose -o prog start.o a.qkir mixed.o|.obj-only.o;tp: resolution extra_ir 3"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name want_rc args lines <<<"$row"
  rm -f prog pie lib.so part.o
  # shellcheck disable=SC2086
  run qk $args
  both="$out"$'\n'"$err"
  [ "$rc" -eq "$want_rc" ] || fail "$name: exit $rc, expected $want_rc: $err"
  case "$err$out" in
  *AddressSanitizer* | *"runtime error"* | *"internal error"* | *"assertion fail"*)
    fail "$name: $err"
    ;;
  esac
  IFS=';' read -r -a wanted <<<"$lines"
  # grep reads the output from a here-string, not a pipe: `grep -q` stops at
  # the first match, and printf writing the rest into the closed pipe would
  # die of SIGPIPE, failing the pipeline under pipefail.
  for line in "${wanted[@]}"; do
    if [ "${line#!}" != "$line" ]; then
      grep -qF -- "${line#!}" <<<"$both" && fail "$name: printed '${line#!}'"
    elif [ "${line#*  \*}" != "$line" ]; then
      grep -q -- "$line" <<<"$both" || grep -q -- "$line" scribble.map 2>/dev/null ||
        fail "$name: no line matching '$line'"
    else
      grep -qF -- "$line" <<<"$both" || fail "$name: no line '$line' in: $both"
    fi
  done
  if [ "$want_rc" -eq 0 ] && [ -f prog ]; then
    qemu-riscv64 ./prog || fail "$name: the program exited with $?"
  fi
  if [ "$want_rc" -ne 0 ] && [ -e prog ]; then fail "$name: output left behind"; fi
  leftovers=$(ls -A | grep -e '^\.prog\.qk-' -e '^\.lib\.so\.qk-' -e '^\.part\.o\.qk-' -e '^\.pie\.qk-')
  [ -z "$leftovers" ] || fail "$name: temporary output left behind: $leftovers"
  rm -f .prog.qk-* .lib.so.qk-* .part.o.qk-* .pie.qk-*
done

[ "$failures" -eq 0 ] || exit 1
echo "plugin_host: all passed"
