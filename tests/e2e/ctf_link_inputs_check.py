#!/usr/bin/env python3
"""CTF links of inputs as others make them: partial links linked again with
types shared only when duplicated, one broken dictionary among good ones,
the sizes and offsets of C layouts that a compiler writes (packed and 64-bit
enums, wide bitfields), and relocatable links of many CTF inputs.  Objects
are clang-19's with a ".ctf" made by the test encoder; the output's ".ctf"
is read back with the test decoder.  Prints one "FAIL: ..." line per
problem and exits 1 when there was any.  Run from a scratch directory."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctf_link_check as base  # noqa: E402
from ctf_link_check import by_name, check, ctfkit, dump_ctf, fail, make_object, members_of  # noqa: E402

TRIPLE = "riscv64-linux-gnu"


def qk(*args):
    return subprocess.run(("qk",) + args, capture_output=True, text=True)


def linked_ok(tag, p, out):
    """The link succeeded without an internal error and wrote CTF: the
    decoded members {name: dict}, or None."""
    if not check(p.returncode == 0 and "internal error" not in p.stderr,
                 "%s: exit %d: %s" % (tag, p.returncode, p.stderr.strip())):
        return None
    mem = read_ctf(out)
    check(mem is not None, "%s: no CTF in %s" % (tag, out))
    return mem


def read_ctf(path):
    """The decoded members {name: dict} of the ".ctf" of `path`, or None."""
    data = dump_ctf(path)
    if not data:
        return None
    try:
        return {name: d for name, d, _ in members_of(data)}
    except ctfkit.CtfError as e:
        fail("%s: .ctf does not decode: %s" % (path, e))
        return None


def type_by_id(mem, where, tid):
    """The type record of ID `tid` as member `where` sees it: a child's own
    IDs have bit 31 set, the others are the parent's."""
    d = mem[where] if tid & 0x80000000 else mem[".ctf"]
    return next((t for t in d["types"] if t["id"] == tid), None)


def resolve_typedef(mem, where, tid):
    t = type_by_id(mem, where, tid)
    while t is not None and t["kind"] == "typedef":
        t = type_by_id(mem, where, t["type"])
    return t


def partial_links_share_duplicated():
    """A typedef that means int in a.c and long in b.c: a partial link gives
    a parent and a child for b.c; linking that again with types shared only
    when duplicated must deduplicate, whatever the output."""
    a = make_object("a", TRIPLE, ctfkit.encode(ctfkit.typedef_conflict_desc("a")))
    b = make_object("b", TRIPLE, ctfkit.encode(ctfkit.typedef_conflict_desc("b")))
    for first in ([], ["--ctf-share-types=share-duplicated"]):
        tag = "partial%s" % (" share-duplicated" if first else "")
        p = qk("-r", *first, a, b, "-o", "ab.o")
        if linked_ok(tag + " -r", p, "ab.o") is None:
            continue
        for mode, out in ((["-r"], "again.o"), (["-shared"], "again.so"),
                          (["-static", "-e", "fn_a"], "again")):
            t = "%s, then %s share-duplicated" % (tag, mode[0])
            p = qk(*mode, "--ctf-share-types=share-duplicated", "ab.o", "-o", out)
            mem = linked_ok(t, p, out)
            if mem is None:
                continue
            # Each unit's T still means what it meant there.
            ts = {}
            for name, d in mem.items():
                for td in by_name(d["types"], "typedef", "T"):
                    r = resolve_typedef(mem, name, td["id"])
                    if r is not None:
                        ts.setdefault(r["name"], []).append(name)
            check("long" in ts and "b.c" in ts["long"] and "int" in ts,
                  "%s: typedef T resolves to %s" % (t, ts))
            if mode[0] == "-r":
                objs = mem[".ctf"]["functions"]["entries"]
                funcs = {n: d for n, d in mem.items() if n != ".ctf"}
                names = sorted(e["name"] for d in list(funcs.values()) + [mem[".ctf"]]
                               for e in d["functions"]["entries"])
                check(names == ["fn_a", "fn_b"], "%s: function symbols %s (%s)" % (t, names, objs))


