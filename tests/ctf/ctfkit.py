#!/usr/bin/env python3
"""ctfkit: an independent CTF encoder and decoder for testing the CTF library.

Nothing here shares code with the library: the layouts are written from the
format itself, so the two can check each other.  Standard library only.

What it offers:
  encode(desc)            -> bytes   a dictionary image of any version (1-4),
                                     either byte order, compressed or not, with
                                     free layout choices (string order, large
                                     fixed parts, padded or indexed symbol
                                     sections, labels, raw words for corruption)
  canonical(desc)         -> bytes   exactly what the library's writer must
                                     produce for a dictionary created empty and
                                     filled with the types, variables and
                                     symbol-type entries of desc (version 4,
                                     optionally compressed or in the other byte
                                     order): compare the library's output with
                                     it byte for byte
  encode_archive(members) -> bytes   a CTF archive, laid out as the archive
                                     writer lays it out
  decode(data, symtab=, strtab=) / decode_archive(data) -> plain dict (JSON)
                                     raising CtfError(code, text) on corruption
  make_symtab(symbols)    -> (symtab, strtab) an ELF symbol table and string
                                     table to open a dictionary with
  c_layout_types()        -> types   what a compiler writes for C layouts no
                                     builder chooses: packed and 64-bit enums,
                                     wide bitfields, a small enum in a struct
  typedef_conflict_desc(u)-> desc    unit "a" or "b" of a typedef T that is
                                     int in one and long in the other

Command line:
  ctfkit.py fixtures OUTDIR   fixed set of images + OUTDIR/manifest.json
  ctfkit.py decode FILE [--symtab F --strtab F [--entsize 24|16]
                        [--symtab-byteorder little|big]]   prints JSON
  ctfkit.py encode SPEC.json OUT                  builds an image (or archive)
  ctfkit.py check OUTDIR -- CMD [ARGS]            runs CMD [ARGS] FILE [SYMTAB
                                                  STRTAB ENTSIZE BYTEORDER] per
                                                  fixture and compares its JSON
                                                  with the manifest (see below)

How the library's tests use it:
  * At test time run `python3 ctfkit.py fixtures DIR` (or call
    ctfkit.write_fixtures(DIR) from Python).  manifest.json maps each
    fixture name to an entry:
      {"file": "v4-le-all-kinds.ctf", "format": "dict" | "archive",
       "symtab": "x.symtab", "strtab": "x.strtab", "elfclass": 64,
       "symtab_byteorder": "little"   (optional: open the dictionary with
            these ELF sections, whose symbols are in that byte order),
       "spec": {...}          the description it was built from,
       "canonical": true      the file is the writer's exact output for spec:
                              create a dictionary (for spec["parent_name"]: set
                              that parent name, then attach a parent holding
                              the types below 0x80000000 that it refers to),
                              add spec["types"] in order with the builders
                              (type IDs are positions, 1-based; a child's own
                              IDs have bit 31 set; structs sized, members at
                              their offsets; "root": false = hidden), then
                              spec["variables"], and spec["objects"] and
                              spec["functions"] as symbol-type entries; set
                              spec["cu_name"]; with spec["base"] (another
                              fixture's file), open that image instead of
                              creating one; write with threshold all ones
                              (0 when spec["compress"]), in the foreign byte
                              order when spec["byteorder"] is "foreign";
                              compare with the file byte for byte,
       "data_model": 1 | 2    with a symbol table: ILP32 for 16-byte entries,
       "expect": {...}        what the decoder makes of it, or
       "error": code          the error code opening (with the symbol table
                              when one is named) must fail with; for an
                              archive, opening it or one of its members}
    An archive's "expect" lists the members in member-table order, each with
    its decoded dictionary or the "error" opening it gives, and the member it
    takes as parent ("parent": null when the named member is missing, is the
    member itself or the parents run in a cycle).
  * For queries, a small dumper over the library that prints, for a file, the
    subset of the decoder's JSON shape it can answer (types by index with kind,
    name, size, referenced types, members, enumerators, function arguments,
    array and slice fields; variables; symbols) can be checked against every
    fixture at once: `ctfkit.py check DIR -- dumper`.  Every key the dumper
    prints must match the expectation; a fixture that must fail to open must
    make the dumper print {"error": code}.
"""

import json
import os
import struct
import subprocess
import sys
import zlib

# ---------------------------------------------------------------------------
# Format constants

MAGIC = 0xDFF2
ARCHIVE_MAGIC = 0x8B47F2A4D7623EEB
HEADER_V4 = 52
HEADER_OLD = 40

F_COMPRESS = 1        # body is one zlib stream
F_NEWFUNCINFO = 2     # function section is one type ID per function symbol
F_IDXSORTED = 4       # index sections sorted by name
F_DYNSTR = 8          # symbol-type sections follow .dynsym/.dynstr

KINDS = ["unknown", "integer", "float", "pointer", "array", "function",
         "struct", "union", "enum", "forward", "typedef", "volatile", "const",
         "restrict", "slice"]
KIND_CODE = {k: i for i, k in enumerate(KINDS)}
MAX_KIND = 14
REF_KINDS = ("pointer", "typedef", "volatile", "const", "restrict")

LARGE_MEMBER_SIZE = 0x20000000      # v2-4: 16-byte members from this size on
LARGE_MEMBER_SIZE_V1 = 8192         # v1: 16-byte members from this size on
PARENT_MAX = 0x7FFFFFFF
PARENT_MAX_V1 = 0x7FFF

E_CORRUPT = 1007
E_NOCTFBUF = 1009
E_CTFVERS = 1002
E_FLAGS = 1055
E_DECOMPRESS = 1015
E_NOTSUP = 1034
E_SYMTAB_ENTSIZE = 1004

HEADER_FIELDS_V4 = ["parent_label", "parent_name", "cu_name", "label_offset",
                    "object_offset", "function_offset", "object_index_offset",
                    "function_index_offset", "var_offset", "type_offset",
                    "str_offset", "str_length"]
HEADER_FIELDS_OLD = ["parent_label", "parent_name", "label_offset",
                     "object_offset", "function_offset", "var_offset",
                     "type_offset", "str_offset", "str_length"]
# Section offsets in layout order (the string section has its own length).
SECTION_ORDER = ["label_offset", "object_offset", "function_offset",
                 "object_index_offset", "function_index_offset", "var_offset",
                 "type_offset", "str_offset"]


class CtfError(Exception):
    """A fault of the input, with the library error code it maps to."""

    def __init__(self, code, text):
        super().__init__("%d: %s" % (code, text))
        self.code = code
        self.text = text


def _bo(byteorder):
    if byteorder in ("little", "<"):
        return "<"
    if byteorder in ("big", ">"):
        return ">"
    if byteorder in ("native", None):
        return "<" if sys.byteorder == "little" else ">"
    if byteorder == "foreign":
        return ">" if sys.byteorder == "little" else "<"
    raise ValueError("byte order %r" % (byteorder,))


def _boname(bo):
    return "little" if bo == "<" else "big"


def _align(n, a):
    return (n + a - 1) // a * a


# ---------------------------------------------------------------------------
# String tables

class StrTab:
    """A string section under construction.  Offset 0 is the empty string;
    new strings go at the end in the order they are first added, unless the
    caller sorts them with finish(sort=True)."""

    def __init__(self, initial=()):
        self.data = bytearray(b"\0")
        self.offsets = {b"": 0}
        self.pending = []
        for s in initial:
            self._place(_b(s))

    @classmethod
    def keeping(cls, table):
        """A table that starts as an existing string section: its strings
        keep their offsets (the first place of a repeated one) and new ones
        are appended."""
        st = cls()
        if table:
            st.data = bytearray(table)
            p = 0
            while p < len(table):
                e = table.find(b"\0", p)
                e = len(table) if e < 0 else e
                st.offsets.setdefault(bytes(table[p:e]), p)
                p = e + 1
            st.offsets[b""] = 0
        return st

    def _place(self, s):
        if s not in self.offsets:
            self.offsets[s] = len(self.data)
            self.data += s + b"\0"

    def add(self, s):
        """Reserve a string; returns a thunk resolved after finish()."""
        if s is None:
            return lambda: 0
        if isinstance(s, int):          # a raw reference (external or corrupt)
            return lambda: s
        s = _b(s)
        if s not in self.offsets and s not in self.pending:
            self.pending.append(s)
        return lambda: self.offsets[s]

    def finish(self, sort=False):
        for s in (sorted(self.pending) if sort else self.pending):
            self._place(s)
        self.pending = []
        return bytes(self.data)


def _b(s):
    return s.encode("utf-8") if isinstance(s, str) else bytes(s)


# ---------------------------------------------------------------------------
# Encoder

def type_kind(t):
    k = t["kind"]
    return KIND_CODE[k] if isinstance(k, str) else int(k)


def _vlen(t):
    if "vlen" in t:
        return t["vlen"]
    k = t["kind"]
    if k == "function":
        return len(t.get("args", [])) + (1 if t.get("varargs") else 0)
    if k in ("struct", "union"):
        return len(t.get("members", []))
    if k == "enum":
        return len(t.get("enumerators", []))
    return 0


