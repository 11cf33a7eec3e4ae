#!/usr/bin/env python3
"""Self-test of ctfkit: round trips of the encoder through the decoder, and
small images checked byte by byte against layouts worked out by hand."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.dont_write_bytecode = True     # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctfkit as ck  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def words(bo, *ws):
    return struct.pack(bo + "I" * len(ws), *ws)


def info(kind, vlen=0, root=1):
    return ck.KIND_CODE[kind] << 26 | root << 25 | vlen


class RoundTrip(unittest.TestCase):
    """Every kind, version, byte order and compression: what is encoded is
    what is decoded."""

    def check_types(self, want, got, version):
        self.assertEqual(len(want), len(got))
        for i, (w, g) in enumerate(zip(want, got), 1):
            with self.subTest(type=i, kind=w["kind"]):
                self.assertEqual(g["index"], i)
                self.assertEqual(g["kind"], w["kind"])
                self.assertEqual(g["name"], w.get("name", ""))
                self.assertEqual(g["root"], w.get("root", True))
                k = w["kind"]
                if k in ck.REF_KINDS:
                    self.assertEqual(g["type"], w["type"])
                elif k == "function":
                    self.assertEqual(g["return"], w["return"])
                    self.assertEqual(g["args"], w["args"])
                    self.assertEqual(g["varargs"], w.get("varargs", False))
                elif k == "forward":
                    self.assertEqual(g["forward"], w["forward"])
                else:
                    self.assertEqual(g["size"], w.get("size", ck.default_size(w)))
                if k in ("integer", "float"):
                    self.assertEqual(g["encoding"], {"format": w.get("format", 0), "offset": 0,
                                                     "bits": w["bits"]})
                if k == "array":
                    self.assertEqual((g["contents"], g["index_type"], g["count"]),
                                     (w["contents"], w["index"], w["count"]))
                if k in ("struct", "union"):
                    self.assertEqual([(m["name"], m["type"], m["offset"]) for m in g["members"]],
                                     [(m["name"], m["type"], m.get("offset", 0))
                                      for m in w["members"]])
                if k == "enum":
                    self.assertEqual(g["enumerators"], w["enumerators"])
                if k == "slice":
                    self.assertEqual((g["type"], g["offset"], g["bits"]),
                                     (w["type"], w["offset"], w["bits"]))

    def test_every_kind_version_order_compression(self):
        for version in (1, 2, 3, 4):
            for bo in ("little", "big"):
                for comp in (False, True):
                    with self.subTest(version=version, byteorder=bo, compressed=comp):
                        desc = ck.every_kind_desc(version, bo, comp)
                        img = ck.encode(desc)
                        self.assertEqual(img[:2], b"\xf2\xdf" if bo == "little" else b"\xdf\xf2")
                        d = ck.decode(img)
                        self.assertEqual((d["version"], d["byteorder"], d["compressed"]),
                                         (version, bo, comp))
                        self.check_types(desc["types"], d["types"], version)
                        self.assertEqual(d["variables"], desc["variables"])
                        self.assertEqual(d["labels"], desc["labels"])
                        self.assertEqual(d["objects"]["entries"], desc.get("objects", []))
                        self.assertEqual(d["functions"]["entries"], desc.get("functions", []))
                        self.assertEqual(d["cu_name"], desc.get("cu_name"))
                        self.assertEqual(d["header"]["version"], version)

    def test_compressed_body_is_the_plain_body(self):
        for version in (1, 4):
            plain = ck.encode(ck.every_kind_desc(version, "little", False))
            packed = ck.encode(ck.every_kind_desc(version, "little", True))
            hl = 52 if version == 4 else 40
            self.assertEqual(packed[3], plain[3] | 1)
            self.assertEqual(packed[4:hl], plain[4:hl])
            self.assertEqual(zlib.decompress(packed[hl:]), plain[hl:])

    def test_child_ids_and_parent_name(self):
        for version in (1, 4):
            types = ck.every_kind_types(version, child=True)
            desc = {"version": version, "parent_name": "P", "types": types}
            d = ck.decode(ck.encode(desc))
            self.assertTrue(d["child"])
            self.assertEqual(d["parent_name"], "P")
            limit = 0x7FFF if version == 1 else 0x7FFFFFFF
            self.assertEqual(d["parent_max"], limit)
            self.assertEqual([t["id"] for t in d["types"]],
                             [(limit + 1) | i for i in range(1, len(types) + 1)])
            self.check_types(types, d["types"], version)

    def test_archive_round_trip(self):
        imgs = [(n, ck.encode({"types": [{"kind": "integer", "name": n, "bits": 8}]}))
                for n in (".ctf", "zz", "a", "m")]
        a = ck.decode_archive(ck.encode_archive(imgs))
        self.assertEqual([m["name"] for m in a["members"]], [".ctf", "a", "m", "zz"])
        for m in a["members"]:
            self.assertEqual(m["dict"]["types"][0]["name"], m["name"])


class HandLayouts(unittest.TestCase):
    """Fixed small images whose bytes were worked out by hand."""

    def test_writer_one_integer(self):
        img = ck.canonical({"types": [{"kind": "integer", "name": "int", "bits": 32,
                                       "format": 1}], "byteorder": "little"})
        want = (b"\xf2\xdf\x04\x0a" + words("<", 0, 0, 0) + words("<", *[0] * 7)
                + words("<", 16, 5)                           # strings at 16, 5 bytes
                + words("<", 1, 0x06000000, 4, 0x01000020)    # "int", root integer, 4 bytes
                + b"\0int\0")
        self.assertEqual(img, want)
        big = ck.canonical({"types": [{"kind": "integer", "name": "int", "bits": 32,
                                       "format": 1}], "byteorder": "big"})
        self.assertEqual(big[:4], b"\xdf\xf2\x04\x0a")
        self.assertEqual(big[52:68], words(">", 1, 0x06000000, 4, 0x01000020))
        z = ck.canonical({"types": [{"kind": "integer", "name": "int", "bits": 32,
                                     "format": 1}], "byteorder": "little", "compress": True})
        self.assertEqual(z[:4], b"\xf2\xdf\x04\x0b")
        self.assertEqual(z[4:52], want[4:52])
        self.assertEqual(z[52:], zlib.compress(want[52:]))

    def test_writer_empty_and_single_string(self):
        self.assertEqual(ck.canonical({"byteorder": "little"}),
                         b"\xf2\xdf\x04\x0a" + words("<", *[0] * 11) + words("<", 1) + b"\0")
        img = ck.canonical({"types": [{"kind": "forward", "name": "x"}], "byteorder": "little"})
        self.assertEqual(img[52:], words("<", 1, info("forward"), 6) + b"\0x\0")

    def test_writer_order_of_strings_variables_and_symbols(self):
        spec = {"byteorder": "little",
                "types": [{"kind": "integer", "name": "long", "bits": 64},
                          {"kind": "function", "return": 1, "args": []},
                          {"kind": "struct", "name": "s", "size": 8, "members": [
                              {"name": "b", "type": 1, "offset": 0}]}],
                "variables": [{"name": "vb", "type": 1}, {"name": "va", "type": 3}],
                "objects": [{"name": "ob", "type": 1}, {"name": "oa", "type": 3}],
                "functions": [{"name": "f", "type": 2}],
                "cu_name": "c.c"}
        img = ck.canonical(spec)
        # Strings, in strcmp order: b c.c f long oa ob s va vb
        table = b"\0b\0c.c\0f\0long\0oa\0ob\0s\0va\0vb\0"
        off = {s: table.index(b"\0" + s + b"\0") + 1 for s in
               (b"b", b"c.c", b"f", b"long", b"oa", b"ob", b"s", b"va", b"vb")}
        hdr = words("<", 0, 0, off[b"c.c"], 0, 0, 8, 12, 20, 24, 40, 40 + 16 + 12 + 24,
                    len(table))
        body = (words("<", 3, 1)                                 # objects oa, ob
                + words("<", 2)                                  # function f
                + words("<", off[b"oa"], off[b"ob"])             # object index
                + words("<", off[b"f"])                          # function index
                + words("<", off[b"va"], 3, off[b"vb"], 1)       # variables, sorted
                + words("<", off[b"long"], info("integer"), 8, 64)
                + words("<", 0, info("function"), 1)
                + words("<", off[b"s"], info("struct", 1), 8, off[b"b"], 0, 1)
                + table)
        self.assertEqual(img, b"\xf2\xdf\x04\x0a" + hdr + body)

    def test_writer_rewrite_keeps_strings_and_types(self):
        base = ck.encode({"byteorder": "little", "strings": ["int", "long"],
                          "types": [{"kind": "integer", "name": "long", "bits": 64}],
                          "variables": [{"name": "int", "type": 1}]})
        self.assertEqual(base[-10:], b"\0int\0long\0")
        img = ck.canonical({"byteorder": "little", "types": [
            {"kind": "integer", "name": "char", "bits": 8},
            {"kind": "typedef", "name": "bool", "type": 2}],
            "variables": [{"name": "bool", "type": 3}]}, base)
        table = b"\0int\0long\0bool\0char\0"
        self.assertEqual(img, b"\xf2\xdf\x04\x0a" + words("<", *[0] * 9, 16, 60, len(table))
                         + words("<", 10, 3, 1, 1)                 # variables bool, int
                         + base[52 + 8:-10]                        # the type copied
                         + words("<", 15, info("integer"), 1, 8)   # char, type 2
                         + words("<", 10, info("typedef"), 2)      # bool, type 3
                         + table)

    def test_writer_struct_forms(self):
        def struct_bytes(size):
            img = ck.canonical({"byteorder": "little", "types": [
                {"kind": "struct", "name": "", "size": size, "members": [
                    {"name": "", "type": 0, "offset": 0x1_0000_0008}]}]})
            h, _, _ = ck.decode_header(img)
            return img[52 + h["type_offset"]:52 + h["str_offset"]]
        # 0x1fffffff: 12-byte fixed part, 12-byte member (offset truncated
        # to its low word, as the short member holds).
        self.assertEqual(struct_bytes(0x1FFFFFFF),
                         words("<", 0, info("struct", 1), 0x1FFFFFFF, 0, 8, 0))
        self.assertEqual(struct_bytes(0x20000000),
                         words("<", 0, info("struct", 1), 0x20000000, 0, 1, 0, 8))
        self.assertEqual(struct_bytes(0xFFFFFFFE),
                         words("<", 0, info("struct", 1), 0xFFFFFFFE, 0, 1, 0, 8))
        self.assertEqual(struct_bytes(0xFFFFFFFF),
                         words("<", 0, info("struct", 1), 0xFFFFFFFF, 0, 0xFFFFFFFF,
                               0, 1, 0, 8))

    def test_function_argument_words(self):
        def fn(args, varargs):
            img = ck.encode({"byteorder": "little", "types": [
                {"kind": "function", "return": 7, "args": args, "varargs": varargs}]})
            return img[52:-1]
        self.assertEqual(fn([1, 2, 3], False), words("<", 0, info("function", 3), 7, 1, 2, 3, 0))
        self.assertEqual(fn([1, 2], True), words("<", 0, info("function", 3), 7, 1, 2, 0, 0))
        self.assertEqual(fn([1, 2], False), words("<", 0, info("function", 2), 7, 1, 2))
        d = ck.decode(ck.encode({"types": [{"kind": "function", "return": 7, "args": [1, 2],
                                            "varargs": True}]}))
        self.assertEqual((d["types"][0]["args"], d["types"][0]["varargs"]), ([1, 2], True))

    def test_every_kind_record_layout(self):
        bo = ">"
        img = ck.encode({"byteorder": "big", "strings": ["n"], "types": [
            {"kind": "array", "contents": 1, "index": 2, "count": 3},
            {"kind": "enum", "name": "n", "size": 4, "enumerators": [{"name": "n", "value": -1}]},
            {"kind": "slice", "type": 1, "offset": 2, "bits": 3, "root": False},
            {"kind": "forward", "name": "n", "forward": "union"},
            {"kind": "const", "type": 9}, {"kind": "unknown"},
            {"kind": "float", "name": "n", "bits": 64, "format": 2, "offset": 1}]})
        want = (words(bo, 0, info("array"), 0, 1, 2, 3)
                + words(bo, 1, info("enum", 1), 4, 1, 0xFFFFFFFF)
                + words(bo, 0, info("slice", 0, 0), 1) + struct.pack(">IHH", 1, 2, 3)
                + words(bo, 1, info("forward"), 7)
                + words(bo, 0, info("const"), 9)
                + words(bo, 0, info("unknown"), 0)
                + words(bo, 1, info("float"), 8, 0x02010040))
        self.assertEqual(img[52:-3], want)
        self.assertEqual(img[-3:], b"\0n\0")

    def test_version1_layout(self):
        img = ck.encode({"version": 1, "byteorder": "little", "parent_name": "p", "types": [
            {"kind": "struct", "name": "", "size": 70000, "members": [
                {"name": "", "type": 0x8003, "offset": 0x12345}]},
            {"kind": "struct", "name": "", "size": 8, "members": [
                {"name": "", "type": 0x8001, "offset": 32}]},
            {"kind": "array", "contents": 0x8001, "index": 2, "count": 9},
            {"kind": "function", "return": 0x8002, "args": [1, 2, 3]},
            {"kind": "pointer", "type": 0x8004, "root": False}]})
        hdr = struct.pack("<HBB", 0xDFF2, 1, 0) + words("<", 0, 1, 0, 0, 0, 0, 0, 88, 3)
        types = (words("<", 0) + struct.pack("<HHII", 6 << 11 | 1 << 10 | 1, 0xFFFF, 0, 70000)
                 + struct.pack("<IHHII", 0, 0x8003, 0, 0, 0x12345)
                 + words("<", 0) + struct.pack("<HH", 6 << 11 | 1 << 10 | 1, 8)
                 + struct.pack("<IHH", 0, 0x8001, 32)
                 + words("<", 0) + struct.pack("<HHHHI", 4 << 11 | 1 << 10, 0, 0x8001, 2, 9)
                 + words("<", 0) + struct.pack("<HHHHHH", 5 << 11 | 1 << 10 | 3, 0x8002,
                                               1, 2, 3, 0)
                 + words("<", 0) + struct.pack("<HH", 3 << 11, 0x8004))
        self.assertEqual(img, hdr + types + b"\0p\0")
        d = ck.decode(img)
        self.assertEqual([t["id"] for t in d["types"]], [0x8001, 0x8002, 0x8003, 0x8004, 0x8005])
        self.assertEqual(d["types"][0]["size"], 70000)
        self.assertTrue(d["types"][0]["large"] and d["types"][0]["large_members"])
        self.assertEqual(d["types"][0]["members"][0], {"name": "", "type": 0x8003,
                                                       "offset": 0x12345})

    def test_old_header_is_widened(self):
        img = ck.encode({"version": 3, "byteorder": "little", "variables": [
            {"name": "v", "type": 1}], "types": [{"kind": "integer", "name": "i", "bits": 8}],
            "objects": [1], "flags": 2})
        self.assertEqual(img[:40], struct.pack("<HBB", 0xDFF2, 3, 2)
                         + words("<", 0, 0, 0, 0, 4, 4, 12, 28, 5))
        h = ck.decode(img)["header"]
        self.assertEqual((h["cu_name"], h["object_index_offset"], h["function_index_offset"]),
                         (0, 4, 4))

    def test_external_string_reference(self):
        ext = b"\0abc\0ext\0"
        img = ck.encode({"types": [{"kind": "integer", "name": 0x80000005, "bits": 8},
                                   {"kind": "integer", "name": "own", "bits": 8}]})
        d = ck.decode(img)
        self.assertEqual((d["types"][0]["name"], d["types"][0]["name_ref"]), (None, 0x80000005))
        d = ck.decode(img, symtab=b"\0" * 24, strtab=ext)
        self.assertEqual(d["types"][0]["name"], "ext")
        self.assertEqual(d["types"][1]["name"], "own")

    def test_archive_layout(self):
        image = bytes(range(100))
        a = ck.encode_archive([(".ctf", image)], byteorder="little")
        want = (struct.pack("<QQQQQ", ck.ARCHIVE_MAGIC, 2, 1, 168, 56) + struct.pack("<QQ", 0, 0)
                + struct.pack("<Q", 108) + image + b"\0" * 4 + b".ctf\0")
        self.assertEqual(a, want)
        a = ck.encode_archive([(".ctf", b"x" * 8), ("b", b"y" * 9), ("a", b"z")],
                              byteorder="little")
        # Members written in the given order at 8-byte boundaries; names in
        # that order; table sorted ".ctf", "a", "b".
        self.assertEqual(struct.unpack_from("<QQQQQ", a), (ck.ARCHIVE_MAGIC, 2, 3, 144, 88))
        self.assertEqual(struct.unpack_from("<6Q", a, 40), (0, 0, 7, 40, 5, 16))
        self.assertEqual(a[88:], struct.pack("<Q", 16) + b"x" * 8
                         + struct.pack("<Q", 17) + b"y" * 9 + b"\0" * 7
                         + struct.pack("<Q", 9) + b"z" + b"\0" * 7 + b".ctf\0b\0a\0")

    def test_padded_sections_map_onto_symbols(self):
        st, ss = ck.make_symtab(ck.PADDED_SYMBOLS)
        img = ck.encode({"flags": 2, "objects": [1, 0, 8], "functions": [6, 7],
                         "types": ck.every_kind_types()})
        got = [(s["name"], s["type"]) for s in ck.decode(img, st, ss)["symbols"]]
        self.assertEqual(got, [("counter", 1), ("main", 6), ("untyped", 0), ("vfn", 7),
                               ("origin", 8)])
        # Without flag 2 function symbols take nothing.
        img = ck.encode({"objects": [1, 0, 8], "functions": [6, 7],
                         "types": ck.every_kind_types()})
        got = [(s["name"], s["type"]) for s in ck.decode(img, st, ss)["symbols"]]
        self.assertEqual(got, [("counter", 1), ("untyped", 0), ("origin", 8)])
        # An ELF32 table, or one of the other byte order, gives the same mapping.
        st32, ss32 = ck.make_symtab(ck.PADDED_SYMBOLS, elfclass=32)
        self.assertEqual(ck.decode(img, st32, ss32, entsize=16)["symbols"],
                         ck.decode(img, st, ss)["symbols"])
        stbe, ssbe = ck.make_symtab(ck.PADDED_SYMBOLS, byteorder="big")
        self.assertNotEqual(stbe, st)
        self.assertEqual(ck.decode(img, stbe, ssbe, symtab_byteorder="big")["symbols"],
                         ck.decode(img, st, ss)["symbols"])


class Corruption(unittest.TestCase):
    """Each header rule and record bound maps to its error."""

    def base(self):
        return ck.encode(ck.every_kind_desc(4, "little"))

    def expect(self, data, code, **kw):
        with self.assertRaises(ck.CtfError) as cm:
            ck.decode(data, **kw)
        self.assertEqual(cm.exception.code, code)

    def test_fixture_names_carry_their_error(self):
        names = set()
        for name, entry, files in ck.fixtures():
            names.add(name)
            self.assertIn(entry["file"], files)
            tail = name.rsplit("-", 1)[-1]
            if tail.isdigit():
                self.assertEqual(entry.get("error"), int(tail), name)
            else:
                self.assertNotIn("error", entry, name)
                self.assertIn("expect", entry, name)
        self.assertGreater(len([n for n in names if n.startswith("corrupt-")]), 30)

    def test_fixture_variables_are_sorted(self):
        # Readers search the variable section by name: valid images keep it
        # in strcmp order.
        for name, entry, _ in ck.fixtures():
            dicts = [entry["expect"]] if entry.get("format") == "dict" and "expect" in entry \
                else [m["dict"] for m in entry.get("expect", {}).get("members", []) if "dict" in m]
            for d in dicts:
                names = [v["name"].encode() for v in d["variables"]]
                self.assertEqual(names, sorted(names), name)

    def test_header_rules(self):
        b = self.base()
        h, _, _ = ck.decode_header(b)
        body = h["str_offset"] + h["str_length"]

        def hdr(**f):
            x = bytearray(b)
            for k, v in f.items():
                struct.pack_into("<I", x, 4 + 4 * ck.HEADER_FIELDS_V4.index(k), v)
            return bytes(x)
        cases = [
            (b[:3], 1009), (b"\xdf\xf3" + b[2:], 1009), (b[:51], 1009),
            (b[:2] + b"\x00" + b[3:], 1002), (b[:2] + b"\x05" + b[3:], 1002),
            (b[:3] + b"\x10" + b[4:], 1055), (b[:3] + b"\xff" + b[4:], 1055),
            (hdr(label_offset=body + 4), 1007), (hdr(str_offset=body + 4), 1007),
            (hdr(var_offset=h["type_offset"] + 4), 1007),
            (hdr(label_offset=4, object_offset=0), 1007),
            (hdr(var_offset=h["var_offset"] + 2, type_offset=h["type_offset"] + 2), 1007),
            (hdr(label_offset=2, object_offset=2, function_offset=h["function_offset"]), 1007),
            (b[:-1], 1007),
        ]
        for data, code in cases:
            with self.subTest(header=data[:52].hex()):
                self.expect(data, code)
        # Versions 1 and 2 refuse a symbol table, after the version check.
        v2 = ck.encode({"version": 2})
        self.expect(v2, 1034, symtab=b"", strtab=b"\0")
        self.expect(v2[:2] + b"\x07" + v2[3:], 1002, symtab=b"", strtab=b"\0")
        self.assertEqual(ck.decode(ck.encode({"version": 3}), symtab=b"", strtab=b"\0")
                         ["symbols"], [])

    def test_record_bounds(self):
        for version in (1, 2, 4):
            types = ck.every_kind_types(version)
            img = ck.encode({"version": version, "types": types})
            h, _, _ = ck.decode_header(img)
            tsize = h["str_offset"] - h["type_offset"]
            for cut in range(1, tsize):
                with self.subTest(version=version, cut=cut):
                    try:
                        d = ck.decode(ck._cut_types(img, cut))
                    except ck.CtfError as e:
                        self.assertEqual(e.code, 1007)
                    else:
                        # Cutting whole records from the end is no fault.
                        self.assertLess(len(d["types"]), len(types))

    def test_compression_faults(self):
        raw = ck.encode({"types": ck.every_kind_types()})
        mk = lambda body: raw[:3] + bytes([raw[3] | 1]) + raw[4:52] + body
        self.expect(mk(zlib.compress(raw[52:-1])), 1007)          # complete but short
        self.expect(mk(zlib.compress(raw[52:] + b"x")), 1015)     # longer than announced
        self.expect(mk(zlib.compress(raw[52:])[:-6]), 1015)       # cut short
        self.expect(mk(b"\x78\x9c\xff"), 1015)
        self.assertEqual(ck.decode(mk(zlib.compress(raw[52:]) + b"junk"))["types"],
                         ck.decode(raw)["types"])

    def test_archive_bounds(self):
        a = ck.encode_archive([(".ctf", ck.encode({})), ("k", ck.encode({}))])
        ck.decode_archive(a)
        for off, value in ((16, 3), (24, len(a) + 1), (40, len(a)), (48, len(a)),
                           (56, 1 << 62)):
            with self.subTest(field=off):
                b = bytearray(a)
                struct.pack_into("<Q", b, off, value)
                with self.assertRaises(ck.CtfError) as cm:
                    ck.decode_archive(bytes(b))
                self.assertEqual(cm.exception.code, 1007)
        with self.assertRaises(ck.CtfError) as cm:
            ck.decode_archive(a[:39])
        self.assertEqual(cm.exception.code, 1000)


class CommandLine(unittest.TestCase):
    def run_kit(self, *args, **kw):
        return subprocess.run([sys.executable, os.path.join(HERE, "ctfkit.py")] + list(args),
                              capture_output=True, text=True, **kw)

    def test_fixtures_decode_encode_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "fx")
            self.assertEqual(self.run_kit("fixtures", out).returncode, 0)
            with open(os.path.join(out, "manifest.json")) as f:
                manifest = json.load(f)
            e = manifest["v4-le-padded-symbols"]
            p = self.run_kit("decode", os.path.join(out, e["file"]),
                             "--symtab", os.path.join(out, e["symtab"]),
                             "--strtab", os.path.join(out, e["strtab"]))
            self.assertEqual(p.returncode, 0)
            self.assertEqual(json.loads(p.stdout), e["expect"])
            p = self.run_kit("decode", os.path.join(out, "corrupt-flags16-1055.ctf"))
            self.assertEqual((p.returncode, json.loads(p.stdout)["error"]), (1, 1055))
            # encode: a canonical spec reproduces its fixture; an archive spec.
            spec = dict(manifest["canonical-native"]["spec"], canonical=True)
            sp = os.path.join(tmp, "spec.json")
            with open(sp, "w") as f:
                json.dump(spec, f)
            self.assertEqual(self.run_kit("encode", sp, os.path.join(tmp, "o")).returncode, 0)
            with open(os.path.join(tmp, "o"), "rb") as f, \
                    open(os.path.join(out, "canonical-native.ctf"), "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(sp, "w") as f:
                json.dump({"archive": [{"name": "x", "dict": {"version": 2}}]}, f)
            self.assertEqual(self.run_kit("encode", sp, os.path.join(tmp, "a")).returncode, 0)
            p = self.run_kit("decode", os.path.join(tmp, "a"))
            self.assertEqual(json.loads(p.stdout)["members"][0]["dict"]["version"], 2)
            # check: a dumper that answers with a subset passes; one that
            # gets a field wrong is reported.  A few fixtures of each sort
            # keep the run short.
            keep = ("v4-le-all-kinds", "v1-be-z-all-kinds", "v4-le-padded-symbols-elf32",
                    "v4-le-padded-symbols-be-symtab",
                    "archive-parent-children", "corrupt-kind15-be-1007", "corrupt-zlib-short-1007")
            with open(os.path.join(out, "manifest.json"), "w") as f:
                json.dump({k: manifest[k] for k in keep}, f)
            dumper = os.path.join(tmp, "dumper.py")
            with open(dumper, "w") as f:
                f.write(DUMPER)
            p = self.run_kit("check", out, "--", sys.executable, dumper)
            self.assertEqual(p.returncode, 0, p.stdout[-2000:])
            p = self.run_kit("check", out, "--", sys.executable, dumper, "--wrong")
            self.assertEqual(p.returncode, 1)
            self.assertIn("types[0].size", p.stdout)


# A stand-in for the library's dumper: prints types (kind, name, size),
# variables and symbols through the decoder, or the error.
DUMPER = r'''
import json, sys
sys.path.insert(0, %r)
import ctfkit as ck
args = [a for a in sys.argv[1:] if a != "--wrong"]
data = open(args[0], "rb").read()
st = open(args[1], "rb").read() if len(args) > 1 else None
ss = open(args[2], "rb").read() if len(args) > 2 else None
try:
    if ck.is_archive(data):
        d = ck.decode_archive(data)
        print(json.dumps({"count": d["count"]}))
        sys.exit(0)
    d = ck.decode(data, st, ss, entsize=int(args[3]) if len(args) > 3 else 24,
                  symtab_byteorder=args[4] if len(args) > 4 else "little")
except ck.CtfError as e:
    print(json.dumps({"error": e.code}))
    sys.exit(1)
types = [{k: t[k] for k in ("kind", "name", "size") if k in t} for t in d["types"]]
if "--wrong" in sys.argv and types and "size" in types[0]:
    types[0]["size"] += 1
out = {"types": types, "variables": d["variables"]}
if "symbols" in d:
    out["symbols"] = d["symbols"]
print(json.dumps(out))
''' % HERE


if __name__ == "__main__":
    unittest.main()
