#!/usr/bin/env bash
# Builds qk, links the example program under examples/ with it and runs the
# result under qemu-riscv64. Installs what is missing first, so this works on
# a fresh Debian machine.
#
#   scripts/example.sh          build in build/, link build/example/hello, run it
#
# QK_BUILD_DIR names another build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="${QK_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DQK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target qk

out="$build/example"
mkdir -p "$out"
# A freestanding rv64 Linux program: no C library, its own _start and
# system calls; no linker relaxation.
target=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
clang-19 "${target[@]}" -c "$root/examples/start.s" -o "$out/start.o"
clang-19 "${target[@]}" -O2 -ffreestanding -Wall -Wextra -c "$root/examples/hello.c" \
  -o "$out/hello.o"
"$build/qk" -o "$out/hello" "$out/start.o" "$out/hello.o"
echo "linked $out/hello; running it under qemu-riscv64:"
qemu-riscv64 "$out/hello"
