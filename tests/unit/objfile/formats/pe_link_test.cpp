// The link support of PE inputs: garbage collection (only PE inputs are
// swept, and only their symbols hidden), duplicate link-once sections, the
// exception-table sort, and the bounds of the private-data printer.
#include "pe_fixture.h"

#include "objfile/core/linker.h"
#include "objfile/formats/pe.h"

#include <cstdio>
#include <cstring>

using namespace formats_fixture;
using namespace pe_fixture;

namespace {

// Exercises what a link does to PE inputs and what the private-data printer does with damaged
// tables. Link tests share a small fixture that owns an output, a symbol table and a list of
// inputs; they add files, then call the target's hook or the postscript directly instead of
// running a whole link. Printer and resource tests build section bytes by hand, open them as an
// image and compare the text or the buffer. The two empty callbacks here keep the linker's reports
// out of the way.
void no_printf(const char *, ...) {}
void no_multiple(zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *, zorv_vma) {}

// The least state the hooks need: an output in object format, callbacks, a symbol table made by
// the output's target, and the chain of inputs. Everything in info is zero unless set here, so a
// test that sets no gc_sym_list collects garbage without a named root.
struct pe_link {
  temp_dir dir;
  file_handle output;
  zorv_link_info info{};
  zorv_link_callbacks callbacks{};
  std::vector<file_handle> inputs;
  // Address of the link to fill next. It starts at the head of the list and moves to the next
  // field of the newest input, so inputs stay in the order they were added.
  zorv **tail = &info.input_zorvs;

  pe_link() {
    output.reset(zorv_openw(dir.path("out.efi").c_str(), "pei-riscv64-little"));
    zorv_set_format(output.get(), zorv_object);
    callbacks.error_printf = no_printf;
    callbacks.info_printf = no_printf;
    callbacks.multiple_definition = no_multiple;
    info.callbacks = &callbacks;
    info.output_zorv = output.get();
    info.hash = output->target->link_hash_table_create(output.get());
    info.output_type = zorv_link_output_executable;
  }
  ~pe_link() {
    // Inputs go before the output that owns the table their symbols are in.
    inputs.clear();
  }
  // Opens a file, enters its symbols in the shared table and appends it to the input chain. The
  // returned pointer is borrowed, as inputs keeps the ownership; null means the file did not open,
  // so callers assert on it before going on.
  zorv *add(const std::string &name, const std::string &bytes, const char *target = nullptr) {
    file_handle f = open_input(dir.write(name, bytes), target);
    if (!f) return nullptr;
    zorv *raw = f.get();
    EXPECT_TRUE(raw->target->link_add_symbols(raw, &info)) << name;
    *tail = raw;
    // The chain now ends in this input's own next field, so the input must stay alive for as long
    // as info is in use.
    tail = &raw->link.next;
    inputs.push_back(std::move(f));
    return raw;
  }
  // Finds an entry without creating one, so an unknown name gives null instead of a new empty
  // entry.
  zorv_link_hash_entry *lookup(const char *name) {
    return zorv_link_hash_lookup(info.hash, name, false, false, false);
  }
};

// Builds an image with one 16-byte section at 0x1000 and one external function symbol at its
// start. The flags default to readable, executable code.
std::string image_with(const char *secname, const char *sym, uint32_t flags = 0x60000020) {
  image im;
  raw_section t;
  t.name = secname;
  // A section header has eight bytes for the name. ".idata$5" just fits, while ".text$dup" has
  // nine characters and takes the string-table route.
  if (std::strlen(secname) > 8) {
    // A long name goes to the string table, at its first offset.
    t.name = "/4";
    im.strings = std::string(secname) + '\0';
  }
  t.vaddr = 0x1000;
  t.data = std::string(16, 'c');
  t.flags = flags;
  im.sections.push_back(t);
  raw_symbol s;
  s.name = sym;
  // Section numbers count from 1, so this is the section added above. Class 2 is external and type
  // 0x20 a function, which gets the symbol into the link's table.
  s.scnum = 1;
  s.sclass = 2;
  s.type = 0x20;
  im.symbols.push_back(s);
  return build(im);
}

TEST(pe_link, gc_sweeps_and_hides_only_pe_inputs) {
  message_log log;
  pe_link link;
  zorv *a = link.add("a.exe", image_with(".text", "unused_fn"));
  zorv *k = link.add("k.exe", image_with(".text", "kept_fn"));
  // A raw binary input: its symbols live in a section no PE marking reaches.
  zorv *b = link.add("blob.bin", "0123456789", "binary");
  ASSERT_TRUE(a && k && b);
  // The single root: a chain of one name with no successor. What kept_fn is defined in must
  // survive, and nothing refers to unused_fn.
  zorv_sym_chain root{nullptr, "kept_fn"};
  link.info.gc_sym_list = &root;
  ASSERT_TRUE(link.output->target->gc_sections(link.output.get(), &link.info));
  EXPECT_TRUE(a->sections->flags & SEC_EXCLUDE);
  EXPECT_FALSE(k->sections->flags & SEC_EXCLUDE);
  zorv_link_hash_entry *u = link.lookup("unused_fn");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->type, zorv_link_hash_defined); // kind and value stay
  // Hiding works by moving the symbol to the undefined section while its type still says defined,
  // so the type alone does not tell whether a symbol was swept.
  EXPECT_TRUE(zorv_is_und_section(u->u.def.section));
  EXPECT_EQ(link.lookup("kept_fn")->u.def.section, k->sections);
  // The binary input's symbols keep their section.
  bool found_binary = false;
  zorv_link_hash_traverse(
      link.info.hash,
      [](zorv_link_hash_entry *h, void *data) {
        // The binary target names its symbols after the file with this prefix, which separates
        // them from those of the two images.
        if (std::strncmp(h->root.string, "_binary_", 8) == 0 && h->type == zorv_link_hash_defined) {
          *static_cast<bool *>(data) = true;
          EXPECT_FALSE(zorv_is_und_section(h->u.def.section)) << h->root.string;
        }
        // Returning true keeps the traversal going to the next entry.
        return true;
      },
      &found_binary);
  // Without this check the test would also pass if the table held no binary symbol, because the
  // lambda would then have compared nothing.
  EXPECT_TRUE(found_binary);
}