def default_size(t):
    """The size the builders give a type when the description leaves it out."""
    k = t["kind"]
    if k in ("integer", "float", "slice"):
        bits = t.get("bits", 0)
        if bits == 0:
            return 0
        n = (bits + 7) // 8
        p = 1
        while p < n:
            p *= 2
        return p
    if k == "enum":
        return 4
    return 0


def _size_or_type(t):
    k = t["kind"]
    if k in REF_KINDS:
        return t["type"], False
    if k == "function":
        return t.get("return", 0), False
    if k == "forward":
        fk = t.get("forward", "struct")
        return (KIND_CODE[fk] if isinstance(fk, str) else fk), False
    if not isinstance(k, str):                      # a raw, invalid kind
        return t.get("size", 0), True
    return t.get("size", default_size(t)), True


def _encoding_word(t):
    return (t.get("format", 0) & 0xFF) << 24 | (t.get("offset", 0) & 0xFF) << 16 | \
        (t.get("bits", 0) & 0xFFFF)


def _encode_type(t, version, bo, strs, canonical_forms):
    """One type record; returns a list of pieces (bytes or thunks)."""
    kind = type_kind(t)
    k = t["kind"]
    vlen = _vlen(t)
    root = 1 if t.get("root", True) else 0
    name = strs.add(t.get("name"))
    sot, is_size = _size_or_type(t)
    # Version 1 has a 16-bit info and size word, later versions 32-bit ones;
    # an all-ones size word announces the two words of a large size.
    if version == 1:
        info, word, marker = (kind & 0x1F) << 11 | root << 10 | (vlen & 0x3FF), "H", 0xFFFF
    else:
        info, word, marker = (kind & 0x3F) << 26 | root << 25 | (vlen & 0xFFFFFF), "I", 0xFFFFFFFF
    info = t.get("info", info)
    large = is_size and (sot >= marker or (t.get("large", False) and not canonical_forms))
    out = [lambda: struct.pack(bo + "I", name())]
    if large:
        out.append(struct.pack(bo + word * 2 + "II", info, marker, sot >> 32, sot & 0xFFFFFFFF))
    else:
        out.append(struct.pack(bo + word * 2, info, sot & marker))
    if "raw_data" in t:                                    # corruption fixtures
        out.append(bytes.fromhex(t["raw_data"]))
        return out
    tid = "H" if version == 1 else "I"
    if k in ("integer", "float"):
        out.append(struct.pack(bo + "I", _encoding_word(t)))
    elif k == "array":
        out.append(struct.pack(bo + tid + tid + "I", t["contents"], t["index"], t["count"]))
    elif k == "function":
        args = list(t.get("args", [])) + ([0] if t.get("varargs") else [])
        if len(args) & 1:
            args.append(0)
        out.append(struct.pack(bo + tid * len(args), *args))
    elif k in ("struct", "union"):
        size = sot
        large_members = size >= (LARGE_MEMBER_SIZE_V1 if version == 1 else LARGE_MEMBER_SIZE)
        for m in t.get("members", []):
            mname = strs.add(m.get("name"))
            off = m.get("offset", 0)
            if version == 1:
                if large_members:
                    out.append(lambda mname=mname, m=m, off=off: struct.pack(
                        bo + "IHHII", mname(), m["type"], 0, off >> 32, off & 0xFFFFFFFF))
                else:
                    out.append(lambda mname=mname, m=m, off=off: struct.pack(
                        bo + "IHH", mname(), m["type"], off & 0xFFFF))
            elif large_members:
                out.append(lambda mname=mname, m=m, off=off: struct.pack(
                    bo + "IIII", mname(), off >> 32, m["type"], off & 0xFFFFFFFF))
            else:
                # the short member keeps the low word of the offset
                out.append(lambda mname=mname, m=m, off=off: struct.pack(
                    bo + "III", mname(), off & 0xFFFFFFFF, m["type"]))
    elif k == "enum":
        for e in t.get("enumerators", []):
            ename = strs.add(e["name"])
            out.append(lambda ename=ename, e=e: struct.pack(bo + "Ii", ename(), e["value"]))
    elif k == "slice":
        out.append(struct.pack(bo + "IHH", t["type"], t.get("offset", 0), t.get("bits", 0)))
    return out


def _resolve(pieces):
    return b"".join(p() if callable(p) else p for p in pieces)


def _symtypetab(sec, bo, strs):
    """(data pieces, index pieces) of an object or function section.  A list
    of type IDs is a padded section (0 = pad); {"entries": [{"name",
    "type"}]} an indexed one, in the order given."""
    if sec is None:
        return [], []
    if isinstance(sec, list):
        return [struct.pack(bo + "I" * len(sec), *sec)], []
    entries = sec.get("entries", [])
    data = [struct.pack(bo + "I", e["type"]) for e in entries]
    index = []
    for e in entries:
        ref = strs.add(e["name"])
        index.append(lambda ref=ref: struct.pack(bo + "I", ref()))
    return data, index


def encode(desc):
    """Builds a dictionary image from a description (see fixtures() for
    examples).  Keys:
      version (4), byteorder ("native", "foreign", "little", "big"), compress,
      flags (header flag bits besides compression), parent_label,
      parent_name, cu_name (strings), labels [{"name", "type"}], objects and
      functions (see _symtypetab), variables [{"name", "type"}] (written in
      the order given), types (below), strings (placed first in the string
      section, in order; the rest follow in order of first use, or sorted
      with sort_strings).
    A type: {"kind": name or a raw number, "name", "root" (true), and per
    kind: integer/float "bits", "format", "offset", "size" (default from the
    bits); pointer/typedef/volatile/const/restrict "type"; array "contents",
    "index", "count"; function "return", "args", "varargs"; struct/union
    "size", "members" [{"name", "type", "offset" (bits)}]; enum "size" (4),
    "enumerators" [{"name", "value"}]; forward "forward" (a kind name);
    slice "type", "offset", "bits", "size"; unknown nothing}.  "large": true
    writes the 20-byte (v1: 16-byte) fixed part whatever the size.  A name
    may be a raw string reference (an int, e.g. 0x80000005).
    For corrupt images: a type's "info" (raw info word), "vlen", "raw_data"
    (hex in place of the variable-length data); "strtab_raw" (hex string
    section), "header" (field overrides), "magic", "raw_version",
    "raw_flags"."""
    version = desc.get("version", 4)
    bo = _bo(desc.get("byteorder", "native"))
    if "_strtab_base" in desc:
        strs = StrTab.keeping(desc["_strtab_base"])
    else:
        strs = StrTab(desc.get("strings", ()))
    hdr_refs = {f: strs.add(desc.get(f)) for f in ("parent_label", "parent_name", "cu_name")}

    labels = []
    for lab in desc.get("labels", []):
        ref = strs.add(lab["name"])
        labels.append(lambda ref=ref, lab=lab: struct.pack(bo + "II", ref(), lab["type"]))
    objt, objt_idx = _symtypetab(desc.get("objects"), bo, strs)
    func, func_idx = _symtypetab(desc.get("functions"), bo, strs)
    if version < 4 and (objt_idx or func_idx):
        raise ValueError("versions 1 to 3 have no index sections")
    variables = []
    for v in desc.get("variables", []):
        ref = strs.add(v["name"])
        variables.append(lambda ref=ref, v=v: struct.pack(bo + "II", ref(), v["type"]))
    types = [desc.get("_types_prefix", b"")]
    for t in desc.get("types", []):
        types.extend(_encode_type(t, version, bo, strs, desc.get("_canonical", False)))
    strtab = strs.finish(sort=desc.get("sort_strings", False))
    if "strtab_raw" in desc:
        strtab = bytes.fromhex(desc["strtab_raw"])

    sections = [_resolve(labels), _resolve(objt), _resolve(func), _resolve(objt_idx),
                _resolve(func_idx), _resolve(variables), _resolve(types)]
    offs = []
    pos = 0
    for s in sections:
        offs.append(pos)
        pos += len(s)
    body = b"".join(sections) + strtab
    h = {"parent_label": hdr_refs["parent_label"](), "parent_name": hdr_refs["parent_name"](),
         "cu_name": hdr_refs["cu_name"](), "str_offset": pos, "str_length": len(strtab)}
    h.update(zip(SECTION_ORDER[:-1], offs))
    h.update(desc.get("header", {}))

    flags = desc.get("flags", 0)
    if desc.get("compress"):
        flags |= F_COMPRESS
        body = zlib.compress(body)
    flags = desc.get("raw_flags", flags)
    magic = desc.get("magic", MAGIC)
    if version >= 4:
        hdr = struct.pack(bo + "HBB" + "I" * 12, magic, desc.get("raw_version", version), flags,
                          *[h[f] for f in HEADER_FIELDS_V4])
    else:
        hdr = struct.pack(bo + "HBB" + "I" * 9, magic, desc.get("raw_version", version), flags,
                          *[h[f] for f in HEADER_FIELDS_OLD])
    return hdr + body


