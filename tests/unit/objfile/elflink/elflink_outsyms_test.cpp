// The output symbol table of an ELF link: staging (names, unique local
// names, versioned names, growth), writing the staged records, and the two
// passes over the global symbols with their strip rules, values, bindings,
// messages and the .dynsym, .hash and .gnu.version entries of dynamic
// symbols.
#include "objfile/core/linker.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-outsyms.h"
#include "objfile/elflink/elflink.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <cstring>
#include <functional>

using namespace elf_fixture;

namespace {

// Ties closing a descriptor to its handle, so failed ASSERTs and the members of sym_link need no
// close call of their own.
struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, output_closer>;

// Shared by all tests because the callback has no context argument of its own; sym_link's
// constructor empties it. Two links alive at once would mix their entries.
std::vector<std::string> &callback_log() {
  static std::vector<std::string> log;
  return log;
}
// Folds name, file and severity into one string such as "undefined(sym,lib.so,error)", with "-"
// for a missing file, so a test checks the whole call and the number of calls with one comparison.
void undefined_symbol(zorv_link_info *, const char *name, zorv *file, asection *, zorv_vma,
                      bool is_error) {
  callback_log().push_back(std::string("undefined(") + name + "," +
                           (file != nullptr ? file->filename : "-") + "," +
                           (is_error ? "error" : "warning") + ")");
}
// The other callbacks stay null. Code that reports through one of them needs an entry here before
// a test can reach it.
const zorv_link_callbacks callbacks = [] {
  zorv_link_callbacks c{};
  c.undefined_symbol = undefined_symbol;
  return c;
}();

// Counts the calls of the back end's finish_dynamic_symbol across a link; sym_link resets it to
// zero.
int finish_calls = 0;
bool count_finish(zorv *, zorv_link_info *, elf_link_hash_entry *, Elf_Internal_Sym *) {
  ++finish_calls;
  return true;
}
// Stands in for the back end's output_symbol_hook: 2 drops the symbol without an error, 1 lets it
// through. The null test comes first because symbols without a name are staged as well and strcmp
// could not take them.
int leave_out(zorv_link_info *, const char *name, Elf_Internal_Sym *, asection *,
              elf_link_hash_entry *) {
  return name != nullptr && strcmp(name, "hooked") == 0 ? 2 : 1;
}

// A final link in progress: an output with .text (index 1, at 0x10000) and
// .tdata (index 2, at 0x20000, the TLS segment), an input whose .text sits
// at 0x40 and .tdata at 8 in them, the ELF link hash table and the record
// of the final link.
struct sym_link {
  // Declared first so that it goes last: both descriptors close while their directory and the
  // target copy that output->target points into still exist.
  temp_dir dir;
  test_target target{riscv_elf64_vec};
  output_handle output;
  output_handle input;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;
  elf_final_link_info fl{};
  asection *text_out, *tdata_out, *text_in, *tdata_in;

  sym_link() {
    target.backend.finish_dynamic_symbol = count_finish;
    target.backend.output_symbol_hook = leave_out;
    output.reset(zorv_openw(dir.path("out").c_str(), riscv_elf64_vec.name));
    // The open can only find the registered target by name, so the copy with the two hooks is put
    // in afterwards, before the format and the hash table are set up.
    output->target = &target.target;
    EXPECT_TRUE(zorv_set_format(output.get(), zorv_object));
    input.reset(zorv_openw(dir.path("in.o").c_str(), riscv_elf64_vec.name));
    EXPECT_TRUE(zorv_set_format(input.get(), zorv_object));
    elf_tdata(output.get())->symtab_section = 3;

    text_out = make_out(".text", 1, 0x10000, SEC_ALLOC | SEC_CODE);
    tdata_out = make_out(".tdata", 2, 0x20000, SEC_ALLOC | SEC_THREAD_LOCAL);
    // With the output sections' addresses, this places the input .text at 0x10040 and the input
    // .tdata at 0x20008. The expected values in the tests start from these two sums.
    text_in = make_in(".text", text_out, 0x40);
    tdata_in = make_in(".tdata", tdata_out, 8);

    info.hash = _zorv_elf_link_hash_table_create(output.get());
    htab = reinterpret_cast<elf_link_hash_table *>(info.hash);
    // Thread-local values count from this section's address: offset 4 in the input .tdata is
    // 0x20008 + 4 - 0x20000 = 0xc.
    htab->tls_sec = tdata_out;
    htab->strtab_size = 1; // grows as symbols come
    // Room for a single record, so the second symbol already forces the array to grow. It comes
    // from calloc because growing replaces the block and drop_table releases it with free.
    htab->strtab = static_cast<elf_staged_symbol *>(calloc(1, sizeof(elf_staged_symbol)));
    info.output_zorv = output.get();
    info.callbacks = &callbacks;
    info.output_type = zorv_link_output_executable;
    fl.info = &info;
    fl.output = output.get();
    fl.symbol_strtab = _zorv_elf_strtab_init();
    // The log, the counter and the error outlive a link, so every new sym_link starts by clearing
    // them.
    callback_log().clear();
    finish_calls = 0;
    zorv_clear_error();
  }
  ~sym_link() {
    _zorv_elf_strtab_free(fl.symbol_strtab);
    if (fl.unique_local_table != nullptr) {
      zorv_hash_table_free(fl.unique_local_table);
      delete fl.unique_local_table;
    }
    // The marker only asks for a side table and is no heap block, so it must not reach free. A
    // table made in its place, or null, may.
    if (fl.out_shndx != elf_out_shndx_marker()) free(fl.out_shndx);
    drop_table();
  }
  // Separate from the destructor so that a test can release the hash table early and then close
  // the output, which the release still needs. Clearing info.hash makes the later call from the
  // destructor do nothing.
  void drop_table() {
    if (info.hash == nullptr) return;
    free(htab->strtab);
    info.hash->hash_table_free(output.get());
    info.hash = nullptr;
  }

