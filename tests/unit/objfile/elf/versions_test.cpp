// Symbol versions: the definitions and needs of the riscv64 C library, its
// loader and a small object of every class and byte order read the way an
// independent reader reads them, from sections and from the dynamic segment
// alone; the default version the linker asks for; the version text of a
// symbol; damaged tables; the two hash functions; the external layout.
#include "symbols_fixture.h"

#include <cstring>

namespace {

using namespace symbols_fixture;

// What llvm-readelf -V says about a file's definitions and needs.
struct definition_view {
  // Version index, counted from 1. expect_versions looks for the matching record in slot index -
  // 1, so index 3 is compared with verdef[2].
  unsigned index = 0;
  bool base = false;
  // The record's own count of names, taken from the Cnt column. It is kept apart from names.size()
  // so that the count field and the length of the name list are each checked.
  unsigned count = 0;
  std::vector<std::string> names; // the first is the version's own
};
struct need_view {
  std::string file;
  unsigned count = 0;
  std::vector<std::string> names;
  // Runs parallel to names, as weak does: entry j of all three describes the same required
  // version. These numbers are compared with vna_other, the index that symbols use to refer to the
  // version.
  std::vector<unsigned> others;
  std::vector<bool> weak;
};
struct versions_view {
  std::vector<definition_view> definitions;
  std::vector<need_view> needs;
};

// Returns the text after the first occurrence of key, up to the next pair of spaces or the end of
// the line, so a value may contain single spaces. In "Index: 2  Cnt: 1", the key "Index: " gives
// "2". A missing key gives an empty string, which std::stoul in the callers turns into an
// exception.
std::string field(const std::string &line, const std::string &key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = line.find("  ", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Parses the text report line by line, with `part` remembering which table the current line
// belongs to. Records are appended in printed order, and expect_versions relies on that order when
// it walks the needs and the names. The tool's error output is discarded, so only its exit status
// tells of a failure.
versions_view readelf_versions(const std::string &path) {
  command_result r = run("llvm-readelf-19 -V " + path + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  versions_view v;
  std::istringstream in(r.output);
  std::string line;
  enum { none, definitions, needs } part = none;
  while (std::getline(in, line)) {
    if (line.rfind("Version definition section", 0) == 0) part = definitions;
    if (line.rfind("Version needs section", 0) == 0) part = needs;
    if (line.rfind("Version symbols section", 0) == 0) part = none;
    // Record lines start with two spaces and a hexadecimal offset; headings and blank lines do
    // not, and are skipped. Lines of the version symbols section are ignored as well, because
    // `part` is none there.
    if (line.rfind("  0x", 0) != 0) continue;
    if (part == definitions) {
      // A parent line has no fields of its own and continues the definition before it. The name is
      // what follows the last ": ", so "Parent 1: V1" adds "V1" after the definition's own name.
      if (line.find("Parent ") != std::string::npos) {
        v.definitions.back().names.push_back(line.substr(line.rfind(": ") + 2));
        continue;
      }
      definition_view d;
      d.index = unsigned(std::stoul(field(line, "Index: ")));
      // Compares the whole flags text, so only a definition whose sole printed flag is BASE counts
      // as the base one.
      d.base = field(line, "Flags: ") == "BASE";
      d.count = unsigned(std::stoul(field(line, "Cnt: ")));
      d.names.push_back(field(line, "Name: "));
      v.definitions.push_back(d);
    } else if (part == needs) {
      // A line naming a file opens a new need, and the lines after it, up to the next such line,
      // are versions wanted from that file. Both kinds carry a "Version: " column, but only on the
      // second kind is it the index that symbols use.
      if (line.find("File: ") != std::string::npos) {
        need_view n;
        n.file = field(line, "File: ");
        n.count = unsigned(std::stoul(field(line, "Cnt: ")));
        v.needs.push_back(n);
      } else {
        need_view &n = v.needs.back();
        n.names.push_back(field(line, "Name: "));
        n.others.push_back(unsigned(std::stoul(field(line, "Version: "))));
        n.weak.push_back(field(line, "Flags: ") == "WEAK");
      }
    }
  }
  return v;
}

// Compares the loaded tables with the parsed report, definitions by index and needs by position.
// The ASSERT checks leave only this helper, so a caller carries on with its next step after a
// fatal failure here.
void expect_versions(zorv *zfile, const versions_view &expected) {
  elf_object_data *tdata = elf_tdata(zfile);
  unsigned highest = 0;
  for (const definition_view &d : expected.definitions)
    highest = std::max(highest, d.index);
  // The count is the highest index, not the number of records, because the array is addressed by
  // index - 1. Indices 1, 2 and 3 give 3, and a lone index 6 would give 6.
  ASSERT_EQ(tdata->verdef_count, highest);
  for (const definition_view &d : expected.definitions) {
    SCOPED_TRACE(d.names[0]);
    const Elf_Internal_Verdef &def = tdata->verdef[d.index - 1];
    // The mask removes the hidden bit, which shares the 16-bit field with the index.
    EXPECT_EQ(def.vd_ndx & VERSYM_VERSION, d.index);
    EXPECT_EQ((def.vd_flags & VER_FLG_BASE) != 0, d.base);
    EXPECT_EQ(def.vd_cnt, d.count);
    EXPECT_EQ(def.vd_owner, zfile);
    ASSERT_NE(def.vd_name_string, nullptr);
    EXPECT_EQ(def.vd_name_string, d.names[0]);
    // The first auxiliary record holds the version's own name and the following ones its parents,
    // the same order as d.names.
    size_t j = 0;
    for (const Elf_Internal_Verdaux *aux = def.vd_aux_list; aux != nullptr;
         aux = aux->vda_next_aux, ++j) {
      // Stops before names[j] is read out of range when the list is longer than expected; the
      // check after the loop catches a list that is too short.
      ASSERT_LT(j, d.names.size());
      EXPECT_EQ(aux->vda_name_string, d.names[j]);
    }
    EXPECT_EQ(j, d.names.size());
  }
  // The definitions are linked in index order.
  unsigned linked = 0;
  for (const Elf_Internal_Verdef *def = tdata->verdef; def != nullptr; def = def->vd_next_def)
    ++linked;
  // Equal numbers mean that no slot was left out of the list, so this also expects the file's
  // indices to have no gaps.
  EXPECT_EQ(linked, tdata->verdef_count);

  ASSERT_EQ(tdata->verref_count, expected.needs.size());
  const Elf_Internal_Verneed *need = tdata->verref;
  for (const need_view &n : expected.needs) {
    SCOPED_TRACE(n.file);
    // Every need is reached by walking the list.
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(need->vn_file_name, n.file);
    EXPECT_EQ(need->vn_cnt, n.count);
    EXPECT_EQ(need->vn_owner, zfile);
    size_t j = 0;
    for (const Elf_Internal_Vernaux *aux = need->vn_aux_list; aux != nullptr;
         aux = aux->vna_next_aux, ++j) {
      ASSERT_LT(j, n.names.size());
      EXPECT_EQ(aux->vna_name_string, n.names[j]);
      EXPECT_EQ(aux->vna_other, n.others[j]);
      EXPECT_EQ((aux->vna_flags & VER_FLG_WEAK) != 0, n.weak[j]);
    }
    EXPECT_EQ(j, n.names.size());
    need = need->vn_next_need;
  }
  // After the last expected need the walk must have run off the end, which shows that the last
  // record links to nothing.
  EXPECT_EQ(need, nullptr);
}

// Writes a small shared object and returns its path. An empty yaml_text selects the standard
// description for the given class and byte order. The name depends only on bits, big and stripped
// (64, little-endian and stripped gives "v64les.so"), so a second call with the same three values
// in one directory rewrites the same file, even for a different yaml_text.
std::string small_dso(const temp_dir &dir, int bits, bool big, bool stripped,
                      const std::string &yaml_text = {}) {
  std::string bytes = from_yaml(dir, yaml_text.empty() ? small_dso_yaml(bits, big) : yaml_text);
  // Without section headers the reader has to find the tables through the dynamic segment, which
  // is how the tests reach that second route.
  if (stripped) bytes = without_section_headers(bytes);
  return dir.write(std::string("v") + std::to_string(bits) + (big ? "be" : "le") +
                       (stripped ? "s" : "") + ".so",
                   bytes);
}

// ---------------------------------------------------------------------------
// Reading the tables

TEST(ElfVersions, TablesReadAsAnIndependentReaderReadsThem) {
  temp_dir dir;
  std::vector<std::pair<std::string, std::string>> files; // (file, file readelf reads)
  if (have_file(libc_path))
    for (const char *path : {libc_path, loader_path}) {
      files.emplace_back(path, path);
      // The stripped copy is paired with the original path, whose section headers readelf can
      // still use. The number in the name is the list's size at that moment, giving s1.so and
      // s3.so, so the copies do not overwrite each other.
      files.emplace_back(dir.write(std::string("s") + std::to_string(files.size()) + ".so",
                                   without_section_headers(read_file(path))),
                         path);
    }
  for (int bits : {64, 32})
    for (bool big : {false, true}) {
      std::string plain = small_dso(dir, bits, big, false);
      files.emplace_back(plain, plain);
      files.emplace_back(small_dso(dir, bits, big, true), plain);
    }

  for (const auto &[path, reference] : files) {
    SCOPED_TRACE(path);
    versions_view expected = readelf_versions(reference);
    // An empty report would make the comparisons below pass with almost nothing checked.
    ASSERT_FALSE(expected.definitions.empty());
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    // With false as the second argument no default version is added, so the tables hold just what
    // the file has.
    ASSERT_TRUE(_zorv_elf_read_version_tables(f.get(), false));
    expect_versions(f.get(), expected);

    // Reading the dynamic symbols reads them too, once.
    file_handle g = open_object(path);
    EXPECT_FALSE(converted_symbols(g.get(), true).empty());
    expect_versions(g.get(), expected);
    Elf_Internal_Verdef *first = elf_tdata(g.get())->verdef;
    // A second conversion must leave the verdef pointer as it was; a changed address would mean
    // the tables had been built again.
    converted_symbols(g.get(), true);
    EXPECT_EQ(elf_tdata(g.get())->verdef, first);
  }
}

// A chain of needs that its records end before the header's count: the
// count is of the needs read. Needs from the dynamic segment are linked.
TEST(ElfVersions, CountsAndLinksOfNeeds) {
  temp_dir dir;
  for (bool stripped : {false, true}) {
    SCOPED_TRACE(stripped ? "dynamic segment" : "section");
    file_handle f = open_object(small_dso(dir, 64, false, stripped));
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(_zorv_elf_read_version_tables(f.get(), false));
    elf_object_data *tdata = elf_tdata(f.get());
    ASSERT_EQ(tdata->verref_count, 2u);
    // The needs sit in one array and are also linked, so the first must point at its neighbour and
    // the last at nothing.
    EXPECT_EQ(tdata->verref[0].vn_next_need, &tdata->verref[1]);
    EXPECT_EQ(tdata->verref[1].vn_next_need, nullptr);

    // The first need's vn_next (at 0x60c) ends the chain.
    patchable p{read_file(small_dso(dir, 64, false, stripped))};
    // The first need starts at 0x600 and its vn_next is the last four of its 16 bytes. Zero there
    // ends the chain after one record while the declared count still says two, so verref_count
    // must drop to 1.
    p.put(0x60c, 0, 4, false);
    file_handle g = open_object(dir.write("ended.so", p.bytes));
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(_zorv_elf_read_version_tables(g.get(), false));
    tdata = elf_tdata(g.get());
    EXPECT_EQ(tdata->verref_count, 1u);
    EXPECT_STREQ(tdata->verref[0].vn_file_name, "liba.so");
    EXPECT_EQ(tdata->verref[0].vn_next_need, nullptr);
  }
}

// Removes the text from the first `start` up to the next `end` after it, and keeps `end` itself so
// that the following entry stays whole. A marker that is not found fails the test.
std::string without_block(std::string yaml, const std::string &start, const std::string &end) {
  size_t from = yaml.find(start);
  size_t to = yaml.find(end, from);
  EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << start;
  return yaml.erase(from, to - from);
}

// The same with a section of no meaning at `address` in place of the block,
// so that the sections after it keep their file offsets.
std::string with_filler(const std::string &yaml, const std::string &start, const std::string &end,
                        const std::string &address) {
  std::string without = without_block(yaml, start, end);
  // The offset is looked up in the original text but is valid in the shortened one too, since
  // everything ahead of the removed block is unchanged.
  return without.insert(yaml.find(start), "  - Name: .filler" + address +
                                              "\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC ]\n"
                                              "    Address: " +
                                              address +
                                              "\n    AddressAlign: 0x100\n    Size: 16\n");
}

TEST(ElfVersions, DefaultVersionForTheLinker) {
  temp_dir dir;
  std::string yaml = small_dso_yaml(64, false);
  // Both the section and its dynamic tag go. Leaving either would let one of the two variants,
  // with or without section headers, still find the definitions.
  std::string no_definitions = without_block(
      with_filler(yaml, "  - Name: .gnu.version_d", "  - Name: .gnu.version_r", "0x500"),
      "      - Tag: DT_VERDEF", "      - Tag: DT_VERNEED");
  std::string no_versions = without_block(
      with_filler(no_definitions, "  - Name: .gnu.version_r", "  - Name: .dynamic", "0x600"),
      "      - Tag: DT_VERNEED", "      - Tag: DT_NULL");
  struct default_case {
    const char *name;
    std::string yaml;
    unsigned index;   // where the default goes: the count of definitions
    unsigned defined; // definitions read from the file
  };
  // Needs use indices 4 and 5: the default goes past both.
  const default_case cases[] = {
      {"definitions and needs", yaml, 6, 3},
      {"needs only", no_definitions, 6, 0},
      {"neither", no_versions, 3, 0},
  };
  for (const default_case &c : cases)
    for (bool stripped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stripped ? ", dynamic segment" : ""));
      std::string path = small_dso(dir, 64, false, stripped, c.yaml);
      file_handle f = open_object(path);
      ASSERT_NE(f, nullptr);
      elf_object_data *tdata = elf_tdata(f.get());
      // The default version takes its name from dt_name, so this has to be set before the tables
      // are read.
      tdata->dt_name = "libt.so.1";
      ASSERT_TRUE(_zorv_elf_read_version_tables(f.get(), true));
      // With needs present, 5 is the highest index in use and the default gets 6. With neither
      // table the expected index is 3, not 1. Being the highest index, it is also the count.
      ASSERT_EQ(tdata->verdef_count, c.index);
      const Elf_Internal_Verdef &def = tdata->verdef[c.index - 1];
      EXPECT_EQ(def.vd_version, 1);
      EXPECT_EQ(def.vd_flags, 0);
      EXPECT_EQ(def.vd_ndx, c.index);
      EXPECT_EQ(def.vd_cnt, 1);
      EXPECT_EQ(def.vd_owner, f.get());
      EXPECT_STREQ(def.vd_name_string, "libt.so.1");
      ASSERT_NE(def.vd_aux_list, nullptr);
      EXPECT_STREQ(def.vd_aux_list[0].vda_name_string, "libt.so.1");
      EXPECT_EQ(def.vd_next_def, nullptr);
      // Looks at the slots in front of the default. For index 6 with three definitions, slots 0 to
      // 2 have names while slots 3 and 4, which belong to the indices used by needs, stay
      // nameless. Code that goes through the array must therefore expect null names.
      for (unsigned i = 0; i + 1 < c.index; ++i)
        EXPECT_EQ(tdata->verdef[i].vd_name_string != nullptr, i < c.defined) << i;

      // Without a name for the object there is no default version.
      file_handle g = open_object(path);
      // The failure leaves no partial result: even the definitions the file does have are dropped
      // and the count is zero.
      EXPECT_FALSE(_zorv_elf_read_version_tables(g.get(), true));
      EXPECT_EQ(elf_tdata(g.get())->verdef, nullptr);
      EXPECT_EQ(elf_tdata(g.get())->verdef_count, 0u);
    }
}

// ---------------------------------------------------------------------------
// The version of a symbol

TEST(ElfVersions, VersionTextOfSymbols) {
  temp_dir dir;
  std::string plain = small_dso(dir, 64, false, false);
  patchable first_not_base{read_file(plain)};
  // Clearing the flags turns index 1 into an ordinary definition, so its text becomes its real
  // name, "libt.so", in place of "Base" or an empty string.
  first_not_base.put(0x502, 0, 2, false); // vd_flags of the first definition
  patchable repeated_need{read_file(plain)};
  // Index 4 now belongs to both A1 of the first need and B1 of the second. The expected text is
  // B1, so the later need wins.
  repeated_need.put(0x636, 4, 2, false); // libb.so's B1 also says index 4

  struct text_case {
    const char *file; // "plain", "not base", "repeated"
    // The raw table value: the low 15 bits are the index and the top bit marks the version as
    // hidden. 0x8003 is index 3, hidden.
    uint16_t version;
    const char *symbol;
    // When false, the base version gives an empty text, and so does a symbol named like its own
    // version, such as V1 at index 2. When true, they give "Base" and "V1".
    bool show_base;
    const char *text;
    // True when the top bit is set, and also for a version found among the needs: plain 4 gives A1
    // and is hidden without the bit. An unknown index such as 6 follows the bit alone.
    bool hidden;
  };
  const text_case cases[] = {
      {"plain", 0, "x", true, "", false},
      {"plain", 1, "x", true, "Base", false},
      {"plain", 1, "x", false, "", false},
      {"plain", 2, "f", false, "V1", false},
      {"plain", 2, "V1", false, "", false},
      {"plain", 2, "V1", true, "V1", false},
      {"plain", 0x8003, "o", false, "V2", true},
      {"plain", 4, "u", false, "A1", true},
      {"plain", 0x8005, "u", false, "B1", true},
      {"plain", 6, "u", false, "<corrupt>", false},
      {"plain", 0x8006, "u", false, "<corrupt>", true},
      {"not base", 1, "x", false, "libt.so", false},
      {"repeated", 4, "u", false, "B1", true},
  };
  std::map<std::string, std::string> paths = {
      {"plain", plain},
      {"not base", dir.write("nb.so", first_not_base.bytes)},
      {"repeated", dir.write("rn.so", repeated_need.bytes)},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.version) + " " + c.symbol);
    file_handle f = open_object(paths[c.file]);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(_zorv_elf_read_version_tables(f.get(), false));
    elf_symbol sym{};
    sym.symbol.owner_file = f.get();
    sym.symbol.name = c.symbol;
    sym.version = c.version;
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // writes its result.
    bool hidden = !c.hidden;
    const char *text = zorv_elf_symbol_version_string(f.get(), &sym.symbol, c.show_base, &hidden);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(hidden, c.hidden);
  }