def canonical(desc, base=None):
    """The library writer's exact output for a dictionary created empty and
    then given, in this order, the types of desc["types"] (positions are type
    indices from 1), the variables, and the object and function symbol-type
    entries ({"name", "type"} each), with optional cu_name and parent_name (a
    child).  byteorder "native" (default) or "foreign"/"little"/"big";
    compress true for threshold 0.

    With base (an image of version 2 to 4 in the output's byte order, without
    symbol-type sections), the dictionary is that image opened and then added
    to: its type section is copied as it is and the added types number on
    from its last; its string section is kept, new strings appended after it
    in strcmp order; its variables are kept unless an added one has the same
    name; its parent name and CU name stay unless desc sets a CU name.

    The layout: version 4, flags 10 (function section per symbol, .dynsym
    strings), no labels; object and function sections indexed, each sorted by
    name with its index of name references; variables sorted by name; types in
    order, structs and unions with the 12-byte fixed part unless their size
    exceeds 0xfffffffe and 16-byte members from size 0x20000000 on; the string
    table a NUL followed by every referenced name once, in strcmp order."""
    objs = sorted(desc.get("objects", []), key=lambda e: _b(e["name"]))
    funcs = sorted(desc.get("functions", []), key=lambda e: _b(e["name"]))
    names = [_b(e["name"]) for e in objs + funcs]
    if len(set(names)) != len(names):
        raise ValueError("a symbol may have one type entry only")
    variables = list(desc.get("variables", []))
    vnames = [_b(v["name"]) for v in variables]
    if len(set(vnames)) != len(vnames):
        raise ValueError("duplicate variable")
    extra = {}
    parent_name, cu_name = desc.get("parent_name"), desc.get("cu_name")
    if base is not None:
        h, bbo, hlen = decode_header(base)
        _check_header(h)
        body = _body(base, h, bbo, hlen)
        b = decode(base)
        if b["version"] < 2 or bbo != _bo(desc.get("byteorder", "native")):
            raise ValueError("base image of version 1 or in the other byte order")
        if b["objects"]["entries"] or b["functions"]["entries"]:
            raise ValueError("base image with symbol-type sections")
        extra["_types_prefix"] = body[h["type_offset"]:h["str_offset"]]
        extra["_strtab_base"] = body[h["str_offset"]:h["str_offset"] + h["str_length"]]
        variables += [v for v in b["variables"] if _b(v["name"]) not in vnames]
        parent_name = b["parent_name"] if b["child"] else None
        cu_name = cu_name or b["cu_name"]
    d = {
        "version": 4,
        "byteorder": desc.get("byteorder", "native"),
        "compress": desc.get("compress", False),
        "flags": F_NEWFUNCINFO | F_DYNSTR,
        "parent_name": parent_name,
        "cu_name": cu_name,
        "objects": {"entries": objs} if objs else None,
        "functions": {"entries": funcs} if funcs else None,
        "variables": sorted(variables, key=lambda v: _b(v["name"])),
        "types": desc.get("types", []),
        "sort_strings": True,
        "_canonical": True,
    }
    d.update(extra)
    for t in d["types"]:
        if t["kind"] in ("struct", "union") and t.get("large"):
            raise ValueError("the writer chooses the fixed-part form from the size")
    return encode(d)


def child_id(index, version=4):
    """The type ID of a child dictionary's own type number index."""
    return ((PARENT_MAX_V1 if version == 1 else PARENT_MAX) + 1) | index


# ---------------------------------------------------------------------------
# Archives

def encode_archive(members, model=2, byteorder="native"):
    """members: list of (name, image bytes) in the order written.  The member
    table is sorted by name (strcmp), members and the name table keep the
    written order, each member starts at a multiple of 8 with a u64 length
    that counts itself."""
    bo = _bo(byteorder)
    count = len(members)
    data_off = 40 + 16 * count
    out = bytearray(data_off)
    names = bytearray()
    entries = []
    for name, image in members:
        start = len(out)
        out += struct.pack(bo + "Q", len(image) + 8) + image
        out += b"\0" * (_align(len(out), 8) - len(out))
        entries.append((_b(name), len(names), start - data_off))
        names += _b(name) + b"\0"
    nametab_off = len(out)
    out += names
    struct.pack_into(bo + "QQQQQ", out, 0, ARCHIVE_MAGIC, model if count else 0, count,
                     nametab_off, data_off)
    for i, (_, noff, moff) in enumerate(sorted(entries, key=lambda e: e[0])):
        struct.pack_into(bo + "QQ", out, 40 + 16 * i, noff, moff)
    return bytes(out)


# ---------------------------------------------------------------------------
# ELF symbol tables (for opening dictionaries with padded symbol sections)

STT_OBJECT = 1
STT_FUNC = 2
SHN_ABS = 0xFFF1


def make_symtab(symbols, elfclass=64, byteorder="little"):
    """symbols: [{"name", "type" (1 object, 2 function), "shndx" (default 1),
    "value"}]; a null symbol is put first.  Returns (symtab, strtab)."""
    bo = _bo(byteorder)
    strtab = StrTab()
    refs = [strtab.add(s.get("name")) for s in symbols]
    data = strtab.finish()
    out = bytearray(24 if elfclass == 64 else 16)
    for s, ref in zip(symbols, refs):
        info = s.get("type", STT_OBJECT) & 0xF | s.get("bind", 1) << 4
        shndx = s.get("shndx", 1)
        value = s.get("value", 0x1000)
        if elfclass == 64:
            out += struct.pack(bo + "IBBHQQ", ref(), info, 0, shndx, value, s.get("size", 0))
        else:
            out += struct.pack(bo + "IIIBBH", ref(), value, s.get("size", 0), info, 0, shndx)
    return bytes(out), data


