// The RISC-V link hash table: its creation (and what a failed creation leaves
// behind), the local indirect-function table, the settings handed over by
// the emulations, the symbol hooks, and the decisions shared by scanning,
// sizing, relocation and finishing.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/targets.h"
#include "tests/unit/objfile/riscv/riscv_link_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace riscv_link_fixture;

// An output file of a RISC-V target without a link hash table.
struct bare_output {
  // Members are destroyed in reverse order of declaration, so the directory is declared first: the
  // output is closed while its directory still exists.
  temp_dir dir;
  std::unique_ptr<zorv, output_closer> output;
  explicit bare_output(const char *target) {
    output.reset(zorv_openw(dir.path("out").c_str(), target));
    EXPECT_NE(output, nullptr);
    EXPECT_TRUE(zorv_set_format(output.get(), zorv_object));
  }
};

// Has calloc's signature and reports that memory ran out whatever the size asked for, which lets a
// test reach the failure path of the table's creation without exhausting memory.
void *failing_calloc(size_t, size_t) {
  return nullptr;
}

// Passing null on the way out takes the failing allocator away again. The setting outlives a
// single test, so without this the tables made by later tests in the same process would fail too.
struct allocator_scope {
  allocator_scope() { _riscv_elf_set_local_ifunc_allocator_for_testing(failing_calloc); }
  ~allocator_scope() { _riscv_elf_set_local_ifunc_allocator_for_testing(nullptr); }
};

// One little-endian 64-bit target and one big-endian 32-bit target, so both word sizes and both
// byte orders go through the same creation function.
TEST(RiscvLinkHashTable, CreatedForBothWordSizes) {
  for (const char *target : {"elf64-littleriscv", "elf32-bigriscv"}) {
    SCOPED_TRACE(target);
    bare_output out(target);
    zorv *output = out.output.get();
    // The target vectors create it.
    zorv_link_hash_table *root = output->target->link_hash_table_create(output);
    ASSERT_NE(root, nullptr);
    // Creation does two things: it returns the table and also hangs it on the output, which is how
    // the table stays reachable once the local pointer is gone.
    EXPECT_EQ(output->link.hash, root);
    zorv_link_info info{};
    info.hash = root;
    riscv_elf_link_hash_table *htab = riscv_elf_hash_table(&info);
    ASSERT_NE(htab, nullptr);
    EXPECT_EQ(htab->elf.target_id, RISCV_ELF_DATA);
    // Both alignments start at all ones rather than zero, so a zero found here later in a link was
    // put there after creation.
    EXPECT_EQ(htab->largest_alignment, ~uint64_t(0));
    EXPECT_EQ(htab->gp_range_alignment, ~uint64_t(0));
    EXPECT_NE(htab->local_ifunc_table, nullptr);
    // The table carries local_ifunc_table on top of the generic ELF part, so its free hook has to
    // be the RISC-V one and not the generic one.
    EXPECT_EQ(root->hash_table_free, riscv_elf_link_hash_table_free);
    // Entries are RISC-V entries, TLS kind unknown.
    elf_link_hash_entry *h = elf_link_hash_lookup(&htab->elf, "x", true, true, false);
    ASSERT_NE(h, nullptr);
    // tls_kind lies in the RISC-V part of the entry, behind the generic one. Reading it is valid
    // only because the table makes its own, larger entries; -1 below means that the symbol has no
    // dynamic symbol yet.
    EXPECT_EQ(riscv_elf_hash_entry(h)->tls_kind, GOT_UNKNOWN);
    EXPECT_EQ(h->dynsym_index, -1);
  }
}

// The fields of the RISC-V table do not exist in a generic ELF table, so the accessor has to tell
// the two apart and answer null instead of casting. Callers depend on that null to stop.
TEST(RiscvLinkHashTable, OnlyRiscvTablesAreTakenAsRiscv) {
  bare_output out("elf64-little");
  zorv_link_info info{};
  // The record is zeroed and so has no table at all; this too gives null.
  EXPECT_EQ(riscv_elf_hash_table(&info), nullptr);
  info.hash = _zorv_elf_link_hash_table_create(out.output.get());
  ASSERT_NE(info.hash, nullptr);
  EXPECT_EQ(riscv_elf_hash_table(&info), nullptr);
  // The settings need a RISC-V table; elsewhere they are not kept (a write
  // would land past the end of the generic table, which the sanitizer build
  // reports).
  riscv_link_options options{1, 1};
  riscv_elf64_set_link_options(&info, &options);
  int phase = 4;
  riscv_elf64_set_data_segment_phase(&info, &phase);
}