  // No step here numbers the sections, so the index that symbols will carry as st_shndx is set by
  // hand.
  asection *make_out(const char *name, uint32_t index, zorv_vma vma, flagword flags) {
    asection *s = zorv_make_section_with_flags(output.get(), name, flags);
    s->vma = vma;
    elf_section_data_of(s)->this_idx = index;
    return s;
  }
  // Takes over the output section's flags, so the input .tdata is thread-local like its output.
  asection *make_in(const char *name, asection *out, zorv_vma offset) {
    asection *s = zorv_make_section_with_flags(input.get(), name, out->flags);
    s->output_section = out;
    s->output_offset = offset;
    return s;
  }
  // Must be called before the first symbol is staged. The table is made with new because the
  // destructor ends with delete, after the table has released its own memory.
  void use_unique_locals() {
    info.unique_local_symbols = 1;
    fl.unique_local_table = new zorv_hash_table{};
    EXPECT_TRUE(zorv_hash_table_init(fl.unique_local_table, elf_unique_local_hash_newfunc,
                                     sizeof(elf_unique_local_entry)));
  }

  // Asking again for a name gives the same entry, so a test can look up a symbol after the pass to
  // see which index it got.
  elf_link_hash_entry *entry(const char *name) {
    return elf_link_hash_lookup(htab, name, true, true, false);
  }
  // Makes the entry a strong definition from a regular object. value is relative to the input
  // section; the pass adds the section's place. Setups that want another state change the entry
  // after this call.
  void define(elf_link_hash_entry *h, asection *sec, zorv_vma value, unsigned type) {
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = sec;
    h->root.u.def.value = value;
    h->type = type;
    h->regular_definition = 1;
  }

  size_t count() const { return output->symcount; }
  // Points into the array that grows with staging, so the reference is good only until the next
  // symbol is added.
  const Elf_Internal_Sym &staged(size_t i) const { return htab->strtab[i].sym; }
  // Until the string table is laid out, st_name holds an entry number of the builder and not an
  // offset, with all ones for no name. A number out of range gives "<?>", so a bad record fails
  // the comparison instead of reading past the entries.
  std::string name(size_t i) const {
    uint64_t n = staged(i).st_name;
    if (n == ~uint64_t(0)) return "<none>";
    // The builder's own record: the table is not laid out yet.
    if (n >= fl.symbol_strtab->entry_count) return "<?>";
    return fl.symbol_strtab->entries[n]->root.string;
  }

  // One call of the traversal callback.
  bool pass(elf_link_hash_entry *h, bool localsyms, bool *failed = nullptr) {
    // A fresh record per call, so nothing carries over from one symbol to the next. A test that
    // depends on state between symbols, such as the file symbol being written once, has to keep
    // its own record.
    elf_extsym_pass_info p{false, localsyms, false, &fl};
    bool r = elf_link_output_extsym(&h->root, &p);
    if (failed != nullptr) *failed = p.failed;
    // False stops the traversal, so the return value and the failed flag must always agree.
    EXPECT_EQ(p.failed, !r);
    return r;
  }
};

Elf_Internal_Sym local_sym(unsigned type) {
  Elf_Internal_Sym s{};
  s.st_info = ELF_ST_INFO(STB_LOCAL, type);
  return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Staging

TEST(ElfOutSyms, StagingGivesNamesAndIndexesAndGrows) {
  sym_link l;
  // The empty and the null name must both be staged without a name, and the repeated "a" must be
  // staged again and not merged. Six symbols also outgrow the initial room for one.
  const char *names[] = {"a", "", nullptr, "b", "a", "c"};
  for (size_t i = 0; i < std::size(names); ++i) {
    Elf_Internal_Sym s = local_sym(STT_OBJECT);
    // The value repeats the position, so the check below also shows that records survive each move
    // of the array.
    s.st_value = i;
    ASSERT_EQ(elf_link_add_output_symbol(&l.fl, names[i], &s, l.text_in, nullptr), 1);
  }
  ASSERT_EQ(l.count(), 6u);
  EXPECT_GE(l.htab->strtab_size, 6u);
  std::vector<std::string> got;
  for (size_t i = 0; i < l.count(); ++i) {
    got.push_back(l.name(i));
    EXPECT_EQ(l.htab->strtab[i].dest_index, int64_t(i));
    EXPECT_EQ(l.staged(i).st_value, i);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "<none>", "<none>", "b", "a", "c"}));
}

TEST(ElfOutSyms, UniqueLocalNames) {
  sym_link l;
  l.use_unique_locals();
  struct row {
    unsigned bind, type;
    bool global_entry;
    const char *want;
  };
  // Only locals that are neither section nor file symbols get a suffix. The others are not counted
  // either: STT_NOTYPE gets .2 right after .1, although three unsuffixed symbols came between
  // them.
  const row rows[] = {
      {STB_LOCAL, STT_OBJECT, false, "tmp.0"}, {STB_LOCAL, STT_FUNC, false, "tmp.1"},
      {STB_LOCAL, STT_SECTION, false, "tmp"},  {STB_LOCAL, STT_FILE, false, "tmp"},
      {STB_GLOBAL, STT_OBJECT, true, "tmp"},   {STB_LOCAL, STT_NOTYPE, false, "tmp.2"},
  };
  elf_link_hash_entry *g = l.entry("tmp");
  for (const row &r : rows) {
    Elf_Internal_Sym s{};
    s.st_info = ELF_ST_INFO(r.bind, r.type);
    ASSERT_EQ(elf_link_add_output_symbol(&l.fl, "tmp", &s, l.text_in, r.global_entry ? g : nullptr),
              1);
    EXPECT_EQ(l.name(l.count() - 1), r.want);
  }
  // The suffix is hexadecimal: the seventeenth local is tmp.10.
  for (int i = 3; i < 16; ++i) {
    Elf_Internal_Sym s = local_sym(STT_OBJECT);
    ASSERT_EQ(elf_link_add_output_symbol(&l.fl, "tmp", &s, l.text_in, nullptr), 1);
  }
  EXPECT_EQ(l.name(l.count() - 1), "tmp.f");
  Elf_Internal_Sym s = local_sym(STT_OBJECT);
  ASSERT_EQ(elf_link_add_output_symbol(&l.fl, "tmp", &s, l.text_in, nullptr), 1);
  EXPECT_EQ(l.name(l.count() - 1), "tmp.10");
}