def read_symtab(symtab, strtab, entsize, byteorder="little"):
    bo = _bo(byteorder)
    if entsize not in (16, 24):
        raise CtfError(E_SYMTAB_ENTSIZE, "Symbol table uses invalid entry size.")
    syms = []
    for i in range(len(symtab) // entsize):
        p = i * entsize
        if entsize == 24:
            name, info, _, shndx, value, _ = struct.unpack_from(bo + "IBBHQQ", symtab, p)
        else:
            name, value, _, info, _, shndx = struct.unpack_from(bo + "IIIBBH", symtab, p)
        syms.append({"index": i, "name": _cstr(strtab, name), "type": info & 0xF,
                     "shndx": shndx, "value": value})
    return syms


def symbol_skippable(s):
    """A symbol that takes no entry of an unindexed symbol-type section."""
    return (not s["name"] or s["shndx"] == 0 or s["name"] in ("_START_", "_END_")
            or (s["shndx"] == SHN_ABS and s["type"] == STT_OBJECT and s["value"] == 0))


def _cstr(tab, off):
    if tab is None or off >= len(tab):
        return None
    end = tab.find(b"\0", off)
    if end < 0:
        return None
    return tab[off:end].decode("utf-8", "replace")


# ---------------------------------------------------------------------------
# Decoder

class _Reader:
    def __init__(self, buf, bo):
        self.buf = buf
        self.bo = bo

    def u32(self, off):
        return struct.unpack_from(self.bo + "I", self.buf, off)[0]

    def words(self, off, n, fmt="I"):
        return list(struct.unpack_from(self.bo + fmt * n, self.buf, off))


def _corrupt(text):
    raise CtfError(E_CORRUPT, text)


def _vlen_bytes(version, kind, size, vlen):
    if kind > MAX_KIND:
        _corrupt("detected invalid CTF kind: %x" % kind)
    k = KINDS[kind]
    if k in ("integer", "float"):
        return 4
    if k == "array":
        return 8 if version == 1 else 12
    if k == "slice":
        return 8
    if k == "function":
        return (2 if version == 1 else 4) * (vlen + (vlen & 1))
    if k in ("struct", "union"):
        if version == 1:
            return (16 if size > 8191 else 8) * vlen
        return (16 if size > 0x1FFFFFFF else 12) * vlen
    if k == "enum":
        return 8 * vlen
    return 0


def decode_header(data, with_symtab=False):
    """The header of an image in the version-4 layout, checked as opening
    checks it (in its order).  Returns (header dict, byte order, header
    length)."""
    if data is None or len(data) < 4:
        raise CtfError(E_NOCTFBUF, "Buffer does not contain CTF data.")
    if struct.unpack_from("<H", data)[0] == MAGIC:
        bo = "<"
    elif struct.unpack_from(">H", data)[0] == MAGIC:
        bo = ">"
    else:
        raise CtfError(E_NOCTFBUF, "Buffer does not contain CTF data.")
    version, flags = data[2], data[3]
    if version == 0 or version > 4:
        raise CtfError(E_CTFVERS, "CTF dict version is too new for vivave.")
    if with_symtab and version < 3:
        raise CtfError(E_NOTSUP, "ctf_bufopen: CTF version %d symsect not supported" % version)
    if flags > 15:
        raise CtfError(E_FLAGS, "ctf_bufopen: invalid header flags: %x" % flags)
    hlen = HEADER_V4 if version == 4 else HEADER_OLD
    if len(data) < hlen:
        raise CtfError(E_NOCTFBUF, "Buffer does not contain CTF data.")
    h = {"magic": MAGIC, "version": version, "flags": flags}
    if version == 4:
        h.update(zip(HEADER_FIELDS_V4, struct.unpack_from(bo + "I" * 12, data, 4)))
    else:
        h.update(zip(HEADER_FIELDS_OLD, struct.unpack_from(bo + "I" * 9, data, 4)))
        h["cu_name"] = 0
        h["object_index_offset"] = h["var_offset"]
        h["function_index_offset"] = h["var_offset"]
    return h, bo, hlen


def _check_header(h):
    body = h["str_offset"] + h["str_length"]
    for f in SECTION_ORDER:
        if h[f] > body:
            _corrupt("header offset exceeds CTF size")
    for a, b in zip(SECTION_ORDER, SECTION_ORDER[1:]):
        if h[a] > h[b]:
            _corrupt("overlapping CTF sections")
    if h["function_offset"] > h["type_offset"]:
        _corrupt("overlapping CTF sections")
    # Every table holds 32-bit words, so every table offset is a multiple of
    # 4 (a test of bit 1 alone would let an odd object offset through).
    for f in SECTION_ORDER[:-1]:
        if h[f] & 3:
            _corrupt("CTF sections not properly aligned")
    objlen = h["function_offset"] - h["object_offset"]
    objidx = h["function_index_offset"] - h["object_index_offset"]
    if objidx and objidx != objlen:
        _corrupt("Object index section is neither empty nor the same length as the object "
                 "section: %u versus %u bytes" % (objlen, objidx))
    funclen = h["object_index_offset"] - h["function_offset"]
    funcidx = h["var_offset"] - h["function_index_offset"]
    if h["flags"] & F_NEWFUNCINFO and funcidx and funcidx != funclen:
        _corrupt("Function index section is neither empty nor the same length as the function "
                 "section: %u versus %u bytes" % (funclen, funcidx))
    return body


def _body(data, h, bo, hlen):
    size = h["str_offset"] + h["str_length"]
    if h["flags"] & F_COMPRESS:
        try:
            d = zlib.decompressobj()
            body = d.decompress(data[hlen:], size + 1)
        except zlib.error as e:
            raise CtfError(E_DECOMPRESS, "zlib inflate err: %s" % e)
        # A one-shot inflate into a buffer of the announced size fails on a
        # stream that is cut short or inflates to more; only a complete but
        # shorter stream comes back short.
        if not d.eof or len(body) > size:
            raise CtfError(E_DECOMPRESS, "zlib inflate err: buffer error")
        if len(body) != size:
            _corrupt("zlib inflate short: got %d of %d bytes" % (len(body), size))
        return body
    if len(data) < hlen + size:
        _corrupt("%d byte long CTF dictionary overruns %d byte long CTF section"
                 % (hlen + size, len(data)))
    return data[hlen:hlen + size]


class _Strings:
    """Resolves string references: bit 31 set refers to the ELF string
    table given with the symbol table, clear to the dictionary's own."""

    def __init__(self, internal, external=None):
        self.internal = internal
        self.external = external

    def get(self, ref):
        if ref & 0x80000000:
            return _cstr(self.external, ref & 0x7FFFFFFF)
        return _cstr(self.internal, ref)

    def name(self, out, key, ref):
        """Sets out[key] to the string of ref; keeps the raw reference too
        when it is external or cannot be resolved."""
        s = self.get(ref)
        out[key] = s if ref else (None if key != "name" else "")
        if ref & 0x80000000 or (ref and s is None):
            out[key + "_ref"] = ref


def decode(data, symtab=None, strtab=None, entsize=24, symtab_byteorder="little"):
    """Decodes a dictionary image into a plain dict; raises CtfError."""
    if symtab is not None and strtab is None:
        raise CtfError(22, "symbol table without string table")      # EINVAL
    if symtab is not None and entsize not in (16, 24):
        raise CtfError(E_SYMTAB_ENTSIZE, "Symbol table uses invalid entry size.")
    data = bytes(data)
    h, bo, hlen = decode_header(data, symtab is not None)
    version = h["version"]
    _check_header(h)
    body = _body(data, h, bo, hlen)
    r = _Reader(body, bo)
    strsec = body[h["str_offset"]:h["str_offset"] + h["str_length"]]
    if strsec and strsec[-1] != 0:
        _corrupt("string section does not end in NUL")
    strings = _Strings(strsec, strtab)

    out = {"format": "dict", "byteorder": _boname(bo), "version": version,
           "flags": h["flags"], "compressed": bool(h["flags"] & F_COMPRESS),
           "header": h}
    child = h["parent_name"] != 0
    parent_max = PARENT_MAX_V1 if version == 1 else PARENT_MAX
    strings.name(out, "parent_name", h["parent_name"])
    strings.name(out, "parent_label", h["parent_label"])
    strings.name(out, "cu_name", h["cu_name"])
    out["child"] = child
    out["parent_max"] = parent_max

    out["labels"] = []
    for off in range(h["label_offset"], h["object_offset"] - 7, 8):
        lab = {"type": r.u32(off + 4)}
        strings.name(lab, "name", r.u32(off))
        out["labels"].append(lab)

    def words(a, b):
        return r.words(a, (b - a) // 4)

    objt = words(h["object_offset"], h["function_offset"])
    func = words(h["function_offset"], h["object_index_offset"])
    objidx = words(h["object_index_offset"], h["function_index_offset"])
    funcidx = words(h["function_index_offset"], h["var_offset"])
    newfunc = bool(h["flags"] & F_NEWFUNCINFO)
    out["objects"] = _symsection(objt, objidx, strings)
    out["functions"] = _symsection(func, funcidx if newfunc else [], strings)
    if not newfunc:
        out["functions"]["ignored"] = True

    out["variables"] = []
    for off in range(h["var_offset"], h["type_offset"] - 7, 8):
        v = {"type": r.u32(off + 4)}
        strings.name(v, "name", r.u32(off))
        out["variables"].append(v)

    out["types"] = _decode_types(r, h, version, child, parent_max, strings)
    out["strings"] = _string_list(strsec)
    if symtab is not None:
        syms = read_symtab(symtab, strtab, entsize, symtab_byteorder)
        out["symbols"] = _map_symbols(syms, objt, func, objidx, funcidx, newfunc)
    return out


def _symsection(entries, index, strings):
    if index:
        ents = []
        for ref, t in zip(index, entries):
            e = {"type": t}
            strings.name(e, "name", ref)
            ents.append(e)
        return {"form": "indexed", "entries": ents}
    return {"form": "padded", "entries": entries}


def _map_symbols(syms, objt, func, objidx, funcidx, newfunc):
    """Symbol index -> type as the opener maps an unindexed section onto the
    ELF symbols; indexed sections are listed by name instead."""
    res = []
    oi = fi = 0
    for s in syms:
        if symbol_skippable(s):
            continue
        if s["type"] == STT_OBJECT and not objidx and oi < len(objt):
            res.append({"index": s["index"], "name": s["name"], "kind": "object",
                        "type": objt[oi]})
            oi += 1
        elif s["type"] == STT_FUNC and not funcidx and newfunc and fi < len(func):
            res.append({"index": s["index"], "name": s["name"], "kind": "function",
                        "type": func[fi]})
            fi += 1
    return res


def _string_list(strsec):
    res = []
    p = 0
    while p < len(strsec):
        e = strsec.find(b"\0", p)
        if e < 0:
            e = len(strsec)
        res.append([p, strsec[p:e].decode("utf-8", "replace")])
        p = e + 1
    return res


def _decode_types(r, h, version, child, parent_max, strings):
    types = []
    off = h["type_offset"]
    end = h["str_offset"]
    index = 0
    while off < end:
        index += 1
        fixed = 8 if version == 1 else 12
        if off + fixed > end:
            _corrupt("type %d: record runs into the string section" % index)
        name = r.u32(off)
        if version == 1:
            info, sot = struct.unpack_from(r.bo + "HH", r.buf, off + 4)
            kind, root, vlen = info >> 11 & 0x1F, info >> 10 & 1, info & 0x3FF
            large = sot == 0xFFFF
        else:
            info, sot = r.u32(off + 4), r.u32(off + 8)
            kind, root, vlen = info >> 26, info >> 25 & 1, info & 0xFFFFFF
            large = sot == 0xFFFFFFFF
        if large:
            fixed += 8
            if off + fixed > end:
                _corrupt("type %d: record runs into the string section" % index)
            hi, lo = r.words(off + fixed - 8, 2)
            sot = hi << 32 | lo
        if kind > MAX_KIND:
            _corrupt("detected invalid CTF kind: %x" % kind)
        dlen = _vlen_bytes(version, kind, sot, vlen)
        d = off + fixed
        if d + dlen > end:
            _corrupt("type %d: record runs into the string section" % index)
        k = KINDS[kind]
        t = {"index": index, "id": ((parent_max + 1) | index) if child else index,
             "pos": off - h["type_offset"], "kind": k}
        strings.name(t, "name", name)
        t["root"] = bool(root)
        t["vlen"] = vlen
        t["large"] = large
        tid = "H" if version == 1 else "I"
        if k in REF_KINDS:
            t["type"] = sot
        elif k == "function":
            args = r.words(d, vlen, tid)
            t["return"] = sot
            t["varargs"] = bool(args) and args[-1] == 0
            t["args"] = args[:-1] if t["varargs"] else args
        elif k == "forward":
            t["forward"] = KINDS[sot] if sot <= MAX_KIND else sot
        else:
            t["size"] = sot
        if k in ("integer", "float"):
            w = r.u32(d)
            t["encoding"] = {"format": w >> 24, "offset": w >> 16 & 0xFF, "bits": w & 0xFFFF}
        elif k == "array":
            c, i = r.words(d, 2, tid)
            t["contents"], t["index_type"] = c, i
            t["count"] = r.u32(d + (4 if version == 1 else 8))
        elif k in ("struct", "union"):
            members = []
            big = sot > (8191 if version == 1 else 0x1FFFFFFF)
            t["large_members"] = big
            for i in range(vlen):
                m = {}
                if version == 1 and big:
                    mn, mt, _, hi, lo = struct.unpack_from(r.bo + "IHHII", r.buf, d + 16 * i)
                    mo = hi << 32 | lo
                elif version == 1:
                    mn, mt, mo = struct.unpack_from(r.bo + "IHH", r.buf, d + 8 * i)
                elif big:
                    mn, hi, mt, lo = r.words(d + 16 * i, 4)
                    mo = hi << 32 | lo
                else:
                    mn, mo, mt = r.words(d + 12 * i, 3)
                strings.name(m, "name", mn)
                m["type"], m["offset"] = mt, mo
                members.append(m)
            t["members"] = members
        elif k == "enum":
            enums = []
            for i in range(vlen):
                en, ev = struct.unpack_from(r.bo + "Ii", r.buf, d + 8 * i)
                e = {"value": ev}
                strings.name(e, "name", en)
                enums.append(e)
            t["enumerators"] = enums
        elif k == "slice":
            t["type"], t["offset"], t["bits"] = struct.unpack_from(r.bo + "IHH", r.buf, d)
        types.append(t)
        off = d + dlen
    return types


def is_archive(data):
    return len(data) > 8 and struct.unpack_from(_bo("native") + "Q", data)[0] == ARCHIVE_MAGIC


def decode_archive(data, byteorder="native"):
    """Decodes a CTF archive: header, members in member-table order (each
    decoded, or {"error": code} when its image does not open), and the parent
    each child member gets (null when the named member is missing or the
    parents form a cycle)."""
    data = bytes(data)
    bo = _bo(byteorder)
    size = len(data)
    if size < 40 or struct.unpack_from(bo + "Q", data)[0] != ARCHIVE_MAGIC:
        raise CtfError(1000, "File is not in CTF or ELF format.")
    magic, model, count, nametab, data_off = struct.unpack_from(bo + "QQQQQ", data)
    if count > (size - 40) // 16:
        _corrupt("archive member count exceeds the archive")
    if data_off > size or nametab > size:
        _corrupt("archive offsets exceed the archive")
    members = []
    for i in range(count):
        noff, moff = struct.unpack_from(bo + "QQ", data, 40 + 16 * i)
        if noff >= size - nametab:
            _corrupt("archive member name outside the archive")
        end = data.find(b"\0", nametab + noff)
        if end < 0:
            _corrupt("archive member name not terminated")
        name = data[nametab + noff:end].decode("utf-8", "replace")
        start = data_off + moff
        if moff > size or start + 8 > size:
            _corrupt("archive member outside the archive")
        length = struct.unpack_from(bo + "Q", data, start)[0]
        if length < 8 or length > size - start:
            _corrupt("archive member length exceeds the archive")
        image = data[start + 8:start + length]
        m = {"name": name, "offset": moff, "length": length}
        try:
            m["dict"] = decode(image)
        except CtfError as e:
            m["error"] = e.code
        members.append(m)
    by_name = {m["name"]: m for m in members}
    for m in members:
        m["parent"] = None
        d = m.get("dict")
        if not d or not d["child"]:
            continue
        seen = {m["name"]}
        p = by_name.get(d["parent_name"])
        cyclic = False
        q = p
        while q is not None and q.get("dict") and q["dict"]["child"]:
            if q["name"] in seen:
                cyclic = True
                break
            seen.add(q["name"])
            q = by_name.get(q["dict"]["parent_name"])
        if p is not None and p is not m and not cyclic and "dict" in p:
            m["parent"] = p["name"]
    return {"format": "archive", "model": model, "count": count, "name_table_offset": nametab,
            "data_offset": data_off, "members": members}


# ---------------------------------------------------------------------------
# Fixtures

def every_kind_types(version=4, child=False):
    """A dictionary using every kind, in a form every version can hold."""
    def ref(i):
        return child_id(i, version) if child else i
    return [
        {"kind": "integer", "name": "int", "bits": 32, "format": 1, "size": 4},       # 1
        {"kind": "integer", "name": "unsigned char", "bits": 8, "format": 4},           # 2
        {"kind": "float", "name": "double", "bits": 64, "format": 2},                 # 3
        {"kind": "pointer", "type": ref(1)},                                           # 4
        {"kind": "array", "contents": ref(4), "index": ref(1), "count": 10},          # 5
        {"kind": "function", "return": ref(1), "args": [ref(1), ref(4), ref(3)]},     # 6
        {"kind": "function", "return": 0, "args": [ref(4), ref(1)], "varargs": True},  # 7
        {"kind": "struct", "name": "point", "size": 16, "members": [
            {"name": "x", "type": ref(1), "offset": 0},
            {"name": "y", "type": ref(1), "offset": 32},
            {"name": "", "type": ref(3), "offset": 64}]},                              # 8
        {"kind": "union", "name": "u", "size": 8, "members": [
            {"name": "i", "type": ref(1)}, {"name": "d", "type": ref(3)}]},            # 9
        {"kind": "enum", "name": "color", "size": 4, "enumerators": [
            {"name": "RED", "value": 0}, {"name": "GREEN", "value": 1},
            {"name": "NEG", "value": -5}]},                                            # 10
        {"kind": "forward", "name": "opaque", "forward": "struct"},                    # 11
        {"kind": "typedef", "name": "point_t", "type": ref(8)},                        # 12
        {"kind": "volatile", "type": ref(1)},                                          # 13
        {"kind": "const", "type": ref(13)},                                            # 14
        {"kind": "restrict", "type": ref(4)},                                          # 15
        {"kind": "slice", "type": ref(1), "offset": 3, "bits": 5, "size": 1},          # 16
        {"kind": "unknown", "name": "mystery"},                                        # 17
        {"kind": "struct", "name": "big", "size": (LARGE_MEMBER_SIZE_V1 if version == 1
                                                    else LARGE_MEMBER_SIZE), "members": [
            {"name": "a", "type": ref(1), "offset": 0},
            {"name": "b", "type": ref(5), "offset": 0x1_0000_0040}]},                   # 18
        {"kind": "integer", "name": "hidden", "bits": 16, "root": False},             # 19
        {"kind": "forward", "name": "later", "forward": "union"},                      # 20
        {"kind": "forward", "name": "colour", "forward": "enum"},                      # 21
    ]


def c_layout_types(child=False):
    """Types whose sizes and member offsets a compiler's C layout fixes and
    no builder would choose, as a compiler writes them: bitfields as hidden
    slices over the declared type, the member offsets in bits.
       enum __attribute__((packed)) small { S0, S1 };           size 1
       enum wide { W0, WMAX = 0xffffffffffffffff };              size 8
       struct bits { unsigned long long a:20, b:44; };           size 8
       struct holds_small { enum small s; char c; };             size 2
       struct late { int :3; int f:5; };                         size 4, f at bit 3
       a 20-bit integer in an 8-byte word (the older bitfield form)
       struct old_bits { that integer x:20; };                   size 8
    """
    def ref(i):
        return child_id(i) if child else i
    return [
        {"kind": "integer", "name": "int", "bits": 32, "format": 1, "size": 4},          # 1
        {"kind": "integer", "name": "char", "bits": 8, "format": 3, "size": 1},          # 2
        {"kind": "integer", "name": "long long unsigned int", "bits": 64, "size": 8},    # 3
        {"kind": "enum", "name": "small", "size": 1, "enumerators": [
            {"name": "S0", "value": 0}, {"name": "S1", "value": 1}]},                    # 4
        {"kind": "enum", "name": "wide", "size": 8, "enumerators": [
            {"name": "W0", "value": 0}, {"name": "WMAX", "value": -1}]},                 # 5
        {"kind": "slice", "type": ref(3), "offset": 0, "bits": 20, "root": False},       # 6
        {"kind": "slice", "type": ref(3), "offset": 0, "bits": 44, "root": False},       # 7
        {"kind": "struct", "name": "bits", "size": 8, "members": [
            {"name": "a", "type": ref(6), "offset": 0},
            {"name": "b", "type": ref(7), "offset": 20}]},                               # 8
        {"kind": "struct", "name": "holds_small", "size": 2, "members": [
            {"name": "s", "type": ref(4), "offset": 0},
            {"name": "c", "type": ref(2), "offset": 8}]},                                # 9
        {"kind": "slice", "type": ref(1), "offset": 0, "bits": 5, "root": False},        # 10
        {"kind": "struct", "name": "late", "size": 4, "members": [
            {"name": "f", "type": ref(10), "offset": 3}]},                               # 11
        {"kind": "integer", "name": "long long unsigned int", "bits": 20, "size": 8,
         "root": False},                                                                  # 12
        {"kind": "struct", "name": "old_bits", "size": 8, "members": [
            {"name": "x", "type": ref(12), "offset": 0}]},                               # 13
    ]


def typedef_conflict_desc(unit):
    """One unit of a typedef that means different things across units:
       a.c: typedef int T;  int fn_a(T);
       b.c: typedef long T; long fn_b(T);
    with the function's symbol-type entry."""
    base = {"a": ("int", 32, 4), "b": ("long", 64, 8)}[unit]
    return {"cu_name": unit + ".c", "flags": F_NEWFUNCINFO, "types": [
        {"kind": "integer", "name": base[0], "bits": base[1], "format": 1, "size": base[2]},
        {"kind": "typedef", "name": "T", "type": 1},
        {"kind": "function", "return": 1, "args": [2]}],
        "functions": {"entries": [{"name": "fn_" + unit, "type": 3}]}}


def every_kind_desc(version=4, byteorder="little", compress=False):
    d = {"version": version, "byteorder": byteorder, "compress": compress,
         "types": every_kind_types(version),
         "variables": [{"name": "colours", "type": 5}, {"name": "counter", "type": 1},
                       {"name": "origin", "type": 8}],
         "labels": [{"name": "L1", "type": 21}]}
    if version >= 3:
        d["objects"] = [1, 0, 8]
        d["functions"] = [6, 7]
        d["flags"] = F_NEWFUNCINFO
    if version == 4:
        d["cu_name"] = "unit.c"
    return d


# The ELF symbols that the padded sections above are laid out for: skippable
# symbols of every sort are mixed in and take no entry.
PADDED_SYMBOLS = [
    {"name": "counter", "type": STT_OBJECT},
    {"name": "", "type": STT_OBJECT},                           # unnamed: skipped
    {"name": "main", "type": STT_FUNC},
    {"name": "undef", "type": STT_OBJECT, "shndx": 0},          # undefined: skipped
    {"name": "untyped", "type": STT_OBJECT},                    # pad entry 0
    {"name": "_START_", "type": STT_OBJECT},                    # skipped
    {"name": "zero", "type": STT_OBJECT, "shndx": SHN_ABS, "value": 0},   # skipped
    {"name": "vfn", "type": STT_FUNC},
    {"name": "origin", "type": STT_OBJECT},
    {"name": "absfn", "type": STT_FUNC, "shndx": SHN_ABS, "value": 0},    # no entry left
    {"name": "sect", "type": 3},                                # not object/function
]


def canonical_spec(child=False):
    ref = (lambda i: child_id(i)) if child else (lambda i: i)
    spec = {
        "types": [
            {"kind": "integer", "name": "int", "bits": 32, "format": 1},
            {"kind": "integer", "name": "char", "bits": 8, "format": 3},
            {"kind": "float", "name": "float", "bits": 32, "format": 1},
            {"kind": "pointer", "type": ref(2)},
            {"kind": "array", "contents": ref(1), "index": ref(1), "count": 4},
            {"kind": "function", "return": ref(1), "args": [ref(4), ref(1)], "varargs": True},
            {"kind": "struct", "name": "s", "size": 8, "members": [
                {"name": "c", "type": ref(2), "offset": 0},
                {"name": "i", "type": ref(1), "offset": 32}]},
            {"kind": "union", "name": "u", "size": 4, "members": [
                {"name": "i", "type": ref(1)}, {"name": "f", "type": ref(3)}]},
            {"kind": "enum", "name": "e", "enumerators": [
                {"name": "A", "value": 0}, {"name": "B", "value": 7}]},
            {"kind": "forward", "name": "fwd", "forward": "union"},
            {"kind": "typedef", "name": "s_t", "type": ref(7)},
            {"kind": "const", "type": ref(11)},
            {"kind": "volatile", "type": ref(1)},
            {"kind": "restrict", "type": ref(4)},
            {"kind": "slice", "type": ref(1), "offset": 2, "bits": 3},
            {"kind": "unknown", "name": "unk"},
            {"kind": "struct", "name": "huge", "size": 0x1_0000_0000, "members": [
                {"name": "x", "type": ref(1), "offset": 0},
                {"name": "tail", "type": ref(1), "offset": 0x7_FFFF_FFE0}]},
            {"kind": "struct", "name": "edge", "size": 0x1FFFFFFF, "members": [
                {"name": "x", "type": ref(1), "offset": 0}]},
            {"kind": "function", "return": 0, "args": []},
            {"kind": "integer", "name": "hidden_int", "bits": 17, "root": False},
        ],
        "variables": [{"name": "zeta", "type": ref(1)}, {"name": "alpha", "type": ref(7)},
                      {"name": "mid", "type": ref(5)}],
        "objects": [{"name": "obj_b", "type": ref(1)}, {"name": "obj_a", "type": ref(7)}],
        "functions": [{"name": "main", "type": ref(6)}, {"name": "helper", "type": ref(19)}],
        "cu_name": "cu.c",
    }
    if child:
        spec["parent_name"] = "parent"
        spec["types"].append({"kind": "pointer", "type": 1})    # a parent type
    return spec


def fixtures():
    """Yields (name, entry, files) for the fixed fixture set; files maps file
    names to contents.  Names of corrupt fixtures end in the error code."""
    out = []

    def add(name, data, spec=None, canonical_=False, symtab=None, elfclass=64,
            symtab_byteorder="little", error=None):
        """Records a fixture; the expectation is the decoder's, and a
        corrupt fixture must fail with the error its name ends in."""
        e = {"file": name + ".ctf", "format": "archive" if is_archive(data) else "dict"}
        files = {e["file"]: data}
        if spec is not None:
            e["spec"] = spec
        if canonical_:
            e["canonical"] = True
        if symtab is not None:
            e["symtab"], e["strtab"], e["elfclass"] = name + ".symtab", name + ".strtab", elfclass
            files[e["symtab"]], files[e["strtab"]] = symtab
            e["data_model"] = 2 if elfclass == 64 else 1
            e["symtab_byteorder"] = symtab_byteorder
        try:
            if e["format"] == "archive":
                e["expect"] = decode_archive(data)
            else:
                st, ss = symtab or (None, None)
                e["expect"] = decode(data, st, ss, entsize=24 if elfclass == 64 else 16,
                                     symtab_byteorder=symtab_byteorder)
        except CtfError as err:
            e["error"] = err.code
        if e.get("error") != error:
            raise AssertionError("fixture %s: error %r, want %r" % (name, e.get("error"), error))
        out.append((name, e, files))

    # Every version, byte order and compression over every kind.
    for version in (1, 2, 3, 4):
        for bo in ("little", "big"):
            for comp in (False, True):
                d = every_kind_desc(version, bo, comp)
                name = "v%d-%s%s-all-kinds" % (version, "le" if bo == "little" else "be",
                                              "-z" if comp else "")
                add(name, encode(d), d)

    # C layouts that the builders would not choose themselves.
    d = {"cu_name": "layout.c", "types": c_layout_types()}
    add("v4-le-c-layout", encode(d), d)

    # Symbol-type sections: padded, mapped through a symbol table ...
    syms = make_symtab(PADDED_SYMBOLS)
    d = {"types": every_kind_types(), "flags": F_NEWFUNCINFO,
         "objects": [1, 0, 8], "functions": [6, 7]}
    add("v4-le-padded-symbols", encode(d), d, symtab=syms)
    d2 = dict(d, byteorder="big")
    add("v4-be-padded-symbols", encode(d2), d2, symtab=syms)
    # ... also through 16-byte (ELF32) entries: ILP32 data model
    st32, ss32 = make_symtab(PADDED_SYMBOLS, elfclass=32)
    add("v4-le-padded-symbols-elf32", encode(d), d, symtab=(st32, ss32), elfclass=32)
    # ... and through symbols of the other byte order than the dictionary's.
    add("v4-le-padded-symbols-be-symtab", encode(d), d,
        symtab=make_symtab(PADDED_SYMBOLS, byteorder="big"), symtab_byteorder="big")
    # ... indexed and sorted, and mixed.
    d = {"types": every_kind_types(), "flags": F_NEWFUNCINFO | F_IDXSORTED,
         "objects": {"entries": [{"name": "counter", "type": 1}, {"name": "origin", "type": 8}]},
         "functions": {"entries": [{"name": "main", "type": 6}, {"name": "vfn", "type": 7}]}}
    add("v4-le-indexed-symbols", encode(d), d, symtab=syms)
    d = {"types": every_kind_types(), "flags": F_NEWFUNCINFO,
         "objects": [1, 0, 8],
         "functions": {"entries": [{"name": "vfn", "type": 7}, {"name": "main", "type": 6}]}}
    add("v4-le-mixed-symbols", encode(d), d, symtab=syms)
    # Without flag 2 the function section is not used at all (nor its index).
    d = {"types": every_kind_types(), "objects": [1, 0, 8], "functions": [6, 7]}
    add("v4-le-old-function-section", encode(d), d, symtab=syms)
    # Versions 1 and 2 refuse a symbol table; version 3 accepts one.
    for version in (1, 2):
        dv = every_kind_desc(version)
        add("v%d-le-with-symtab-1034" % version, encode(dv), dv, symtab=syms, error=E_NOTSUP)
    dv = every_kind_desc(3)
    add("v3-le-with-symtab", encode(dv), dv, symtab=syms)
    # External strings: a name with bit 31 refers to the ELF string table.
    st, ss = make_symtab([{"name": "ext_int"}, {"name": "ext_var"}])
    ext = lambda s: 0x80000000 | ss.index(_b(s) + b"\0")
    d = {"types": [{"kind": "integer", "name": ext("ext_int"), "bits": 32},
                   {"kind": "typedef", "name": "local", "type": 1}],
         "variables": [{"name": ext("ext_var"), "type": 2}], "flags": F_NEWFUNCINFO}
    add("v4-le-external-names", encode(d), d, symtab=(st, ss))
    # Free layout choices the reader must accept: large fixed parts of small
    # types, unsorted strings placed first, labels, empty string section.
    d = {"types": [{"kind": "struct", "name": "small", "size": 4, "large": True, "members": [
                        {"name": "m", "type": 2, "offset": 0}]},
                   {"kind": "integer", "name": "int", "bits": 32, "large": True}],
         "strings": ["zzz", "int"], "labels": [{"name": "lab", "type": 1}]}
    add("v4-le-free-layout", encode(d), d)
    add("v4-le-empty", encode({}), {})
    d = {"types": [{"kind": "unknown"}], "strtab_raw": ""}
    add("v4-le-no-strings", encode(d), d)
    # Edge sizes: the member form changes exactly at 0x20000000.
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32},
                   {"kind": "struct", "name": "below", "size": 0x1FFFFFFF, "members": [
                       {"name": "a", "type": 1, "offset": 8}]},
                   {"kind": "struct", "name": "at", "size": 0x20000000, "members": [
                       {"name": "a", "type": 1, "offset": 8}]},
                   {"kind": "union", "name": "over", "size": 0x1_2345_6789, "members": [
                       {"name": "a", "type": 1, "offset": 0}]}]}
    add("v4-le-member-forms", encode(d), d)
    # Version 1 large struct (70000 bytes: 0xffff size word) and child IDs.
    d = {"version": 1, "parent_name": "parent",
         "types": [{"kind": "integer", "name": "short", "bits": 16},
                   {"kind": "struct", "name": "s70k", "size": 70000, "members": [
                       {"name": "a", "type": child_id(1, 1), "offset": 0},
                       {"name": "b", "type": 5, "offset": 69000 * 8}]},
                   {"kind": "pointer", "type": child_id(2, 1)},
                   {"kind": "function", "return": 0, "args": [1, 2, 3]}]}
    add("v1-le-child-large", encode(d), d)

    # Parent and child dictionaries, alone and in archives.
    parent_d = {"types": every_kind_types(), "cu_name": "parent.c"}
    child_d = {"parent_name": ".ctf", "cu_name": "child.c",
               "types": [{"kind": "pointer", "type": 8},
                         {"kind": "typedef", "name": "cptr", "type": child_id(1)},
                         {"kind": "struct", "name": "wrap", "size": 24, "members": [
                             {"name": "p", "type": 8, "offset": 0},
                             {"name": "q", "type": child_id(1), "offset": 128}]}],
               "variables": [{"name": "wrapped", "type": child_id(3)}]}
    parent, childi = encode(parent_d), encode(child_d)
    add("v4-le-parent", parent, parent_d)
    add("v4-le-child", childi, child_d)
    child2_d = dict(child_d, cu_name="child2.c", compress=True)
    arc = encode_archive([(".ctf", parent), ("b-child", childi),
                          ("a-child", encode(child2_d))])
    add("archive-parent-children", arc,
        {"archive": [{"name": ".ctf", "dict": parent_d}, {"name": "b-child", "dict": child_d},
                     {"name": "a-child", "dict": child2_d}]})
    add("archive-single", encode_archive([(".ctf", encode(every_kind_desc()))]))
    add("archive-empty", encode_archive([]))
    orphan_d = dict(child_d, parent_name="missing")
    add("archive-missing-parent", encode_archive([("orphan", encode(orphan_d))]))
    self_d = dict(child_d, parent_name="self")
    add("archive-self-parent", encode_archive([("self", encode(self_d))]))
    ca, cb = dict(child_d, parent_name="cb"), dict(child_d, parent_name="ca")
    add("archive-parent-cycle", encode_archive([("ca", encode(ca)), ("cb", encode(cb))]))
    add("archive-member-bad-magic", encode_archive([(".ctf", parent), ("bad", b"\0\0\0\0junk")]))

    # Canonical writer output.
    for child in (False, True):
        for bo in ("native", "foreign"):
            for comp in (False, True):
                spec = canonical_spec(child)
                spec["byteorder"], spec["compress"] = bo, comp
                name = "canonical%s-%s%s" % ("-child" if child else "", bo, "-z" if comp else "")
                add(name, canonical(spec), spec, canonical_=True)
    # An image opened and added to: its strings keep their offsets.
    base_d = {"byteorder": "native", "strings": ["int", "long"], "cu_name": "long",
              "types": [{"kind": "integer", "name": "int", "bits": 32, "format": 1},
                        {"kind": "integer", "name": "long", "bits": 64, "format": 1,
                         "large": True}],
              "variables": [{"name": "int", "type": 1}, {"name": "long", "type": 2}]}
    base = encode(base_d)
    add("rewrite-base", base, base_d)
    spec = {"base": "rewrite-base.ctf",
            "types": [{"kind": "integer", "name": "char", "bits": 8, "format": 3},
                      {"kind": "typedef", "name": "bool", "type": 3},
                      {"kind": "pointer", "type": 2}],
            "variables": [{"name": "ptr", "type": 5}, {"name": "char", "type": 3}]}
    add("canonical-rewrite", canonical(spec, base), spec, canonical_=True)
    one = {"types": [{"kind": "integer", "name": "int", "bits": 32, "format": 1}]}
    add("canonical-one-int", canonical(one), one, canonical_=True)
    add("canonical-empty", canonical({}), {}, canonical_=True)

    # Corruption: one fixture per header rule and record bound.
    good = every_kind_desc(4, "little")
    base = encode(good)
    hdr, _, _ = decode_header(base)

    def with_header(**fields):
        b = bytearray(base)
        for f, v in fields.items():
            struct.pack_into("<I", b, 4 + 4 * HEADER_FIELDS_V4.index(f), v)
        return bytes(b)

    add("corrupt-empty-1009", b"", error=E_NOCTFBUF)
    add("corrupt-3-bytes-1009", base[:3], error=E_NOCTFBUF)
    add("corrupt-magic-1009", b"\0\0" + base[2:], error=E_NOCTFBUF)
    add("corrupt-version0-1002", base[:2] + b"\0" + base[3:], error=E_CTFVERS)
    add("corrupt-version5-1002", base[:2] + b"\5" + base[3:], error=E_CTFVERS)
    add("corrupt-flags16-1055", base[:3] + b"\x10" + base[4:], error=E_FLAGS)
    add("corrupt-v4-header-51-bytes-1009", base[:51], error=E_NOCTFBUF)
    v3 = encode(every_kind_desc(3))
    add("corrupt-v3-header-39-bytes-1009", v3[:39], error=E_NOCTFBUF)
    add("corrupt-offset-exceeds-size-1007",
        with_header(type_offset=hdr["str_offset"] + hdr["str_length"] + 4), error=E_CORRUPT)
    add("corrupt-overlapping-sections-1007",
        with_header(var_offset=hdr["type_offset"] + 4), error=E_CORRUPT)
    add("corrupt-object-after-function-1007",
        with_header(object_offset=hdr["function_offset"] + 4), error=E_CORRUPT)
    add("corrupt-unaligned-type-section-1007",
        with_header(type_offset=hdr["type_offset"] + 2), error=E_CORRUPT)
    add("corrupt-unaligned-object-section-1007",
        with_header(object_offset=2), error=E_CORRUPT)
    add("corrupt-object-offset-not-word-1007",     # bit 1 clear, still not a word boundary
        with_header(object_offset=1), error=E_CORRUPT)
    d = {"objects": [1, 1], "types": [{"kind": "unknown"}]}   # 8 bytes, index 4
    add("corrupt-object-index-length-1007", _set_index(encode(d), "object", 4),
        error=E_CORRUPT)
    d = {"flags": F_NEWFUNCINFO, "functions": [6, 6], "types": every_kind_types()}
    add("corrupt-function-index-length-1007", _set_index(encode(d), "function", 12),
        error=E_CORRUPT)
    d = {"functions": [6, 6], "types": every_kind_types()}
    add("v4-le-function-index-unchecked-without-flag", _set_index(encode(d), "function", 12))
    add("corrupt-body-overrun-1007", base[:-1], error=E_CORRUPT)
    zb = encode(every_kind_desc(4, "little", True))
    add("corrupt-zlib-garbage-1015", zb[:HEADER_V4] + b"\x78\x9c\xff\xff\xff\xff" +
        zb[HEADER_V4 + 6:], error=E_DECOMPRESS)
    raw = encode(every_kind_desc(4, "little", False))
    short = raw[:HEADER_V4] + zlib.compress(raw[HEADER_V4:-1])
    short = short[:3] + bytes([short[3] | F_COMPRESS]) + short[4:]
    add("corrupt-zlib-short-1007", short, error=E_CORRUPT)
    for bo in ("little", "big"):
        d = {"byteorder": bo, "types": [{"kind": "integer", "name": "int", "bits": 32},
                                        {"kind": 15, "name": "bad"}]}
        add("corrupt-kind15-%s-1007" % ("le" if bo == "little" else "be"), encode(d),
            error=E_CORRUPT)
    d = {"version": 1, "types": [{"kind": "integer", "name": "int", "bits": 32},
                                 {"kind": 31, "name": "bad"}]}
    add("corrupt-v1-kind31-1007", encode(d), error=E_CORRUPT)
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32, "raw_data": ""}]}
    add("corrupt-integer-data-past-strings-1007", encode(d), error=E_CORRUPT)
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32},
                   {"kind": "struct", "name": "s", "size": 8, "vlen": 5, "members": [
                       {"name": "a", "type": 1}]}]}
    add("corrupt-members-past-strings-1007", encode(d), error=E_CORRUPT)
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32},
                   {"kind": "struct", "name": "s", "size": 8, "large": True, "members": [],
                    "raw_data": ""}]}
    add("corrupt-large-fixed-part-past-strings-1007", _cut_types(encode(d), 8),  # size words
        error=E_CORRUPT)
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32}]}
    add("corrupt-fixed-part-past-strings-1007", _cut_types(encode(d), 8), error=E_CORRUPT)
    d = {"types": [{"kind": "function", "return": 0, "args": [0, 0, 0]}]}
    add("corrupt-function-args-past-strings-1007", _cut_types(encode(d), 4), error=E_CORRUPT)
    d = {"version": 1, "types": [{"kind": "struct", "name": "s", "size": 8, "members": [
        {"name": "a", "type": 0}, {"name": "b", "type": 0}]}]}
    add("corrupt-v1-members-past-strings-1007", _cut_types(encode(d), 4), error=E_CORRUPT)
    d = {"types": [{"kind": "integer", "name": "int", "bits": 32}], "strtab_raw": "00696e74"}
    add("corrupt-strings-unterminated-1007", encode(d), error=E_CORRUPT)
    # Archives whose tables point outside the file.
    arc = encode_archive([(".ctf", parent), ("kid", childi)])
    b = bytearray(arc)
    struct.pack_into("<Q", b, 16, 1 << 40)
    add("corrupt-archive-count-1007", bytes(b), error=E_CORRUPT)
    b = bytearray(arc)
    struct.pack_into("<Q", b, 40 + 8, len(arc))
    add("corrupt-archive-member-offset-1007", bytes(b), error=E_CORRUPT)
    b = bytearray(arc)
    off = struct.unpack_from("<Q", b, 40 + 8)[0] + struct.unpack_from("<Q", b, 32)[0]
    struct.pack_into("<Q", b, off, len(arc))
    add("corrupt-archive-member-length-1007", bytes(b), error=E_CORRUPT)
    b = bytearray(arc)
    struct.pack_into("<Q", b, off, 4)
    add("corrupt-archive-member-length-below-8-1007", bytes(b), error=E_CORRUPT)
    b = bytearray(arc)
    struct.pack_into("<Q", b, 40, len(arc))
    add("corrupt-archive-name-offset-1007", bytes(b), error=E_CORRUPT)
    b = bytearray(arc)
    struct.pack_into("<Q", b, 24, len(arc) + 100)
    add("corrupt-archive-name-table-1007", bytes(b), error=E_CORRUPT)
    add("corrupt-archive-name-unterminated-1007", arc[:-1], error=E_CORRUPT)  # last NUL cut
    return out