def broken_input_left_out():
    """One input that opens but is broken inside: a warning naming it, exit
    0, and the other inputs' types merged."""
    good = make_object("a", TRIPLE, ctfkit.encode(base.unit_desc("a")))
    other = make_object("b", TRIPLE, ctfkit.encode(ctfkit.typedef_conflict_desc("b")))
    cases = [
        ("cycle", {"cu_name": "c.c", "types": [{"kind": "typedef", "name": "t", "type": 1}]}),
        ("dangling reference", {"cu_name": "c.c", "types": [
            {"kind": "integer", "name": "int", "bits": 32},
            {"kind": "pointer", "type": 9}]}),
        ("parent name without a parent", {"cu_name": "c.c", "parent_name": ".ctf", "types": [
            {"kind": "typedef", "name": "t", "type": 3}]}),
    ]
    for what, desc in cases:
        bad = make_object("c", TRIPLE, ctfkit.encode(desc))
        for mode, out in ((["-shared"], "broken.so"), (["-r"], "broken.o")):
            tag = "broken input (%s) %s" % (what, mode[0])
            p = qk(*mode, good, bad, other, "-o", out)
            mem = linked_ok(tag, p, out)
            if mem is None:
                continue
            check("CTF linking failed" not in p.stderr and bad in p.stderr and "warning" in p.stderr,
                  "%s: no warning naming %s: %r" % (tag, bad, p.stderr))
            parent = mem[".ctf"]
            check(len(by_name(parent["types"], "struct", "shared")) == 1 and
                  len(by_name(parent["types"], "typedef", "T")) == 1 and
                  not by_name(parent["types"], "typedef", "t"),
                  "%s: merged types %s" % (tag, [(t["kind"], t["name"]) for t in parent["types"]]))


def layouts_kept():
    """Every input type keeps its size and every member its bit offset, in
    the shared output and in a unit's child alike."""
    want = ctfkit.c_layout_types()
    lay = make_object("l", TRIPLE, ctfkit.encode({"cu_name": "l.c", "types": want}))
    other = make_object("a", TRIPLE, ctfkit.encode(base.unit_desc("a")))
    for extra, out in (([], "layout.so"), (["--ctf-share-types=share-duplicated"], "layout-dup.so"),
                       (["-r"], "layout.o")):
        tag = "layout %s" % " ".join(extra or ["-shared"])
        args = ["-shared"] + extra if "-r" not in extra else extra
        p = qk(*args, lay, other, "-o", out)
        mem = linked_ok(tag, p, out)
        if mem is None:
            continue
        for w in want:
            if not w.get("name") or w["kind"] not in ("enum", "struct") or not w.get("root", True):
                continue
            got = [(n, t) for n, d in mem.items() for t in by_name(d["types"], w["kind"], w["name"])]
            if not check(len(got) == 1, "%s: %s %s found %d times" % (tag, w["kind"], w["name"], len(got))):
                continue
            where, g = got[0]
            check(g["size"] == w["size"], "%s: %s %s has size %d, not %d" %
                  (tag, w["kind"], w["name"], g["size"], w["size"]))
            for wm, gm in zip(w.get("members", []), g.get("members", [])):
                wt, gt = want[wm["type"] - 1], type_by_id(mem, where, gm["type"])
                check(gm["name"] == wm["name"] and gm["offset"] == wm["offset"] and gt is not None and
                      gt["kind"] == wt["kind"] and gt.get("size") == wt.get("size", ctfkit.default_size(wt)),
                      "%s: %s.%s is %s of %s, not at %d" %
                      (tag, w["name"], wm["name"], gm, gt, wm["offset"]))
                if gt is not None and wt["kind"] == "slice":
                    check((gt["bits"], gt["offset"]) == (wt["bits"], wt["offset"]),
                          "%s: %s.%s slice %s" % (tag, w["name"], wm["name"], gt))
            check(len(g.get("members", [])) == len(w.get("members", [])),
                  "%s: %s has members %s" % (tag, w["name"], g.get("members")))
        wide = [t for d in mem.values() for t in by_name(d["types"], "integer", "long long unsigned int")]
        check(sorted((t["size"], t["encoding"]["bits"]) for t in wide) == [(8, 20), (8, 64)],
              "%s: the 64-bit integers are %s" % (tag, wide))


def one_ctf_section_for_many_inputs():
    """A relocatable link of many CTF inputs has one ".ctf" section header,
    holding the linked CTF; so does linking that output with others."""
    objs = [make_object(u, TRIPLE, ctfkit.encode(base.unit_desc(u))) for u in ("a", "b", "c")]
    more = make_object("e", TRIPLE, ctfkit.encode(ctfkit.typedef_conflict_desc("b")))
    for args, out in ((objs, "many.o"), (["many.o", more], "many-again.o")):
        p = qk("-r", *args, "-o", out)
        if not check(p.returncode == 0, "-r %s: exit %d: %s" % (args, p.returncode, p.stderr)):
            continue
        heads = subprocess.run(["llvm-readelf-19", "-S", "-W", out], capture_output=True, text=True).stdout
        n = sum(1 for line in heads.splitlines() if line.split("]", 1)[-1].split()[:1] == [".ctf"])
        check(n == 1, "-r %s: %d .ctf section headers" % (" ".join(args), n))
        mem = read_ctf(out)
        check(mem is not None and ".ctf" in mem, "-r %s: .ctf not linked CTF" % args)


def main():
    partial_links_share_duplicated()
    broken_input_left_out()
    layouts_kept()
    one_ctf_section_for_many_inputs()
    return 1 if base.failures else 0


if __name__ == "__main__":
    sys.exit(main())