// The allocator replaced here is the one for the local indirect-function table, so the failure
// strikes inside a creation already under way. Each block checks that the output's table pointer
// and its link_output mark end as they began: null and 0 in the first, the old table and 1 in the
// second.
TEST(RiscvLinkHashTable, AFailedCreationLeavesTheOutputAlone) {
  // Without a table on the output: none afterwards.
  {
    bare_output out("elf64-littleriscv");
    // Declared after the output, so the usual allocator is back before the output is closed.
    allocator_scope failing;
    EXPECT_EQ(riscv_elf_link_hash_table_create(out.output.get()), nullptr);
    EXPECT_EQ(out.output->link.hash, nullptr);
    EXPECT_EQ(out.output->link_output, 0u);
  }
  // With one: it stays, whole and usable.
  {
    bare_output out("elf32-littleriscv");
    zorv *output = out.output.get();
    zorv_link_hash_table *current = riscv_elf_link_hash_table_create(output);
    ASSERT_NE(current, nullptr);
    auto *table = reinterpret_cast<elf_link_hash_table *>(current);
    // An entry to recognise the old table by. The lookup at the end of the block does not create,
    // so it finds "kept" only if the table survived with its contents.
    ASSERT_NE(elf_link_hash_lookup(table, "kept", true, true, false), nullptr);
    message_capture messages; // the initialiser's assertion about the table in place
    {
      allocator_scope failing;
      EXPECT_EQ(riscv_elf_link_hash_table_create(output), nullptr);
    }
    EXPECT_EQ(output->link.hash, current);
    EXPECT_EQ(output->link_output, 1u);
    EXPECT_NE(elf_link_hash_lookup(table, "kept", false, false, false), nullptr);
  }
}

TEST(RiscvLinkHashTable, SettingsAreKeptInTheTable) {
  // Each word size has its own pair of setters, held here as function pointers so that one loop
  // checks both pairs against a link of the matching target.
  struct setter_case {
    const char *target;
    void (*set_options)(zorv_link_info *, riscv_link_options *);
    void (*set_phase)(zorv_link_info *, const int *);
  } cases[] = {
      {"elf64-littleriscv", riscv_elf64_set_link_options, riscv_elf64_set_data_segment_phase},
      {"elf32-littleriscv", riscv_elf32_set_link_options, riscv_elf32_set_data_segment_phase},
  };
  for (const setter_case &c : cases) {
    SCOPED_TRACE(c.target);
    riscv_link link(c.target, zorv_link_output_executable);
    EXPECT_EQ(link.htab->options, nullptr);
    EXPECT_EQ(link.htab->segment_phase, nullptr);
    riscv_link_options options{1, 0};
    int phase = 3;
    c.set_options(&link.info, &options);
    c.set_phase(&link.info, &phase);
    // The table keeps the caller's addresses, not copies. Both objects must therefore live as long
    // as anything reads them through the table, and a later change to the phase is seen without
    // setting it again.
    EXPECT_EQ(link.htab->options, &options);
    EXPECT_EQ(link.htab->segment_phase, &phase);
  }
}

// A record is found by the pair of file id and symbol number. The inputs serve only to supply two
// ids: their sources define no symbols, and 5 and 6 are just numbers.
TEST(RiscvLinkHashTable, LocalIndirectFunctionRecords) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  zorv *a = link.add_source("a.s", "  nop\n", "riscv64");
  zorv *b = link.add_source("b.s", "  nop\n", "riscv64");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // With equal ids, symbol 5 of both files would have the same key and the comparison of b5 with
  // a5 below would mean nothing.
  ASSERT_NE(a->id, b->id);

  // Looking up without creating finds nothing yet.
  EXPECT_EQ(riscv_elf_get_local_sym_hash(link.htab, a, 5, false), nullptr);
  riscv_elf_link_hash_entry *a5 = riscv_elf_get_local_sym_hash(link.htab, a, 5, true);
  ASSERT_NE(a5, nullptr);
  EXPECT_EQ(a5->elf.dynsym_index, -1);
  EXPECT_EQ(a5->tls_kind, 0);
  EXPECT_EQ(a5->elf.got.refcount, 0);
  // The same symbol again: the same record, made or not.
  EXPECT_EQ(riscv_elf_get_local_sym_hash(link.htab, a, 5, true), a5);
  EXPECT_EQ(riscv_elf_get_local_sym_hash(link.htab, a, 5, false), a5);
  // The same number in another file, another number in the same file.
  riscv_elf_link_hash_entry *b5 = riscv_elf_get_local_sym_hash(link.htab, b, 5, true);
  riscv_elf_link_hash_entry *a6 = riscv_elf_get_local_sym_hash(link.htab, a, 6, true);
  EXPECT_NE(b5, nullptr);
  EXPECT_NE(b5, a5);
  EXPECT_NE(a6, a5);
  // Three records: a's 5, b's 5 and a's 6. The first lookup, which did not create, and the
  // repeated ones added none.
  EXPECT_EQ(hashtab_count(link.htab->local_ifunc_table), 3u);
}

