# The benchmark workloads, shared by run.sh and compare.sh (sourced).
#
# A workload is a directory of compiled objects (made once, kept in a cache
# directory outside the repository) and a list of link modes. For each mode
# the link command that the compiler driver would run is captured once with
# `clang++-19 -###`, so that every linker is timed on the same command line
# and the driver's own start-up is not counted.
#
# bench_workloads: the names; bench_modes NAME: "mode driver-options..." lines.

bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_target=(--target=riscv64-linux-gnu)
# BENCH_WORKLOADS picks some of them.
bench_workloads=(${BENCH_WORKLOADS:-mixed big-cxx})

bench_modes() {
  case $1 in
  mixed)
    echo "static -static"
    echo "static-gc -static -Wl,--gc-sections"
    echo "no-pie -no-pie"
    echo "pie"
    echo "static-strip -static -s"
    ;;
  big-cxx)
    echo "pie"
    echo "pie-gc -Wl,--gc-sections"
    echo "static -static"
    echo "static-gc -static -Wl,--gc-sections"
    ;;
  esac
}

# bench_inputs NAME: the objects and libraries of the link, relative to the
# workload's directory.
bench_inputs() {
  case $1 in
  mixed) echo "$(cd "$2" && ls obj/c_*.o obj/cxx_*.o obj/main.o | tr '\n' ' ') -L. -la -lb" ;;
  big-cxx) echo "$(cd "$2" && ls obj/*.o | sort -V | tr '\n' ' ')" ;;
  esac
}

# bench_prepare NAME CACHE: generates and compiles the workload into
# CACHE/NAME unless that was done before; prints the directory.
bench_prepare() {
  local name=$1 dir=$2/$1
  if [ ! -f "$dir/ready" ]; then
    rm -rf "$dir" && mkdir -p "$dir" || return 1
    local flags
    case $name in
    mixed)
      python3 "$bench_here/gen.py" "$dir/src" >&2 || return 1
      flags="-O1 -g -fPIC -ffunction-sections"
      ;;
    big-cxx)
      python3 "$bench_here/gen.py" "$dir/src" --big-cxx 420 >&2 || return 1
      flags="-O1 -g -gdwarf-4 -fPIC -ffunction-sections"
      # The shared header is parsed once (clang takes big.h.pch for big.h).
      clang++-19 "${bench_target[@]}" $flags -x c++-header "$dir/src/big.h" \
        -o "$dir/src/big.h.pch" || return 1
      flags="$flags -include src/big.h"
      ;;
    esac
    echo "compiling $name: $(find "$dir/src" -name '*.c' -o -name '*.cpp' | wc -l) files ($flags) ..." >&2
    mkdir -p "$dir/obj"
    (cd "$dir" && find src \( -name '*.c' -o -name '*.cpp' \) -print0 | sort -z |
      xargs -0 -P "${BENCH_JOBS:-8}" -I{} nice sh -c '
        f={}; o=obj/$(basename "${f%.*}").o
        case $f in *.cpp) cc=clang++-19 ;; *) cc=clang-19 ;; esac
        $cc --target=riscv64-linux-gnu '"$flags"' -c "$f" -o "$o"') || return 1
    if [ "$name" = mixed ]; then
      (cd "$dir" && llvm-ar-19 rcs liba.a obj/liba_*.o && llvm-ar-19 rcs libb.a obj/libb_*.o) || return 1
    fi
    touch "$dir/ready"
  fi
  echo "$dir"
}

# bench_capture DIR MODE-OPTIONS...: the linker's arguments (after its own
# name) for the mode, one per line, with the output named @OUT@.
bench_capture() {
  local dir=$1
  shift
  # The linker named here is only a placeholder: the driver does not run it.
  (cd "$dir" && clang++-19 "${bench_target[@]}" --ld-path=/bin/true -### "$@" -o @OUT@ 2>&1 |
    tail -1 | python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.stdin.read())[1:]))')
}

# bench_link LINKER DIR ARGS-FILE OUT [extra options...]: one link in DIR.
bench_link() {
  local linker=$1 dir=$2 argsfile=$3 out=$4
  shift 4
  local args=()
  mapfile -t args <"$argsfile"
  args=("${args[@]/#@OUT@/$out}")
  (cd "$dir" && "$linker" "$@" "${args[@]}")
}
