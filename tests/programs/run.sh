#!/usr/bin/env bash
# The flag strings of the .prog files are split into words on purpose.
# shellcheck disable=SC2086,SC2206

# Links our C and C++ test programs through the compiler driver with qk as
# its linker, in each mode a driver uses (the default PIE, -no-pie, -static,
# -static-pie), runs each result under qemu-riscv64 and compares what it
# prints with the program's expected output.
#
# Each program is described by a <name>.prog file beside this script (a
# shell fragment, see the variables below); sources and expected outputs are
# in src/. Pairs listed in pending.txt ("<program> <modes> <reason>", the
# modes a comma-separated list or "*") are reported as pending, not failed;
# a pending pair that passes is an error, so the list only shrinks.
#
# Sources too large to keep in the tree (the SQLite amalgamation) are
# fetched by scripts/install-deps.sh into the cache directory below; a .prog
# names them in cached_sources (paths inside the cache). Each is compiled
# once per run with the .prog's cached_cflags and the object is linked in
# every mode. When one is absent the program's pairs are counted as skipped,
# with the reason.
#
# Usage: run.sh [program-name-pattern...]   (QK_BUILD_DIR must be set)
set -uo pipefail
: "${QK_BUILD_DIR:?}"
here=$(cd "$(dirname "$0")" && pwd)
qk="$QK_BUILD_DIR/qk"
sysroot=/usr/riscv64-linux-gnu
jobs=${QK_PROGRAM_JOBS:-$(nproc)}
[ -x "$qk" ] || { echo "no qk at $qk"; exit 1; }
unset QKEMULATION VEMOTARGET

work=$(mktemp -d)
if [ -z "${QK_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "keeping $work"; fi

target=(--target=riscv64-linux-gnu "--ld-path=$qk")
cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/qk"

all_modes="pie nopie static static-pie"
# Modes the installed C runtime cannot link, with the reason: their pairs
# are reported and counted as skipped. -static-pie needs rcrt1.o.
declare -A unavailable=()
if [ ! -e "$(clang-19 --target=riscv64-linux-gnu -print-file-name=rcrt1.o)" ]; then
  unavailable[static-pie]="the installed C runtime has no rcrt1.o"
fi

# pending_reason NAME MODE: prints the reason when the pair is pending.
pending_reason() {
  local name mode reason
  while read -r name mode reason; do
    case $name in '' | '#'*) continue ;; esac
    if [ "$name" = "$1" ] && [[ ",$mode," == *",$2,"* || $mode == "*" ]]; then
      echo "$reason"
      return 0
    fi
  done <"$here/pending.txt"
  return 1
}

# cached_object SOURCE: the object compiled from SOURCE (a path inside the
# cache) in this run.
cached_object() { echo "$work/cached/${1//\//_}.o"; }

# compile_cached SOURCE CFLAGS: compiles a cached source in the background,
# outside this shell's jobs; its .status file appears when it is done.
compile_cached() {
  local obj
  obj=$(cached_object "$1")
  mkdir -p "$work/cached"
  (
    (
      clang-19 "${target[@]}" $2 -c "$cache_dir/$1" -o "$obj" 2>"$obj.err"
      echo $? >"$obj.status"
    ) </dev/null >/dev/null 2>&1 &
  )
}

# wait_cached SOURCE: waits for a cached source's object; fails when it
# could not be compiled.
wait_cached() {
  local obj waited=0
  obj=$(cached_object "$1")
  while [ ! -e "$obj.status" ]; do
    ((waited++ < 1800)) || return 1
    sleep 1
  done
  [ "$(cat "$obj.status")" = 0 ]
}