// The id's lowest byte moves to the top, its second byte goes below that, its upper half comes
// down to the bottom, and the symbol number is XORed in. For id 0x12345678 and symbol 0x10 that is
// 0x78000000, 0x00560000 and 0x1234, then 0x10, giving 0x78561224. Small ids thus stay clear of
// small symbol numbers.
TEST(RiscvLinkHashTable, LocalIndirectFunctionKeyHash) {
  struct hash_case {
    uint32_t id;
    uint32_t symbol;
    uint32_t hash;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 0x01000000},
      {0x0102, 0, 0x02010000},
      {0x00030000, 7, 0x00000003 ^ 7},
      {0x12345678, 0x10, 0x78560000 ^ 0x1234 ^ 0x10},
  };
  for (const hash_case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(riscv_local_ifunc_key_hash(c.id, c.symbol), c.hash);
  }
}

// The kind moves only when the second entry is truly indirect and the direct one has no GOT
// references. In the first case the direct entry goes from GOT_NORMAL to GOT_TLS_IE and the
// indirect one falls back to GOT_UNKNOWN; in the other two both keep what they had, since a
// counted reference has already settled the direct entry's kind or the entry is not indirect.
TEST(RiscvLinkHashTable, CopyIndirectSymbolMovesTheTlsKind) {
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  struct copy_case {
    const char *what;
    zorv_link_hash_type ind_type;
    int64_t dir_got;
    unsigned char dir_kind;
    unsigned char ind_kind_after;
  } cases[] = {
      {"an indirect entry, direct without GOT references", zorv_link_hash_indirect, 0, GOT_TLS_IE,
       GOT_UNKNOWN},
      {"the direct entry already counted GOT references", zorv_link_hash_indirect, 2, GOT_NORMAL,
       GOT_TLS_IE},
      {"a warning entry is not indirect", zorv_link_hash_warning, 0, GOT_NORMAL, GOT_TLS_IE},
  };
  int n = 0;
  for (const copy_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh names for each case, since the copy and the lines below alter both entries. The
    // increment comes in the second initialiser, which runs after the first, so both names of a
    // pair carry the same number.
    std::string dname = "dir" + std::to_string(n), iname = "ind" + std::to_string(n++);
    elf_link_hash_entry *dir =
        elf_link_hash_lookup(&link.htab->elf, dname.c_str(), true, true, false);
    elf_link_hash_entry *ind =
        elf_link_hash_lookup(&link.htab->elf, iname.c_str(), true, true, false);
    dir->got.refcount = c.dir_got;
    riscv_elf_hash_entry(dir)->tls_kind = GOT_NORMAL;
    riscv_elf_hash_entry(ind)->tls_kind = GOT_TLS_IE;
    // The link is set for the warning entry as well, so that case differs from an indirect one by
    // its type alone.
    ind->root.type = c.ind_type;
    ind->root.u.i.link = &dir->root;
    riscv_elf_copy_indirect_symbol(&link.info, dir, ind);
    EXPECT_EQ(riscv_elf_hash_entry(dir)->tls_kind, c.dir_kind);
    EXPECT_EQ(riscv_elf_hash_entry(ind)->tls_kind, c.ind_kind_after);
  }
}