def _repack(h, bo, body):
    """An image from a (widened) header dict and a body."""
    if h["version"] == 4:
        hdr = struct.pack(bo + "HBB" + "I" * 12, MAGIC, 4, h["flags"],
                          *[h[f] for f in HEADER_FIELDS_V4])
    else:
        hdr = struct.pack(bo + "HBB" + "I" * 9, MAGIC, h["version"], h["flags"],
                          *[h[f] for f in HEADER_FIELDS_OLD])
    return hdr + bytes(body)


def _set_index(img, which, nbytes):
    """Replaces the object (or function) index section by nbytes of zero
    name references, moving the later sections."""
    h, bo, hlen = decode_header(img)
    body = bytearray(img[hlen:])
    key = which + "_index_offset"
    nxt = SECTION_ORDER[SECTION_ORDER.index(key) + 1]
    start, end = h[key], h[nxt]
    body[start:end] = b"\0" * nbytes
    for f in SECTION_ORDER[SECTION_ORDER.index(key) + 1:]:
        h[f] += nbytes - (end - start)
    return _repack(h, bo, body)


def _cut_types(img, n):
    """Removes the last n bytes of the type section (moving the strings up),
    so that the last record runs into the string section."""
    h, bo, hlen = decode_header(img)
    body = img[hlen:]
    body = body[:h["str_offset"] - n] + body[h["str_offset"]:]
    h["str_offset"] -= n
    return _repack(h, bo, body)


