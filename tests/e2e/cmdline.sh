#!/usr/bin/env bash
# The command line of the built qk: the --help text against its golden copy,
# one- and two-dash spellings and abbreviations of long options, ambiguous,
# unknown and incomplete options, grouped short letters, -z keywords with
# their errors and the warning for unknown ones, the thread count's options,
# @file arguments and the lines --verbose starts with. Messages begin with
# the program name as invoked, so qk is run by name from PATH.
set -uo pipefail
: "${QK_SOURCE_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rv_start_object x.o

# expect NAME STATUS STDOUT STDERR: the last run's results, exactly.
expect() {
  [[ $rc == "$2" ]] || fail "$1: status $rc, expected $2 (stderr: $err)"
  [[ $out == "$3" ]] || fail "$1: stdout"$'\n'"$out"$'\n'"expected"$'\n'"$3"
  [[ $err == "$4" ]] || fail "$1: stderr"$'\n'"$err"$'\n'"expected"$'\n'"$4"
}

usage="qk: use the --help option for usage information"

# --- help --------------------------------------------------------------------
qk --help >"$tmp/help.txt" 2>"$tmp/err"
rc=$?
[[ $rc == 0 && ! -s $tmp/err ]] || fail "--help: status $rc, stderr $(cat "$tmp/err")"
diff -u "$QK_SOURCE_DIR/tests/e2e/golden/help.txt" "$tmp/help.txt" ||
  fail "--help differs from tests/e2e/golden/help.txt"
# Abbreviated, and with one dash, it is the same option.
run qk -he
[[ $rc == 0 && $out == "$(cat "$tmp/help.txt")" ]] || fail "-he is not --help"