TEST(pe_link, gc_keeps_import_and_constructor_sections) {
  message_log log;
  pe_link link;
  zorv *c = link.add("c.exe", image_with(".ctors", "ctor_fn", 0x40000040));
  zorv *i = link.add("i.exe", image_with(".idata$5", "iat", 0x40000040));
  // The length 9 is needed because the block has a NUL inside: "fn" and its NUL are 3 bytes,
  // "x.dll" and its NUL 6. A plain C string would end after "fn".
  zorv *m = link.add("m.o", ilf_member(0x5064, 1, 0, 1, std::string("fn\0x.dll\0", 9)));
  ASSERT_TRUE(c && i && m);
  // No root is named in this test, so these sections have to be kept for what they are and not
  // because something reaches them.
  ASSERT_TRUE(link.output->target->gc_sections(link.output.get(), &link.info));
  EXPECT_FALSE(c->sections->flags & SEC_EXCLUDE);
  EXPECT_FALSE(i->sections->flags & SEC_EXCLUDE);
  for (asection *s = m->sections; s; s = s->next)
    EXPECT_FALSE(s->flags & SEC_EXCLUDE) << s->name;
}

TEST(pe_link, duplicate_link_once_sections) {
  message_log log;
  // The table of sections seen so far lives outside the link object. It must exist before the
  // first section_already_linked call and is freed at the end of the test.
  ASSERT_TRUE(zorv_already_linked_table_init());
  pe_link link;
  // Same key "foo", different names: both stay.
  zorv *t = link.add("t.exe", image_with(".gnu.linkonce.t.foo", "a1", 0x60001020));
  zorv *r = link.add("r.exe", image_with(".gnu.linkonce.r.foo", "a2", 0x40001040));
  // The same name twice: the second is discarded.
  zorv *d1 = link.add("d1.exe", image_with(".text$dup", "b1", 0x60001020));
  zorv *d2 = link.add("d2.exe", image_with(".text$dup", "b2", 0x60001020));
  ASSERT_TRUE(t && r && d1 && d2);
  // The order is part of the test: the first call with a name records it, so d1 must go before d2
  // for d2 to be the duplicate.
  for (zorv *f : {t, r, d1})
    EXPECT_FALSE(f->target->section_already_linked(f, f->sections, &link.info)) << f->filename;
  EXPECT_TRUE(d2->target->section_already_linked(d2, d2->sections, &link.info));
  // A discarded section is sent to the absolute section, which is how later steps can see that it
  // has no place in the output.
  EXPECT_TRUE(zorv_is_abs_section(d2->sections->output_section));
  zorv_already_linked_table_free();
}