  // A file without version data has no version text at all.
  std::string no_versym = with_filler(small_dso_yaml(64, false), "  - Name: .gnu.version\n",
                                      "  - Name: .gnu.version_d", "0x400");
  // The dynamic tag must go along with the section, or the stripped variant would still find the
  // symbol versions.
  no_versym = without_block(no_versym, "      - Tag: DT_VERSYM", "      - Tag: DT_VERDEF");
  for (bool stripped : {false, true}) {
    file_handle f = open_object(small_dso(dir, 64, false, stripped, no_versym));
    ASSERT_NE(f, nullptr);
    elf_symbol sym{};
    sym.symbol.name = "x";
    sym.version = 2;
    bool hidden = true;
    // Null means the file has no version data, unlike the empty string that version 0 gives in a
    // file that has it. The definitions are still in this file, so index 2 alone is not enough to
    // get a text.
    EXPECT_EQ(zorv_elf_symbol_version_string(f.get(), &sym.symbol, true, &hidden), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Damaged tables

TEST(ElfVersions, DamagedTablesAreReportedAndDropped) {
  temp_dir dir;
  std::string good = read_file(small_dso(dir, 64, false, false));
  patchable probe{good};
  // e_shoff, the file offset of the section header table, is an 8-byte field at 0x28 in a 64-bit
  // ELF header.
  uint64_t shoff = probe.get(0x28, 8, false);
  // Section headers are 64 bytes each in this class. Offset 32 within one is sh_size and offset 44
  // is sh_info, which holds the number of version records.
  auto header_field = [&](unsigned index, unsigned offset) { return shoff + index * 64 + offset; };

  struct damage {
    const char *name;
    // Definitions start at 0x500, 0x51c and 0x538, and needs at 0x600 and 0x620. A definition is
    // 20 bytes followed by its 8-byte name records, so 0x51c + 4 is the second one's index and
    // 0x51c + 20 its name offset. The section size of 19 is one byte short of a single definition.
    uint64_t offset; // where the bytes go
    uint64_t value;
    int width;
    bool needs; // which table is reported
  };
  const damage cases[] = {
      {"more needs than the section holds", header_field(6, 44), 5, 4, true},
      {"a need's aux records past the end", 0x608, 0x1000, 4, true},
      {"a need's file name past the strings", 0x604, 0x5000, 4, true},
      {"an aux record's next past the end", 0x61c, 0x1000, 4, true},
      {"a need's next past the end", 0x60c, 0x1000, 4, true},
      {"a definition with index 0", 0x51c + 4, 0, 2, false},
      {"a definition's next past the end", 0x500 + 16, 0x1000, 4, false},
      {"a definition's aux records past the end", 0x538 + 12, 0x1000, 4, false},
      {"a definition's name past the strings", 0x51c + 20, 0x5000, 4, false},
      {"a definitions section smaller than one", header_field(5, 32), 19, 8, false},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    patchable p{good};
    p.put(d.offset, d.value, d.width, false);
    message_capture messages;
    file_handle f = open_object(dir.write("bad.so", p.bytes));
    ASSERT_NE(f, nullptr);
    // Drops whatever opening the file reported, so the last message and the error code below come
    // from reading the tables.
    messages.clear();
    zorv_clear_error();
    EXPECT_FALSE(_zorv_elf_read_version_tables(f.get(), false));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    ASSERT_FALSE(messages.messages().empty());
    EXPECT_NE(messages.messages().back().find(d.needs ? "bad.so: .gnu.version_r invalid entry"
                                                      : "bad.so: .gnu.version_d invalid entry"),
              std::string::npos)
        << messages.messages().back();
    elf_object_data *tdata = elf_tdata(f.get());
    if (d.needs) {
      EXPECT_EQ(tdata->verref, nullptr);
      EXPECT_EQ(tdata->verref_count, 0u);
    } else {
      EXPECT_EQ(tdata->verdef, nullptr);
      EXPECT_EQ(tdata->verdef_count, 0u);
      EXPECT_EQ(tdata->verref_count, 2u); // the needs came first and are kept
    }
    // The symbols cannot be converted either.
    long count = 0;
    converted_symbols(f.get(), true, &count);
    // converted_symbols hands back -1 through count when the conversion fails, which tells a
    // failure from a file with no symbols.
    EXPECT_EQ(count, -1);
  }

  // Definitions that the dynamic segment places in the last bytes of their
  // segment: not even one record fits, and none is read.
  std::string yaml = replaced(small_dso_yaml(64, false), "Value: 0x500", "Value: 0x788");
  message_capture messages;
  file_handle f = open_object(small_dso(dir, 64, false, true, yaml));
  ASSERT_NE(f, nullptr);
  // The count derived from the dynamic segment is already zero once the file is open; the later
  // read still has to report the table as invalid instead of treating it as absent.
  EXPECT_EQ(elf_tdata(f.get())->dt_verdef_count, 0u);
  EXPECT_FALSE(_zorv_elf_read_version_tables(f.get(), false));
  ASSERT_FALSE(messages.messages().empty());
  EXPECT_NE(messages.messages().back().find(".gnu.version_d invalid entry"), std::string::npos);
}

// A version table whose count differs from the symbols': no versions, one
// message, and the symbols still convert.
TEST(ElfVersions, VersionTableOfAnotherSize) {
  temp_dir dir;
  std::string yaml = replaced(small_dso_yaml(64, false), "Entries: [ 0, 2, 0x8003, 4 ]",
                              "Entries: [ 0, 2, 0x8003 ]");
  message_capture messages;
  file_handle f = open_object(small_dso(dir, 64, false, false, yaml));
  ASSERT_NE(f, nullptr);
  std::vector<asymbol *> symbols = converted_symbols(f.get(), true);
  // Symbol 0, the null symbol, is counted in the message's four but is not returned, which leaves
  // three.
  ASSERT_EQ(symbols.size(), 3u);
  for (asymbol *sym : symbols)
    EXPECT_EQ(as_elf(sym)->version, 0u);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_NE(messages.messages()[0].find(": version count (3) does not match symbol count (4)"),
            std::string::npos)
      << messages.messages()[0];
}

// ---------------------------------------------------------------------------
// Hash functions

TEST(ElfVersions, HashFunctionsAgreeWithTheCLibrary) {
  // The empty string returns each function's starting value. The next strings hold one byte above
  // 0x7f: taken as signed it would add -1 where 255 is expected.
  EXPECT_EQ(zorv_elf_gnu_hash(""), 5381u);
  EXPECT_EQ(zorv_elf_sysv_hash(""), 0u);
  // Bytes above 0x7f count as unsigned.
  EXPECT_EQ(zorv_elf_gnu_hash("\xff"), 5381u * 33 + 255);
  EXPECT_EQ(zorv_elf_sysv_hash("\xff"), 0xffu);
  // The checks above need no files and have already run; only the comparison with the real library
  // is skipped.
  if (!have_file(libc_path)) GTEST_SKIP();

  file_handle f = open_object(libc_path);
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();
  std::vector<asymbol *> symbols = converted_symbols(zfile, true);
  ASSERT_GT(symbols.size(), 2000u);

  // The System V hash is what the version records carry.
  elf_object_data *tdata = elf_tdata(zfile);
  unsigned checked = 0;
  // `checked` counts the definitions here and the needed versions in the loops below, so that the
  // minimum after them rules out a pass on empty tables.
  for (unsigned i = 0; i < tdata->verdef_count; ++i, ++checked)
    EXPECT_EQ(tdata->verdef[i].vd_hash, zorv_elf_sysv_hash(tdata->verdef[i].vd_name_string));
  for (const Elf_Internal_Verneed *n = tdata->verref; n != nullptr; n = n->vn_next_need)
    for (const Elf_Internal_Vernaux *a = n->vn_aux_list; a != nullptr;
         a = a->vna_next_aux, ++checked)
      EXPECT_EQ(a->vna_hash, zorv_elf_sysv_hash(a->vna_name_string));
  EXPECT_GE(checked, 15u);

  // The GNU hash is what .gnu.hash keeps per symbol, low bit aside.
  asection *gnu_hash = zorv_get_section_by_name(zfile, ".gnu.hash");
  ASSERT_NE(gnu_hash, nullptr);
  std::vector<unsigned char> table(gnu_hash->size);
  ASSERT_TRUE(zorv_get_section_contents(zfile, gnu_hash, table.data(), 0, table.size()));
  uint32_t nbuckets = uint32_t(zorv_get_32(zfile, &table[0]));
  uint32_t symoffset = uint32_t(zorv_get_32(zfile, &table[4]));
  uint32_t bloom = uint32_t(zorv_get_32(zfile, &table[8]));
  // The chain words follow a 16-byte header, the bloom filter in 8-byte words (this is a 64-bit
  // file) and the 4-byte buckets. With 2 filter words and 4 buckets they would start at 16 + 16 +
  // 16 = 48.
  size_t chains = 16 + size_t(bloom) * 8 + size_t(nbuckets) * 4;
  // i is an index in the dynamic symbol table, whose null entry is missing from `symbols`; hence
  // symbols[i - 1] and the upper bound one past the vector's size. Symbols below symoffset have no
  // chain word.
  for (size_t i = symoffset; i < symbols.size() + 1; ++i) {
    uint32_t stored = uint32_t(zorv_get_32(zfile, &table.at(chains + (i - symoffset) * 4)));
    // The low bit of a stored word marks the end of a chain and is not part of the hash, so it is
    // set on both sides before comparing.
    EXPECT_EQ(stored | 1, zorv_elf_gnu_hash(symbols[i - 1]->name) | 1) << symbols[i - 1]->name;
  }
}

// ---------------------------------------------------------------------------
// External layout

TEST(ElfVersions, RecordsInBothByteOrders) {
  temp_dir dir;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "little");
    file_handle f = open_object(small_dso(dir, 64, big, false));
    ASSERT_NE(f, nullptr);
    zorv *zfile = f.get();
    // Each field's bytes, most significant first; little-endian files
    // reverse each field.
    auto bytes_of = [&](std::vector<std::vector<uint8_t>> fields) {
      std::string out;
      for (auto &fld : fields) {
        // Reverses within a field, never across fields: {0x80, 3} becomes the bytes 03 80 while
        // its place in the record stays the same. The fields are passed by value, so this changes
        // only a copy.
        if (!big) std::reverse(fld.begin(), fld.end());
        out.append(fld.begin(), fld.end());
      }
      return out;
    };

    Elf_Internal_Verdef def{};
    def.vd_version = 1;
    def.vd_flags = 2;
    // Uses the top bit so that a sign extension or a lost bit would show up in the round trip.
    def.vd_ndx = 0x8003;
    def.vd_cnt = 4;
    def.vd_hash = 0x11223344;
    def.vd_aux = 20;
    def.vd_next = 28;
    // Sized for the definition, the largest record at 20 bytes, and reused for the shorter ones.
    // Each comparison takes only that record's length, since bytes of an earlier record may remain
    // behind it.
    char ext[20];
    zorv_elf_swap_verdef_out(zfile, &def, ext);
    EXPECT_EQ(std::string(ext, 20), bytes_of({{0, 1},
                                              {0, 2},
                                              {0x80, 3},
                                              {0, 4},
                                              {0x11, 0x22, 0x33, 0x44},
                                              {0, 0, 0, 20},
                                              {0, 0, 0, 28}}));
    Elf_Internal_Verdef back{};
    zorv_elf_swap_verdef_in(zfile, ext, &back);
    EXPECT_EQ(back.vd_ndx, 0x8003);
    EXPECT_EQ(back.vd_hash, 0x11223344u);
    EXPECT_EQ(back.vd_next, 28u);

    // The two pointers exist only in memory: just the two 4-byte fields are written, 8 bytes in
    // all.
    Elf_Internal_Verdaux daux{7, 8, nullptr, nullptr};
    zorv_elf_swap_verdaux_out(zfile, &daux, ext);
    EXPECT_EQ(std::string(ext, 8), bytes_of({{0, 0, 0, 7}, {0, 0, 0, 8}}));

    Elf_Internal_Verneed need{};
    need.vn_version = 1;
    need.vn_cnt = 2;
    need.vn_file = 0x30;
    need.vn_aux = 16;
    need.vn_next = 48;
    zorv_elf_swap_verneed_out(zfile, &need, ext);
    EXPECT_EQ(std::string(ext, 16),
              bytes_of({{0, 1}, {0, 2}, {0, 0, 0, 0x30}, {0, 0, 0, 16}, {0, 0, 0, 48}}));
    Elf_Internal_Verneed need_back{};
    zorv_elf_swap_verneed_in(zfile, ext, &need_back);
    EXPECT_EQ(need_back.vn_file, 0x30u);
    EXPECT_EQ(need_back.vn_next, 48u);

    Elf_Internal_Vernaux naux{};
    naux.vna_hash = 0x0a0b0c0d;
    naux.vna_flags = 2;
    naux.vna_other = 9;
    naux.vna_name = 0x40;
    naux.vna_next = 0;
    zorv_elf_swap_vernaux_out(zfile, &naux, ext);
    EXPECT_EQ(std::string(ext, 16),
              bytes_of({{0x0a, 0x0b, 0x0c, 0x0d}, {0, 2}, {0, 9}, {0, 0, 0, 0x40}, {0, 0, 0, 0}}));
    Elf_Internal_Vernaux naux_back{};
    zorv_elf_swap_vernaux_in(zfile, ext, &naux_back);
    EXPECT_EQ(naux_back.vna_other, 9);
    EXPECT_EQ(naux_back.vna_hash, 0x0a0b0c0du);

    // A single 16-bit value, with the hidden bit set, which must come through both directions
    // unchanged.
    Elf_Internal_Versym vs{0x8005};
    zorv_elf_swap_versym_out(zfile, &vs, ext);
    EXPECT_EQ(std::string(ext, 2), bytes_of({{0x80, 5}}));
    Elf_Internal_Versym vs_back{};
    zorv_elf_swap_versym_in(zfile, ext, &vs_back);
    EXPECT_EQ(vs_back.vs_vers, 0x8005);
  }
}

} // namespace
