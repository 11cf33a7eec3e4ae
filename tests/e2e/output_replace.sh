#!/usr/bin/env bash
# The output appears under its name only once the link has succeeded: a link
# killed while it writes leaves neither the output nor its temporary file, a
# failed link leaves neither, a program running from the old file keeps
# running while it is relinked, the new file gets the mode a new file gets,
# an output that is not a plain file (/dev/null) is written in place, and a
# large old output goes whatever the number of threads.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

# leftovers DIR: the temporary files of outputs left in DIR (hidden or not).
leftovers() { find "$1" -maxdepth 1 -name '*.qk-*' | sort; }

# prog WORD DELAY: a static rv64 program that prints WORD, sleeps DELAY
# seconds, prints WORD again (code only reached after the sleep) and exits
# with status 0.
prog() {
  cat >"$1.s" <<EOF
  .globl _start
_start:
  li a0, 1
  la a1, msg
  li a2, ${#1} + 1
  li a7, 64           # write
  ecall
  la a0, ts
  li a1, 0
  li a7, 101          # nanosleep
  ecall
  li a0, 1
  la a1, msg
  li a2, ${#1} + 1
  li a7, 64           # write
  ecall
  li a0, 0
  li a7, 93           # exit
  ecall
  .data
ts: .dword $2, 0
msg: .ascii "$1\n"
EOF
  llvm-mc-19 -triple=riscv64 -filetype=obj -o "$1.o" "$1.s" || fail "cannot assemble $1"
}

# 1. Killed while writing: a 256 MiB section takes long enough to write that
# the temporary is seen before the link ends. SIGTERM, SIGINT, SIGHUP and
# SIGABRT alike.
mkdir big
rv_start_object big/start.o
printf 'SECTIONS { .text : { *(.text) } .data : { BYTE(1) . += 0x10000000; } }\n' >big/big.ld
# Starts the big link with ARGS in the background (pid), its messages in
# big/err, and waits until its temporary file shows (seen=1) or it ends.
# A background job of a script starts with SIGINT ignored, which qk
# respects: the job gets the default disposition back first.
start_interruptible_link() {
  python3 -c 'import os, signal, sys
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP): signal.signal(s, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' qk "$@" -o big/out -T big/big.ld big/start.o 2>big/err &
  pid=$!
  seen=
  for _ in $(seq 1 2000); do
    if [ -n "$(leftovers big)" ]; then
      seen=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
}
for sig in TERM INT HUP ABRT; do
  start_interruptible_link
  kill -s "$sig" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  if [ -z "$seen" ]; then
    fail "SIG$sig: the link ended (status $status) before its temporary file was seen"
    rm -f big/out
    continue
  fi
  [[ $(cat big/err) != *.qk-* ]] || fail "SIG$sig: a message named the temporary: $(cat big/err)"
  # The shell reports death by a signal as 128 + its number.
  [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: status $status: $(cat big/err)"
  [ ! -e big/out ] || fail "SIG$sig: an interrupted link left big/out"
  [ -z "$(leftovers big)" ] || fail "SIG$sig: an interrupted link left $(leftovers big)"
done

# Interrupted where an old output was, on one thread and on several, with a
# small and a large old output: the old output goes as the link starts,
# whatever the count and the size.
for threads in 1 4; do
  for size in 1 6000000; do
    head -c "$size" /dev/zero >big/out
    start_interruptible_link --threads=$threads
    kill -s TERM "$pid" 2>/dev/null
    wait "$pid"
    [ -n "$seen" ] || fail "old output of $size bytes, $threads threads: the link ended first"
    [ ! -e big/out ] ||
      fail "old output of $size bytes, $threads threads: an interrupted link left the old output"
    [ -z "$(leftovers big)" ] || fail "old output, $threads threads: left $(leftovers big)"
    rm -f big/out
  done
done

# An uninterrupted run of the same link finishes, with only the output left.
run qk -o big/out -T big/big.ld big/start.o
[ "$rc" -eq 0 ] || fail "big link: exit $rc: $err"
[ "$(stat -c %s big/out 2>/dev/null || echo 0)" -gt $((0x10000000)) ] || fail "big link: output too small"
[ -z "$(leftovers big)" ] || fail "big link: left $(leftovers big)"
rm -f big/out

# 2. A failed link leaves no output and no temporary, also where a previous
# link had made the output.
mkdir fail
printf '.globl _start\n_start: call missing\n' | llvm-mc-19 -triple=riscv64 -filetype=obj -o fail/u.o -
for before in none old; do
  [ "$before" = old ] && echo old >fail/out
  run qk -o fail/out fail/u.o
  [ "$rc" -eq 1 ] || fail "failed link ($before): exit $rc"
  [[ $err == *"undefined reference to \`missing'"* ]] || fail "failed link ($before): said '$err'"
  [ ! -e fail/out ] || fail "failed link ($before): left fail/out"
  [ -z "$(leftovers fail)" ] || fail "failed link ($before): left $(leftovers fail)"
done

# 3. Relinking over a program that is running: the running one finishes as
# it was, the new file is the new program, with the mode of a new file.
mkdir runs
(cd runs && prog old 1 && prog new 0)
run qk -o runs/p runs/old.o
[ "$rc" -eq 0 ] || fail "link old: exit $rc: $err"
qemu-riscv64 runs/p >runs/old.out 2>&1 &
old_pid=$!
# Relinked once the old program is running (it has printed its first word).
for _ in $(seq 1 1000); do
  [ -s runs/old.out ] && break
  sleep 0.01
done
run qk -o runs/p runs/new.o
[ "$rc" -eq 0 ] || fail "relink while running: exit $rc: $err"
wait "$old_pid"
old_status=$?
[ "$old_status" -eq 0 ] || fail "the running program died with status $old_status: $(cat runs/old.out)"
[ "$(cat runs/old.out)" = "$(printf 'old\nold')" ] || fail "the running program printed '$(cat runs/old.out)'"
run qemu-riscv64 runs/p
[ "$rc" -eq 0 ] && [ "$out" = "$(printf 'new\nnew')" ] || fail "the relinked program: status $rc, printed '$out'"
expected_mode=$(printf '%o' $((0777 & ~$(umask))))
[ "$(stat -c %a runs/p)" = "$expected_mode" ] || fail "mode $(stat -c %a runs/p), expected $expected_mode"
[ -z "$(leftovers runs)" ] || fail "relink: left $(leftovers runs)"
# Another name of the old file keeps the old program; an output name that
# is a symbolic link is replaced by the new file, and what it named is left
# alone.
ln runs/p runs/p.before
run qk -o runs/p runs/old.o
[ "$rc" -eq 0 ] || fail "relink with a second name: exit $rc: $err"
run qemu-riscv64 runs/p.before
[ "$out" = "$(printf 'new\nnew')" ] || fail "the second name of the old file printed '$out'"
run qemu-riscv64 runs/p
[ "$out" = "$(printf 'old\nold')" ] || fail "the relinked program (second name) printed '$out'"
cp runs/p.before runs/target
ln -s target runs/link
run qk -o runs/link runs/old.o
[ "$rc" -eq 0 ] || fail "link over a symbolic link: exit $rc: $err"
[ -f runs/link ] && [ ! -L runs/link ] || fail "runs/link is still a symbolic link"
cmp -s runs/link runs/p || fail "runs/link is not the new program"
cmp -s runs/target runs/p.before || fail "what runs/link named was changed"
[ -z "$(leftovers runs)" ] || fail "relinks: left $(leftovers runs)"
# A relocatable output gets no execute bits.
run qk -r -o runs/r.o runs/new.o
expected_mode=$(printf '%o' $((0666 & ~$(umask))))
[ "$(stat -c %a runs/r.o)" = "$expected_mode" ] || fail "-r: mode $(stat -c %a runs/r.o), expected $expected_mode"

# 4. An output that is not a plain file is written in place, not replaced.
run qk -o /dev/null runs/new.o
[ "$rc" -eq 0 ] || fail "-o /dev/null: exit $rc: $err"
[ -c /dev/null ] || fail "/dev/null is no longer a device"

# 5. A large old output (its contents let go of on another thread as the
# link starts) is replaced by a finished link and removed by a failed one,
# on any thread count; one with a second name keeps its contents under it.
mkdir large
rv_start_object large/start.o
printf '.globl _start\n_start: call missing\n' | llvm-mc-19 -triple=riscv64 -filetype=obj -o large/u.o -
for d in 1 2; do
  printf 'SECTIONS { .text : { *(.text) } .data : { BYTE(%d) . += 0x800000; } }\n' "$d" >large/$d.ld
done
for threads in 1 2 8; do
  run qk --threads=$threads -o large/out -T large/1.ld large/start.o
  [ "$rc" -eq 0 ] || fail "large, $threads threads: exit $rc: $err"
  cp large/out large/one
  run qk --threads=$threads -o large/out -T large/2.ld large/start.o
  [ "$rc" -eq 0 ] || fail "large relink, $threads threads: exit $rc: $err"
  cmp -s large/out large/one && fail "large relink, $threads threads: the old output is still there"
  run qk --threads=$threads -o large/two -T large/2.ld large/start.o
  cmp -s large/out large/two || fail "large relink, $threads threads: not what a new link writes"
  ln large/out large/second
  run qk --threads=$threads -o large/out -T large/1.ld large/start.o
  cmp -s large/out large/one || fail "large relink over two names, $threads threads: wrong output"
  cmp -s large/second large/two || fail "large relink, $threads threads: the second name lost its contents"
  run qk --threads=$threads -o large/out -T large/1.ld large/start.o large/u.o
  [ "$rc" -eq 1 ] || fail "large failed relink, $threads threads: exit $rc"
  [ ! -e large/out ] || fail "large failed relink, $threads threads: left large/out"
  [ -z "$(leftovers large)" ] || fail "large, $threads threads: left $(leftovers large)"
  rm -f large/one large/two large/second
done

[ "$failures" -eq 0 ]