// Each row is 12 bytes: the start address, which is the sort key, a word left zero, and a tag that
// tells rows with equal keys apart.
TEST(pe_link, pdata_sort_keeps_equal_keys_in_order) {
  std::string rows;
  auto row = [&](uint32_t begin, uint32_t tag) {
    std::string r(12, '\0');
    put32(r, 0, begin);
    put32(r, 8, tag);
    rows += r;
  };
  row(0x30, 1);
  row(0x10, 2);
  row(0x30, 3);
  row(0x10, 4);
  row(0x20, 5);
  pei_sort_pdata(reinterpret_cast<zorv_byte *>(rows.data()), rows.size());
  std::vector<uint32_t> tags;
  for (size_t i = 0; i < 5; ++i)
    tags.push_back(get32(rows, 12 * i + 8));
  // Key 0x10 has tags 2 and 4, 0x20 has 5, and 0x30 has 1 and 3. Within a key the tags keep the
  // order they were added in, which an unstable sort would not promise.
  EXPECT_EQ(tags, (std::vector<uint32_t>{2, 4, 5, 1, 3}));
}

// Captures the printer's text through a temporary file, because the hook writes to a FILE. The
// position after printing is the length of the text, and the file vanishes when it is closed.
std::string printed(zorv *f) {
  FILE *out = tmpfile();
  f->target->print_private_file_data(f, out);
  std::string s(size_t(ftell(out)), '\0');
  rewind(out);
  size_t n = fread(s.data(), 1, s.size(), out);
  s.resize(n);
  fclose(out);
  return s;
}

TEST(pe_link, printer_stops_at_bad_base_relocation_chunks) {
  struct chunk_case {
    uint32_t size;
    bool dumped; // the first block is listed
  };
  // A block starts with an 8-byte header that its size includes. Size 4 is too small for the
  // header, 0x1000 runs past the 12 bytes of data, and 12 is exact: the header plus two 2-byte
  // entries.
  for (const chunk_case &c :
       {chunk_case{4, false}, chunk_case{0x1000, false}, chunk_case{12, true}}) {
    std::string d;
    put32(d, 0, 0x2000);
    put32(d, 4, c.size);
    // The high four bits give the relocation type, 10, and the low twelve the offset, 8. The zero
    // entry after it is padding.
    put16(d, 8, 0xa008);
    put16(d, 10, 0);
    message_log log;
    temp_dir dir;
    file_handle f =
        open_input(dir.write("r.exe", build(one_section(".reloc", d, 0x42000040))), nullptr);
    ASSERT_TRUE(f);
    std::string out = printed(f.get());
    EXPECT_EQ(out.find("Virtual Address: 00002000 Chunk size 12") != std::string::npos, c.dumped)
        << out;
    if (!c.dumped) EXPECT_NE(out.find("corrupt block"), std::string::npos) << out;
  }
}

