// The link driver's own phases: section-ordering statements spliced in
// front of the wildcard rules, program headers recorded from PHDRS and the
// sections' ":phdr" lists, the start/stop symbol array and the values its
// symbols get after layout, the --require-defined check and the CTF steps
// with no CTF in the link.
#include "linker/qkdriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkinput.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf.h"
#include "utility/hashtab.h"

namespace {

using input_fixture::LinkTest;

// The helpers build the linker's global lists directly, without parsing a script, and each test
// then runs a single phase on them. Those lists outlive a test, so TearDown empties them.
class DriverTest : public LinkTest {
protected:
  void TearDown() override {
    // Both lists are dropped before the base fixture takes down the rest, so no later test walks
    // the nodes of this one.
    program_header_list = nullptr;
    required_symbol_list = nullptr;
    // The array is on the heap, unlike the lists above. Zeroing the whole record also resets count
    // and capacity, so the next growth starts from nothing.
    free(start_stop_syms.entries);
    start_stop_syms = {};
    LinkTest::TearDown();
  }

  static lang_statement_union_type *stmt(void *p) {
    return static_cast<lang_statement_union_type *>(p);
  }

  // An output-section statement with its output section (flags as given)
  // and the ":phdr" names it lists.
  static lang_output_section_statement_type *
  section(const char *name, std::vector<const char *> phdrs, flagword flags = SEC_ALLOC) {
    lang_output_section_statement_type *os =
        lang_output_section_statement_lookup(name, lang_constraint_none, 1);
    os->zorv_section = zorv_make_section_with_flags(link_info.output_zorv, name, flags);
    // Appending through a pointer to the last link keeps the names in the order given, which
    // matters because a section's list is read from the front. The entries keep the name pointers
    // themselves, so callers pass string literals.
    lang_output_section_phdr_list **tail = &os->phdrs;
    for (const char *p : phdrs) {
      auto *entry = stat_alloc_record<lang_output_section_phdr_list>();
      entry->name = p;
      *tail = entry;
      tail = &entry->next;
    }
    return os;
  }

  static zorv_link_hash_entry *define(const char *name, asection *section, zorv_vma value,
                                      zorv_link_hash_type type = zorv_link_hash_defined) {
    // The entry is created if needed and then overwritten, which lets a test place a symbol
    // without loading an object.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, true, false);
    h->type = type;
    h->u.def.section = section;
    h->u.def.value = value;
    return h;
  }

  // The recorded program headers: type and section names of each.
  static std::vector<std::pair<uint64_t, std::vector<std::string>>> recorded() {
    std::vector<std::pair<uint64_t, std::vector<std::string>>> out;
    // Before any header is recorded the output may have no such data, and the result is then an
    // empty list.
    elf_output_data *data = elf_tdata(link_info.output_zorv)->output_part;
    for (elf_segment_map_entry *m = data != nullptr ? data->segment_map : nullptr; m != nullptr;
         m = m->next) {
      std::vector<std::string> names;
      for (unsigned i = 0; i < m->count; ++i)
        names.push_back(m->sections[i]->name);
      out.emplace_back(m->p_type, names);
    }
    return out;
  }
};

TEST_F(DriverTest, SectionOrderingGoesBeforeTheFirstWildcardRule) {
  struct ordering_case {
    bool has_wild; // the section has a wildcard rule after an assignment
  };
  // Without a wildcard rule there is nothing to go in front of, and the ordering statements go to
  // the end of the section instead.
  for (const ordering_case c : {ordering_case{true}, ordering_case{false}}) {
    SCOPED_TRACE(c.has_wild);
    TearDown();
    SetUp();
    lang_output_section_statement_type *os =
        lang_output_section_statement_lookup(".text", lang_constraint_none, 1);
    auto *assign =
        new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum, &os->children);
    lang_wild_statement_type *wild = nullptr;
    if (c.has_wild)
      wild = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &os->children);
    // These go to sort_children, a list apart from the section's own children, until
    // lang_place_section_ordering moves them across in the same order.
    auto *o1 = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &os->sort_children);
    auto *o2 = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &os->sort_children);

    lang_place_section_ordering();
    std::vector<lang_statement_union_type *> order;
    for (lang_statement_union_type *s = os->children.head; s != nullptr; s = s->header.next)
      order.push_back(s);
    std::vector<lang_statement_union_type *> expected = {stmt(assign), stmt(o1), stmt(o2)};
    if (c.has_wild) expected.push_back(stmt(wild));
    EXPECT_EQ(order, expected);
    // Appending goes on at the real end.
    auto *last =
        new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum, &os->children);
    lang_statement_union_type *end = os->children.head;
    while (end->header.next != nullptr)
      end = end->header.next;
    EXPECT_EQ(end, stmt(last));
  }
}