// The low two bits of st_other are the visibility and 0x80 is the variant-CC mark. In the last
// case 0xc0 holds that mark and the unknown 0x40: the whole value is reported, only 0x80 is
// merged, and the entry's own visibility 2 stays, giving 0x82. The second case shows that an
// incoming visibility is not merged here.
TEST(RiscvLinkHashTable, MergeSymbolAttribute) {
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  struct merge_case {
    const char *what;
    unsigned entry_other;
    unsigned st_other;
    unsigned other_after;
    const char *message;
  } cases[] = {
      {"a variant-CC reference to a plain definition", 0, 0x80, 0x80, nullptr},
      {"visibility alone is not an attribute", 0x80, 0x82, 0x80, nullptr},
      {"an unknown attribute", 0, 0x40, 0, "unknown attribute for symbol `s': 0x40"},
      {"an unknown attribute with variant CC", 0x2, 0xc0, 0x82,
       "unknown attribute for symbol `s': 0xc0"},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets the same entry back, so its st_other must be set anew before each merge.
    elf_link_hash_entry *h = elf_link_hash_lookup(&link.htab->elf, "s", true, true, false);
    h->other = c.entry_other;
    // A new capture for each case, so the count below covers this merge alone.
    message_capture messages;
    riscv_elf_merge_symbol_attribute(h, c.st_other, true, false);
    EXPECT_EQ(unsigned(h->other), c.other_after);
    if (c.message == nullptr) {
      EXPECT_TRUE(messages.messages().empty());
    } else {
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_EQ(messages.messages()[0], c.message);
    }
  }
}

// The answer is true for an undefined weak symbol that is either not of default visibility or
// barred from being dynamic by a setting of 0. The last two cases meet the visibility and setting
// conditions and fail on one point each: the linker defined the symbol, or it is not weak.
TEST(RiscvLinkHashTable, ResolvedToZero) {
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  struct zero_case {
    const char *what;
    zorv_link_hash_type type;
    unsigned visibility;
    bool linker_defined;
    int dynamic_undefined_weak;
    bool zero;
  } cases[] = {
      {"undefined weak, default visibility", zorv_link_hash_undefweak, STV_DEFAULT, false, -1,
       false},
      {"undefined weak, hidden", zorv_link_hash_undefweak, STV_HIDDEN, false, -1, true},
      {"undefined weak, no dynamic undefined weak symbols", zorv_link_hash_undefweak, STV_DEFAULT,
       false, 0, true},
      {"defined by the linker", zorv_link_hash_undefweak, STV_HIDDEN, true, 0, false},
      {"undefined (not weak)", zorv_link_hash_undefined, STV_HIDDEN, false, 0, false},
  };
  for (const zero_case &c : cases) {
    SCOPED_TRACE(c.what);
    elf_link_hash_entry *h = elf_link_hash_lookup(&link.htab->elf, "w", true, true, false);
    // The entry is shared by the cases, so each input that varies is written every time and
    // nothing carries over from the case before.
    h->root.type = c.type;
    h->other = c.visibility;
    h->root.linker_defined = c.linker_defined;
    link.info.dynamic_undefined_weak = c.dynamic_undefined_weak;
    EXPECT_EQ(riscv_elf_resolved_to_zero(&link.info, h), c.zero);
  }
  // A local symbol has no entry; null is answered with false and not read through.
  EXPECT_FALSE(riscv_elf_resolved_to_zero(&link.info, nullptr));
}

// indx is the dynamic symbol the slots refer to, or 0 when the symbol is settled within the
// output. An executable's own symbol gives 0 although its entry has index 3, and so does a static
// link. A local symbol of a shared library gives 0 yet needs relocations, while a hidden undefined
// weak one keeps index 5 and needs none.
TEST(RiscvLinkHashTable, TlsSlotsDynamicIndex) {
  struct tls_case {
    const char *what;
    zorv_link_output_type type;
    bool dynamic_sections;
    bool local;           // no entry
    int64_t dynsym_index; // of the entry
    bool regular_definition;
    zorv_link_hash_type root_type;
    unsigned visibility;
    long indx;
    bool need_relocs;
  } cases[] = {
      {"a local symbol of an executable", zorv_link_output_executable, true, true, -1, true,
       zorv_link_hash_defined, STV_DEFAULT, 0, false},
      {"a local symbol of a shared library", zorv_link_output_shared, true, true, -1, true,
       zorv_link_hash_defined, STV_DEFAULT, 0, true},
      {"a symbol of a shared library", zorv_link_output_shared, true, false, 4, true,
       zorv_link_hash_defined, STV_DEFAULT, 4, true},
      {"a library's symbol in an executable", zorv_link_output_executable, true, false, 3, false,
       zorv_link_hash_defined, STV_DEFAULT, 3, true},
      {"the executable's own symbol", zorv_link_output_executable, true, false, 3, true,
       zorv_link_hash_defined, STV_DEFAULT, 0, false},
      {"a static link", zorv_link_output_executable, false, false, 3, false, zorv_link_hash_defined,
       STV_DEFAULT, 0, false},
      {"a hidden undefined weak symbol of a library", zorv_link_output_shared, true, false, 5,
       false, zorv_link_hash_undefweak, STV_HIDDEN, 5, false},
  };
  for (const tls_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The output type is fixed when the link is built, so each case needs a link of its own.
    riscv_link link("elf64-littleriscv", c.type);
    link.htab->elf.dynamic_sections_created = c.dynamic_sections;
    elf_link_hash_entry *h = nullptr;
    if (!c.local) {
      h = elf_link_hash_lookup(&link.htab->elf, "t", true, true, false);
      h->dynsym_index = c.dynsym_index;
      h->regular_definition = c.regular_definition;
      h->shared_definition = !c.regular_definition; // defined in a library
      h->root.type = c.root_type;
      h->other = c.visibility;
    }
    riscv_tls_dyn_decision d = riscv_elf_tls_dynamic_index(&link.info, h);
    EXPECT_EQ(d.indx, c.indx);
    EXPECT_EQ(d.need_relocs, c.need_relocs);
  }
}