def write_fixtures(outdir):
    os.makedirs(outdir, exist_ok=True)
    manifest = {}
    for name, entry, files in fixtures():
        for fname, data in files.items():
            with open(os.path.join(outdir, fname), "wb") as f:
                f.write(data)
        manifest[name] = entry
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    return manifest


# ---------------------------------------------------------------------------
# Comparing another tool's view with the decoder's

def subset_mismatches(got, want, path=""):
    """Every key of got must match want; lists must have equal length."""
    bad = []
    if isinstance(got, dict):
        if not isinstance(want, dict):
            return ["%s: %r vs %r" % (path, got, want)]
        for k, v in got.items():
            if k not in want:
                bad.append("%s.%s: not expected" % (path, k))
            else:
                bad += subset_mismatches(v, want[k], "%s.%s" % (path, k))
    elif isinstance(got, list):
        if not isinstance(want, list) or len(got) != len(want):
            return ["%s: %r vs %r" % (path, got, want)]
        for i, (a, b) in enumerate(zip(got, want)):
            bad += subset_mismatches(a, b, "%s[%d]" % (path, i))
    elif got != want:
        bad.append("%s: %r vs %r" % (path, got, want))
    return bad


def check(outdir, cmd):
    with open(os.path.join(outdir, "manifest.json")) as f:
        manifest = json.load(f)
    failures = 0
    for name, e in sorted(manifest.items()):
        args = cmd + [os.path.join(outdir, e["file"])]
        if "symtab" in e:
            args += [os.path.join(outdir, e["symtab"]), os.path.join(outdir, e["strtab"]),
                     "24" if e["elfclass"] == 64 else "16", e["symtab_byteorder"]]
        p = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if p.returncode not in (0, 1):
            print("%s: exit status %d\n%s" % (name, p.returncode, p.stderr))
            failures += 1
            continue
        try:
            got = json.loads(p.stdout)
        except ValueError:
            print("%s: output is not JSON" % name)
            failures += 1
            continue
        want = {"error": e["error"]} if "error" in e else e["expect"]
        bad = subset_mismatches(got, want)
        if bad:
            failures += 1
            print("%s:\n  %s" % (name, "\n  ".join(bad[:20])))
    print("%d fixtures, %d failed" % (len(manifest), failures))
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# Command line