TEST_F(DriverTest, StartStopArrayGrows) {
  open_output();
  asection *s = zorv_make_section(link_info.output_zorv, "x");
  std::vector<zorv_link_hash_entry *> added;
  // Each growth doubles the capacity and adds 10: 0, 10, 30, 70. The 11th symbol (i = 10) causes
  // the second growth and the 31st (i = 30) the third, so 31 symbols are just enough to see all
  // three.
  for (int i = 0; i < 31; ++i) {
    zorv_link_hash_entry *h = define(("sym" + std::to_string(i)).c_str(), s, 0);
    lang_add_start_stop_sym(h);
    added.push_back(h);
    size_t expected_capacity = i < 10 ? 10 : i < 30 ? 30 : 70;
    EXPECT_EQ(start_stop_syms.capacity, expected_capacity) << i;
  }
  ASSERT_EQ(start_stop_syms.count, added.size());
  // The entries must survive each move to a larger array, in the order they were added.
  for (size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(start_stop_syms.entries[i], added[i]);
}

TEST_F(DriverTest, StartStopValuesAfterLayout) {
  open_output();
  asection *out = zorv_make_section_with_flags(link_info.output_zorv, "my_sec", SEC_ALLOC);
  out->size = 0x40;
  out->output_section = out;
  asection *in = zorv_make_section_with_flags(link_info.output_zorv, "my_sec_in", SEC_ALLOC);
  in->output_section = out;
  // The input section starts 0x10 into the output section. Start and stop symbols are first
  // defined against the input section but must end up relative to the whole output section, so
  // start is 0 there, not 0x10.
  in->output_offset = 0x10;

  zorv_link_hash_entry *start = define("__start_my_sec", in, 0);
  zorv_link_hash_entry *stop = define("__stop_my_sec", in, 0);
  // A size is a plain number and not an address, so this symbol moves to the absolute section with
  // value 0x40. Its neighbour .startof. is an address and stays in the output section.
  zorv_link_hash_entry *sizeof_sym = define(".sizeof.my_sec", out, 0);
  zorv_link_hash_entry *startof = define(".startof.my_sec", out, 0);
  zorv_link_hash_entry *scripted = define("__stop_scripted", in, 7);
  // The name has the __stop_ prefix, but this flag shields the symbol: its section and the value 7
  // must come through unchanged.
  scripted->script_defined = 1;
  zorv_link_hash_entry *weak = define("__start_weak", in, 3, zorv_link_hash_defweak);
  for (zorv_link_hash_entry *h : {start, stop, sizeof_sym, startof, scripted, weak})
    lang_add_start_stop_sym(h);

  // It runs once the sizes are known, since the stop and sizeof values are taken from the output
  // section's size.
  lang_set_start_stop_values();
  EXPECT_EQ(start->u.def.section, out);
  EXPECT_EQ(start->u.def.value, 0u);
  EXPECT_EQ(stop->u.def.section, out);
  EXPECT_EQ(stop->u.def.value, 0x40u);
  EXPECT_EQ(sizeof_sym->u.def.section, zorv_abs_section_ptr);
  EXPECT_EQ(sizeof_sym->u.def.value, 0x40u);
  EXPECT_EQ(startof->u.def.section, out);
  EXPECT_EQ(startof->u.def.value, 0u);
  // What a script defined, and what is not plainly defined, stays.
  EXPECT_EQ(scripted->u.def.section, in);
  EXPECT_EQ(scripted->u.def.value, 7u);
  EXPECT_EQ(weak->u.def.section, in);
  EXPECT_EQ(weak->u.def.value, 3u);
}

TEST_F(DriverTest, RequiredSymbolsMustBeDefined) {
  open_output();
  asection *s = zorv_make_section(link_info.output_zorv, ".data");
  define("r_def", s, 0);
  define("r_weakdef", s, 0, zorv_link_hash_defweak);
  zorv_link_hash_entry *weak = zorv_link_hash_lookup(link_info.hash, "r_weak", true, true, false);
  // A weak reference does not satisfy the requirement, while the weak definition r_weakdef does.
  // r_missing has no hash entry at all and gets the same message.
  weak->type = zorv_link_hash_undefweak;
  for (const char *name : {"r_def", "r_weakdef", "r_weak", "r_missing"}) {
    auto *node = stat_alloc_record<zorv_sym_chain>();
    node->name = name;
    // Nodes are pushed at the front, so the list runs backwards and r_missing is reported before
    // r_weak.
    node->next = required_symbol_list;
    required_symbol_list = node;
  }
  // Set to true first, so that the check at the end shows the failed requirement clearing it.
  config.make_executable = true;
  testing::internal::CaptureStderr();
  lang_check_required_symbols();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: required symbol `r_missing' not defined\n"
                                                    "qk: required symbol `r_weak' not defined\n");
  EXPECT_FALSE(config.make_executable);
}

TEST_F(DriverTest, ProgramHeadersFromPhdrLists) {
  open_output();
  // The two booleans ask for the file header and the program headers to be part of the segment;
  // the last argument gives explicit flags, or null for none.
  lang_new_phdr("text", exp_new_integer(1), true, true, nullptr, nullptr);
  lang_new_phdr("interp", exp_new_integer(3), false, false, nullptr, nullptr);
  lang_new_phdr("data", exp_new_integer(1), false, false, nullptr, exp_new_integer(6));
  // .a names nothing and comes before any list: it takes the first later one.
  section(".a", {});
  section(".b", {"text"});
  section(".interp", {"interp", "text"});
  section(".c", {});       // follows .interp's list, but PT_INTERP takes no followers
  section(".note", {}, 0); // not allocated: follows nothing
  // NONE is no header name and draws no message. It does not stop the next section either: .e has
  // no list of its own and still follows into "data".
  section(".d", {"data", "NONE"});
  section(".e", {});

  testing::internal::CaptureStderr();
  lang_record_phdrs();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  using segs = std::vector<std::pair<uint64_t, std::vector<std::string>>>;
  // Headers come in the order they were declared, not in the order sections mention them. "text"
  // collects .a (taken from .b's list), .b, .interp and .c, while "interp" holds just the section
  // that names it. .note appears nowhere.
  EXPECT_EQ(recorded(),
            (segs{{1, {".a", ".b", ".interp", ".c"}}, {3, {".interp"}}, {1, {".d", ".e"}}}));
  elf_segment_map_entry *first = elf_tdata(link_info.output_zorv)->output_part->segment_map;
  EXPECT_TRUE(first->has_file_header && first->has_program_headers);
  EXPECT_TRUE(first->next->next->flags_valid);
  EXPECT_EQ(first->next->next->p_flags, 6u);
}

TEST_F(DriverTest, ProgramHeaderErrors) {
  open_output();
  lang_new_phdr("text", exp_new_integer(1), false, false, nullptr, nullptr);
  // One list holds a valid name, the special NONE and an unknown name, and the unknown one alone
  // is reported. The error fails the link without ending the run.
  section(".x", {"text", "NONE", "ghost"});
  config.make_executable = true;
  testing::internal::CaptureStderr();
  lang_record_phdrs();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: section `.x' assigned to non-existent phdr `ghost'\n");
  EXPECT_FALSE(config.make_executable);

  // A script whose sections name no header at all.
  TearDown();
  // The first half's headers and sections would still be listed, and .x would give "text" a
  // section, so the second half starts afresh.
  SetUp();
  open_output();
  lang_new_phdr("text", exp_new_integer(1), false, false, nullptr, nullptr);
  section(".y", {});
  // This error ends the process, so the call runs in a child process, and its exit status and
  // stderr are checked from here.
  EXPECT_EXIT(lang_record_phdrs(), ::testing::ExitedWithCode(1),
              "^qk: no sections assigned to phdrs\n$");
}

TEST_F(DriverTest, ExportsSectionsMakeAVersionNode) {
  open_output();
  // The last string of the second file is not ended by its NUL.
  std::string a = object("a.o", ".section .exports,\"\",@progbits\n.asciz \"foo\"\n");
  // The section holds "bar", its NUL, then "baz" up to the end of the section. The last name must
  // still be found, without reading past the section's contents.
  std::string b = object("b.o", ".section .exports,\"\",@progbits\n.asciz \"bar\"\n"
                                ".ascii \"baz\"\n");
  std::string c = object("c.o", ".globl c\nc:\n  ret\n");
  for (const std::string *name : {&a, &b, &c}) {
    // The input statement keeps the pointer it is given, so the name is copied to memory that
    // lives as long as the statements.
    char *copy = static_cast<char *>(stat_alloc(name->size() + 1));
    memcpy(copy, name->c_str(), name->size() + 1);
    lang_add_input_file(copy, lang_input_file_is_file_enum, nullptr);
  }
  open_input_files(root_statement_list.head, nullptr, open_input_normal);
  // This names the version node to make. It is cleared right after the call so that the setting
  // does not reach other tests.
  command_line.version_exports_section = "VERS";
  lang_add_exports_version_node();
  command_line.version_exports_section = nullptr;

  elf_version_node *node = link_info.version_info;
  while (node != nullptr && strcmp(node->name, "VERS") != 0)
    node = node->next;
  ASSERT_NE(node, nullptr);
  std::vector<std::string> globals, locals;
  for (elf_version_pattern *p = node->globals.list; p != nullptr; p = p->next)
    globals.push_back(p->pattern);
  for (elf_version_pattern *p = node->locals.list; p != nullptr; p = p->next)
    locals.push_back(p->pattern);
  // The order of the patterns is not part of what is checked, so they are sorted before comparing.
  std::sort(globals.begin(), globals.end());
  EXPECT_EQ(globals, (std::vector<std::string>{"bar", "baz", "foo"}));
  // The "*" pattern makes every symbol local that no .exports section names, such as c from c.o.
  EXPECT_EQ(locals, (std::vector<std::string>{"*"}));
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    asection *exports = zorv_get_section_by_name(f->the_zorv, ".exports");
    // c.o has no such section and is passed over. In the others both flags must be set: the
    // section stays out of the output, yet is marked as kept.
    if (exports != nullptr)
      EXPECT_EQ(exports->flags & (SEC_EXCLUDE | SEC_KEEP), SEC_EXCLUDE | SEC_KEEP) << f->filename;
  }

  // Nodes live for the run in the linker; the test gives them back.
  for (elf_version_node *n = link_info.version_info, *next; n != nullptr; n = next) {
    // Each successor is read before its node is freed. The patterns and the hash table of both
    // heads go before the node that contains them.
    next = n->next;
    for (elf_version_pattern_head *head : {&n->globals, &n->locals}) {
      for (elf_version_pattern *p = head->list, *after; p != nullptr; p = after) {
        after = p->next;
        free(p);
      }
      if (head->htab != nullptr) hashtab_delete(head->htab);
    }
    free(n);
  }
  // Left as it was, it would point to the nodes just freed.
  link_info.version_info = nullptr;
}

TEST_F(DriverTest, CtfStepsWithoutCtf) {
  open_output();
  // The steps below are meant to do nothing exactly when this is null, so the test stops here if
  // it is not.
  ASSERT_EQ(ctf_output_dict, nullptr);
  testing::internal::CaptureStderr();
  lang_ctf_errs_warnings(nullptr);
  lang_write_ctf(false);
  lang_write_ctf_late();
  lang_ctf_acquire_strings(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Not even an empty .ctf section may be added to the output by these calls.
  EXPECT_EQ(zorv_get_section_by_name(link_info.output_zorv, ".ctf"), nullptr);
}

} // namespace