// A first thunk just below the import section: the bound addresses it
// would give are not read from the wrapped offset (the section's start).
TEST(pe_link, printer_ignores_a_first_thunk_below_the_imports) {
  // Offsets are from the section start at 0x1000. The descriptor takes 20 bytes and the zero one
  // that ends the list another 20, so the lookup table begins at 0x28 and the DLL name at 0x40.
  std::string d(0x48, '\0');
  put32(d, 0, 0x1028); // import lookup table
  put32(d, 4, 1);      // bound: the thunks would be printed
  put32(d, 12, 0x1040);
  // 0xff8 - 0x1000 is -8, which becomes a huge value in unsigned arithmetic.
  put32(d, 16, 0xff8); // first thunk 8 bytes below the section
  // The top bit marks imports by ordinal, here 7 and 9; the zero word at 0x38 ends the table.
  put64(d, 0x28, 0x8000000000000007ull);
  put64(d, 0x30, 0x8000000000000009ull);
  d.replace(0x40, 5, "x.dll");
  image im = one_section(".idata", d);
  im.dirs[1] = {0x1000, 0x48};
  message_log log;
  temp_dir dir;
  file_handle f = open_input(dir.write("i.exe", build(im)), nullptr);
  ASSERT_TRUE(f);
  std::string out = printed(f.get());
  // Both ordinals are listed and the Bound-To column stays empty, though the descriptor says the
  // imports are bound.
  EXPECT_NE(out.find("\tDLL Name: x.dll\n\tvma:     Ordinal  Hint  Member-Name  Bound-To\n"
                     "\t00001028      7  <none> <none>\n"
                     "\t00001030      9  <none> <none>\n"),
            std::string::npos)
      << out;
}

TEST(pe_link, printer_survives_a_resource_cycle) {
  // One directory table: a 16-byte header and a single 8-byte entry.
  std::string d(24, '\0');
  put16(d, 14, 1);               // one ID entry
  put32(d, 16, 6);               // ID 6
  // The high bit says subdirectory and the rest is an offset from the section start. Offset 0
  // leads back to this table, so a walk without a limit would not end.
  put32(d, 20, 0x80000000u | 0); // a subdirectory that is the root itself
  message_log log;
  temp_dir dir;
  file_handle f = open_input(dir.write("c.exe", build(one_section(".rsrc", d))), nullptr);
  ASSERT_TRUE(f);
  std::string out = printed(f.get());
  EXPECT_NE(out.find("Corrupt .rsrc section detected!"), std::string::npos) << out;

  // The merge refuses the same tree.
  std::string two = d + d;
  // Two inputs of 24 bytes each, lying end to end in the buffer.
  zorv_size_type sizes[2] = {24, 24};
  EXPECT_FALSE(pei_merge_resources(f.get(), reinterpret_cast<zorv_byte *>(two.data()), two.size(),
                                   0x1000, sizes, 2));
  EXPECT_EQ(two, d + d); // unchanged
}

// Each directory level is labelled; a fourth level is no kind of
// directory and ends the dump as corrupt.
TEST(pe_link, printer_labels_resource_levels) {
  // Four tables of 0x18 bytes fill 0x00 to 0x5f, and the 16-byte leaf at 0x60 brings the total to
  // 0x70.
  std::string d(0x70, '\0');
  // Four tables of one ID entry each, every entry a subdirectory of the
  // next, the last one a leaf.
  const uint32_t tables[] = {0x00, 0x18, 0x30, 0x48};
  for (size_t i = 0; i < 4; ++i) {
    put16(d, tables[i] + 14, 1);
    put32(d, tables[i] + 16, uint32_t(i + 1));
    // The first three entries have the subdirectory bit and point to the next table; the fourth
    // has it clear and points to the leaf.
    put32(d, tables[i] + 20, i < 3 ? 0x80000000u | tables[i + 1] : 0x60);
  }
  put32(d, 0x60, 0x1000);
  put32(d, 0x64, 1);
  message_log log;
  temp_dir dir;
  file_handle f = open_input(dir.write("c.exe", build(one_section(".rsrc", d))), nullptr);
  ASSERT_TRUE(f);
  std::string out = printed(f.get());
  std::string tree = out.substr(out.find("The .rsrc Resource Directory section:"));
  // Compares everything from the heading to the end, so extra output fails too. The left column is
  // the offset in hex: the root's entry is at 010 and the refused fourth table at 048.
  EXPECT_EQ(tree, "The .rsrc Resource Directory section:\n"
                  "000Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1\n"
                  "010Entry: ID: 0x000001, Value: 0x80000018\n"
                  "018  Name Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1\n"
                  "028  Entry: ID: 0x000002, Value: 0x80000030\n"
                  "030    Language Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1\n"
                  "040    Entry: ID: 0x000003, Value: 0x80000048\n"
                  "048      <unknown directory type: 3>\n"
                  "Corrupt .rsrc section detected!\n");
}

