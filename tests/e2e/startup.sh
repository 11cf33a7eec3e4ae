#!/usr/bin/env bash
# Start-up of the built qk: the version options, "no input files", the choice
# of emulation (-m, QKEMULATION, VEMOTARGET), @file arguments, --verbose, the
# map and dependency files, unsupported -z keywords, and how errors decide
# the exit status. Messages begin with the program name as invoked, so qk is
# run by name from PATH.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rv_start_object x.o
rv_start_object x32.o riscv32

# expect NAME STATUS STDOUT STDERR: the last run's results, exactly.
expect() {
  [[ $rc == "$2" ]] || fail "$1: status $rc, expected $2 (stderr: $err)"
  [[ $out == "$3" ]] || fail "$1: stdout"$'\n'"$out"$'\n'"expected"$'\n'"$3"
  [[ $err == "$4" ]] || fail "$1: stderr"$'\n'"$err"$'\n'"expected"$'\n'"$4"
}

banner="vemo qk (vemo marlix) 2.44"
emulations="  Supported emulations:
   elf64lriscv
   elf32lriscv
   elf64briscv
   elf32briscv"

# --- version options ---------------------------------------------------------
run qk --version
[[ $rc == 0 && $err == "" ]] || fail "--version: status $rc, stderr $err"
[[ $(head -n1 <<<"$out") == "$banner" ]] || fail "--version: first line $out"
[[ $(wc -l <<<"$out") == 3 ]] || fail "--version: a notice of two lines expected: $out"

run qk -v
expect "-v alone" 0 "$banner" ""
run qk -v x.o
expect "-v with an input goes on with the link" 0 "$banner" ""
run qk -V
expect "-V" 0 "$banner
$emulations" ""

# --- no input files ------------------------------------------------------------
run qk
expect "no arguments" 1 "" "qk: no input files"
run qk -o out
expect "options but no input" 1 "" "qk: no input files"
run qk -z foo
expect "unsupported options are reported before stopping" 1 "" "qk: warning: -z foo ignored
qk: no input files"

# --- output format and emulation choice ------------------------------------
while IFS='|' read -r env args expected; do
  # shellcheck disable=SC2086
  run env $env qk $args --print-output-format
  expect "format with [$env] [$args]" 0 "$expected" ""
done <<'CASES'
X=1||elf64-littleriscv
X=1|-m elf32lriscv|elf32-littleriscv
X=1|-melf64briscv|elf64-bigriscv
X=1|-m pqkelf32briscv|elf32-bigriscv
QKEMULATION=elf32lriscv||elf32-littleriscv
QKEMULATION=elf32lriscv|-m elf64briscv|elf64-bigriscv
X=1|-m elf32lriscv -m elf32briscv|elf32-bigriscv
VEMOTARGET=elf32-little||elf64-littleriscv
VEMOTARGET=elf32-little|-m elf32briscv|elf32-bigriscv
CASES

run qk -m elf64ppc x.o
expect "unknown emulation" 1 "" "qk: unrecognised emulation mode: elf64ppc
Supported emulations: elf64lriscv elf32lriscv elf64briscv elf32briscv"
run env QKEMULATION=i386 qk x.o
expect "unknown emulation from the environment" 1 "" "qk: unrecognised emulation mode: i386
Supported emulations: elf64lriscv elf32lriscv elf64briscv elf32briscv"
run qk x.o -m
expect "-m without a name" 1 "" "qk: missing argument to -m"

# --- @file arguments -----------------------------------------------------------
printf -- '-m elf32lriscv\n' >rsp-inner
printf -- '@rsp-inner "--print-output-format"\n' >rsp
run qk @rsp
expect "@file, nested, seen by the emulation choice" 0 "elf32-littleriscv" ""
printf -- '-v\n' >rsp-v
run qk @rsp-v
expect "@file with a lone -v" 0 "$banner" ""

# --- --verbose -------------------------------------------------------------------
separator="=================================================="
run qk --verbose
[[ $rc == 0 && $err == "" ]] || fail "--verbose: status $rc, stderr $err"
mapfile -t lines <<<"$out"
[[ ${lines[0]} == "$banner" ]] || fail "--verbose: banner: ${lines[0]}"
[[ ${lines[6]} == "using internal linker script:" ]] || fail "--verbose: script line: ${lines[6]}"
[[ ${lines[7]} == "$separator" ]] || fail "--verbose: separator: ${lines[7]}"
[[ ${lines[8]} == "/* Script for"* ]] || fail "--verbose: script text: ${lines[8]}"
[[ ${lines[-1]} == "$separator" ]] || fail "--verbose: closing separator: ${lines[-1]}"
[[ $out != *"mode elf64lriscv"* ]] || fail "--verbose without inputs names the mode"

run qk --verbose -m elf32lriscv x32.o
[[ $rc == 0 ]] || fail "--verbose x32.o: status $rc: $err"
grep -qx "qk: mode elf32lriscv" <<<"$out" || fail "--verbose x32.o: no mode line: $out"

# --- map and dependency files ------------------------------------------------
run qk -Map "$tmp/out.map" x.o
expect "-Map" 0 "" ""
[[ -f $tmp/out.map ]] || fail "-Map did not make the map file"
run qk -Map "$tmp/no/such/dir/out.map" x.o
expect "-Map in a missing directory" 1 "" "qk: cannot open map file $tmp/no/such/dir/out.map: No such file or directory"

run qk --dependency-file="$tmp/deps" -o prog x.o
expect "--dependency-file" 0 "" ""
[[ $(cat "$tmp/deps") == "prog: \\
  x.o

x.o:" ]] || fail "dependency file: $(cat "$tmp/deps")"
run qk --dependency-file="$tmp/no/such/deps" x.o
expect "--dependency-file in a missing directory" 1 "" "qk: cannot open dependency file $tmp/no/such/deps: No such file or directory"

# --- warnings, errors and the exit status ---------------------------------------
run qk -z foo x.o
expect "unknown -z keyword" 0 "" "qk: warning: -z foo ignored"
run qk -z foo --fatal-warnings x.o
expect "unknown -z keyword, fatal warnings" 1 "" "qk: error: unsupported option: -z foo"
run qk -z foo --no-warnings x.o
expect "unknown -z keyword, no warnings" 0 "" ""

run qk --retain-symbols-file="$tmp/missing" x.o
expect "an error fails the link" 1 "" "qk: $tmp/missing: No such file or directory"
run qk --verbose=1 --retain-symbols-file="$tmp/missing" -o prog x.o
[[ $rc == 1 ]] || fail "error under --verbose: status $rc"
[[ $(tail -n1 <<<"$out") == "qk: link errors found, deleting executable \`prog'" ]] ||
  fail "error under --verbose: $(tail -n1 <<<"$out")"
run qk --noinhibit-exec --retain-symbols-file="$tmp/missing" x.o
expect "--noinhibit-exec keeps going" 0 "" "qk: $tmp/missing: No such file or directory"

run qk --stats x.o
[[ $rc == 0 && $out == "" ]] || fail "--stats: status $rc, stdout $out"
[[ $err =~ ^qk:\ total\ time\ in\ link:\ [0-9]+\.[0-9]{6}$ ]] || fail "--stats: $err"

# --- the sysroot pre-scan ----------------------------------------------------------
run qk --sysroot=/first --sysroot=/second --print-sysroot
expect "the last --sysroot wins" 0 "/second" ""
run qk --sysroot=/ --print-sysroot
expect "a sysroot of / is none" 0 "" ""

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "startup: ok"
