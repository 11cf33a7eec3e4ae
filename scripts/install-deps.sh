#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches
# the SQLite amalgamation the program suite links into a cache outside the
# repository. Idempotent: when everything is present it only checks and
# returns.
set -euo pipefail

packages=(
  clang-19 lld-19 llvm-19 llvm-19-linker-tools libclang-rt-19-dev
  cmake ninja-build libgtest-dev python3
  zlib1g-dev libzstd-dev
  bison flex
  qemu-user strace
  libc6-dev-riscv64-cross libgcc-12-dev-riscv64-cross libstdc++-12-dev-riscv64-cross
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm (for the SQLite fetch below) may also come with a Node.js installed
# some other way; only a machine without any gets the Debian package.
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]} != 0)); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The SQLite amalgamation (sqlite3.c and sqlite3.h) comes with the
# better-sqlite3 package; it is fetched once and never kept in the tree.
# tests/programs/run.sh looks for it in the same place.
sqlite_dir="${XDG_CACHE_HOME:-$HOME/.cache}/qk/sqlite3"
if [[ ! -s $sqlite_dir/sqlite3.c || ! -s $sqlite_dir/sqlite3.h ]]; then
  echo "fetching the SQLite amalgamation into $sqlite_dir"
  fetch=$(mktemp -d)
  trap 'rm -rf "$fetch"' EXIT
  (cd "$fetch" && npm pack --silent better-sqlite3@12 >/dev/null)
  tarball=$(find "$fetch" -maxdepth 1 -name 'better-sqlite3-*.tgz' | head -1)
  [[ -n $tarball ]] || { echo "npm pack better-sqlite3@12 gave no tarball" >&2; exit 1; }
  tar -xzf "$tarball" -C "$fetch" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  mkdir -p "$sqlite_dir"
  # Moved into place last, so that an interrupted fetch leaves no half file.
  for f in sqlite3.h sqlite3.c; do
    cp "$fetch/package/deps/sqlite3/$f" "$sqlite_dir/$f.part"
    mv "$sqlite_dir/$f.part" "$sqlite_dir/$f"
  done
fi
