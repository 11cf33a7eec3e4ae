#!/usr/bin/env bash
# Errors in the linker command language, through each way qk reads it: -T
# scripts and the files they INCLUDE, version scripts, dynamic lists, MRI
# scripts, section-ordering files and --defsym. A syntax error names the file
# and line where the scanner stood and ends the run with status 1; a failure
# of the scanner itself ends it with status 2. Messages begin with the
# program name as invoked, so qk is run by name from PATH.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# expect NAME STATUS STDERR: the last run's status and standard error, exactly.
expect() {
  [[ $rc == "$2" ]] || fail "$1: status $rc, expected $2 (stderr: $err)"
  [[ $err == "$3" ]] || fail "$1: stderr"$'\n'"$err"$'\n'"expected"$'\n'"$3"
}

# --- one case per form of input ----------------------------------------------
printf 'SECTIONS\n{\n  .text : { *(.text) }\n  .data : { *(.data) } } }\n' >bad.ld
run qk -T bad.ld
expect "-T script" 1 "qk:bad.ld:4: syntax error"

# The end of the outermost input is line 0.
printf 'SECTIONS {\n  .text : {\n' >open.ld
run qk -T open.ld
expect "-T script ending early" 1 "qk:open.ld:0: syntax error"

# The error is in the included file, which the message names.
printf 'x = 1;\n\nSECTIONS { .a : { *(.a) } ; }\n' >inc.ld
printf 'ENTRY(_start)\nINCLUDE inc.ld\n' >top.ld
run qk -T top.ld
expect "INCLUDE" 1 "qk:inc.ld:3: syntax error"

printf 'VERS_1 {\n  global: foo;\n  local: *\n};\n' >bad.ver
run qk --version-script bad.ver
expect "version script" 1 "qk:bad.ver:4: syntax error in VERSION script"

printf '{\n  foo;\n  bar\n};\n' >bad.dyn
run qk --dynamic-list=bad.dyn
expect "dynamic list" 1 "qk:bad.dyn:4: syntax error in dynamic list"

printf '* a comment\nEXTERN a\nSECT .text ,\n' >bad.mri
run qk -c bad.mri
expect "MRI script" 1 "qk:bad.mri:4: syntax error in MRI style script"

printf '.text : { *(.text.hot) }\n.data { }\n' >bad.order
run qk --section-ordering-file bad.order x.o
expect "section-ordering file" 1 "qk:bad.order:2: syntax error in section-ordering-file script"

# --defsym texts are named "--defsym" and counted from 1 as their line.
run qk --defsym a=1 --defsym 'b=2)'
expect "--defsym" 1 "qk:--defsym:2: syntax error"

# --- the scanner's own messages ----------------------------------------------
printf 'x = 1;\n/* never closed\n' >comment.ld
run qk -T comment.ld
expect "EOF in comment" 1 "qk: EOF in comment"

printf 'INCLUDE loop.ld\n' >loop.ld
printf 'x = 1;\nINCLUDE loop.ld\n' >outer.ld
run qk -T outer.ld
expect "self inclusion" 1 ":includes nested too deeply"

# An invalid character is skipped with a warning; the script is read on
# (the run then stops for want of input files).
printf 'x = 1;\n@ y = 2;\n' >char.ld
run qk -T char.ld
expect "invalid character" 1 "qk:char.ld:2: ignoring invalid character \`@' in script
qk: no input files"

# A scanner that cannot grow its buffer ends the run with status 2 at once.
# A stand-in allocator refuses to resize blocks to 1 MiB or more, and the
# script is a single name of 2 MiB, which the scanner must hold whole. (A
# ThreadSanitizer build's allocator takes the calls before any stand-in.)
under_tsan() { grep -q '^QK_TSAN:BOOL=ON' "$QK_BUILD_DIR/CMakeCache.txt" 2>/dev/null; }
cat >shim.c <<'SHIM'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
void *realloc(void *block, size_t size) {
  static void *(*next)(void *, size_t);
  if (next == NULL) next = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
  return size >= (1u << 20) ? NULL : next(block, size);
}
SHIM
if under_tsan; then
  echo "scanner out of memory: not checked under ThreadSanitizer"
elif clang-19 -shared -fPIC -fuse-ld=lld -o shim.so shim.c -ldl; then
  head -c $((2 << 20)) /dev/zero | tr '\0' 'a' >huge.ld
  run env LD_PRELOAD="$tmp/shim.so" qk -T huge.ld
  expect "scanner out of memory" 2 "fatal error - scanner input buffer overflow"
else
  fail "cannot build the allocator stand-in"
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