// Slots lie in the order GD, IE, descriptor; GD takes two words and IE one, and a kind that is
// absent takes no room. With all three and 8-byte words, IE starts at 16 and the descriptor at 24;
// without GD they start at 0 and 8. The IE position is worked out even when the kind has no IE
// slot, as in the fourth case.
TEST(RiscvLinkHashTable, TlsSlotPositions) {
  struct position_case {
    unsigned char kind;
    unsigned word;
    zorv_vma ie;
    zorv_vma desc;
  } cases[] = {
      {GOT_TLS_GD | GOT_TLS_IE | GOT_TLSDESC, 8, 16, 24},
      {GOT_TLS_GD | GOT_TLS_IE | GOT_TLSDESC, 4, 8, 12},
      {GOT_TLS_IE | GOT_TLSDESC, 8, 0, 8},
      {GOT_TLS_GD | GOT_TLSDESC, 4, 8, 8},
      {GOT_TLSDESC, 8, 0, 0},
  };
  for (const position_case &c : cases) {
    // Converted because an unsigned char would be printed as a character.
    SCOPED_TRACE(int(c.kind));
    EXPECT_EQ(riscv_tls_ie_position(c.kind, c.word), c.ie);
    EXPECT_EQ(riscv_tlsdesc_position(c.kind, c.word), c.desc);
  }
}

} // namespace

namespace {

// A hook left out of a record still compiles, as a null pointer or a default, so each is compared
// by address. Both word sizes must name the same functions.
TEST(RiscvLinkHashTable, BackEndRecordsPointAtTheLinkHooks) {
  for (const elf_backend_data *d : {&riscv_elf64_backend, &riscv_elf32_backend}) {
    EXPECT_EQ(d->create_dynamic_sections, riscv_elf_create_dynamic_sections);
    EXPECT_EQ(d->check_relocs, riscv_elf_check_relocs);
    EXPECT_EQ(d->adjust_dynamic_symbol, riscv_elf_adjust_dynamic_symbol);
    EXPECT_EQ(d->late_size_sections, riscv_elf_late_size_sections);
    EXPECT_EQ(d->finish_dynamic_symbol, riscv_elf_finish_dynamic_symbol);
    EXPECT_EQ(d->finish_dynamic_sections, riscv_elf_finish_dynamic_sections);
    EXPECT_EQ(d->reloc_type_class, riscv_reloc_type_class);
    EXPECT_EQ(d->plt_symbol_value, riscv_elf_plt_symbol_value);
    EXPECT_EQ(d->copy_indirect_symbol, riscv_elf_copy_indirect_symbol);
    EXPECT_EQ(d->merge_symbol_attribute, riscv_elf_merge_symbol_attribute);
    EXPECT_EQ(d->grok_prstatus, riscv_elf_grok_prstatus);
    EXPECT_EQ(d->grok_psinfo, riscv_elf_grok_psinfo);
    EXPECT_EQ(d->write_core_note, riscv_elf_write_core_note);
    EXPECT_EQ(d->grok_freebsd_prstatus, nullptr);
  }
  // The four vectors cover both word sizes and byte orders and share one creation function. There
  // is no trace here, so the vector's name is added to the failure message.
  for (const zorv_target *t :
       {&riscv_elf64_vec, &riscv_elf32_vec, &riscv_elf64_be_vec, &riscv_elf32_be_vec})
    EXPECT_EQ(t->link_hash_table_create, riscv_elf_link_hash_table_create) << t->name;
}

} // namespace
