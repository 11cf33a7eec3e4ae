#!/usr/bin/env bash
# Finding and loading inputs, end to end: -L order and the files a search
# skips (another machine's archive, a script for another output format),
# the -l name forms, input files that are scripts (INPUT, GROUP, AS_NEEDED),
# the sysroot, input remapping, the messages and hints for a library that is
# not found, and the error-handling script. Each link that should work is
# run under qemu: the program exits with the status its helpers chose.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# expect NAME STATUS STDERR: the last run's status and standard error, exactly.
expect() {
  [[ $rc == "$2" ]] || fail "$1: status $rc, expected $2 (stderr: $err)"
  [[ $err == "$3" ]] || fail "$1: stderr"$'\n'"$err"$'\n'"expected"$'\n'"$3"
}
# runs NAME PROGRAM STATUS: the linked program exits with STATUS under qemu.
runs() {
  [[ -x $2 ]] || { fail "$1: no output $2"; return; }
  qemu-riscv64 "$2"
  local status=$?
  [[ $status == "$3" ]] || fail "$1: program exit $status, expected $3"
}
cc() { clang-19 --target=riscv64-unknown-elf -c "$@" || fail "compiling $*"; }

# start.o exits with what helper returns; the helpers return 7, 9 and 11.
printf '.globl _start\n_start:\n  call helper\n  li a7, 93\n  ecall\n' >start.s
printf '.globl helper\nhelper:\n  li a0, 7\n  ret\n' >h7.s
printf '.globl helper\nhelper:\n  li a0, 9\n  ret\n' >h9.s
cc start.s -o start.o
cc h7.s -o h7.o
cc h9.s -o h9.o
mkdir -p x86 rv dirA dirB

# --- -L order, and the archive of another machine skipped -------------------
printf '.globl helper\nhelper:\n  ret\n' >x86.s
clang-19 --target=x86_64-linux-gnu -c x86.s -o x86/helper.o || fail "x86 object"
llvm-ar-19 rcs dirA/libhelp.a x86/helper.o
llvm-ar-19 rcs dirB/libhelp.a h7.o
run qk start.o -LdirA -LdirB -lhelp -o prog
expect "incompatible archive skipped" 0 "qk: skipping incompatible dirA/libhelp.a when searching for -lhelp"
runs "incompatible archive skipped" ./prog 7
run qk start.o -LdirA -LdirB -lhelp --no-warn-search-mismatch -o prog
expect "--no-warn-search-mismatch" 0 ""

# The first directory that has a fitting file wins.
llvm-ar-19 rcs dirA/libfirst.a h9.o
llvm-ar-19 rcs dirB/libfirst.a h7.o
run qk start.o -LdirB -LdirA -lfirst -o prog
expect "-L order" 0 ""
runs "-L order" ./prog 7

# --- a searched script for another output format is skipped too ------------
mkdir -p sc1 sc2
printf 'OUTPUT_FORMAT(elf32-littleriscv)\nINPUT(h9.o)\n' >sc1/libscr.a
printf 'OUTPUT_FORMAT("elf64-littleriscv")\nINPUT(%s/h7.o)\n' "$PWD" >sc2/libscr.a
run qk start.o -Lsc1 -Lsc2 -lscr -o prog
expect "script for another format" 0 "qk: skipping incompatible sc1/libscr.a when searching for -lscr"
runs "script for another format" ./prog 7

# --- -l:NAME opens exactly that name ----------------------------------------
cp dirB/libhelp.a dirB/helpers.lib
run qk start.o -LdirB -l:helpers.lib -o prog
expect "-l:name" 0 ""
runs "-l:name" ./prog 7