TEST(ElfOutSyms, VersionedNamesOfSharedDefinitions) {
  struct row {
    const char *name;
    unsigned versioned;
    bool shared;
    const char *want;
  };
  // "@@" shrinks to "@" only when the entry is marked elf_versioned and its definition comes from
  // a shared object. A regular definition or a hidden version keeps the name as given, and a
  // single "@" has nothing to drop.
  const row rows[] = {
      {"f@@V1", elf_versioned, true, "f@V1"},
      {"f@@V1", elf_versioned, false, "f@@V1"},
      {"f@V1", elf_versioned, true, "f@V1"},
      {"f@@V1", elf_versioned_hidden, true, "f@@V1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.versioned) + " " +
                 std::to_string(r.shared));
    sym_link l;
    elf_link_hash_entry *h = l.entry(r.name);
    h->versioned = r.versioned;
    h->shared_definition = r.shared;
    Elf_Internal_Sym s{};
    s.st_info = ELF_ST_INFO(STB_GLOBAL, STT_FUNC);
    ASSERT_EQ(elf_link_add_output_symbol(&l.fl, r.name, &s, l.text_in, h), 1);
    EXPECT_EQ(l.name(0), r.want);
  }
}

TEST(ElfOutSyms, OsabiMarksAndTheBackEndsHook) {
  sym_link l;
  Elf_Internal_Sym ifunc{};
  ifunc.st_info = ELF_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC);
  Elf_Internal_Sym unique{};
  unique.st_info = ELF_ST_INFO(STB_GNU_UNIQUE, STT_OBJECT);
  Elf_Internal_Sym plain{};
  // The IFUNC type sets one feature bit and the unique binding adds the other. The bits gather in
  // the output's data and a later symbol must not clear them.
  EXPECT_EQ(elf_link_add_output_symbol(&l.fl, "i", &ifunc, l.text_in, nullptr), 1);
  EXPECT_EQ(elf_tdata(l.output.get())->gnu_osabi_features, elf_gnu_osabi_ifunc);
  EXPECT_EQ(elf_link_add_output_symbol(&l.fl, "u", &unique, l.text_in, nullptr), 1);
  EXPECT_EQ(elf_tdata(l.output.get())->gnu_osabi_features,
            elf_gnu_osabi_ifunc | elf_gnu_osabi_unique);
  // The hook's 2 comes back as the result, so a caller can tell a dropped symbol from a staged
  // one. The count must not move, or later indexes would be off by one.
  EXPECT_EQ(elf_link_add_output_symbol(&l.fl, "hooked", &plain, l.text_in, nullptr), 2);
  EXPECT_EQ(l.count(), 2u) << "left out by the back end";
}

TEST(ElfOutSyms, WrittenAfterTheTableWithFinalNameOffsets) {
  sym_link l;
  Elf_Internal_Shdr &symtab = elf_tdata(l.output.get())->symtab_hdr;
  // The table starts at 0x40 and already holds one entry of 24 bytes, so the first staged symbol
  // belongs at 0x58.
  symtab.sh_offset = 0x40;
  symtab.sh_size = 24; // the null symbol, written before
  // The marker requests a side table for large section indexes without providing one; the writer
  // replaces it with real storage.
  l.fl.out_shndx = elf_out_shndx_marker();
  struct row {
    const char *name;
    uint32_t shndx;
  };
  // 0x12345 exceeds the 16 bits of st_shndx, so the entry gets 0xffff and the real index goes to
  // the side table. SHN_ABS is a reserved value, not a large index, and is written as 0xfff1.
  const row rows[] = {{"alpha", 1}, {"ha", 0x12345}, {nullptr, SHN_ABS}, {"beta", 2}};
  for (const row &r : rows) {
    Elf_Internal_Sym s{};
    s.st_info = ELF_ST_INFO(STB_GLOBAL, STT_OBJECT);
    s.st_shndx = r.shndx;
    s.st_value = 0x1000 + l.count();
    ASSERT_EQ(elf_link_add_output_symbol(&l.fl, r.name, &s, l.text_in, nullptr), 1);
  }
  // Offsets exist only after this step, which also lets a string share the tail of another.
  // Writing the symbols earlier would leave no offset to put in place of the entry number.
  _zorv_elf_strtab_finalize(l.fl.symbol_strtab);
  std::vector<zorv_size_type> offsets;
  for (size_t i = 0; i < l.count(); ++i) {
    // A symbol without a name keeps offset 0, where an ELF string table holds the empty string.
    zorv_size_type off = 0;
    if (l.staged(i).st_name != ~uint64_t(0))
      _zorv_elf_strtab_str(l.fl.symbol_strtab, size_t(l.staged(i).st_name), &off);
    offsets.push_back(off);
  }
  EXPECT_EQ(offsets[1], offsets[0] + 3) << "\"ha\" shares the tail of \"alpha\"";
  ASSERT_TRUE(elf_link_write_staged_symbols(&l.fl));
  EXPECT_EQ(symtab.sh_size, 24u + 4 * 24);
  ASSERT_NE(l.fl.out_shndx, elf_out_shndx_marker());
  EXPECT_EQ(l.fl.out_shndx[1], 0x12345u) << "the index that does not fit goes to the side table";
  EXPECT_EQ(l.fl.out_shndx[0], 0u);

  // Closing the output puts the bytes in the file.
  l.drop_table();
  l.output.reset();
  patchable f{read_file(l.dir.path("out"))};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Skips the table's start and the null symbol. For i = 1 this is 64 + 24 + 24 = 112. Within an
    // ELF64 symbol the name is at 0, the section index at 6 and the value at 8.
    size_t at = 0x40 + 24 + i * 24;
    EXPECT_EQ(f.get(at, 4, false), offsets[i]);
    uint32_t shndx = rows[i].shndx;
    EXPECT_EQ(f.get(at + 6, 2, false), shndx == 0x12345   ? 0xffffu
                                       : shndx == SHN_ABS ? 0xfff1u
                                                          : shndx);
    EXPECT_EQ(f.get(at + 8, 8, false), 0x1000 + i);
  }
}