run qk --target-help
[[ $rc == 0 && $err == "" ]] || fail "--target-help: status $rc, stderr $err"
[[ $(head -n2 <<<"$out") == "elf64lriscv: 
  --relax-gp                  Perform GP relaxation" ]] || fail "--target-help: $out"
[[ $(grep -c -- '--check-uleb128 ' <<<"$out") == 4 ]] || fail "--target-help: four emulations"

# --- spellings of long options ----------------------------------------------
while read -r args; do
  # shellcheck disable=SC2086
  run qk $args
  expect "[$args]" 0 "elf64-littleriscv" ""
done <<'CASES'
--print-output-format
-print-output-format
--print-o
-print-output
--print-output-format -static -Bdynamic -call_shared -dn --no-pie -O2 -g -Qy -qmagic
--print-output-format --sort-common --sort-common=ascending --sort-section alignment
--print-output-format --hash-size=31 --hash-si=31 --max-cache-size=0x1000
--print-output-format -flto -flto-partition=one -fuse-qk=other --map-whole-files -plugin-save-temps
--print-output-format --demangle --demangle=rust --no-demangle -nostdlib -EL
--print-output-format --build-id --build-id=none -P x --depaudit=y --audit=z -Bgroup
CASES

# --- ambiguous, unknown and incomplete options --------------------------------
# (--hash-s matches both --hash-size and the emulation's --hash-style.)
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run qk $args x.o
  expect "[$args]" 1 "" "$message
$usage"
done <<'CASES'
--foo|qk: unrecognized option '--foo'
-k|qk: unrecognized option '-k'
--de|qk: unrecognized option '--de'
--no-w|qk: unrecognized option '--no-w'
--e|qk: unrecognized option '--e'
--hash-s=31|qk: unrecognized option '--hash-s=31'
--help=me|qk: unrecognized option '--help=me'
-sr|qk: unrecognized option '-sr'
CASES
run qk x.o --output
expect "--output without its file" 1 "" "qk: --output: missing argument
$usage"
run qk x.o -soname
expect "-soname without its name" 1 "" "qk: -soname: missing argument
$usage"

# -output is -o utput: the long form needs two dashes, the letter takes the rest.
run qk -output --verbose
[[ $rc == 0 ]] || fail "-output: status $rc: $err"

# --- grouped short letters -----------------------------------------------------
run qk -tx --print-output-format
expect "grouped letters" 0 "elf64-littleriscv" "qk: Warning: grouped short command line options are deprecated: -tx"
run qk -sofoo x.o
expect "a grouped letter that takes an argument" 1 "" "qk: Error: unable to disambiguate: -sofoo (did you mean --sofoo ?)"
run qk -rs x.o
expect "-r in a group" 1 "" "qk: unrecognised option: -rs"

# --- output kinds ----------------------------------------------------------------
for pair in "-shared -r" "-r -shared" "-Bshareable --relocatable"; do
  # shellcheck disable=SC2086
  run qk $pair x.o
  expect "[$pair]" 1 "" "qk: -r and -shared may not be used together"
done
run qk -pie -Ur x.o
expect "-pie then -Ur" 1 "" "qk: -r and -pie may not be used together"
run qk --end-group x.o
expect "--end-group first" 1 "" "qk: group ended before it began (--help for usage)"
run qk --start-group x.o
expect "--start-group left open" 0 "" "qk: missing --end-group; added as last command line option"
run qk -F libf.so x.o
expect "-F without -shared" 1 "" "qk: -F may not be used without -shared"

# --- -z keywords -----------------------------------------------------------------
run qk -z defs -z muldefs -z now -z relro -z max-page-size=0x1000 -z common-page-size=0 \
  -z stack-size=0 -z start-stop-visibility=hidden -z start-stop-gcx -znoexecstack \
  -z text -z notext -z nosectionheader -z sectionheader x.o
expect "known -z keywords" 0 "" ""
run qk -z foo -zbar x.o
expect "unknown -z keywords" 0 "" "qk: warning: -z foo ignored
qk: warning: -z bar ignored"
run qk --fatal-warnings -z foo x.o
expect "unknown -z keyword, fatal warnings" 1 "" "qk: error: unsupported option: -z foo"
while IFS='|' read -r keyword message; do
  run qk -z "$keyword" x.o
  expect "-z $keyword" 1 "" "$message"
done <<'CASES'
max-page-size=0x3|qk: invalid maximum page size `0x3'
max-page-size=4096x|qk: invalid maximum page size `4096x'
common-page-size=100|qk: invalid common page size `100'
stack-size=-1|qk: invalid stack size `-1'
start-stop-visibility=hiddenx|qk: invalid visibility in `-z start-stop-visibility=hiddenx'; must be default, internal, hidden, or protected
CASES
run qk -z nosectionheader -r x.o
expect "-z nosectionheader with -r" 1 "" "qk: -r and -z nosectionheader may not be used together"
run qk --hash-style=md5 x.o
expect "bad hash style" 1 "" "qk: invalid hash style \`md5'"

# --- threads -----------------------------------------------------------------------
# Any thread count links the same bytes; a count below one or not a number is refused.
printf '.globl f\nf: ret\n' | llvm-mc-19 -triple=riscv64 -filetype=obj -o f.o - || fail "f.o"
for threads in "" --threads=1 --threads=3 -threads=2 --no-threads "--threads 16"; do
  # shellcheck disable=SC2086
  run qk $threads x.o f.o -o "threads$threads.out"
  expect "[$threads]" 0 "" ""
  cmp -s threads.out "threads$threads.out" || fail "$threads: output differs from the default's"
done
while IFS='|' read -r args message; do
  rm -f bad-threads.out
  # shellcheck disable=SC2086
  run qk $args x.o -o bad-threads.out
  expect "[$args]" 1 "" "$message"
  [[ ! -e bad-threads.out ]] || fail "$args: output left behind"
done <<'CASES'
--threads=0|qk: invalid number of threads `0'
--threads=x|qk: invalid number of threads `x'
--threads=|qk: invalid number of threads `'
--threads=-2|qk: invalid number of threads `-2'
CASES
run qk --threads x.o
expect "--threads without its count" 1 "" "qk: invalid number of threads \`x.o'"
# Enough inputs with relocated sections for relaxation's helper thread: with
# one thread the link starts no thread at all, with two it does, and both
# write the same bytes.
for i in $(seq 70); do
  printf '.globl f%s\nf%s: call _start\n.section .debug_x,"",@progbits\n.dword f%s\n' "$i" "$i" "$i" |
    llvm-mc-19 -triple=riscv64 -mattr=+relax -filetype=obj -o "many$i.o" - || fail "many$i.o"
done
if command -v strace >/dev/null; then
  for threads in 1 2; do
    strace -f -qq -e trace=clone,clone3 -o "clones$threads" qk --threads=$threads x.o many*.o \
      -o "many$threads.out" || fail "--threads=$threads: the link failed"
  done
  [[ ! -s clones1 ]] || fail "--threads=1 started threads: $(cat clones1)"
  [[ -s clones2 ]] || fail "--threads=2 started no thread"
  cmp -s many1.out many2.out || fail "--threads=1 and --threads=2 differ"
fi

# --- @file arguments ---------------------------------------------------------------
# Quotes and backslashes group words; options and inputs keep their order.
printf '%s\n' "-z 'foo bar' -z" 'baz\ qux' >rsp
run qk @rsp x.o
expect "@file with quoting" 0 "" "qk: warning: -z foo bar ignored
qk: warning: -z baz qux ignored"
printf '%s\n' '--print-output-format' >rsp-inner
printf '%s\n' '@rsp-inner -tx' >rsp-outer
run qk @rsp-outer
expect "nested @file" 0 "elf64-littleriscv" "qk: Warning: grouped short command line options are deprecated: -tx"
printf '%s\n' '--foo' >rsp-bad
run qk @rsp-bad x.o
expect "unknown option from an @file" 1 "" "qk: unrecognized option '--foo'
$usage"

# --- --verbose ------------------------------------------------------------------------
banner="vemo qk (vemo marlix) 2.44"
separator="=================================================="
for verbose in --verbose --verbose=2 -verbose; do
  run qk $verbose
  [[ $rc == 0 && $err == "" ]] || fail "$verbose: status $rc, stderr $err"
  mapfile -t lines <<<"$out"
  expected_start=("$banner" "  Supported emulations:" "   elf64lriscv" "   elf32lriscv"
    "   elf64briscv" "   elf32briscv" "using internal linker script:" "$separator")
  for i in "${!expected_start[@]}"; do
    [[ ${lines[i]} == "${expected_start[i]}" ]] ||
      fail "$verbose: line $i is '${lines[i]}', expected '${expected_start[i]}'"
  done
  [[ ${lines[-1]} == "$separator" ]] || fail "$verbose: last line ${lines[-1]}"
done
run qk --verbose=x
expect "--verbose with a bad level" 1 "$banner
  Supported emulations:
   elf64lriscv
   elf32lriscv
   elf64briscv
   elf32briscv" "qk: invalid number \`x'"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "cmdline: ok"
