#!/usr/bin/env python3
"""The CTF library checked against ctfkit's independent encoder and decoder.

  check_library.py DUMPER BUILDER OUTDIR

1. Writes ctfkit's fixtures to OUTDIR and has DUMPER (ctf-dump) open each
   one with the library; what it prints must match the decoder's answers.
2. For every canonical fixture, has BUILDER (ctf-build) make the same
   dictionary with the library's builders and writer; the image must equal
   ctfkit's byte for byte.

Known differences, each decided from the format:
  * A version-1 struct below 0x20000000 bytes whose member offset does not
    fit 32 bits: opening rewrites version-1 records into version-2 ones, whose
    members of such a struct have 32-bit offsets, so the library answers the
    low word. (The offset lies far beyond the struct anyway.)
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctfkit  # noqa: E402

KNOWN = {
    ("v1-be-all-kinds", ".types[17].members[1].offset"),
    ("v1-be-z-all-kinds", ".types[17].members[1].offset"),
    ("v1-le-all-kinds", ".types[17].members[1].offset"),
    ("v1-le-z-all-kinds", ".types[17].members[1].offset"),
}


def query_check(dumper, outdir, manifest):
    failures = 0
    for name, e in sorted(manifest.items()):
        args = [dumper, os.path.join(outdir, e["file"])]
        if "symtab" in e:
            args += [os.path.join(outdir, e["symtab"]), os.path.join(outdir, e["strtab"]),
                     "24" if e["elfclass"] == 64 else "16", e["symtab_byteorder"]]
        p = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if p.returncode not in (0, 1):
            print("%s: exit status %d\n%s" % (name, p.returncode, p.stderr))
            failures += 1
            continue
        got = json.loads(p.stdout)
        want = {"error": e["error"]} if "error" in e else e["expect"]
        bad = [b for b in ctfkit.subset_mismatches(got, want)
               if (name, b.split(":")[0]) not in KNOWN]
        if bad:
            failures += 1
            print("%s:\n  %s" % (name, "\n  ".join(bad[:20])))
    return failures


def script_for(spec, outdir):
    """The builder calls that make spec's dictionary, one tab-separated line each."""
    lines = []
    if "base" in spec:
        lines.append(["base", os.path.join(outdir, spec["base"])])
    if "parent_name" in spec:
        # The parent holds as many types as the child refers to below the
        # child range.
        refs = [v for t in spec.get("types", []) for k, v in t.items()
                if k in ("type", "return", "contents", "index") and isinstance(v, int)]
        refs += [a for t in spec.get("types", []) for a in t.get("args", [])]
        refs += [m["type"] for t in spec.get("types", []) for m in t.get("members", [])]
        below = [r for r in refs if 0 < r < 0x80000000]
        lines.append(["parent", spec["parent_name"], str(max(below, default=0))])
    first = 1
    if "base" in spec:
        with open(os.path.join(outdir, spec["base"]), "rb") as f:
            first += len(ctfkit.decode(f.read())["types"])
    later = []
    for pos, t in enumerate(spec.get("types", []), first):
        k = t["kind"]
        root = "1" if t.get("root", True) else "0"
        name = t.get("name") or "-"
        if k in ("integer", "float"):
            lines.append(["int" if k == "integer" else "float", root, name,
                          str(t.get("format", 0)), str(t.get("offset", 0)), str(t["bits"])])
        elif k in ("pointer", "typedef", "volatile", "const", "restrict"):
            lines.append(["ref", k, root, name, str(t["type"])])
        elif k == "array":
            lines.append(["array", root, str(t["contents"]), str(t["index"]), str(t["count"])])
        elif k == "function":
            lines.append(["func", root, str(t["return"]), "1" if t.get("varargs") else "0"] +
                         [str(a) for a in t.get("args", [])])
        elif k in ("struct", "union"):
            lines.append(["sou", k, root, name, str(t.get("size", 0))])
            tid = pos | (0x80000000 if "parent_name" in spec else 0)
            for m in t.get("members", []):
                later.append(["member", str(tid), m.get("name") or "-", str(m["type"]),
                              str(m.get("offset", 0))])
        elif k == "enum":
            lines.append(["enum", root, name])
            tid = pos | (0x80000000 if "parent_name" in spec else 0)
            for en in t.get("enumerators", []):
                later.append(["enumerator", str(tid), en["name"], str(en["value"])])
        elif k == "forward":
            lines.append(["fwd", root, name, t["forward"]])
        elif k == "slice":
            lines.append(["slice", root, str(t["type"]), str(t.get("format", 0)),
                          str(t["offset"]), str(t["bits"])])
        elif k == "unknown":
            lines.append(["unknown", root, name])
        else:
            raise ValueError("kind %r" % k)
    lines += later
    lines += [["var", v["name"], str(v["type"])] for v in spec.get("variables", [])]
    lines += [["obj", o["name"], str(o["type"])] for o in spec.get("objects", [])]
    lines += [["funcsym", o["name"], str(o["type"])] for o in spec.get("functions", [])]
    if "cu_name" in spec:
        lines.append(["cu", spec["cu_name"]])
    lines.append(["write", "1" if spec.get("compress") else "0",
                  "1" if spec.get("byteorder") == "foreign" else "0"])
    return "".join("\t".join(line) + "\n" for line in lines)


def writer_check(builder, outdir, manifest):
    failures = 0
    for name, e in sorted(manifest.items()):
        if not e.get("canonical"):
            continue
        script = os.path.join(outdir, name + ".build")
        out = os.path.join(outdir, name + ".built")
        with open(script, "w") as f:
            f.write(script_for(e["spec"], outdir))
        p = subprocess.run([builder, script, out], capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            print("%s: builder failed: %s" % (name, p.stderr.strip()))
            failures += 1
            continue
        with open(out, "rb") as f:
            got = f.read()
        with open(os.path.join(outdir, e["file"]), "rb") as f:
            want = f.read()
        if got != want:
            at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]),
                      min(len(got), len(want)))
            print("%s: the writer's %d bytes differ from ctfkit's %d at offset %d"
                  % (name, len(got), len(want), at))
            failures += 1
    return failures


def main(argv):
    dumper, builder, outdir = argv
    manifest = ctfkit.write_fixtures(outdir)
    failures = query_check(dumper, outdir, manifest) + writer_check(builder, outdir, manifest)
    print("%d fixtures, %d failed" % (len(manifest), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
