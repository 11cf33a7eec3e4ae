#!/usr/bin/env python3
"""A small encoder and decoder of RISC-V PE32+ images and import members.

Written from the record layouts (DOS header and stub, COFF file header,
PE32+ optional header, 40-byte section headers, 18-byte symbols, the
string table, 20-byte import-member headers), independently of the
library, to make fixtures for the tests and to check images the library
writes.

  pe_image.py image OUT SPEC.json    an image from a description
  pe_image.py ilf OUT MACHINE ORDINAL TYPE NAMETYPE SYMBOL DLL [IMPORT]
  pe_image.py archive OUT MEMBER...  a System V archive with a symbol index
  pe_image.py decode FILE            layout facts of an image, one per line
  pe_image.py checksum FILE          the checksum recomputed and as stored
  pe_image.py rsrc IMAGE OUT RVA     an image's .rsrc contents, its leaf data
                                     addresses moved to a section at RVA

SPEC: {"image_base": int, "file_alignment": int, "section_alignment": int,
       "entry": int, "characteristics": int,
       "sections": [{"name", "vaddr", "data" (hex), "flags"}],
       "symbols": [{"name", "value", "section" (1-based, 0, -1, -2),
                    "type", "class", "aux": [hex...]}]}
"""
import json
import struct
import sys

MACHINE = 0x5064


def image(spec):
    fa = spec.get("file_alignment", 0x200)
    sections = spec.get("sections", [])
    symbols = spec.get("symbols", [])
    out = bytearray(128)
    struct.pack_into("<H", out, 0, 0x5A4D)
    struct.pack_into("<I", out, 60, 0x80)
    out += struct.pack("<I", 0x4550)
    fh_at = len(out)
    out += bytes(20)
    opt = bytearray(240)
    struct.pack_into("<H", opt, 0, 0x20B)
    struct.pack_into("<I", opt, 16, spec.get("entry", 0))
    struct.pack_into("<Q", opt, 24, spec.get("image_base", 0x140000000))
    struct.pack_into("<I", opt, 32, spec.get("section_alignment", 0x1000))
    struct.pack_into("<I", opt, 36, fa)
    struct.pack_into("<I", opt, 108, 16)
    out += opt
    table_at = len(out)
    out += bytes(40 * len(sections))
    strings = bytearray()
    for i, s in enumerate(sections):
        data = bytes.fromhex(s.get("data", ""))
        ptr = 0
        if data:
            while len(out) % fa:
                out.append(0)
            ptr = len(out)
            out += data
            while len(out) % fa:
                out.append(0)
        name = s["name"].encode()
        h = table_at + 40 * i
        out[h:h + 8] = name[:8].ljust(8, b"\0")
        raw = (len(data) + fa - 1) // fa * fa if data else 0
        struct.pack_into("<IIIIIIHHI", out, h + 8, s.get("vsize", len(data)), s["vaddr"], raw,
                         ptr, 0, 0, 0, 0, s.get("flags", 0x60000020))
    symptr = 0
    count = 0
    if symbols:
        symptr = len(out)
        for sym in symbols:
            name = sym["name"].encode()
            if len(name) <= 8:
                ent = name.ljust(8, b"\0")
            else:
                ent = struct.pack("<II", 0, 4 + len(strings))
                strings += name + b"\0"
            aux = [bytes.fromhex(a).ljust(18, b"\0") for a in sym.get("aux", [])]
            ent += struct.pack("<IhHBB", sym.get("value", 0), sym.get("section", 0),
                               sym.get("type", 0), sym.get("class", 2), len(aux))
            out += ent + b"".join(aux)
            count += 1 + len(aux)
        out += struct.pack("<I", 4 + len(strings)) + strings
    struct.pack_into("<HHIIIHH", out, fh_at, MACHINE, len(sections), 0, symptr, count, 240,
                     spec.get("characteristics", 0x0023))
    return bytes(out)


def ilf(machine, ordinal, itype, ntype, symbol, dll, imp=None):
    block = symbol.encode() + b"\0" + dll.encode() + b"\0"
    if imp is not None:
        block += imp.encode() + b"\0"
    return struct.pack("<HHHHIIHH", 0, 0xFFFF, 0, machine, 0, len(block), ordinal,
                       itype | ntype << 2) + block


def member_symbols(data):
    """Global names a member defines, for the archive index."""
    if data[:4] == b"\0\0\xff\xff":
        itype = struct.unpack_from("<H", data, 18)[0] & 3
        sym = data[20:].split(b"\0")[0].decode()
        names = ["__imp_" + sym]
        if itype in (0, 2):
            names.append(sym)
        return names
    pe = struct.unpack_from("<I", data, 60)[0]
    symptr, nsyms = struct.unpack_from("<II", data, pe + 12)
    strtab = symptr + 18 * nsyms
    names = []
    i = 0
    while i < nsyms:
        e = data[symptr + 18 * i:symptr + 18 * i + 18]
        value, scnum, typ, cls, naux = struct.unpack_from("<IhHBB", e, 8)
        if cls == 2 and scnum > 0:
            if e[:4] == b"\0\0\0\0":
                off = struct.unpack_from("<I", e, 4)[0]
                names.append(data[strtab + off:].split(b"\0")[0].decode())
            else:
                names.append(e[:8].rstrip(b"\0").decode())
        i += 1 + naux
    return names


