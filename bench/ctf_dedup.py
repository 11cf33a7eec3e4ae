#!/usr/bin/env python3
"""CTF deduplication at scale: the same header's types in N inputs.

Makes N riscv64 objects that each carry a ".ctf" (from the test encoder)
describing one shared header (integers, a few dozen structs, pointers,
typedefs and function types) plus one variable of the unit's own, links
them with `qk -r` for N = 250, 500 and 1000 (by default) and prints each
link's wall time and peak resident size. Deduplication should take time
roughly linear in N, and memory should grow with the inputs' size, not
with their square. Run by hand; no test depends on it.

Usage: bench/ctf_dedup.py [BUILD_DIR] [WORK_DIR] [N...]
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "ctf"))
import ctfkit  # noqa: E402


def header_types(nstructs=40):
    types = [{"kind": "integer", "name": "int", "bits": 32, "format": 1, "size": 4},
             {"kind": "integer", "name": "long", "bits": 64, "format": 1, "size": 8},
             {"kind": "integer", "name": "char", "bits": 8, "format": 3, "size": 1}]
    for i in range(nstructs):
        s = len(types) + 1
        types.append({"kind": "struct", "name": "s%d" % i, "size": 24, "members": [
            {"name": "a", "type": 1, "offset": 0},
            {"name": "b", "type": 2, "offset": 64},
            {"name": "next", "type": s + 1, "offset": 128}]})
        types.append({"kind": "pointer", "type": s})
        types.append({"kind": "typedef", "name": "s%d_t" % i, "type": s})
        types.append({"kind": "function", "return": 1, "args": [s + 1, 2]})
    return types


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="qk-ctf-bench.")
    counts = [int(n) for n in sys.argv[3:]] or [250, 500, 1000]
    qk = os.path.join(build, "qk")
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    with open("empty.c", "w") as f:
        f.write("static int unused;\n")
    subprocess.run(["clang-19", "--target=riscv64-linux-gnu", "-c", "empty.c", "-o", "empty.o"],
                   check=True)
    types = header_types()
    for i in range(max(counts)):
        obj = "u%d.o" % i
        if os.path.exists(obj):
            continue
        img = ctfkit.encode({"cu_name": "u%d.c" % i, "types": types,
                             "variables": [{"name": "v%d" % i, "type": 4}]})
        with open("u%d.ctf" % i, "wb") as f:
            f.write(img)
        shutil.copy("empty.o", obj)
        subprocess.run(["llvm-objcopy-19", "--add-section", ".ctf=u%d.ctf" % i,
                        "--set-section-flags", ".ctf=readonly", obj], check=True)
    print("%8s %10s %12s %10s" % ("inputs", "seconds", "peak RSS MB", "s/input"))
    for n in counts:
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        start = time.monotonic()
        subprocess.run([qk, "-r", "--ctf-variables", "-o", "out%d.o" % n] +
                       ["u%d.o" % i for i in range(n)], check=True)
        secs = time.monotonic() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        note = "" if peak > before else " (peak of an earlier run)"
        print("%8d %10.3f %12.1f %10.5f%s" % (n, secs, peak / 1024, secs / n, note))


if __name__ == "__main__":
    main()
