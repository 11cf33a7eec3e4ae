// Symbol versions in a link: attaching symbols to version-script nodes,
// .gnu.version_d, the needs of .gnu.version_r and glibc's DT_RELR marker.
// The sections are read back after .dynstr is finished, so names are
// checked as the loader will see them.
#include "objfile/elflink/elflink-versions.h"

#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-dynsym.h"
#include "tests/unit/objfile/elflink/elflink_dynsym_fixture.h"

using namespace elflink_dynsym_fixture;

#include <algorithm>

namespace {

// Reads a little-endian halfword byte by byte, so neither the host's byte order nor the alignment
// of p matters. Bytes 02 01 give 0x0102.
uint16_t get16(const zorv_byte *p) {
  return uint16_t(p[0] | p[1] << 8);
}
// Low byte first, like get16. Each byte is widened to uint32_t before its shift, because a byte of
// 0x80 or more shifted left by 24 as a plain int would reach the sign bit.
uint32_t get32(const zorv_byte *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One definition of .gnu.version_d as text: "index flags count name[,dep...]".
std::vector<std::string> read_verdefs(dyn_link &link) {
  // The text keeps the order of the file. For example "3 0 2 V2,V1" is index 3, no flags and two
  // names: the definition's own name first, then the version it inherits from.
  std::vector<std::string> out;
  asection *s = link.dyn_section(".gnu.version_d");
  size_t off = 0;
  // A definition record takes 20 bytes, so one that would run past the section end is not read. A
  // section without contents gives an empty list.
  while (s->contents != nullptr && off + 20 <= s->size) {
    const zorv_byte *d = s->contents + off;
    std::string text = std::to_string(get16(d + 4)) + " " + std::to_string(get16(d + 2)) + " " +
                       std::to_string(get16(d + 6)) + " ";
    // The offset of the first name entry counts from the start of its record, not from the start
    // of the section.
    size_t aux = off + get32(d + 12);
    // The record's own count ends this loop. The size check stops it earlier if a bad link leads
    // past the section.
    for (uint16_t i = 0; i < get16(d + 6) && aux + 8 <= s->size; ++i) {
      if (i != 0) text += ",";
      text += link.dynstr_at(get32(s->contents + aux));
      // The link to the next name entry counts from the current entry, so it is added to aux and
      // not to off.
      aux += get32(s->contents + aux + 4);
    }
    // The stored hash covers only the definition's own name, which is the first name entry.
    // Inherited versions have no hash here.
    EXPECT_EQ(get32(d + 8),
              zorv_elf_sysv_hash(link.dynstr_at(get32(s->contents + off + get32(d + 12))).c_str()))
        << text;
    out.push_back(text);
    // A zero link marks the last record. Without this break, off would stay where it is and the
    // loop would never end.
    if (get32(d + 16) == 0) break;
    off += get32(d + 16);
  }
  return out;
}

// .gnu.version_r as text: "file: name/other ..." per record.
std::vector<std::string> read_verneeds(dyn_link &link) {
  // Each library gives one string, such as "libfoo.so.1: FOO_1/3", where 3 is the index that
  // .gnu.version entries use for that version.
  std::vector<std::string> out;
  asection *s = link.dyn_section(".gnu.version_r");
  size_t off = 0;
  while (s->contents != nullptr && off + 16 <= s->size) {
    const zorv_byte *n = s->contents + off;
    std::string text = link.dynstr_at(get32(n + 4)) + ":";
    size_t aux = off + get32(n + 8);
    // Both the count and the zero link below can end the walk, so a record whose count is larger
    // than its chain does not read the last entry twice.
    for (uint16_t i = 0; i < get16(n + 2) && aux + 16 <= s->size; ++i) {
      const zorv_byte *a = s->contents + aux;
      text += " " + link.dynstr_at(get32(a + 8)) + "/" + std::to_string(get16(a + 6));
      // Unlike a definition, a need stores a hash in every name entry, so each one is checked.
      EXPECT_EQ(get32(a), zorv_elf_sysv_hash(link.dynstr_at(get32(a + 8)).c_str()));
      if (get32(a + 12) == 0) break;
      aux += get32(a + 12);
    }
    out.push_back(text);
    if (get32(n + 12) == 0) break;
    off += get32(n + 12);
  }
  return out;
}

// Sizing as the dynamic sizing does it: versions, definitions, needs, and
// then the .dynstr offsets.
bool size_versions(dyn_link &link, const char *soname) {
  // The order matters: symbols get their nodes first, then definitions take the low indexes, and
  // needs are numbered after them. The first step that fails ends the sizing, and the caller gets
  // false.
  if (!_zorv_elf_link_assign_versions(link.out(), &link.info)) return false;
  if (!_zorv_elf_link_size_version_definitions(link.out(), &link.info, soname)) return false;
  if (!_zorv_elf_link_size_version_needs(link.out(), &link.info)) return false;
  link.keep_strings();
  return zorv_elf_size_dynsym_hash_dynstr(link.out(), &link.info);
}

// A shared library of the link with version definitions by name.
struct fake_library {
  output_handle file;
  // Hash entries filled by bind keep raw pointers to these records. Holding each one through
  // unique_ptr keeps its address fixed while the vector grows, and the library object must stay
  // alive as long as the link uses those entries.
  std::vector<std::unique_ptr<Elf_Internal_Verdef>> defs;

  fake_library(dyn_link &link, const char *soname) {
    file.reset(zorv_openw(link.dir.path(soname).c_str(), riscv_elf64_vec.name));
    EXPECT_TRUE(zorv_set_format(file.get(), zorv_object));
    // This flag is what makes the descriptor count as a shared library.
    // VersionedCheckOnlyForReferencesOfNeededLibraries clears it again to get a regular object.
    file->flags |= FILE_DYNAMIC;
    elf_tdata(file.get())->dt_name = soname;
  }
  // Finds the record by name or makes it on first use, so two symbols bound to the same version
  // share one record. The name is kept as a pointer, so it has to outlive the record; the tests
  // pass literals.
  Elf_Internal_Verdef *version(const char *name) {
    for (auto &d : defs)
      if (strcmp(d->vd_name_string, name) == 0) return d.get();
    auto d = std::make_unique<Elf_Internal_Verdef>();
    d->vd_owner = file.get();
    d->vd_name_string = name;
    defs.push_back(std::move(d));
    return defs.back().get();
  }
  // A symbol of this library at `version` that the output references.
  elf_link_hash_entry *bind(dyn_link &link, const char *symbol, const char *version) {
    // Starts from a plain reference and turns it into what a link sees when a regular object uses
    // a symbol that a shared library defines. The section is borrowed from the link, as the
    // library has none of its own.
    elf_link_hash_entry *h = link.reference(symbol);
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = link.text_in;
    h->regular_reference = 1;
    h->shared_definition = 1;
    h->version.verdef = this->version(version);
    return h;
  }
};

} // namespace

// ---------------------------------------------------------------------------

TEST(ElfLinkVersions, DefinitionsFollowTheScriptOrder) {
  struct row {
    const char *title;
    bool script;
    bool default_symver;
    const char *soname;
    // Index 1 with flag 1 is the base definition, named after the soname, or after the output file
    // when soname is null. The default version adds a second definition of that same name at index
    // 2, which moves V1 from 2 to 3 and V2 from 3 to 4.
    std::vector<std::string> defs;
  } rows[] = {
      {"script", true, false, "libx.so.1", {"1 1 1 libx.so.1", "2 0 1 V1", "3 0 2 V2,V1"}},
      {"default version only", false, true, nullptr, {"1 1 1 libout.so", "2 0 1 libout.so"}},
      {"script and default version",
       true,
       true,
       "libx.so.1",
       {"1 1 1 libx.so.1", "2 0 1 libx.so.1", "3 0 1 V1", "4 0 2 V2,V1"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link;
    link.info.default_symver = r.default_symver;
    // Without a script both stay null, so the vertree checks below then expect the symbols to have
    // no node.
    elf_version_node *v1 = nullptr, *v2 = nullptr;
    if (r.script) {
      v1 = link.add_node("V1", {"f1"});
      // The last argument lists the nodes V2 inherits from, which is why its record counts two
      // names.
      v2 = link.add_node("V2", {"f2"}, {}, {v1});
    }
    elf_link_hash_entry *f1 = link.define("f1");
    elf_link_hash_entry *f2 = link.define("f2");
    if (r.soname != nullptr) _zorv_elf_strtab_add(link.htab->dynstr, r.soname, false);
    ASSERT_TRUE(size_versions(link, r.soname));

    EXPECT_EQ(read_verdefs(link), r.defs);
    // The count includes the base definition: 3 for the script row, 4 with the default version
    // added.
    EXPECT_EQ(elf_tdata(link.out())->verdef_count, r.defs.size());
    EXPECT_EQ(f1->version.vertree, v1);
    EXPECT_EQ(f2->version.vertree, v2);
    // Each definition has a global absolute symbol of its name in .dynsym.
    for (const char *name : {"V1", "V2"}) {
      elf_link_hash_entry *h = link.lookup(name);
      if (!r.script) {
        EXPECT_EQ(h, nullptr);
        continue;
      }
      ASSERT_NE(h, nullptr) << name;
      EXPECT_TRUE(zorv_is_abs_section(h->root.u.def.section)) << name;
      // An index of -1 means that the symbol is not in .dynsym.
      EXPECT_NE(h->dynsym_index, -1) << name;
      EXPECT_EQ(h->type, STT_OBJECT) << name;
    }
    if (r.default_symver) {
      elf_link_hash_entry *base = link.lookup(r.soname != nullptr ? r.soname : "libout.so");
      ASSERT_NE(base, nullptr);
      EXPECT_NE(base->dynsym_index, -1);
    }
  }
}

// With no nodes and no bound library versions, not even the base definition is made: the count is
// 0, not 1, and both sections are marked to be left out of the output.
TEST(ElfLinkVersions, NothingToDefineExcludesTheSection) {
  dyn_link link;
  link.define("f");
  ASSERT_TRUE(size_versions(link, nullptr));
  EXPECT_NE(link.dyn_section(".gnu.version_d")->flags & SEC_EXCLUDE, 0u);
  EXPECT_NE(link.dyn_section(".gnu.version_r")->flags & SEC_EXCLUDE, 0u);
  EXPECT_EQ(elf_tdata(link.out())->verdef_count, 0u);
  EXPECT_EQ(elf_tdata(link.out())->verref_count, 0u);
}

// EMPTY has no patterns and no symbol uses it, yet it still takes index 3. Flag 2 in its text is
// the weak flag; V1, which f uses, has none.
TEST(ElfLinkVersions, WeakFlagForAnEmptyUnusedNode) {
  dyn_link link;
  link.add_node("V1", {"f"});
  link.add_node("EMPTY", {});
  link.define("f");
  ASSERT_TRUE(size_versions(link, nullptr));
  EXPECT_EQ(read_verdefs(link),
            (std::vector<std::string>{"1 1 1 libout.so", "2 0 1 V1", "3 2 1 EMPTY"}));
}

// An executable or PIE has no need of a script: a dynamic symbol named foo@VERS makes its own
// node. A symbol that is not dynamic passes without one, while a shared library must have the node
// already and fails.
TEST(ElfLinkVersions, VersionedDefinitionWithoutNode) {
  struct row {
    const char *title;
    zorv_link_output_type type;
    bool dynamic;
    bool ok;
    bool node_made;
  } rows[] = {
      {"executable, dynamic", zorv_link_output_executable, true, true, true},
      {"pie, dynamic", zorv_link_output_pie, true, true, true},
      {"executable, not dynamic", zorv_link_output_executable, false, true, false},
      {"shared library", zorv_link_output_shared, true, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link(riscv_elf64_vec, r.type);
    elf_link_hash_entry *h = link.define("foo@VERS", r.dynamic);
    EXPECT_EQ(_zorv_elf_link_assign_versions(link.out(), &link.info), r.ok);
    // No script node was added, so the list starts empty and a node found here can only come from
    // the call above.
    elf_version_node *node = link.info.version_info;
    if (r.node_made) {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->name, "VERS");
      EXPECT_EQ(node->vernum, 1u);
      EXPECT_TRUE(node->used);
      EXPECT_EQ(h->version.vertree, node);
    } else {
      EXPECT_EQ(node, nullptr);
    }
    if (!r.ok) {
      ASSERT_EQ(messages().size(), 1u);
      EXPECT_NE(messages()[0].find("libout.so: version node not found for symbol foo@VERS"),
                std::string::npos)
          << messages()[0];
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    }
  }
}

// V1 lists f as global and everything else as local. A hidden symbol still gets its node, so the
// vertree checks hold for every row, whether the symbol was forced local or not.
TEST(ElfLinkVersions, ScriptPatternsAttachAndHide) {
  struct row {
    const char *title;
    const char *symbol;
    bool export_dynamic;
    bool forced_local;
    const char *node;
  } rows[] = {
      {"global pattern", "f", false, false, "V1"},
      {"local wildcard", "g", false, true, "V1"},
      // A versioned name takes its node by the version; the node's local
      // patterns hide it unless everything is exported.
      {"versioned, local", "h@V1", false, true, "V1"},
      {"versioned, local, exported", "h@V1", true, false, "V1"},
      {"versioned, global", "f@@V1", false, false, "V1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link;
    link.info.export_dynamic = r.export_dynamic;
    // Rows that define g or h leave the pattern f without a symbol, which would otherwise fail the
    // call with an undefined version message.
    link.info.allow_undefined_version = 1; // only one symbol is defined
    link.add_node("V1", {"f"}, {"*"});
    elf_link_hash_entry *h = link.define(r.symbol);
    ASSERT_TRUE(_zorv_elf_link_assign_versions(link.out(), &link.info))
        << (messages().empty() ? "" : messages()[0]);
    EXPECT_EQ(h->forced_local, r.forced_local);
    ASSERT_NE(h->version.vertree, nullptr);
    EXPECT_STREQ(h->version.vertree->name, r.node);
  }
}

// The call goes through all the patterns before it fails, so one run reports both names, in
// pattern order. With missing@V1 defined only "other" is reported, but that is still enough to
// fail.
TEST(ElfLinkVersions, UndefinedVersionNamesEveryPatternThenFails) {
  struct row {
    const char *title;
    bool allow;
    const char *defined;
    bool ok;
    std::vector<std::string> messages;
  } rows[] = {
      {"nothing defined",
       false,
       nullptr,
       false,
       {"missing: undefined version: V1", "other: undefined version: V1"}},
      {"allowed", true, nullptr, true, {}},
      // A versioned definition counts for the plain pattern.
      {"versioned definitions", false, "missing@V1", false, {"other: undefined version: V1"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link;
    link.info.allow_undefined_version = r.allow;
    link.add_node("V1", {"missing", "other"});
    if (r.defined != nullptr) link.define(r.defined);
    EXPECT_EQ(_zorv_elf_link_assign_versions(link.out(), &link.info), r.ok);
    EXPECT_EQ(messages(), r.messages);
    if (!r.ok) EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
}

TEST(ElfLinkVersions, NeedsOneAuxPerLibraryVersion) {
  dyn_link link(riscv_elf64_vec, zorv_link_output_executable);
  fake_library foo(link, "libfoo.so.1");
  fake_library bar(link, "libbar.so.2");
  fake_library loose(link, "libloose.so");
  // A library still in this class is not recorded as needed by the output, so its version must get
  // neither a record nor an index, although e refers to it.
  elf_tdata(loose.file.get())->dyn_lib_class = DYN_AS_NEEDED;

  foo.bind(link, "a", "FOO_1");
  foo.bind(link, "b", "FOO_1"); // the same version: no second aux
  foo.bind(link, "c", "FOO_2");
  bar.bind(link, "d", "BAR_1");
  loose.bind(link, "e", "LOOSE_1");
  ASSERT_TRUE(size_versions(link, nullptr));

  std::vector<std::string> needs = read_verneeds(link);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(elf_tdata(link.out())->verref_count, 2u);
  // Records and auxes newest first; indexes from 2 in discovery order, so
  // only the set of indexes is fixed: 2, 3 and 4.
  std::string all = needs[0] + " " + needs[1];
  for (const char *part : {"libfoo.so.1:", "libbar.so.2:", "FOO_1/", "FOO_2/", "BAR_1/"})
    EXPECT_NE(all.find(part), std::string::npos) << all;
  EXPECT_EQ(all.find("LOOSE"), std::string::npos) << all;
  std::vector<uint32_t> others;
  for (auto &lib : {&foo, &bar})
    for (auto &d : lib->defs)
      others.push_back(d->vd_export_index + 1);
  // The stored number is one less than the index in the file, hence the added 1 above. Sorting
  // removes the dependence on the order in which the hash table is walked.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<uint32_t>{2, 3, 4}));
}

TEST(ElfLinkVersions, NeedIndexesFollowTheDefinitions) {
  dyn_link link;
  link.add_node("V1", {"f"});
  link.define("f");
  fake_library foo(link, "libfoo.so.1");
  // Making the record before bind gives the test a pointer to it; bind then finds this same record
  // by name.
  Elf_Internal_Verdef *def = foo.version("FOO_1");
  foo.bind(link, "a", "FOO_1");
  ASSERT_TRUE(size_versions(link, nullptr));
  // Base 1 and V1 2: the need is index 3.
  EXPECT_EQ(def->vd_export_index, 2u);
  EXPECT_EQ(read_verneeds(link), (std::vector<std::string>{"libfoo.so.1: FOO_1/3"}));
}

TEST(ElfLinkVersions, LibcMarkerVersionForPackedRelativeRelocations) {
  struct row {
    const char *title;
    bool relr;
    std::vector<const char *> libc_versions;
    std::vector<std::string> auxes; // every aux of libc, as name/index
  } rows[] = {
      // Needs get 2 and 3 in discovery order; the marker comes last with 4.
      {"packed", true, {"GLIBC_2.2.5", "GLIBC_2.34"}, {"GLIBC_ABI_DT_RELR/4", "GLIBC_2"}},
      {"not packed", false, {"GLIBC_2.2.5", "GLIBC_2.34"}, {"GLIBC_2"}},
      {"no GLIBC_2 version", true, {"OTHER_1"}, {"OTHER_1/2"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link(riscv_elf64_vec, zorv_link_output_pie);
    link.info.enable_dt_relr = r.relr;
    fake_library libc(link, "libc.so.6");
    // Numbered symbol names s0, s1 and so on give each version its own hash entry; one shared name
    // would keep only the last version.
    int i = 0;
    for (const char *v : r.libc_versions)
      libc.bind(link, ("s" + std::to_string(i++)).c_str(), v);
    ASSERT_TRUE(size_versions(link, nullptr));
    std::vector<std::string> needs = read_verneeds(link);
    ASSERT_EQ(needs.size(), 1u);
    const std::string &got = needs[0];
    EXPECT_EQ(got.rfind("libc.so.6:", 0), 0u) << got;
    size_t count = 0;
    // Each aux is printed as name/index, so counting slashes counts the auxes.
    for (size_t at = got.find('/'); at != std::string::npos; at = got.find('/', at + 1))
      ++count;
    // The marker adds one to the bound versions only where relocations are packed and libc has a
    // GLIBC_2 version: 2 + 1 = 3 for the first row, 2 for the second and 1 for the third.
    EXPECT_EQ(count, r.libc_versions.size() + (r.relr && r.auxes.size() == 2 ? 1 : 0)) << got;
    // Parts are looked up as substrings, so "GLIBC_2" is satisfied by either of the two bound
    // versions, whatever index each one got.
    for (const std::string &part : r.auxes)
      EXPECT_NE(got.find(part), std::string::npos) << got;
    if (!r.relr || r.auxes.size() == 1)
      EXPECT_EQ(got.find("GLIBC_ABI_DT_RELR"), std::string::npos) << got;
  }
}

// Names are handled in order up to the null. GLIBC_2.17 ends the work at once, so the marker after
// it is not added either, and the call still returns true.
TEST(ElfLinkVersions, LibcVersionListStopsAtAnOlderGlibcVersion) {
  struct row {
    const char *title;
    std::vector<const char *> names;
    uint32_t added;
  } rows[] = {
      {"new marker", {"GLIBC_ABI_DT_RELR", nullptr}, 1},
      {"already there", {"GLIBC_2.30", nullptr}, 0},
      {"newer glibc version", {"GLIBC_2.35", nullptr}, 1},
      // Not above the oldest needed version (2.30): the work ends.
      {"older glibc version", {"GLIBC_2.17", "GLIBC_ABI_DT_RELR", nullptr}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link(riscv_elf64_vec, zorv_link_output_pie);
    fake_library libc(link, "libc.so.6");
    libc.bind(link, "s", "GLIBC_2.30");
    // Numbering starts at 1, as when there are no definitions. The walk gives GLIBC_2.30 index 2
    // and leaves the counter at 2; a name added afterwards gets index 3 and moves it to 3.
    elf_find_verdep_info rinfo{&link.info, 1, false};
    elf_link_hash_traverse(link.htab, _zorv_elf_link_find_version_dependencies, &rinfo);
    ASSERT_EQ(rinfo.vers, 2u);
    EXPECT_TRUE(_zorv_elf_link_add_libc_version_dependency(&rinfo, r.names.data()));
    EXPECT_EQ(rinfo.vers, 2 + r.added);
    Elf_Internal_Verneed *need = elf_tdata(link.out())->verref;
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(need->vn_cnt, 1 + r.added);
    // New auxes go to the head of the list, so the first one is the name just added.
    if (r.added != 0) EXPECT_EQ(need->vn_aux_list->vna_other, 3u);
  }
}

TEST(ElfLinkVersions, VersionedCheckOnlyForReferencesOfNeededLibraries) {
  struct row {
    const char *title;
    bool owner_shared;
    int owner_class;
  } rows[] = {
      {"regular object", false, 0},
      {"library of the command line", true, 0},
      // Found through DT_NEEDED, but no other library defines it.
      {"needed library, nothing loaded", true, DYN_DT_NEEDED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link(riscv_elf64_vec, zorv_link_output_executable);
    fake_library owner(link, "libowner.so");
    if (!r.owner_shared) owner.file->flags &= ~FILE_DYNAMIC;
    elf_tdata(owner.file.get())->dyn_lib_class = unsigned(r.owner_class);
    // The entry stays undefined, unlike one made by bind, because the file that refers to it is
    // named through u.undef.owner.
    elf_link_hash_entry *h = link.reference("wanted");
    h->root.u.undef.owner = owner.file.get();
    EXPECT_FALSE(elf_link_check_versioned_symbol(&link.info, get_elf_backend_data(link.out()), h));
  }
}
