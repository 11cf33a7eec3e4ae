#!/usr/bin/env bash
# Builds qk and runs every test. Installs what is missing first, so this is
# the one command a fresh Debian machine needs.
#
#   scripts/check.sh                 build in build/, run all tests
#   scripts/check.sh --sanitize      build in build-asan/ with ASan+UBSan, run unit tests
#
# Ends with one line "N passed, N failed".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build"
cmake_args=(-G Ninja -DQK_WERROR=ON)
ctest_args=()
if [[ ${1:-} == --sanitize ]]; then
  build="$root/build-asan"
  cmake_args+=(-DQK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  ctest_args+=(-L unit)
fi

jobs=$(nproc)
cmake -S "$root" -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
"$root/scripts/run-ctest.sh" "$build" -j "$jobs" "${ctest_args[@]}"
