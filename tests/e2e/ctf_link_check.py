#!/usr/bin/env python3
"""CTF through a whole link: clang-19 objects given a ".ctf" section made by
the test encoder, linked by qk in each mode, and the output's ".ctf" read
back with the test decoder.  Prints one "FAIL: ..." line per problem and
exits 1 when there was any.  Run from a scratch directory."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["QK_SOURCE_DIR"], "tests", "ctf"))
import ctfkit  # noqa: E402

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def check(cond, msg):
    if not cond:
        fail(msg)
    return cond


def sh(*args, ok=True):
    p = subprocess.run(args, capture_output=True, text=True)
    if ok and p.returncode != 0:
        fail("%s exited %d: %s" % (" ".join(args), p.returncode, p.stderr.strip()))
    return p


# Each unit's CTF: int and long, a struct foo that differs between units
# (x: int in a, y: long in b), a pointer to it inside the shared struct
# "shared", a function type, a typedef named like a dynamic symbol (so its
# name can be an external reference into .dynstr), a shared and a
# conflicting variable, and symbol-type entries for the unit's data object
# and function.
FOO = {"a": ([{"name": "x", "type": 1, "offset": 0}], 4),
       "b": ([{"name": "y", "type": 2, "offset": 0}], 8),
       "c": ([{"name": "x", "type": 1, "offset": 0}], 4)}


def unit_desc(u, extra_types=0):
    members, size = FOO[u]
    types = [
        {"kind": "integer", "name": "int", "bits": 32, "format": 1, "size": 4},     # 1
        {"kind": "integer", "name": "long", "bits": 64, "format": 1, "size": 8},    # 2
        {"kind": "struct", "name": "foo", "size": size, "members": members},      # 3
        {"kind": "pointer", "type": 3},                                           # 4
        {"kind": "struct", "name": "shared", "size": 16, "members": [               # 5
            {"name": "p", "type": 4, "offset": 0}, {"name": "n", "type": 1, "offset": 64}]},
        {"kind": "function", "return": 1, "args": [1]},                           # 6
        {"kind": "typedef", "name": "fn_a", "type": 1},                           # 7
    ]
    if u == "b":  # used by b.c alone
        types.append({"kind": "integer", "name": "short", "bits": 16, "format": 1, "size": 2})
    for i in range(extra_types):
        types.append({"kind": "struct", "name": "big%d" % i, "size": 8, "members": [
            {"name": "member_number_%d" % i, "type": 2, "offset": 0}]})
    variables = [{"name": "foo_var_" + u, "type": 3}, {"name": "shared_var", "type": 5}]
    return {"cu_name": u + ".c", "flags": 2, "types": types,
            "variables": sorted(variables, key=lambda v: v["name"]),
            "objects": {"entries": [{"name": "gv_" + u, "type": 1}]},
            "functions": {"entries": [{"name": "fn_" + u, "type": 6}]}}


def make_object(u, triple, ctf_bytes, pic=True):
    src = "int gv_%s = 1;\nint fn_%s(int x) { return x + gv_%s; }\n" % (u, u, u)
    with open(u + ".c", "w") as f:
        f.write(src)
    obj = "%s-%s.o" % (u, triple.split("-")[0])
    args = ["clang-19", "--target=" + triple, "-O1", "-c", u + ".c", "-o", obj]
    if pic:
        args.insert(2, "-fPIC")
    sh(*args)
    with open(u + ".ctf", "wb") as f:
        f.write(ctf_bytes)
    sh("llvm-objcopy-19", "--add-section", ".ctf=" + u + ".ctf",
       "--set-section-flags", ".ctf=readonly", obj)
    return obj


def dump_ctf(path):
    out = path + ".ctf-out"
    if os.path.exists(out):
        os.remove(out)
    p = sh("llvm-objcopy-19", "--dump-section", ".ctf=" + out, path, ok=False)
    if p.returncode != 0 or not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read()


def dump_section(path, name):
    out = path + name
    p = sh("llvm-objcopy-19", "--dump-section", name + "=" + out, path, ok=False)
    if p.returncode != 0:
        return None
    with open(out, "rb") as f:
        return f.read()


def members_of(data):
    """[(member name, decoded dict, raw bytes)]; a lone dictionary is ".ctf"."""
    try:
        arc = ctfkit.decode_archive(data)
    except ctfkit.CtfError:
        return [(".ctf", ctfkit.decode(data), data)]
    res = []
    for m in arc["members"]:
        start = arc["data_offset"] + m["offset"] + 8
        res.append((m["name"], m["dict"], data[start:start + m["length"]]))
    return res


def by_name(types, kind, name):
    return [t for t in types if t["kind"] == kind and t["name"] == name]


def kind_counts(types):
    counts = {}
    for t in types:
        counts[t["kind"]] = counts.get(t["kind"], 0) + 1
    return counts


def check_linked(tag, out, *, final, variables=True, share_dup=False, dynamic=True):
    data = dump_ctf(out)
    if not check(data is not None, "%s: no .ctf in %s" % (tag, out)):
        return None
    mem = members_of(data)
    names = [m[0] for m in mem]
    check(names[0] == ".ctf", "%s: first member is %r" % (tag, names[0]))
    parent = mem[0][1]
    children = {m[0]: m[1] for m in mem[1:]}
    ptypes = parent["types"]

    # Shared types once in the parent, counted per kind.
    expect = {"integer": 2 if share_dup else 3, "forward": 1, "pointer": 1, "struct": 1,
              "function": 1, "typedef": 1}
    check(kind_counts(ptypes) == expect,
          "%s: parent kinds %s, expected %s" % (tag, kind_counts(ptypes), expect))
    check(len(by_name(ptypes, "forward", "foo")) == 1 and
          by_name(ptypes, "forward", "foo")[0]["forward"] == "struct",
          "%s: no forward struct foo in the parent" % tag)
    shared = by_name(ptypes, "struct", "shared")
    if check(len(shared) == 1, "%s: struct shared not once in the parent" % tag):
        ptr = [t for t in ptypes if t["id"] == shared[0]["members"][0]["type"]]
        check(ptr and ptr[0]["kind"] == "pointer" and
              ptr[0]["type"] == by_name(ptypes, "forward", "foo")[0]["id"],
              "%s: shared.p does not point at the forward struct foo" % tag)

    # The conflicting struct foo: full definitions in per-unit children.
    check(sorted(children) == ["a.c", "b.c"], "%s: children %s" % (tag, sorted(children)))
    for cu, member, size in (("a.c", "x", 4), ("b.c", "y", 8)):
        c = children.get(cu)
        if c is None:
            continue
        check(c["parent_name"] == ".ctf" and c["cu_name"] == cu and c["child"],
              "%s: child %s names %r/%r" % (tag, cu, c["parent_name"], c["cu_name"]))
        foo = by_name(c["types"], "struct", "foo")
        check(len(foo) == 1 and foo[0]["id"] & 0x80000000 and foo[0]["size"] == size and
              [m["name"] for m in foo[0]["members"]] == [member],
              "%s: child %s struct foo is %s" % (tag, cu, foo))
        if share_dup and cu == "b.c":
            check(len(by_name(c["types"], "integer", "short")) == 1,
                  "%s: short, used by b.c alone, is not in its child" % tag)
        if variables:
            v = c["variables"]
            check(len(v) == 1 and v[0]["name"] == "foo_var_" + cu[0] and v[0]["type"] == foo[0]["id"],
                  "%s: child %s variables %s" % (tag, cu, v))

    # Variables sorted; the shared one in the parent, beside the inputs' data
    # and function symbols, which the link adds as variables of their names.
    pv = parent["variables"]
    if variables:
        names = [v["name"] for v in pv]
        shared_vars = [v for v in pv if v["name"] == "shared_var"]
        check(names == sorted(names) and len(shared_vars) == 1 and
              shared_vars[0]["type"] == shared[0]["id"] and
              set(names) <= {"shared_var", "fn_a", "fn_b", "gv_a", "gv_b"},
              "%s: parent variables %s" % (tag, pv))
    else:
        check(pv == [] and all(c["variables"] == [] for c in children.values()),
              "%s: variables present with --no-ctf-variables" % tag)

    check(("short" in [t["name"] for t in ptypes]) != share_dup,
          "%s: short in the parent is %s" % (tag, not share_dup))

    # Each internal string once.
    for n, d, _ in mem:
        strs = [s for _, s in d["strings"]]
        check(len(strs) == len(set(strs)), "%s: %s repeats strings %s" % (tag, n, strs))

    flags = parent["flags"]
    check(flags & 2, "%s: new function info flag missing" % tag)

    int_id = by_name(ptypes, "integer", "int")[0]["id"]
    fn_id = [t for t in ptypes if t["kind"] == "function"][0]["id"]
    if final and dynamic:
        dynstr = dump_section(out, ".dynstr")
        dynsym = dump_section(out, ".dynsym")
        # The typedef named like a dynamic symbol is an external reference
        # to that symbol's name in .dynstr.
        td = [t for t in ptypes if t["kind"] == "typedef"][0]
        ref = td.get("name_ref")
        if check(ref is not None and ref & 0x80000000, "%s: typedef name not external: %s" % (tag, td)):
            off = ref & 0x7FFFFFFF
            check(dynstr[off:dynstr.index(b"\0", off)] == b"fn_a",
                  "%s: external name resolves to %r" % (tag, dynstr[off:off + 8]))
        check(flags & 8 and flags & 4, "%s: final link header flags %#x" % (tag, flags))
        # Object and function entries in .dynsym order.
        raw = mem[0][2]
        d = ctfkit.decode(raw, symtab=dynsym, strtab=dynstr,
                          entsize=24 if dynsym and len(dynsym) % 24 == 0 and "32" not in tag else 16)
        syms = {s["name"]: s for s in d.get("symbols", [])}
        readelf = sh("llvm-readelf-19", "--dyn-syms", out).stdout
        for u in ("a", "b"):
            check(syms.get("gv_" + u, {}).get("type") == int_id,
                  "%s: gv_%s not typed int: %s" % (tag, u, syms.get("gv_" + u)))
            check(syms.get("fn_" + u, {}).get("type") == fn_id,
                  "%s: fn_%s not typed as its function: %s" % (tag, u, syms.get("fn_" + u)))
            check(" gv_%s\n" % u in readelf + "\n", "%s: gv_%s not in .dynsym" % (tag, u))
    else:
        objs = parent["objects"]
        funcs = parent["functions"]
        check(objs["form"] == "indexed" and
              sorted((e["name"], e["type"]) for e in objs["entries"]) ==
              [("gv_a", int_id), ("gv_b", int_id)],
              "%s: objects %s" % (tag, objs))
        check(funcs["form"] == "indexed" and
              sorted((e["name"], e["type"]) for e in funcs["entries"]) ==
              [("fn_a", fn_id), ("fn_b", fn_id)],
              "%s: functions %s" % (tag, funcs))
    return parent


def qk(*args):
    return sh("qk", *args)


def main():
    for triple, emul, tag in (("riscv64-linux-gnu", "elf64lriscv", "rv64"),
                              ("riscv32-unknown-elf", "elf32lriscv", "rv32")):
        a = make_object("a", triple, ctfkit.encode(unit_desc("a")))
        b = make_object("b", triple, ctfkit.encode(unit_desc("b")))

        out = "lib-%s.so" % tag
        qk("-m", emul, "-shared", "--ctf-variables", a, b, "-o", out)
        check_linked(tag + " -shared", out, final=True)

        out = "exe-%s" % tag
        qk("-m", emul, "-no-pie", "-e", "fn_a", "--ctf-variables", a, b, "-o", out)
        check_linked(tag + " -no-pie", out, final=True, dynamic=False)

        out = "static-%s" % tag
        qk("-m", emul, "-static", "-e", "fn_a", "--no-ctf-variables", a, b, "-o", out)
        check_linked(tag + " -static --no-ctf-variables", out, final=True, dynamic=False,
                     variables=False)

        out = "dup-%s.so" % tag
        qk("-m", emul, "-shared", "--ctf-variables", "--ctf-share-types=share-duplicated", a, b,
           "-o", out)
        check_linked(tag + " share-duplicated", out, final=True, share_dup=True)

        out = "rel-%s.o" % tag
        qk("-m", emul, "-r", "--ctf-variables", a, b, "-o", out)
        p = check_linked(tag + " -r", out, final=False)
        if p is not None:
            check(not p["flags"] & 4, "%s -r: index sections claimed sorted" % tag)
        # The relocatable output keeps its types through a final link.
        out2 = "from-rel-%s.so" % tag
        qk("-m", emul, "-shared", "--ctf-variables", out, "-o", out2)
        check_linked(tag + " -r then -shared", out2, final=True)

    # The compression flag above the 4096-byte threshold.
    a = make_object("a", "riscv64-linux-gnu", ctfkit.encode(unit_desc("a", extra_types=300)))
    b = make_object("b", "riscv64-linux-gnu", ctfkit.encode(unit_desc("b")))
    qk("-shared", "--ctf-variables", a, b, "-o", "big.so")
    data = dump_ctf("big.so")
    if check(data is not None, "big: no .ctf"):
        mem = members_of(data)
        check(mem[0][1]["compressed"], "big: parent above the threshold is not compressed")
        check(not mem[1][1]["compressed"], "big: small child is compressed")
        check(len(by_name(mem[0][1]["types"], "struct", "big299")) == 1, "big: big299 missing")

    # A corrupt .ctf in one input: a warning, exit 0, and the others merged.
    a = make_object("a", "riscv64-linux-gnu", ctfkit.encode(unit_desc("a")))
    bad = bytearray(ctfkit.encode(unit_desc("c")))
    bad[60:80] = b"\xff" * 20  # clobber the type section's first records
    c = make_object("c", "riscv64-linux-gnu", bytes(bad))
    p = sh("qk", "-shared", "--ctf-variables", a, c, "-o", "corrupt.so", ok=False)
    check(p.returncode == 0, "corrupt: exit %d" % p.returncode)
    check("warning" in p.stderr and "CTF" in p.stderr,
          "corrupt: no CTF warning: %r" % p.stderr)
    data = dump_ctf("corrupt.so")
    if check(data is not None, "corrupt: no .ctf written"):
        parent = members_of(data)[0][1]
        check(len(by_name(parent["types"], "struct", "foo")) == 1 and
              len(by_name(parent["types"], "struct", "shared")) == 1,
              "corrupt: a.c's types not merged: %s" % [(t["kind"], t["name"]) for t in parent["types"]])

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