def _encode_spec(spec):
    """A JSON description: {"archive": [{"name", "dict"}...]} for an archive;
    {"canonical": true, ...} for the writer's form; else encode()'s keys."""
    if "archive" in spec:
        return encode_archive([(m["name"], _encode_spec(m["dict"])) for m in spec["archive"]],
                              model=spec.get("model", 2))
    if spec.get("canonical"):
        base = None
        if "base" in spec:
            with open(spec["base"], "rb") as f:
                base = f.read()
        return canonical(spec, base)
    return encode(spec)


def main(argv):
    usage = ("usage: ctfkit.py fixtures OUTDIR | decode FILE [--symtab F --strtab F "
             "[--entsize N] [--symtab-byteorder little|big]] | encode SPEC.json OUT | "
             "check OUTDIR -- CMD...")
    if len(argv) < 2:
        print(usage, file=sys.stderr)
        return 2
    if argv[0] == "fixtures":
        m = write_fixtures(argv[1])
        print("%d fixtures written to %s" % (len(m), argv[1]))
        return 0
    if argv[0] == "decode":
        opts = {"--symtab": None, "--strtab": None, "--entsize": "24",
                "--symtab-byteorder": "little"}
        rest = argv[2:]
        while rest:
            if rest[0] not in opts or len(rest) < 2:
                print(usage, file=sys.stderr)
                return 2
            opts[rest[0]] = rest[1]
            rest = rest[2:]
        with open(argv[1], "rb") as f:
            data = f.read()
        st = ss = None
        if opts["--symtab"]:
            with open(opts["--symtab"], "rb") as f:
                st = f.read()
        if opts["--strtab"]:
            with open(opts["--strtab"], "rb") as f:
                ss = f.read()
        try:
            if is_archive(data):
                res = decode_archive(data)
            else:
                res = decode(data, st, ss, entsize=int(opts["--entsize"]),
                             symtab_byteorder=opts["--symtab-byteorder"])
        except CtfError as e:
            print(json.dumps({"error": e.code, "message": e.text}))
            return 1
        print(json.dumps(res, indent=1, sort_keys=True))
        return 0
    if argv[0] == "encode" and len(argv) == 3:
        with open(argv[1]) as f:
            spec = json.load(f)
        with open(argv[2], "wb") as f:
            f.write(_encode_spec(spec))
        return 0
    if argv[0] == "check" and len(argv) >= 4 and argv[2] == "--":
        return check(argv[1], argv[3:])
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