TEST(ElfOutSyms, NothingStagedNothingWritten) {
  sym_link l;
  // Having nothing to write counts as success and must leave the table's size alone.
  EXPECT_TRUE(elf_link_write_staged_symbols(&l.fl));
  EXPECT_EQ(elf_tdata(l.output.get())->symtab_hdr.sh_size, 0u);
}

TEST(ElfOutSyms, DynsymIndexMustFitSixteenBits) {
  sym_link l;
  struct row {
    uint32_t shndx;
    bool ok;
  };
  // 0xfeff is the last ordinary index, and 0xff00, the 65280 of the message, is the first that is
  // refused. SHN_ABS and SHN_UNDEF name no real section and pass whatever their value.
  for (const row &r : {row{0xfeff, true}, row{0xff00, false}, row{0x12345, false},
                       row{SHN_ABS, true}, row{SHN_UNDEF, true}}) {
    SCOPED_TRACE(r.shndx);
    message_capture messages;
    Elf_Internal_Sym s{};
    s.st_shndx = r.shndx;
    EXPECT_EQ(elf_check_dynsym_index(l.output.get(), &s), r.ok);
    if (!r.ok) {
      EXPECT_EQ(messages.messages(),
                std::vector<std::string>{l.dir.path("out") + ": too many sections: 0 (>= 65280)"});
      EXPECT_EQ(zorv_get_error(), zorv_error_nonrepresentable_section);
    }
  }
}

// ---------------------------------------------------------------------------
// The global symbols

namespace {

// The usual definition of these tests: 0x10 in the input .text gives 0x10000 + 0x40 + 0x10 =
// 0x10050 in a final link and 0x50 in a relocatable one.
void defined_text(sym_link &l, elf_link_hash_entry *h) {
  l.define(h, l.text_in, 0x10, STT_FUNC);
  h->size = 8;
}
// Referenced strongly from a regular object and defined nowhere. The unused link parameter gives
// it the same signature as the other setups, so it can stand in a row directly.
void undefined(sym_link &, elf_link_hash_entry *h) {
  h->root.type = zorv_link_hash_undefined;
  h->regular_reference = 1;
  h->regular_nonweak_reference = 1;
}
void relocatable(sym_link &l) {
  l.info.output_type = zorv_link_output_relocatable;
}

} // namespace

