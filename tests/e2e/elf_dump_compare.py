#!/usr/bin/env python3
"""Sets what zorv-dump says about an ELF file beside what llvm-readelf-19 says.

Usage: elf_dump_compare.py DUMP READELF_JSON EXPECTED_TARGET [--dynamic-only]

DUMP is zorv-dump's output for one file, READELF_JSON the output of
`llvm-readelf-19 --elf-output-style=JSON --file-header --program-headers
--sections --symbols --dyn-syms --relocations --section-groups` for the same
file. The library's view is derived from the section headers by the rules
the ELF reader follows (which headers become sections, which are the file's
own tables, which relocation sections attach to the section they relocate),
and every section, group, symbol, version and relocation is compared field
by field. With --dynamic-only the file was read without section headers:
only the dynamic symbols are compared, against the headers of the original.

Prints one line naming what was compared, or the differences; the exit
status is 1 when anything differs.
"""
import json
import re
import sys

SHT_NULL, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS, SHT_REL = 0, 2, 3, 4, 8, 9
SHT_SHLIB, SHT_DYNSYM, SHT_GROUP, SHT_SYMTAB_SHNDX, SHT_RELR = 10, 11, 17, 18, 19
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_MERGE, SHF_STRINGS = 0x1, 0x2, 0x4, 0x10, 0x20
SHF_LINK_ORDER, SHF_TLS, SHF_COMPRESSED, SHF_EXCLUDE = 0x80, 0x400, 0x800, 0x80000000
ET_EXEC, ET_DYN = 2, 3

SEC_ALLOC, SEC_LOAD, SEC_RELOC, SEC_READONLY, SEC_CODE, SEC_DATA = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
SEC_HAS_CONTENTS, SEC_THREAD_LOCAL, SEC_EXCLUDE = 0x100, 0x400, 0x8000
SEC_LINK_ONCE, SEC_MERGE, SEC_STRINGS, SEC_GROUP = 0x20000, 0x800000, 0x1000000, 0x2000000
SEC_CHECKED = (SEC_ALLOC | SEC_LOAD | SEC_RELOC | SEC_READONLY | SEC_CODE | SEC_DATA
               | SEC_HAS_CONTENTS | SEC_THREAD_LOCAL | SEC_EXCLUDE | SEC_MERGE | SEC_STRINGS
               | SEC_GROUP)

SYM_LOCAL, SYM_GLOBAL, SYM_DEBUGGING, SYM_FUNCTION = 0x1, 0x2, 0x4, 0x8
SYM_ELF_COMMON, SYM_WEAK, SYM_SECTION, SYM_FILE = 0x40, 0x80, 0x100, 0x4000
SYM_DYNAMIC, SYM_OBJECT, SYM_THREAD_LOCAL, SYM_RELC = 0x8000, 0x10000, 0x40000, 0x80000
SYM_SRELC, SYM_IFUNC, SYM_UNIQUE, SYM_SECTION_USED = 0x100000, 0x400000, 0x800000, 0x1000000
SYM_CHECKED = (SYM_LOCAL | SYM_GLOBAL | SYM_DEBUGGING | SYM_FUNCTION | SYM_ELF_COMMON
               | SYM_WEAK | SYM_SECTION | SYM_FILE | SYM_DYNAMIC | SYM_OBJECT
               | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC | SYM_IFUNC | SYM_UNIQUE
               | SYM_SECTION_USED)

SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xfffffff1, 0xfffffff2
MASK64 = (1 << 64) - 1

FIELD = re.compile(r'([\w-]+)=("(?:[^"\\]|\\x[0-9a-f]{2})*"|\S+)')


def unquote(text):
    body = text[1:-1]
    raw = re.sub(r'\\x([0-9a-f]{2})', lambda m: chr(int(m.group(1), 16)), body)
    return raw.encode('latin-1').decode('utf-8', 'replace')


def value(text):
    if text.startswith('"'):
        return unquote(text)
    try:
        return int(text, 0)
    except ValueError:
        return text


def parse_dump(path):
    """Records of zorv-dump's output: (kind, positional values, fields, rest)."""
    records = []
    with open(path, encoding='latin-1') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            kind, _, rest = line.partition(' ')
            fields, positional = {}, []
            # Quoted names hold no raw blanks, so every token is whole.
            for token in rest.split(' '):
                m = FIELD.fullmatch(token)
                if m:
                    fields[m.group(1)] = value(m.group(2))
                elif token.startswith('"'):
                    positional.insert(0, unquote(token))
                elif token:
                    positional.append(token)
            records.append((kind, positional, fields, rest))
    return records