// A resource set: types, each with numbered names, each name one language
// leaf of one byte, data packed without alignment.
std::string resource_set(const std::vector<std::pair<uint32_t, unsigned>> &types, uint32_t bias) {
  std::string t;
  struct leaf_at {
    size_t entry;
  };
  // Where each language entry keeps its leaf offset. The leaves can be placed only when all
  // directories are laid out, so these words are filled in by the later loop.
  std::vector<size_t> leaf_entries;
  size_t root = 0;
  t.resize(16 + 8 * types.size());
  put16(t, root + 14, uint32_t(types.size()));
  for (size_t i = 0; i < types.size(); ++i) {
    size_t names_dir = t.size();
    put32(t, root + 16 + 8 * i, types[i].first);
    put32(t, root + 20 + 8 * i, 0x80000000u | uint32_t(names_dir));
    t.resize(t.size() + 16 + 8 * types[i].second);
    put16(t, names_dir + 14, types[i].second);
    for (unsigned n = 0; n < types[i].second; ++n) {
      size_t lang_dir = t.size();
      put32(t, names_dir + 16 + 8 * n, n + 1);
      put32(t, names_dir + 20 + 8 * n, 0x80000000u | uint32_t(lang_dir));
      // The language table is 16 bytes of header plus one 8-byte entry.
      t.resize(t.size() + 24);
      put16(t, lang_dir + 14, 1);
      put32(t, lang_dir + 16, 0x409);
      leaf_entries.push_back(lang_dir + 20);
    }
  }
  size_t leaves = t.size();
  t.resize(leaves + 16 * leaf_entries.size());
  size_t data = t.size();
  for (size_t k = 0; k < leaf_entries.size(); ++k) {
    // The high bit is clear, which makes the entry a leaf rather than a subdirectory.
    put32(t, leaf_entries[k], uint32_t(leaves + 16 * k));
    // For {{10, 10}} the directories take 24 + 96 + 240 = 360 bytes and the ten leaves 160, so
    // data begins at 520 and leaf k points to bias + 520 + k.
    put32(t, leaves + 16 * k, bias + uint32_t(data + k));
    put32(t, leaves + 16 * k + 4, 1);
  }
  for (size_t k = 0; k < leaf_entries.size(); ++k)
    t.push_back(char('a' + k));
  return t;
}

TEST(pe_link, resource_merge_measures_before_writing) {
  message_log log;
  temp_dir dir;
  file_handle f = open_input(dir.write("x.exe", image_with(".text", "x")), nullptr);
  ASSERT_TRUE(f);
  // Ten one-byte leaves packed in one set, one in the other: merged, each
  // leaf's data starts on an 8-byte boundary and the tree no longer fits.
  std::string a = resource_set({{10, 10}}, 0x1000);
  // The second set follows the first directly, so its addresses start where a ends.
  std::string b = resource_set({{11, 1}}, 0x1000 + uint32_t(a.size()));
  std::string all = a + b, copy = all;
  zorv_size_type sizes[2] = {a.size(), b.size()};
  // The sets hold 530 + 89 = 619 bytes. Merged, the directories take 416 and the eleven leaves
  // 176, so data starts at 592, and the eleventh byte, at 592 + 80, lies past the end.
  EXPECT_FALSE(pei_merge_resources(f.get(), reinterpret_cast<zorv_byte *>(copy.data()), copy.size(),
                                   0x1000, sizes, 2));
  // The buffer must be intact after the refusal, which holds only if the size is worked out before
  // the first write.
  EXPECT_EQ(copy, all);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(".rsrc merge failure: merged resources do not fit"),
            std::string::npos)
      << log.lines[0];

  // With room to spare (the padding a link leaves), the same sets merge.
  std::string padded_a = a + std::string(64, '\0');
  // The padding moves the second set, so it is built again with the new start address.
  std::string b2 = resource_set({{11, 1}}, 0x1000 + uint32_t(padded_a.size()));
  std::string room = padded_a + b2 + std::string(64, '\0');
  // The sizes must cover the whole buffer, trailing padding included: 594 + 153 = 747 bytes,
  // enough for the merged tree.
  zorv_size_type sizes2[2] = {padded_a.size(), b2.size() + 64};
  log.lines.clear();
  ASSERT_TRUE(pei_merge_resources(f.get(), reinterpret_cast<zorv_byte *>(room.data()), room.size(),
                                  0x1000, sizes2, 2))
      << (log.lines.empty() ? "" : log.lines[0]);
  // Offset 14 counts the entries with numeric IDs; the entries follow at 16 and, 8 bytes on, at
  // 24.
  EXPECT_EQ(get16(room, 14), 2u); // types 10 and 11 under one root
  EXPECT_EQ(get32(room, 16), 10u);
  EXPECT_EQ(get32(room, 24), 11u);
}