TEST(ElfOutSyms, GlobalSymbols) {
  struct row {
    const char *what;
    // Runs on a new entry named "sym" before the single pass and may change the link as well as
    // the entry.
    std::function<void(sym_link &, elf_link_hash_entry *)> setup;
    bool local_pass;
    bool staged;
    // These fields are compared only for symbols that are staged, so rows for dropped symbols end
    // after the two flags.
    unsigned bind = 0, type = 0;
    uint32_t shndx = 0;
    zorv_vma value = 0;
    unsigned other = 0;
  };
  const row rows[] = {
      {"defined global", defined_text, false, true, STB_GLOBAL, STT_FUNC, 1, 0x10050},
      {"defined weak",
       [](sym_link &l, elf_link_hash_entry *h) {
         // Has to follow defined_text, which would set the type back to a strong definition.
         defined_text(l, h);
         h->root.type = zorv_link_hash_defweak;
       },
       false, true, STB_WEAK, STT_FUNC, 1, 0x10050},
      {"thread-local: an offset in the TLS segment",
       [](sym_link &l, elf_link_hash_entry *h) { l.define(h, l.tdata_in, 4, STT_TLS); }, false,
       true, STB_GLOBAL, STT_TLS, 2, 0xc},
      {"relocatable link: relative to the section",
       [](sym_link &l, elf_link_hash_entry *h) {
         // A relocatable link leaves out the section's address 0x10000, so only 0x40 + 0x10
         // remains.
         defined_text(l, h);
         relocatable(l);
       },
       false, true, STB_GLOBAL, STT_FUNC, 1, 0x50},
      {"an object stays an object",
       [](sym_link &l, elf_link_hash_entry *h) { l.define(h, l.text_in, 0, STT_OBJECT); }, false,
       true, STB_GLOBAL, STT_OBJECT, 1, 0x10040},
      {"unique global",
       [](sym_link &l, elf_link_hash_entry *h) {
         // The flag changes the binding alone; the type stays that of the definition.
         defined_text(l, h);
         h->unique_global = 1;
       },
       false, true, STB_GNU_UNIQUE, STT_FUNC, 1, 0x10050},
      {"visibility is kept",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         h->other = STV_PROTECTED;
       },
       false, true, STB_GLOBAL, STT_FUNC, 1, 0x10050, STV_PROTECTED},
      {"weak undefined that no output relocation names",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         h->root.type = zorv_link_hash_undefweak;
       },
       false, false},
      {"weak undefined named by an output relocation",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         h->root.type = zorv_link_hash_undefweak;
         h->regular_nonweak_reference = 0;
         // A relocation in the output needs an index to refer to, so this symbol must be written
         // although an unreferenced weak undefined one is dropped.
         h->symtab_index = elf_symtab_index_output_reloc;
         h->has_output_reloc = 1;
       },
       false, true, STB_WEAK, STT_NOTYPE, 0, 0},
      {"undefined in a final link", undefined, false, false},
      {"undefined garbage-collection root",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         // The same symbol without this mark is dropped in a final link, as the row above shows.
         h->gc_mark = 1;
       },
       false, true, STB_GLOBAL, STT_NOTYPE, 0, 0},
      {"undefined in a relocatable link",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         relocatable(l);
       },
       false, true, STB_GLOBAL, STT_NOTYPE, 0, 0},
      {"weakly referenced IFUNC becomes a weak function",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         // The entry itself is undefined, not weakly undefined. The weak binding must come from
         // the lack of any strong regular reference.
         h->regular_nonweak_reference = 0;
         h->type = STT_GNU_IFUNC;
         relocatable(l);
       },
       false, true, STB_WEAK, STT_FUNC, 0, 0},
      {"definition lost to a discarded section",
       [](sym_link &l, elf_link_hash_entry *h) {
         undefined(l, h);
         // Without this marker the symbol would be written, as in the plain undefined row for a
         // relocatable link.
         h->symtab_index = elf_symtab_index_discarded;
         relocatable(l);
       },
       false, false},
      {"strip all",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         // The rows show the levels in use: 3 strips everything, 2 everything that is not on the
         // keep list.
         l.info.strip = 3;
       },
       false, false},
      {"strip all, but an output relocation names it",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         l.info.strip = 3;
         // The marker outranks stripping, because the relocation would otherwise have no symbol to
         // point to.
         h->symtab_index = elf_symtab_index_output_reloc;
       },
       false, true, STB_GLOBAL, STT_FUNC, 1, 0x10050},
      {"strip all but the keep list: not on it",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         // No keep list is set at all here; KeepListKeepsASymbol covers the case with one.
         l.info.strip = 2;
       },
       false, false},
      {"only shared objects know it",
       [](sym_link &, elf_link_hash_entry *h) {
         // None of the regular flags is set, so no input of this link defines or references the
         // symbol and the table has no use for it.
         h->root.type = zorv_link_hash_undefined;
         h->shared_reference = 1;
       },
       false, false},
      {"defined in a discarded section, strip-discarded on",
       [](sym_link &l, elf_link_hash_entry *h) {
         asection *gone = zorv_make_section_anyway(l.input.get(), ".text.gone");
         // An ordinary input section sent to the absolute section is how the link marks it as
         // discarded.
         gone->output_section = zorv_abs_section_ptr;
         l.define(h, gone, 0, STT_FUNC);
         l.info.strip_discarded = 1;
       },
       false, false},
      {"in an excluded section",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         l.text_in->flags |= SEC_EXCLUDE;
       },
       false, false},
      {"an indirect entry is written as its target",
       [](sym_link &l, elf_link_hash_entry *h) {
         elf_link_hash_entry *t = l.entry("target");
         defined_text(l, t);
         // The target is a complete definition that would be staged if the pass followed the link.
         // Nothing is staged, because the target is an entry of its own and gets its own visit;
         // following it would write it twice.
         h->root.type = zorv_link_hash_indirect;
         h->root.u.i.link = &t->root;
       },
       false, false},
      {"made local: written in the local pass",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         h->forced_local = 1;
         // The expected st_other is 0: a symbol with local binding no longer carries the
         // visibility that made it local.
         h->other = STV_HIDDEN;
       },
       true, true, STB_LOCAL, STT_FUNC, 1, 0x10050, 0},
      {"made local: not in the global pass",
       [](sym_link &l, elf_link_hash_entry *h) {
         defined_text(l, h);
         h->forced_local = 1;
       },
       false, false},
      {"global: not in the local pass", defined_text, true, false},
      {"common in a relocatable link as STT_COMMON",
       [](sym_link &l, elf_link_hash_entry *h) {
         // Static because the entry keeps the pointer after the lambda has returned. The 3 is a
         // power of two: the value of a common symbol is its alignment, 1 << 3 = 8.
         static zorv_link_hash_common_entry c{3, zorv_com_section_ptr};
         h->root.type = zorv_link_hash_common;
         h->root.u.c.p = &c;
         h->type = STT_OBJECT;
         h->size = 16;
         h->regular_definition = 1;
         relocatable(l);
         // The entry's type is STT_OBJECT, so STT_COMMON in the result comes from this option.
         l.info.elf_stt_common = 1;
       },
       false, true, STB_GLOBAL, STT_COMMON, SHN_COMMON, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Rows change link options and section flags, so each needs a link of its own.
    sym_link l;
    elf_link_hash_entry *h = l.entry("sym");
    r.setup(l, h);
    // Leaving a symbol out is no failure, so the pass returns true for every row, staged or not.
    ASSERT_TRUE(l.pass(h, r.local_pass));
    if (!r.staged) {
      EXPECT_EQ(l.count(), 0u);
      continue;
    }
    ASSERT_EQ(l.count(), 1u);
    const Elf_Internal_Sym &s = l.staged(0);
    EXPECT_EQ(l.name(0), "sym");
    EXPECT_EQ(ELF_ST_BIND(s.st_info), r.bind);
    EXPECT_EQ(ELF_ST_TYPE(s.st_info), r.type);
    EXPECT_EQ(s.st_shndx, r.shndx);
    EXPECT_EQ(s.st_value, r.value);
    EXPECT_EQ(s.st_other, r.other);
    EXPECT_EQ(s.st_size, h->size);
    // The pass stores the index of the staged record, the first one here, and thereby replaces any
    // marker the setup had put there.
    EXPECT_EQ(h->symtab_index, 0);
  }
}