def collect_duplicates(pairs):
    """Keeps every value of a key that a JSON object repeats (llvm's groups)."""
    out = {}
    for key, val in pairs:
        if key in out:
            if not isinstance(out[key], list) or key not in out.get('__dups__', ()):
                out[key] = [out[key]]
                out.setdefault('__dups__', set()).add(key)
            out[key].append(val)
        else:
            out[key] = val
    out.pop('__dups__', None)
    return out


def as_list(x):
    if x is None:
        return []
    if isinstance(x, list):
        return x
    return [x]


def lowest_bit(x):
    return x & -x


class Compare:
    def __init__(self, dump_path, json_path, target, dynamic_only):
        self.errors = []
        self.done = []
        self.target = target
        self.dynamic_only = dynamic_only
        self.records = parse_dump(dump_path)
        with open(json_path) as f:
            self.elf = json.load(f, object_pairs_hook=collect_duplicates)[0]
        hdr = self.elf['ElfHeader']
        self.elf_type = int(re.search(r'\((0x[0-9a-fA-F]+)\)', hdr['Type']).group(1), 16)
        self.elf64 = hdr['Ident']['Class']['Value'] == 2
        self.shstrndx = int(hdr['StringTableSectionIndex'])
        # readelf shows an ELF32 addend as the unsigned 32-bit field.
        self.addend_mask = MASK64 if self.elf64 else 0xffffffff
        self.sections = {}
        for s in as_list(self.elf.get('Sections')):
            s = s['Section']
            self.sections[s['Index']] = s
        self.exec_or_dyn = self.elf_type in (ET_EXEC, ET_DYN)

    def err(self, text):
        if len(self.errors) < 40:
            self.errors.append(text)

    def of(self, kind):
        return [r for r in self.records if r[0] == kind]

    # -- which section headers the reader keeps as sections -----------------

    def symtab_index(self):
        for i, s in self.sections.items():
            if s['Type']['Value'] == SHT_SYMTAB:
                return i
        return 0

    def dynsym_index(self):
        for i, s in self.sections.items():
            if s['Type']['Value'] == SHT_DYNSYM:
                return i
        return 0

    def attached_relocs(self):
        """Relocation sections that belong to the section they relocate:
        {target index: [REL section, RELA section]}."""
        symtab = self.symtab_index()
        out = {}
        for i in sorted(self.sections):
            s = self.sections[i]
            t = s['Type']['Value']
            if t not in (SHT_REL, SHT_RELA):
                continue
            flags, link, info = s['Flags']['Value'], s['Link'], s['Info']
            ordinary = ((self.exec_or_dyn and flags & SHF_ALLOC) or flags & SHF_COMPRESSED
                        or link == 0 or link != symtab or info == 0 or info not in self.sections
                        or self.sections[info]['Type']['Value'] in (SHT_REL, SHT_RELA))
            if not ordinary:
                out.setdefault(info, []).append(s)
        for v in out.values():
            v.sort(key=lambda s: 0 if s['Type']['Value'] == SHT_REL else 1)
        return out

    def expected_section_indices(self):
        symtab = self.symtab_index()
        attached = {s['Index'] for v in self.attached_relocs().values() for s in v}
        skip = {0, self.shstrndx} | attached
        for i, s in self.sections.items():
            t = s['Type']['Value']
            if t in (SHT_NULL, SHT_SHLIB, SHT_SYMTAB_SHNDX):
                skip.add(i)
            if t == SHT_SYMTAB and not (s['Flags']['Value'] & SHF_ALLOC and self.elf_type == ET_DYN):
                skip.add(i)
        if symtab:
            skip.add(self.sections[symtab]['Link'])
        return set(self.sections) - skip

    # -- comparisons ---------------------------------------------------------

    def compare_target(self):
        targets = [r[1][0] for r in self.of('target')]
        if targets[:1] != [self.target]:
            self.err(f'target: {targets} expected {self.target}')

    def compare_sections(self):
        dumped = {}
        for _, pos, f, _ in self.of('section'):
            dumped[f['index']] = (pos[0], f)
        expected = self.expected_section_indices()
        if set(dumped) != expected:
            self.err(f'section indices: extra {sorted(set(dumped) - expected)[:10]} '
                     f'missing {sorted(expected - set(dumped))[:10]}')
        attached = self.attached_relocs()
        paddr_is_vaddr = all(p['ProgramHeader']['PhysicalAddress'] ==
                             p['ProgramHeader']['VirtualAddress']
                             for p in as_list(self.elf.get('ProgramHeaders')))
        for index, (name, f) in dumped.items():
            s = self.sections.get(index)
            if s is None:
                continue
            where = f'section [{index}] {name}'
            t, fl = s['Type']['Value'], s['Flags']['Value']
            checks = [('name', name, s['Name']['Name']), ('type', f['type'], t),
                      ('link', f['link'], s['Link']), ('info', f['info'], s['Info']),
                      ('entsize', f['entsize'], s['EntrySize']), ('size', f['size'], s['Size']),
                      ('vma', f['vma'], s['Address']), ('filepos', f['filepos'], s['Offset']),
                      ('align', 1 << f['align'], max(1, lowest_bit(s['AddressAlignment'])))]
            # Group members gain SHF_GROUP when the file left it out.
            checks.append(('shflags', f['shflags'] & ~0x200, fl & ~0x200))
            if paddr_is_vaddr:
                checks.append(('lma', f['lma'], f['vma']))
            want = 0
            if t != SHT_NOBITS:
                want |= SEC_HAS_CONTENTS
            if fl & SHF_ALLOC:
                want |= SEC_ALLOC | (SEC_LOAD if t != SHT_NOBITS else 0)
            if not fl & SHF_WRITE:
                want |= SEC_READONLY
            if fl & SHF_EXECINSTR:
                want |= SEC_CODE
            elif want & SEC_LOAD:
                want |= SEC_DATA
            for ef, sf in ((SHF_MERGE, SEC_MERGE), (SHF_STRINGS, SEC_STRINGS),
                           (SHF_TLS, SEC_THREAD_LOCAL), (SHF_EXCLUDE, SEC_EXCLUDE)):
                if fl & ef:
                    want |= sf
            if t == SHT_GROUP:
                want |= SEC_GROUP
            rels = attached.get(index, [])
            count = sum(r['Size'] // r['EntrySize'] for r in rels if r['EntrySize'])
            if rels and count:
                want |= SEC_RELOC
            checks.append(('flags', hex(f['flags'] & SEC_CHECKED), hex(want)))
            checks.append(('relocation count', f['relocs'], count if want & SEC_RELOC else 0))
            if fl & SHF_LINK_ORDER and s['Link'] in dumped:
                checks.append(('linked-to', f.get('linked-to'), s['Link']))
            for what, got, exp in checks:
                if got != exp:
                    self.err(f'{where}: {what} {got!r}, readelf {exp!r}')
        self.done.append(f'{len(dumped)} sections')
        return dumped

    def compare_groups(self, dumped):
        groups = []
        for g in as_list(self.elf.get('Groups')):
            if isinstance(g, dict) and 'Group' in g:
                groups += as_list(g['Group'])
        mine = {f['index']: f for _, _, f, _ in self.of('group')}
        if {g['Index'] for g in groups} != set(mine):
            self.err(f'groups: {sorted(mine)} readelf {sorted(g["Index"] for g in groups)}')
        for g in groups:
            f = mine.get(g['Index'])
            if f is None:
                continue
            members = sorted(m['Index'] for m in as_list(g.get('GroupSections')) if m['Index'] in dumped)
            got = sorted(int(x) for x in str(f['members']).split(',') if x) if f['members'] != '' else []
            if got != members:
                self.err(f'group [{g["Index"]}]: members {got} readelf {members}')
            if f['signature'] != g['Signature']:
                self.err(f'group [{g["Index"]}]: signature {f["signature"]!r} readelf {g["Signature"]!r}')
            comdat = g['Type']['Value'] & 1
            if bool(f['flags'] & SEC_LINK_ONCE) != bool(comdat):
                self.err(f'group [{g["Index"]}]: link-once flag {f["flags"]:#x}, COMDAT {comdat}')
        if groups:
            self.done.append(f'{len(groups)} groups')

    def expected_symbol(self, sym, dynamic, dumped_sections):
        binding, typ = sym['Binding']['Value'], sym['Type']['Value']
        raw, where = sym['Section']['Value'], sym['Section']['Name']
        # readelf gives the real index of a symbol whose section needed the
        # extended numbering; reserved indices it names by kind.
        if where == 'Absolute':
            shndx = SHN_ABS
        elif where == 'Common':
            shndx = SHN_COMMON
        elif where == 'Undefined':
            shndx = SHN_UNDEF
        elif 0xff00 <= raw < 0x10000 and (raw not in self.sections or
                                          self.sections[raw]['Name']['Name'] != where):
            shndx = raw + 0xffff0000
        else:
            shndx = raw
        flags = 0
        if binding == 0:
            flags |= SYM_LOCAL
        elif binding == 1 and shndx not in (SHN_UNDEF, SHN_COMMON):
            flags |= SYM_GLOBAL
        elif binding == 2:
            flags |= SYM_WEAK
        elif binding == 10:
            flags |= SYM_UNIQUE
        flags |= {1: SYM_OBJECT, 2: SYM_FUNCTION,
                  3: SYM_SECTION | SYM_DEBUGGING | SYM_SECTION_USED,
                  4: SYM_FILE | SYM_DEBUGGING, 5: SYM_ELF_COMMON | SYM_OBJECT,
                  6: SYM_THREAD_LOCAL, 8: SYM_RELC, 9: SYM_SRELC, 10: SYM_IFUNC}.get(typ, 0)
        if dynamic:
            flags |= SYM_DYNAMIC
        if shndx == SHN_UNDEF:
            section, val = '*UND*', sym['Value']
        elif shndx == SHN_ABS:
            section, val = '*ABS*', sym['Value']
        elif shndx == SHN_COMMON:
            section, val = '*COM*', sym['Size']
        elif shndx in dumped_sections:
            section = dumped_sections[shndx][0]
            val = sym['Value']
            if self.exec_or_dyn:
                val = (val - self.sections[shndx]['Address']) & MASK64
        else:
            section, val = '*ABS*', sym['Value']
        return shndx, flags, section, val

    def compare_symbols(self, kind, key, dumped_sections, dynamic):
        counts = self.of(kind + 's' if kind == 'symbol' else 'dynamic-symbols')
        readelf = [s['Symbol'] for s in as_list(self.elf.get(key))][1:]
        mine = self.of(kind)
        if counts and counts[0][3].startswith('error'):
            self.err(f'{kind}s: {counts[0][3]}')
            return
        if len(mine) != len(readelf):
            self.err(f'{kind}s: {len(mine)}, readelf {len(readelf)}')
            return
        versions = 0
        for (_, pos, f, _), sym in zip(mine, readelf):
            name = pos[0]
            full = sym['Name']['Name']
            base, at, ver = full, '', ''
            if dynamic:
                m = re.match(r'^(.*?)(@@?)([^@]*)$', full)
                if m and m.group(1):
                    base, at, ver = m.group(1), m.group(2), m.group(3)
            where = f'{kind} {pos[1]} {full!r}'
            shndx, flags, section, val = self.expected_symbol(sym, dynamic, dumped_sections)
            typ = sym['Type']['Value']
            checks = [('size', f['size'], sym['Size']), ('other', f['other'], sym['Other']['Value']),
                      ('info', f['info'], (sym['Binding']['Value'] << 4) | typ),
                      ('flags', hex(f['flags'] & SYM_CHECKED), hex(flags))]
            if not self.dynamic_only:
                checks += [('shndx', f['shndx'], shndx), ('section', f['section'], section),
                           ('value', f['value'], val)]
            # A section symbol takes its section's name, which a file read
            # without section headers does not have.
            if name != base and not (typ == 3 and (name == section or self.dynamic_only)):
                checks.append(('name', name, base))
            if not dynamic and f['version'] != '':
                checks.append(('version', f['version'], ''))
            if dynamic:
                want_ver = ver if at else ''
                # The symbol that names a version definition (GLIBC_2.27@@GLIBC_2.27)
                # is shown without it, the version being the symbol itself.
                if at and ver == base:
                    want_ver, at = '', ''
                got_ver = f['version']
                if got_ver != want_ver:
                    checks.append(('version', got_ver, want_ver))
                elif at:
                    versions += 1
                    checks.append(('hidden', f['hidden'], 1 if at == '@' else 0))
            for what, got, exp in checks:
                if got != exp:
                    self.err(f'{where}: {what} {got!r}, readelf {exp!r}')
        self.done.append(f'{len(mine)} {kind}s' + (f' ({versions} versioned)' if versions else ''))

    def readelf_relocs(self):
        by_section = {}
        for r in as_list(self.elf.get('Relocations')):
            by_section[r['SectionIndex']] = [x['Relocation'] for x in as_list(r.get('Relocs'))]
        return by_section

    def compare_reloc(self, where, f, r, address, riscv):
        checks = [('address', f['address'], address),
                  ('symbol', f['symbol'], r['Symbol']['Value']),
                  ('addend', f['addend'] & self.addend_mask, r.get('Addend', 0) & self.addend_mask)]
        if riscv:
            checks += [('type', f['type'], r['Type']['Value']),
                       ('howto', f['howto'], r['Type']['Name'])]
        else:
            checks += [('type', f['type'], 0), ('howto', f['howto'], 'UNKNOWN')]
        for what, got, exp in checks:
            if got != exp:
                self.err(f'{where}: {what} {got!r}, readelf {exp!r}')

    def compare_relocations(self, dumped):
        riscv = 'riscv' in self.target
        by_section = self.readelf_relocs()
        total = 0
        groups = []
        current = None
        for kind, pos, f, rest in self.records:
            if kind == 'relocations':
                current = (pos[0], f, [])
                groups.append(current)
            elif kind == 'reloc' and current is not None:
                current[2].append(f)
        attached = self.attached_relocs()
        seen = set()
        for name, head, relocs in groups:
            index = head.get('index')
            if 'count' not in head:
                self.err(f'relocations of {name}: {head}')
                continue
            seen.add(index)
            expected = []
            for rs in attached.get(index, []):
                expected += by_section.get(rs['Index'], [])
            if len(relocs) != len(expected):
                self.err(f'relocations of [{index}] {name}: {len(relocs)}, readelf {len(expected)}')
                continue
            bias = self.sections[index]['Address'] if self.exec_or_dyn else 0
            for i, (f, r) in enumerate(zip(relocs, expected)):
                self.compare_reloc(f'reloc {i} of {name}', f, r, (r['Offset'] - bias) & MASK64, riscv)
            total += len(relocs)
        missing = [i for i, v in attached.items() if i in dumped and
                   any(by_section.get(rs['Index']) for rs in v) and i not in seen]
        if missing:
            self.err(f'relocations missing for sections {missing}')
        if groups:
            self.done.append(f'{total} relocations in {len(groups)} sections')

        # Dynamic relocations: the sections linked to .dynsym, in the order
        # the library keeps its sections.
        dyn = self.of('dynamic-reloc')
        heads = self.of('dynamic-relocations')
        if not heads:
            return
        if heads[0][3].startswith('error'):
            self.err(f'dynamic relocations: {heads[0][3]}')
            return
        dynsym = self.dynsym_index()
        order = [i for _, _, f, _ in self.of('section') for i in [f['index']]]
        expected = []
        for i in order:
            s = self.sections[i]
            if (s['Link'] == dynsym and s['Type']['Value'] in (SHT_REL, SHT_RELA)
                    and not s['Flags']['Value'] & SHF_COMPRESSED):
                expected += by_section.get(i, [])
        if len(dyn) != len(expected):
            self.err(f'dynamic relocations: {len(dyn)}, readelf {len(expected)}')
            return
        for i, ((_, _, f, _), r) in enumerate(zip(dyn, expected)):
            self.compare_reloc(f'dynamic reloc {i}', f, r, r['Offset'], riscv)
        self.done.append(f'{len(dyn)} dynamic relocations')

    def compare_synthetic(self):
        heads = self.of('synthetic')
        if not heads or heads[0][3].startswith('0'):
            return
        for _, pos, f, _ in self.of('synthetic-symbol'):
            if not pos[0].endswith('@plt') or f['section'] != '.plt':
                self.err(f'synthetic symbol {pos[0]!r} in {f["section"]!r}')
        self.done.append(f'{len(self.of("synthetic-symbol"))} PLT symbols')

    def run(self):
        self.compare_target()
        if self.dynamic_only:
            self.compare_symbols('dynamic-symbol', 'DynamicSymbols', {}, True)
        else:
            dumped = self.compare_sections()
            self.compare_groups(dumped)
            self.compare_symbols('symbol', 'Symbols', dumped, False)
            if self.elf_type == ET_DYN or self.of('dynamic-symbols'):
                self.compare_symbols('dynamic-symbol', 'DynamicSymbols', dumped, True)
            self.compare_relocations(dumped)
            self.compare_synthetic()
        return not self.errors


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    c = Compare(args[0], args[1], args[2], '--dynamic-only' in sys.argv)
    ok = c.run()
    for e in c.errors:
        print('  ' + e)
    print(('agrees: ' if ok else 'DIFFERS: ') + ', '.join(c.done))
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