# run_pair NAME MODE RESULT: links and runs one program in one mode; the
# first line of RESULT is PASS, FAIL or SKIP, the rest says why.
run_pair() {
  local name=$1 mode=$2 result=$3
  if [ -n "${unavailable[$mode]:-}" ]; then
    { echo SKIP; echo "${unavailable[$mode]}"; } >"$result"
    return
  fi
  local dir="$work/$name.$mode"
  mkdir -p "$dir"
  cd "$dir" || return
  (
    # What a .prog file may set: lang (c or c++); sources (in src/);
    # cflags, ldflags and libs for the program; expect (the expected output
    # in src/); lib_sources, built as lib<lib_name>.so with lib_cflags and
    # lib_ldflags in the dynamic modes and as lib<lib_name>.a in the static
    # ones, and linked with -l; plugin_sources, built as lib<plugin_name>.so
    # and not linked; modes (the modes that apply); check, a function run
    # in the output's directory after the link (the output is "prog", the
    # mode is $mode) that prints what is wrong and fails; cached_sources
    # and cached_cflags, sources in the cache compiled once (see above).
    lang=c sources="" cflags="" ldflags="" libs="" expect="$name.out"
    lib_sources="" lib_name="$name" lib_cflags=unset lib_ldflags=""
    plugin_sources="" plugin_name=plugin cached_sources="" cached_cflags=""
    check() { :; }
    # shellcheck disable=SC1090
    source "$here/$name.prog"
    [ "$lib_cflags" = unset ] && lib_cflags=$cflags
    local cc=clang-19
    [ "$lang" = c++ ] && cc=clang++-19
    local mode_cflags=() mode_ldflags=() dynamic=1
    case $mode in
    pie) ;;
    nopie) mode_cflags=(-fno-pic) mode_ldflags=(-no-pie) ;;
    static) mode_cflags=(-fno-pic) mode_ldflags=(-static) dynamic=0 ;;
    static-pie) mode_cflags=(-fPIE) mode_ldflags=(-static-pie) dynamic=0 ;;
    esac
    # The qk command line of the program's link, once it is known.
    local qk_line=""
    fail() {
      { echo FAIL; echo "$*"; } >"$result"
      [ -z "$qk_line" ] || echo "linker command: $qk_line" >>"$result"
      exit 0
    }
    # qk_command ARGS...: the qk command line the driver runs for this link.
    qk_command() { "$@" -### 2>&1 | grep -F -- "$qk" | tail -1; }
    # link_fail WHAT ARGS...: the link failed; name the linker command line.
    link_fail() {
      local what=$1
      shift
      qk_line=$(qk_command "$@")
      fail "$what failed:
$(head -20 link.err)"
    }
    local src obj objs=() lib_objs=() plugin_objs=() cached_includes=()
    for src in $cached_sources; do
      if [ ! -e "$cache_dir/$src" ]; then
        { echo SKIP; echo "$cache_dir/$src is absent: scripts/install-deps.sh fetches it"; } \
          >"$result"
        exit 0
      fi
      cached_includes+=(-I"$cache_dir/$(dirname "$src")")
    done
    for src in $sources; do
      obj=${src%.*}.o
      $cc "${target[@]}" -O1 "${mode_cflags[@]}" $cflags -I"$here/src" "${cached_includes[@]}" \
        -c "$here/src/$src" -o "$obj" 2>compile.err || fail "compiling $src: $(head -5 compile.err)"
      objs+=("$obj")
    done
    for src in $cached_sources; do
      obj=$(cached_object "$src")
      wait_cached "$src" || fail "compiling $cache_dir/$src: $(head -5 "$obj.err" 2>/dev/null)"
      objs+=("$obj")
    done
    local lib_args=()
    if [ -n "$lib_sources" ]; then
      for src in $lib_sources; do
        obj=lib-${src%.*}.o
        if [ $dynamic = 1 ]; then
          $cc "${target[@]}" -O1 -fPIC $lib_cflags -I"$here/src" -c "$here/src/$src" -o "$obj" \
            2>compile.err || fail "compiling $src: $(head -5 compile.err)"
        else
          $cc "${target[@]}" -O1 "${mode_cflags[@]}" $cflags -I"$here/src" -c "$here/src/$src" \
            -o "$obj" 2>compile.err || fail "compiling $src: $(head -5 compile.err)"
        fi
        lib_objs+=("$obj")
      done
      if [ $dynamic = 1 ]; then
        local lib_cmd=($cc "${target[@]}" -shared "${lib_objs[@]}" -o "lib$lib_name.so"
          $lib_ldflags)
        "${lib_cmd[@]}" 2>link.err || link_fail "linking lib$lib_name.so" "${lib_cmd[@]}"
        lib_args=(-L. "-l$lib_name" "-Wl,-rpath,$dir")
      else
        llvm-ar-19 rcs "lib$lib_name.a" "${lib_objs[@]}" || fail "archiving lib$lib_name.a"
        lib_args=(-L. "-l$lib_name")
      fi
    fi
    if [ -n "$plugin_sources" ]; then
      for src in $plugin_sources; do
        obj=plugin-${src%.*}.o
        $cc "${target[@]}" -O1 -fPIC -I"$here/src" -c "$here/src/$src" -o "$obj" \
          2>compile.err || fail "compiling $src: $(head -5 compile.err)"
        plugin_objs+=("$obj")
      done
      local plugin_cmd=($cc "${target[@]}" -shared "${plugin_objs[@]}" -o "lib$plugin_name.so")
      "${plugin_cmd[@]}" 2>link.err || link_fail "linking lib$plugin_name.so" "${plugin_cmd[@]}"
    fi
    local link_cmd=($cc "${target[@]}" "${mode_ldflags[@]}" "${objs[@]}" "${lib_args[@]}"
      $ldflags $libs -o prog)
    "${link_cmd[@]}" 2>link.err || link_fail "linking" "${link_cmd[@]}"
    [ -x prog ] || link_fail "linking (no executable)" "${link_cmd[@]}"
    qk_line=$(qk_command "${link_cmd[@]}")
    local why
    why=$(check 2>&1) || fail "check of the output failed: $why"
    # A crash is in the status; keep the shell from reporting it as well.
    { timeout 120 qemu-riscv64 -L "$sysroot" ./prog >run.out 2>run.err; } 2>/dev/null
    local rc=$?
    [ $rc -eq 0 ] || fail "running: exit status $rc; stderr: $(head -5 run.err)"
    if ! cmp -s run.out "$here/src/$expect"; then
      fail "running: output differs from $expect:
$(diff "$here/src/$expect" run.out | head -20)"
    fi
    echo PASS >"$result"
  )
}

