#!/usr/bin/env bash
# Builds qk, has the compiler driver link the example program under examples/
# with it against the C library, and runs the result under qemu-riscv64. Installs what is missing first, so this works on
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
# The compiler driver calls qk as its linker: the start-up files, libc.so
# and the dynamic loader come from the cross C library.
clang-19 --target=riscv64-linux-gnu --ld-path="$build/qk" -O2 -Wall -Wextra \
  "$root/examples/hello.c" -o "$out/hello"
echo "linked $out/hello; running it under qemu-riscv64:"
qemu-riscv64 -L /usr/riscv64-linux-gnu "$out/hello"