TEST(ElfOutSyms, KeepListKeepsASymbol) {
  sym_link l;
  zorv_hash_table keep{};
  ASSERT_TRUE(zorv_hash_table_init(&keep, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
  // Only the presence of the name counts; the keep list's entry carries no data of its own.
  ASSERT_NE(zorv_hash_lookup(&keep, "kept", true, true), nullptr);
  l.info.keep_hash = &keep;
  l.info.strip = 2;
  elf_link_hash_entry *kept = l.entry("kept");
  elf_link_hash_entry *other = l.entry("other");
  defined_text(l, kept);
  defined_text(l, other);
  ASSERT_TRUE(l.pass(kept, false));
  ASSERT_TRUE(l.pass(other, false));
  ASSERT_EQ(l.count(), 1u);
  EXPECT_EQ(l.name(0), "kept");
  // A symbol that is not written keeps -1, so later steps can tell that it has no place in the
  // table.
  EXPECT_EQ(other->symtab_index, -1);
  // info.keep_hash still points at this table, so no symbol may be passed after it is freed.
  zorv_hash_table_free(&keep);
}

TEST(ElfOutSyms, OneFileSymbolBeforeTheSymbolsMadeLocal) {
  for (uint64_t files : {0, 2}) {
    SCOPED_TRACE(files);
    sym_link l;
    // Pretends that the inputs have already written this many file symbols. With none there is no
    // earlier group to close, and no separator is needed.
    l.fl.file_symbol_count = files;
    // One record for both symbols, as in a real traversal. It remembers that the file symbol is
    // out, so "b" does not get a second one.
    elf_extsym_pass_info p{false, true, false, &l.fl};
    for (const char *name : {"a", "b"}) {
      elf_link_hash_entry *h = l.entry(name);
      defined_text(l, h);
      h->forced_local = 1;
      ASSERT_TRUE(elf_link_output_extsym(&h->root, &p));
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < l.count(); ++i)
      names.push_back(l.name(i));
    if (files == 0) {
      EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
      continue;
    }
    // In ELF a file symbol governs the locals after it. The nameless one keeps "a" and "b" from
    // seeming to belong to the last input file, and moves their indexes to 1 and 2.
    EXPECT_EQ(names, (std::vector<std::string>{"<none>", "a", "b"}));
    EXPECT_EQ(l.staged(0).st_info, ELF_ST_INFO(STB_LOCAL, STT_FILE));
    EXPECT_EQ(l.staged(0).st_shndx, SHN_ABS);
    EXPECT_EQ(l.entry("a")->symtab_index, 1);
    EXPECT_EQ(l.entry("b")->symtab_index, 2);
  }
}

TEST(ElfOutSyms, VisibilityPromisesADefinition) {
  struct row {
    unsigned visibility;
    bool weak;
    const char *message; // null: no failure
  };
  // A visibility other than default says that the definition is in this output, so a strong
  // reference without one is an error. A weak reference may stay unresolved, and with default
  // visibility the definition may come from elsewhere.
  const row rows[] = {
      {STV_HIDDEN, false, ": hidden symbol `sym' isn't defined"},
      {STV_PROTECTED, false, ": protected symbol `sym' isn't defined"},
      {STV_INTERNAL, false, ": internal symbol `sym' isn't defined"},
      {STV_HIDDEN, true, nullptr},
      {STV_DEFAULT, false, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.visibility) + (r.weak ? " weak" : ""));
    sym_link l;
    elf_link_hash_entry *h = l.entry("sym");
    undefined(l, h);
    h->other = r.visibility;
    // Changes only the state of the entry; the strong reference flag from undefined() stays set,
    // so it is the weak state that excuses the missing definition.
    if (r.weak) h->root.type = zorv_link_hash_undefweak;
    message_capture messages;
    bool failed = false;
    EXPECT_EQ(l.pass(h, false, &failed), r.message == nullptr);
    if (r.message != nullptr) {
      EXPECT_EQ(messages.messages(), std::vector<std::string>{l.dir.path("out") + r.message});
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    } else {
      EXPECT_TRUE(messages.messages().empty());
    }
  }
}

TEST(ElfOutSyms, LocalSymbolReferencedByASharedObject) {
  struct row {
    unsigned visibility;
    const char *message;
  };
  // The visibility only picks the wording. The failure is the same in each row: a shared object
  // needs a symbol that this output keeps to itself.
  const row rows[] = {
      {STV_HIDDEN, ": hidden symbol `sym' in "},
      {STV_INTERNAL, ": internal symbol `sym' in "},
      {STV_DEFAULT, ": local symbol `sym' in "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.visibility);
    sym_link l;
    elf_link_hash_entry *h = l.entry("sym");
    defined_text(l, h);
    // Together these say that the symbol is defined here and made local, yet a shared object
    // refers to it strongly. The message names the output first and then in.o, the file of the
    // defining section.
    h->forced_local = 1;
    h->shared_reference = 1;
    h->shared_nonweak_reference = 1;
    h->other = r.visibility;
    message_capture messages;
    EXPECT_FALSE(l.pass(h, true));
    EXPECT_EQ(messages.messages(),
              std::vector<std::string>{l.dir.path("out") + r.message + l.dir.path("in.o") +
                                       " is referenced by DSO"});
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
}

TEST(ElfOutSyms, UndefinedReferencesOfSharedObjects) {
  struct row {
    unsigned mode; // unresolved_syms_in_shared_libs
    bool warn;
    bool regular_reference;
    std::vector<std::string> want;
  };
  // Mode 2 reports an error, which warn turns into a warning; 0 always warns and 1 stays silent. A
  // symbol that regular objects reference too is not reported from here, whatever the mode.
  const row rows[] = {
      {2, false, false, {"undefined(sym,lib.so,error)"}},
      {2, true, false, {"undefined(sym,lib.so,warning)"}},
      {0, false, false, {"undefined(sym,lib.so,warning)"}},
      {1, false, false, {}},
      {2, false, true, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + (r.warn ? " warn" : "") +
                 (r.regular_reference ? " regular" : ""));
    sym_link l;
    output_handle lib(zorv_openw(l.dir.path("lib.so").c_str(), riscv_elf64_vec.name));
    ASSERT_TRUE(zorv_set_format(lib.get(), zorv_object));
    // Replaces the temporary path with a fixed name after the file is open, so the expected
    // strings can be constants.
    zorv_set_filename(lib.get(), "lib.so");
    elf_link_hash_entry *h = l.entry("sym");
    h->root.type = zorv_link_hash_undefined;
    // The owner of the undefined reference is the file that the callback gets to name.
    h->root.u.undef.owner = lib.get();
    h->shared_reference = 1;
    h->shared_nonweak_reference = 1;
    h->regular_reference = r.regular_reference;
    l.info.unresolved_syms_in_shared_libs = r.mode;
    l.info.warn_unresolved_syms = r.warn;
    // Even the error rows succeed: the severity goes to the callback and does not stop the pass.
    EXPECT_TRUE(l.pass(h, false));
    EXPECT_EQ(callback_log(), r.want);
  }
}

// ---------------------------------------------------------------------------
// Dynamic symbols

namespace {

// .dynsym with room for three symbols, a .hash of one bucket with words of
// `entsize` bytes, and .gnu.version, all in the file that holds the dynamic
// sections.
struct dynamic_sections {
  output_handle dynobj;
  asection *dynsym, *hash, *versym;
  unsigned entsize;

  explicit dynamic_sections(sym_link &l, unsigned word = 4) : entsize(word) {
    dynobj.reset(zorv_openw(l.dir.path("dynobj").c_str(), riscv_elf64_vec.name));
    EXPECT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
    // Slot 0 belongs to the null symbol, so tests can use the dynamic indexes 1 and 2.
    dynsym = make(".dynsym", 3 * 24);
    // Two counts, one bucket and one chain word for each of the three symbols: 24 bytes with
    // 4-byte words, 48 with 8-byte ones. Bucket 0 is therefore word 2, and the chain word of
    // symbol i is word 3 + i.
    hash = make(".hash", (2 + 1 + 3) * entsize);
    versym = make(".gnu.version", 3 * 2);
    dynsym->output_section = l.text_out; // anything kept
    elf_section_data_of(hash)->this_hdr.sh_entsize = entsize;
    l.htab->dynamic_sections_created = true;
    l.htab->dynsym = dynsym;
    // With a single bucket every hash value lands in the same chain, 77 and 5 alike, so the
    // expected links do not depend on the hashes.
    l.htab->bucket_count = 1;
    l.fl.hash_section = hash;
    l.fl.versym_section = versym;
  }
  asection *make(const char *name, zorv_size_type size) {
    asection *s = zorv_make_section_with_flags(dynobj.get(), name, SEC_ALLOC | SEC_HAS_CONTENTS);
    s->size = size;
    s->contents = static_cast<zorv_byte *>(zorv_zalloc(dynobj.get(), size));
    return s;
  }
  // Reads a word of the table's entry size. The final false asks for little-endian, the byte order
  // of the target used here; single bytes have no order and are read directly.
  uint64_t word(size_t i) const {
    if (entsize == 1) return hash->contents[i];
    return zorv_get_bits(hash->contents + entsize * i, int(8 * entsize), false);
  }
  uint16_t version(size_t i) const {
    return uint16_t(zorv_get_16(dynobj.get(), versym->contents + 2 * i));
  }
  // Decodes with the target's own routine. The null stands for the side table of large section
  // indexes, which .dynsym does not have.
  Elf_Internal_Sym symbol(const sym_link &l, size_t i) const {
    Elf_Internal_Sym s{};
    l.target.backend.s->swap_symbol_in(dynobj.get(), dynsym->contents + 24 * i, nullptr, &s);
    return s;
  }
};

} // namespace

TEST(ElfOutSyms, DynamicSymbolsGoToDynsymHashAndVersions) {
  for (bool strip_all : {false, true}) {
    SCOPED_TRACE(strip_all ? "strip all" : "keep symbols");
    sym_link l;
    dynamic_sections d(l);
    l.info.strip = strip_all ? 3 : 0;
    l.info.default_symver = 1;
    // Static because the entry keeps a pointer to it.
    static elf_version_node node{};
    node.vernum = 1;

    elf_link_hash_entry *f = l.entry("f");
    defined_text(l, f);
    // The sizing step would normally hand out these numbers. The index selects the slot in
    // .dynsym, .gnu.version and the hash chains, and dynstr_index becomes st_name as it is.
    f->dynsym_index = 1;
    f->dynstr_index = 11;
    f->aux.hash_value = 77;
    f->version.vertree = &node;

    elf_link_hash_entry *u = l.entry("u");
    undefined(l, u);
    u->shared_definition = 0;
    u->dynsym_index = 2;
    u->dynstr_index = 22;
    u->aux.hash_value = 5;

    // The order of the two passes fixes the chain: f enters an empty bucket, then u goes in front
    // of it and links to it.
    ASSERT_TRUE(l.pass(f, false));
    ASSERT_TRUE(l.pass(u, false));
    EXPECT_EQ(finish_calls, 2) << "the back end fills dynamic symbols even when stripping";

    // Each new symbol goes in front of its bucket's chain.
    EXPECT_EQ(d.word(2), 2u) << "bucket 0 starts with the last one";
    EXPECT_EQ(d.word(3 + 2), 1u) << "which chains to the first";
    EXPECT_EQ(d.word(3 + 1), 0u);

    EXPECT_EQ(d.version(1), 3u) << "node 1 + 1, + 1 with default_symver";
    EXPECT_EQ(d.version(2), 1u) << "no version definition";

    // Checked in both runs, because stripping affects .symtab only and the dynamic symbol must be
    // written in full either way.
    Elf_Internal_Sym fs = d.symbol(l, 1);
    EXPECT_EQ(fs.st_name, 11u);
    EXPECT_EQ(fs.st_value, 0x10050u);
    EXPECT_EQ(fs.st_shndx, 1u);
    Elf_Internal_Sym us = d.symbol(l, 2);
    EXPECT_EQ(us.st_name, 22u);
    EXPECT_EQ(us.st_shndx, SHN_UNDEF);

    // Both reach .symtab unless stripping: an undefined symbol that went to
    // .dynsym is written there too.
    EXPECT_EQ(l.count(), strip_all ? 0u : 2u);
  }
}

// Each new dynamic symbol goes in front of its bucket's chain, in words of
// the section's entry size.
TEST(ElfOutSyms, HashChainsInEveryWordSize) {
  // The width comes from the section header's entry size and not from the ELF class, so one 64-bit
  // target can exercise all four.
  for (unsigned entsize : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(entsize);
    sym_link l;
    dynamic_sections d(l, entsize);
    // Starts at 1 because slot 0 is the null symbol, whose chain word must stay zero, as the last
    // check confirms.
    for (int64_t i = 1; i <= 2; ++i) {
      elf_link_hash_entry *h = l.entry(i == 1 ? "a" : "b");
      defined_text(l, h);
      h->dynsym_index = i;
      h->aux.hash_value = 1000 + uint64_t(i);
      ASSERT_TRUE(l.pass(h, false));
    }
    // Words 0 and 1 (nbucket, nchain) are the sizing step's; then bucket 0
    // and the chains.
    EXPECT_EQ(d.word(0), 0u);
    EXPECT_EQ(d.word(1), 0u);
    EXPECT_EQ(d.word(2), 2u);
    EXPECT_EQ(d.word(3 + 2), 1u);
    EXPECT_EQ(d.word(3 + 1), 0u);
    EXPECT_EQ(d.word(3), 0u);
  }
}

TEST(ElfOutSyms, VersionedNameWithoutAVersionSection) {
  sym_link l;
  dynamic_sections d(l);
  // The dynamic sections include .gnu.version, but the entry has no version attached although its
  // name ends in @V2. Dynamic symbol names carry no version, so it would be lost at run time, and
  // the pass has to fail.
  elf_link_hash_entry *h = l.entry("g@V2");
  undefined(l, h);
  h->dynsym_index = 1;
  message_capture messages;
  EXPECT_FALSE(l.pass(h, false));
  EXPECT_EQ(messages.messages(),
            std::vector<std::string>{l.dir.path("out") +
                                     ": no symbol version section for versioned symbol `g@V2'"});
}

// ---------------------------------------------------------------------------
// The import library

namespace {

// One symbol for each case the import library must tell apart: a local, a defined global, and a
// global that is only referenced.
const char *const exported_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x10000
    AddressAlign: 4
    Size: 0x40
Symbols:
  - Name: loc
    Section: .text
    Value: 0x10004
  - Name: exported
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
    Value: 0x10010
    Size: 8
  - Name: refd
    Binding: STB_GLOBAL
)";

} // namespace

TEST(ElfOutSyms, ImportLibraryHoldsTheExportedSymbolsAsAbsolutes) {
  for (bool any_exported : {true, false}) {
    SCOPED_TRACE(any_exported ? "exported" : "nothing exported");
    temp_dir dir;
    file_handle output = open_object(dir.write("prog", from_yaml(dir, exported_yaml)));
    ASSERT_NE(output, nullptr);
    zorv_link_info info{};
    info.hash = _zorv_elf_link_hash_table_create(output.get());
    auto *htab = reinterpret_cast<elf_link_hash_table *>(info.hash);
    // The symbol table of the program gives the candidates, but the hash table decides: "exported"
    // qualifies only if its entry here is a definition.
    elf_link_hash_entry *e = elf_link_hash_lookup(htab, "exported", true, true, false);
    if (any_exported) {
      e->root.type = zorv_link_hash_defined;
      e->root.u.def.section = output->sections;
    } else {
      // The program still defines the symbol, so only the state of the entry removes it. With
      // "refd" undefined as well, nothing is left to export.
      e->root.type = zorv_link_hash_undefined;
    }
    elf_link_hash_lookup(htab, "refd", true, true, false)->root.type = zorv_link_hash_undefined;

    std::string implib_path = dir.path("implib.o");
    // A plain pointer because the call below takes it over on success and closes it, which also
    // puts the file on disk for readelf. Only after a failure does the test close it; a handle
    // would close it a second time.
    zorv *implib = zorv_openw(implib_path.c_str(), riscv_elf64_vec.name);
    ASSERT_NE(implib, nullptr);
    info.out_implib_zorv = implib;
    message_capture messages;
    bool ok = elf_link_write_import_library(output.get(), &info);
    EXPECT_EQ(ok, any_exported);
    if (ok) {
      command_result r = run("llvm-readelf-19 -s " + implib_path);
      ASSERT_EQ(r.status, 0) << r.output;
      // Address 0x10010, size and type are kept while the section is replaced by ABS, so the
      // library needs no contents to give the symbol its place.
      EXPECT_NE(r.output.find("0000000000010010     8 FUNC    GLOBAL DEFAULT   ABS exported"),
                std::string::npos)
          << r.output;
      EXPECT_EQ(r.output.find("refd"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("loc"), std::string::npos) << r.output;
      // The program is ET_EXEC, but the library has to be relocatable so that it can serve as an
      // input to another link.
      command_result h = run("llvm-readelf-19 -h " + implib_path);
      EXPECT_NE(h.output.find("REL (Relocatable file)"), std::string::npos) << h.output;
    } else {
      EXPECT_EQ(messages.messages(),
                std::vector<std::string>{implib_path + ": no symbol found for import library"});
      EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols);
      zorv_close_all_done(implib);
    }
    // Runs before the handle closes the output that it takes as an argument.
    info.hash->hash_table_free(output.get());
  }
}