# --- input files that are scripts -------------------------------------------
# Two archives that need each other, in a GROUP named by an input script.
printf '.globl helper\nhelper:\n  tail half\n' >g1.s
printf '.globl half\nhalf:\n  tail rest\n' >g2.s
printf '.globl rest\nrest:\n  li a0, 11\n  ret\n' >g3.s
cc g1.s -o g1.o
cc g2.s -o g2.o
cc g3.s -o g3.o
mkdir -p grp
llvm-ar-19 rcs grp/liba.a g1.o g3.o
llvm-ar-19 rcs grp/libb.a g2.o
printf '/* the program */\nINPUT(start.o)\nGROUP(liba.a libb.a)\n' >grp/link.txt
cp start.o grp/
run qk grp/link.txt -o prog
expect "GROUP in an input script" 0 ""
runs "GROUP in an input script" ./prog 11
# Without the group, libb.a's need of liba.a is not met.
run qk start.o grp/liba.a grp/libb.a -o prog
[[ $rc == 1 && $err == *"undefined reference to \`rest'"* ]] ||
  fail "archives out of a group: status $rc, stderr $err"
[[ -e prog ]] && fail "archives out of a group: output left behind"

printf 'INPUT(start.o AS_NEEDED(h9.o))\n' >needed.txt
run qk needed.txt -o prog
expect "AS_NEEDED in INPUT" 0 ""
runs "AS_NEEDED in INPUT" ./prog 9

printf 'SECTIONS { .text : { *(.text) } }\n' >forgot.t
run qk start.o h7.o forgot.t -o prog
[[ $err == "qk: warning: forgot.t contains output sections; did you forget -T?" ]] ||
  fail "did you forget -T: $err"

# --- the sysroot --------------------------------------------------------------
mkdir -p root/lib root/objs
cp h9.o root/objs/
llvm-ar-19 rcs root/lib/libsys.a h7.o
printf 'INPUT(=/objs/h9.o)\n' >sys.txt
run qk --sysroot="$PWD/root" start.o sys.txt -o prog
expect "= in INPUT" 0 ""
runs "= in INPUT" ./prog 9
run qk --sysroot="$PWD/root" start.o -L=/lib -lsys -o prog
expect "-L=" 0 ""
runs "-L=" ./prog 7

# --- remapping ----------------------------------------------------------------
run qk start.o --remap-inputs=missing.o=h9.o missing.o -o prog
expect "--remap-inputs" 0 ""
runs "--remap-inputs" ./prog 9
printf '# drop scratch inputs\n*.tmp /dev/null\nwanted.o = h7.o\n' >remap.txt
: >junk.tmp
run qk --verbose --remap-inputs-file=remap.txt start.o junk.tmp wanted.o -o prog
[[ $rc == 0 ]] || fail "--remap-inputs-file: status $rc ($err)"
[[ $out == *"remove input file 'junk.tmp' based upon pattern '*.tmp'"* &&
  $out == *"remap input file 'wanted.o' to 'h7.o'"* ]] || fail "--remap-inputs-file: $out"
runs "--remap-inputs-file" ./prog 7

# --- a library that is not found ----------------------------------------------
rm -f prog
cp dirB/libhelp.a dirB/nolib.a
run qk -static start.o -LdirB -lnolib -o prog
expect "missing library" 1 "qk: cannot find -lnolib: No such file or directory
qk: have you installed the static version of the nolib library ?
qk: note to link with dirB/nolib.a use -l:nolib.a or rename it to libnolib.a"
[[ -e prog ]] && fail "missing library: output left behind"

# Every missing input is named before the link stops.
run qk start.o gone1.o gone2.o -o prog
expect "two missing files" 1 "qk: cannot find gone1.o: No such file or directory
qk: cannot find gone2.o: No such file or directory"

# The error-handling script gets its arguments as they are: no shell.
printf '#!/bin/sh\nprintf "%%s|%%s\\n" "$1" "$2" >>handler.log\n' >handler
chmod +x handler
run qk start.o '-lodd name;touch pwned' --error-handling-script="$PWD/handler" -o prog
[[ $rc == 1 ]] || fail "error-handling script: status $rc"
[[ $(cat handler.log 2>/dev/null) == "missing-lib|-lodd name;touch pwned" ]] ||
  fail "error-handling script: $(cat handler.log 2>/dev/null)"
[[ -e pwned ]] && fail "error-handling script went through a shell"

exit $((failures > 0))