TEST(pe_link, postscript_fills_import_and_tls_directories) {
  message_log log;
  pe_link link;
  zorv *out = link.output.get();
  constexpr uint64_t ib = 0x140000000;
  // Directory addresses are relative to the image base, so a section at ib + 0x2000 has to come
  // out as 0x2000.
  pe_data(out)->pe_opthdr.image_base = ib;
  asection *idata = zorv_make_section_anyway_with_flags(out, ".idata", SEC_ALLOC | SEC_LOAD);
  idata->vma = ib + 0x2000;
  idata->size = 0x100;
  // The section serves as its own output section, since no link ran to map it and symbol addresses
  // are worked out through that field.
  idata->output_section = idata;
  // Enters a defined symbol at an offset in .idata, as a linker script would do for the grouped
  // import parts.
  auto define = [&](const char *name, zorv_vma value) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link.info.hash, name, true, false, false);
    h->type = zorv_link_hash_defined;
    h->u.def.section = idata;
    h->u.def.value = value;
  };
  define(".idata$2", 0);
  define(".idata$4", 0x14);
  define(".idata$5", 0x28);
  define(".idata$6", 0x40);
  // _tls_used referenced, never defined.
  zorv_link_hash_entry *tls =
      zorv_link_hash_lookup(link.info.hash, "_tls_used", true, false, false);
  tls->type = zorv_link_hash_undefined;
  // The missing TLS symbol makes the whole call fail, yet the import directories checked below are
  // filled in all the same.
  EXPECT_FALSE(pei_link_postscript(out, &link.info));
  const pe_opthdr &opt = pe_data(out)->pe_opthdr;
  // Sizes are differences between neighbouring symbols. The import directory runs from .idata$2 to
  // .idata$4, 0x14 - 0; the address table from .idata$5 to .idata$6, 0x40 - 0x28 = 0x18.
  EXPECT_EQ(opt.data_directory[1].virtual_address, 0x2000u);
  EXPECT_EQ(opt.data_directory[1].size, 0x14);
  EXPECT_EQ(opt.data_directory[12].virtual_address, 0x2028u);
  EXPECT_EQ(opt.data_directory[12].size, 0x18);
  EXPECT_EQ(opt.data_directory[9].size, 40);
  EXPECT_EQ(opt.data_directory[9].virtual_address, 0u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("unable to fill in DataDictionary[9] because __tls_used is missing"),
            std::string::npos);
}

TEST(pe_link, postscript_sorts_the_exception_table) {
  message_log log;
  pe_link link;
  zorv *out = link.output.get();
  asection *pdata = zorv_make_section_anyway_with_flags(
      out, ".pdata", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA);
  pdata->vma = 0x3000;
  pdata->size = 24;
  pdata->output_section = pdata;
  // Two 12-byte rows in the wrong order, 0x20 before 0x10.
  std::string rows(24, '\0');
  put32(rows, 0, 0x20);
  put32(rows, 12, 0x10);
  // The contents must be in the output before the postscript runs, because it sorts the table
  // already stored there; the test reads the section back to see the result.
  ASSERT_TRUE(zorv_set_section_contents(out, pdata, rows.data(), 0, 24));
  EXPECT_TRUE(pei_link_postscript(out, &link.info));
  std::string after(24, '\0');
  ASSERT_TRUE(zorv_get_section_contents(out, pdata, after.data(), 0, 24));
  EXPECT_EQ(get32(after, 0), 0x10u);
  EXPECT_EQ(get32(after, 12), 0x20u);
}

} // namespace