def archive(members):
    def header(name, size):
        return ("%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name, "0", "0", "0", "644", size)).encode()

    entries = [(n, d, member_symbols(d)) for n, d in members]
    names = [s for _, _, syms in entries for s in syms]
    index_size = 4 + 4 * len(names) + sum(len(n) + 1 for n in names)
    pos = 8 + 60 + index_size + (index_size & 1)
    offsets = []
    for n, d, syms in entries:
        offsets += [pos] * len(syms)
        pos += 60 + len(d) + (len(d) & 1)
    index = struct.pack(">I", len(names)) + b"".join(struct.pack(">I", o) for o in offsets)
    index += b"".join(n.encode() + b"\0" for n in names)
    out = b"!<arch>\n" + header("/", len(index)) + index + (b"\n" if len(index) & 1 else b"")
    for n, d, _ in entries:
        out += header(n + "/", len(d)) + d + (b"\n" if len(d) & 1 else b"")
    return out


def checksum(data):
    h = struct.unpack_from("<H", data, 60)[0]
    buf = bytearray(data)
    buf[h + 88:h + 92] = bytes(4)
    s = 0
    for i in range(0, len(buf), 2):
        s += buf[i] | (buf[i + 1] << 8 if i + 1 < len(buf) else 0)
        s = (s & 0xFFFF) + (s >> 16)
    return ((s & 0xFFFF) + len(buf)) & 0xFFFFFFFF, struct.unpack_from("<I", data, h + 88)[0]


def decode(data):
    pe = struct.unpack_from("<I", data, 60)[0]
    machine, nscns, stamp, symptr, nsyms, optsz, chars = struct.unpack_from("<HHIIIHH", data, pe + 4)
    print("machine %#x sections %d stamp %d symptr %#x nsyms %d opthdr %d characteristics %#x"
          % (machine, nscns, stamp, symptr, nsyms, optsz, chars))
    table = pe + 24 + optsz
    fa = 0
    if optsz:
        fa = struct.unpack_from("<I", data, pe + 24 + 36)[0]
    for i in range(nscns):
        h = table + 40 * i
        name = data[h:h + 8].rstrip(b"\0").decode("latin-1")
        vsize, vaddr, raw, ptr, relptr, lnptr, nrel, nln, flags = struct.unpack_from(
            "<IIIIIIHHI", data, h + 8)
        aligned = "-" if not ptr or not fa else ("yes" if ptr % fa == 0 else "no")
        print("section %s vaddr %#x vsize %#x raw %#x ptr %#x file-aligned %s relptr %#x "
              "nreloc %d lnptr %#x nlnno %d flags %#x align %d"
              % (name, vaddr, vsize, raw, ptr, aligned, relptr, nrel, lnptr, nln, flags,
                 (flags >> 20) & 0xF))
    if symptr:
        end = symptr + 18 * nsyms
        strlen = struct.unpack_from("<I", data, end)[0] if end + 4 <= len(data) else -1
        print("symbols at %#x (%s) strings %d end %s" % (
            symptr, "4-aligned" if symptr % 4 == 0 else "unaligned", strlen,
            "file-end" if end + strlen == len(data) else "%#x/%#x" % (end + strlen, len(data))))
    if optsz:
        computed, stored = checksum(data)
        print("checksum %s" % ("ok" if computed == stored else "bad %#x != %#x" % (computed, stored)))


def rsrc(data, new_rva):
    pe = struct.unpack_from("<I", data, 60)[0]
    nscns, optsz = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optsz
    for i in range(nscns):
        h = table + 40 * i
        if data[h:h + 8].rstrip(b"\0") == b".rsrc":
            vsize, vaddr, raw, ptr = struct.unpack_from("<IIII", data, h + 8)
            out = bytearray(data[ptr:ptr + vsize])
            break
    else:
        raise SystemExit("no .rsrc")

    def walk(off, depth):
        names, ids = struct.unpack_from("<HH", out, off + 12)
        for k in range(names + ids):
            value = struct.unpack_from("<I", out, off + 16 + 8 * k + 4)[0]
            if value & 0x80000000:
                walk(value & 0x7FFFFFFF, depth + 1)
            else:
                addr = struct.unpack_from("<I", out, value)[0]
                struct.pack_into("<I", out, value, addr - vaddr + new_rva)

    walk(0, 0)
    return bytes(out)


def main(argv):
    cmd = argv[1]
    if cmd == "image":
        with open(argv[3]) as f:
            spec = json.load(f)
        open(argv[2], "wb").write(image(spec))
    elif cmd == "ilf":
        machine, ordinal, itype, ntype = (int(x, 0) for x in argv[3:7])
        open(argv[2], "wb").write(ilf(machine, ordinal, itype, ntype, argv[7], argv[8],
                                      argv[9] if len(argv) > 9 else None))
    elif cmd == "archive":
        members = [(p.rsplit("/", 1)[-1], open(p, "rb").read()) for p in argv[3:]]
        open(argv[2], "wb").write(archive(members))
    elif cmd == "decode":
        decode(open(argv[2], "rb").read())
    elif cmd == "rsrc":
        open(argv[3], "wb").write(rsrc(open(argv[2], "rb").read(), int(argv[4], 0)))
    elif cmd == "checksum":
        computed, stored = checksum(open(argv[2], "rb").read())
        print("%#x %#x" % (computed, stored))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
