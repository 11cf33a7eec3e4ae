# Shared set-up of the end-to-end scripts, sourced after `set -uo pipefail`:
# the built qk first on PATH (messages begin with the program name as
# invoked, so qk is run by name), no emulation or target from the caller's
# environment, a scratch directory to work in, and a few helpers.
: "${QK_BUILD_DIR:?}"
export PATH="$QK_BUILD_DIR:$PATH"
unset QKEMULATION VEMOTARGET
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: runs a command, leaving its stdout, stderr and status in out, err, rc.
run() {
  "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# rv_start_object FILE [TRIPLE]: a small object whose _start exits with status 0
# (riscv64 unless another triple is given).
rv_start_object() {
  printf '.globl _start\n_start:\n  li a0, 0\n  li a7, 93\n  ecall\n' |
    llvm-mc-19 -triple="${2:-riscv64}" -filetype=obj -o "$1" - || fail "cannot assemble $1"
}

# build OUTPUT ARGS...: links OUTPUT through the compiler driver of the
# script's `cc` array; the link must succeed and print nothing (the C
# library's crt files without a stack note draw no notice either).
build() {
  local output=$1
  shift
  rm -f "$output"
  run "${cc[@]}" -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "link $output: exit $rc: $err"
  [ -z "$err" ] || fail "link $output: said '$err'"
}

# same_for_all_threads NAME ARGS...: the link's status, messages and output
# (always named linked: the messages may name it) with the default threads and
# with 2, 3, 8 and 16 are those of --threads=1, whose status and messages are
# left in rc and err and whose output, if any, in NAME.
same_for_all_threads() {
  local name=$1
  shift
  rm -f linked "$name"
  run qk --threads=1 -o linked "$@"
  local rc1=$rc err1=$err
  [ ! -e linked ] || mv linked "$name"
  for threads in default 2 3 8 16; do
    local opt=()
    [ "$threads" = default ] || opt=(--threads=$threads)
    rm -f linked
    run qk "${opt[@]}" -o linked "$@"
    [ "$rc" -eq "$rc1" ] || fail "$name, $threads threads: exit $rc, one thread $rc1"
    [ "$err" = "$err1" ] || fail "$name, $threads threads: said
$err
one thread said
$err1"
    if [ -e "$name" ]; then
      cmp -s "$name" linked || fail "$name, $threads threads: output differs"
    elif [ -e linked ]; then
      fail "$name, $threads threads: left an output the one-thread link did not"
    fi
  done
  rc=$rc1 err=$err1
}

# sanitizer_build: whether qk is a sanitizer or fuzzing build, whose run
# time changes what memory it takes.
sanitizer_build() {
  grep -qE '^QK_(TSAN|SANITIZE|FUZZ):BOOL=ON' "$QK_BUILD_DIR/CMakeCache.txt" 2>/dev/null
}