patterns=("$@")
selected() {
  ((${#patterns[@]} == 0)) && return 0
  local p
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $p ]] && return 0
  done
  return 1
}

pairs=()
declare -A compiling=()
for prog in "$here"/*.prog; do
  name=$(basename "$prog" .prog)
  selected "$name" || continue
  modes=$(
    modes="$all_modes"
    # shellcheck disable=SC1090
    source "$prog"
    echo "$modes"
  )
  # The program's cached sources start compiling now, while others link.
  {
    read -r cached_sources
    read -r cached_cflags
  } < <(
    cached_sources="" cached_cflags=""
    # shellcheck disable=SC1090
    source "$prog"
    printf '%s\n%s\n' "$cached_sources" "$cached_cflags"
  )
  for src in $cached_sources; do
    if [ -e "$cache_dir/$src" ] && [ -z "${compiling[$src]:-}" ]; then
      compiling[$src]=1
      compile_cached "$src" "$cached_cflags"
    fi
  done
  for mode in $modes; do
    case " $all_modes " in *" $mode "*) pairs+=("$name $mode") ;; esac
  done
done

# Run the pairs, a few at a time.
running=0
for pair in "${pairs[@]}"; do
  read -r name mode <<<"$pair"
  # Pending pairs run too, so that one that starts working is noticed.
  run_pair "$name" "$mode" "$work/$name.$mode.result" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait
# A compilation no pair waited for (its program failed first) ends before
# the work directory goes.
for src in "${!compiling[@]}"; do wait_cached "$src"; done

passed=0 failed=0 pending=0 skipped=0
for pair in "${pairs[@]}"; do
  read -r name mode <<<"$pair"
  result="$work/$name.$mode.result"
  status=$(head -1 "$result" 2>/dev/null || echo FAIL)
  if reason=$(pending_reason "$name" "$mode"); then
    if [ "$status" = PASS ]; then
      echo "FAIL: $name [$mode] is listed as pending but passes: remove it from pending.txt"
      failed=$((failed + 1))
    else
      echo "pending: $name [$mode]: $reason"
      pending=$((pending + 1))
    fi
  elif [ "$status" = PASS ]; then
    echo "ok: $name [$mode]"
    passed=$((passed + 1))
  elif [ "$status" = SKIP ]; then
    echo "skipped: $name [$mode]: $(tail -n +2 "$result")"
    skipped=$((skipped + 1))
  else
    echo "FAIL: $name [$mode]"
    tail -n +2 "$result" 2>/dev/null | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done
echo "programs: $passed passed, $failed failed, $pending pending, $skipped skipped"
[ $failed -eq 0 ]
