// The statement tree: walkers, lookups, output-section statements, memory
// regions and their report, the statement-list stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "linker/qk.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"

namespace {

// A fresh tree for every test; the object stacks are given back afterwards.
class StatementTree : public ::testing::Test {
protected:
  // The order matters: the two lists must be empty and self-consistent before lang_init builds the
  // first statements. program_name is set because the expected diagnostics below begin with it, as
  // in "qk: internal error".
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    // An empty list is a null head with the tail pointing at that head, so the first append writes
    // through the tail into head. The tail must hold the address of this very variable.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
  }
  // lang_finish runs while the object stacks still exist, and the stacks are freed after it.
  // Resetting both lists then keeps entries made by this test from reaching the next one.
  void TearDown() override {
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
  }
};

// The statements a walk visits, recorded by kind and a tag.
std::vector<std::string> visited;
// Produces tags such as "7:a.o" for an input file and "9:.text" for an output section. The marker
// made by lang_init has a null filename, which std::string cannot be built from, so it is recorded
// as a bare "7". The vector is shared, so a test must clear it before walking.
void record_visit(lang_statement_union_type *s) {
  std::string tag = std::to_string(s->header.kind);
  if (s->header.kind == lang_input_statement_enum && s->input_statement.filename != nullptr)
    tag += ":" + std::string(s->input_statement.filename);
  if (s->header.kind == lang_output_section_statement_enum)
    tag += ":" + std::string(s->output_section_statement.name);
  visited.push_back(tag);
}

// Puts the statement on two structures at once: new_stat appends it to the given list, and the
// lines below link it by hand onto the chain of input files. It joins that chain even when real is
// false, which lets a test check that walkers filter on the flag. The name is kept as a pointer
// and must outlive the statement.
lang_input_statement_type *add_input(lang_statement_list_type *list, const char *name, bool real) {
  auto *f = new_stat<lang_input_statement_type>(lang_input_statement_enum, list);
  f->filename = name;
  f->flags.real = real;
  *input_statement_chain.tail = f;
  // The tail moves to the new statement's own link field, so the next call appends after it rather
  // than overwriting the entry just stored.
  input_statement_chain.tail = &f->next_real_file;
  return f;
}

TEST_F(StatementTree, InitMakesTheMarkerAndTheAbsoluteSection) {
  // SetUp has already built a tree with default flags, so it is torn down here and lang_init is
  // run again with input flags chosen by the test.
  lang_finish();
  object_stack_free(&stat_obstack, nullptr);
  object_stack_free(&trie_obstack, nullptr);
  input_flags = {};
  input_flags.as_needed = 1;
  input_flags.whole_archive = 1;
  input_flags.maybe_archive = 1; // not one of the copied attributes
  lang_has_input_file = false;
  lang_init(false);

  ASSERT_NE(first_input_statement, nullptr);
  EXPECT_EQ(root_statement_list.head,
            reinterpret_cast<lang_statement_union_type *>(first_input_statement));
  EXPECT_EQ(first_input_statement->filename, nullptr);
  EXPECT_TRUE(first_input_statement->flags.as_needed);
  EXPECT_TRUE(first_input_statement->flags.whole_archive);
  // search_dirs was cleared with the other flags above, so a true value here must come from
  // lang_init itself and not from input_flags.
  EXPECT_TRUE(first_input_statement->flags.search_dirs);
  EXPECT_FALSE(first_input_statement->flags.maybe_archive);
  EXPECT_FALSE(first_input_statement->flags.real);
  EXPECT_EQ(input_statement_chain.head, first_input_statement);
  EXPECT_TRUE(lang_has_input_file);

  ASSERT_NE(abs_output_section, nullptr);
  EXPECT_STREQ(abs_output_section->name, "*ABS*");
  EXPECT_EQ(abs_output_section->zorv_section, zorv_abs_section_ptr);
  // Fixes the start of a fresh root list: the marker first, the absolute section directly after
  // it. The walker test relies on this order for its first two entries.
  EXPECT_EQ(first_input_statement->header.next,
            reinterpret_cast<lang_statement_union_type *>(abs_output_section));
  EXPECT_EQ(output_section_chain.head, abs_output_section);
  EXPECT_EQ(current_statement_list, &root_statement_list);
}

// The object-only pass starts a new tree but keeps what the first pass
// allocated (its statements are still read).
TEST_F(StatementTree, SecondPassKeepsTheObjectStacks) {
  // Stands for a statement left over from the first pass; the pointer is used again after the tree
  // has been replaced.
  lang_input_statement_type *old = add_input(current_statement_list, "first-pass.o", true);
  lang_finish();
  lang_init(true);
  // Checked before the filename is read, since reading through the pointer is valid only while the
  // stack still holds that memory.
  EXPECT_TRUE(object_stack_contains(&stat_obstack, old));
  EXPECT_STREQ(old->filename, "first-pass.o");
  // The chain now begins at the new marker and, by the next check, ends there, so the earlier file
  // cannot be reached from the new tree although its memory remains.
  EXPECT_EQ(input_statement_chain.head, first_input_statement) << "new chains";
  EXPECT_EQ(first_input_statement->next_real_file, nullptr);
  EXPECT_EQ(root_statement_list.head,
            reinterpret_cast<lang_statement_union_type *>(first_input_statement));
  EXPECT_NE(first_input_statement, old);
}

// The walk visits each statement before its children, skips the children of
// disabled output sections and visits the constructors list at its marker.
TEST_F(StatementTree, WalkerOrder) {
  add_input(current_statement_list, "a.o", true);

  auto *group =
      new_stat<lang_group_statement_type>(lang_group_statement_enum, current_statement_list);
  lang_list_init(&group->children);
  add_input(&group->children, "b.o", true);

  // A lookup with create set to 1 also appends the new section to the current statement list, so
  // .text follows the group without a separate append.
  lang_output_section_statement_type *text = lang_output_section_statement_lookup(".text", 0, 1);
  auto *wild = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &text->children);
  lang_list_init(&wild->children);
  new_stat<lang_input_section_type>(lang_input_section_enum, &wild->children);

  lang_output_section_statement_type *gone =
      lang_output_section_statement_lookup(".gone", lang_constraint_only_if_ro, 1);
  new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum, &gone->children);
  // Disabled after its child was added, so there is a real child for the walk to skip. The section
  // itself is still expected in the result.
  gone->constraint = lang_constraint_disabled;

  new_statement(lang_constructors_statement_enum, sizeof(lang_statement_header_type),
                current_statement_list);
  // This goes on constructor_list, not on the current list. The walk reaches it through the
  // constructors marker, so its tag comes between those of the marker and the fill statement.
  new_stat<lang_data_statement_type>(lang_data_statement_enum, &constructor_list);
  new_stat<lang_fill_statement_type>(lang_fill_statement_enum, current_statement_list);

  visited.clear();
  lang_for_each_statement(record_visit);
  // Read with the setup above: marker 7, absolute section, a.o, group 4 with b.o inside, .text
  // with wild rule 14 and its input section 5, then .gone without its assignment, constructors
  // marker 15, data 2 from the constructors list, and fill 3.
  const std::vector<std::string> expected = {
      "7", "9:*ABS*", "7:a.o", "4", "7:b.o", "9:.text", "14", "5", "9:.gone", "15", "2", "3",
  };
  EXPECT_EQ(visited, expected);
}

TEST_F(StatementTree, WalkersStopOnKindsOutsideTheTree) {
  // One kind is a named enumerator that the walker does not accept as a statement, the other a
  // number cast into the enum. Both must end in the internal error rather than be passed over.
  const lang_statement_enum bad_kinds[] = {lang_input_matcher_enum,
                                           static_cast<lang_statement_enum>(17)};
  for (lang_statement_enum kind : bad_kinds) {
    // Inside a group, so the walk has to descend to meet it.
    lang_statement_list_type list;
    lang_list_init(&list);
    auto *group = new_stat<lang_group_statement_type>(lang_group_statement_enum, &list);
    lang_list_init(&group->children);
    new_statement(kind, sizeof(lang_input_matcher_type), &group->children);
    // The walk ends the process with status 1, so EXPECT_EXIT runs it in a child process and the
    // loop can go on to the next kind. The number in the message is matched as digits of any
    // value.
    EXPECT_EXIT(lang_for_each_statement_worker(record_visit, list.head),
                ::testing::ExitedWithCode(1), "qk: internal error qklang [0-9]+\n")
        << kind;
  }
}

std::vector<std::string> input_names;
// Builds a string from filename without a null check. That works because the nameless marker from
// lang_init has its real flag unset, and the walkers under test must not pass it on.
void record_input(lang_input_statement_type *f) {
  input_names.push_back(f->filename);
}

TEST_F(StatementTree, InputAndLoadedChainsShowRealFilesOnly) {
  lang_input_statement_type *a = add_input(current_statement_list, "a.o", true);
  add_input(current_statement_list, "marker", false);
  lang_input_statement_type *c = add_input(current_statement_list, "c.o", true);

  input_names.clear();
  lang_for_each_input_statement(record_input);
  EXPECT_EQ(input_names, (std::vector<std::string>{"a.o", "c.o"}));

  // Load order differs from creation order.
  *loaded_file_chain.tail = c;
  // Loaded files are linked through next_loaded, a different field from the next_real_file used by
  // add_input. One statement can therefore sit on both chains in different positions.
  loaded_file_chain.tail = &c->next_loaded;
  *loaded_file_chain.tail = a;
  loaded_file_chain.tail = &a->next_loaded;
  input_names.clear();
  lang_for_each_loaded_file(record_input);
  EXPECT_EQ(input_names, (std::vector<std::string>{"c.o", "a.o"}));
}

TEST_F(StatementTree, FindBeforeNextInputStatement) {
  // point; assignment; group { wild { section }; input "in-group" }; input "last"
  lang_input_statement_type *point = add_input(current_statement_list, "point", true);
  auto *assign = new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum,
                                                          current_statement_list);
  auto *group =
      new_stat<lang_group_statement_type>(lang_group_statement_enum, current_statement_list);
  lang_list_init(&group->children);
  auto *wild = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &group->children);
  lang_list_init(&wild->children);
  new_stat<lang_input_section_type>(lang_input_section_enum, &wild->children);
  lang_input_statement_type *in_group = add_input(&group->children, "in-group", true);
  lang_input_statement_type *last = add_input(current_statement_list, "last", true);

  // Views any concrete statement as the union type that the search takes and returns, so that
  // addresses can be compared directly.
  auto as_statement = [](auto *s) { return reinterpret_cast<lang_statement_union_type *>(s); };

  // After the point, the next input file sits inside the group, after the wild rule.
  lang_statement_union_type **link = find_before_next_input_statement(as_statement(point));
  EXPECT_EQ(*link, as_statement(in_group));
  // The result is the address of a link, not a statement, so a caller could insert by writing
  // through it. The search passes the assignment, enters the group and steps over the wild rule's
  // children; the link found is the one leaving the wild rule, not one inside it.
  EXPECT_EQ(link, &wild->header.next);
  (void)assign;

  // After the group's input, the next one is "last", right after the group.
  link = find_before_next_input_statement(as_statement(in_group));
  // The search does not climb out of the list it starts in: from the group's last member it stops
  // at the group's null end link, although "last" follows in the outer list.
  EXPECT_EQ(link, &in_group->header.next) << "end of the group's list";
  link = find_before_next_input_statement(as_statement(group));
  // Starting from the group itself, the search begins after it and does not look at its children,
  // otherwise "in-group" would be found again.
  EXPECT_EQ(link, &group->header.next);
  EXPECT_EQ(*link, as_statement(last));

  // Nothing after the last: the final null link of the list.
  link = find_before_next_input_statement(as_statement(last));
  // Even without a match the result is a usable link address, which holds null, rather than a null
  // result.
  EXPECT_EQ(link, &last->header.next);
  EXPECT_EQ(*link, nullptr);

  // A group that starts with an input file: the link is the group's head.
  auto *group2 =
      new_stat<lang_group_statement_type>(lang_group_statement_enum, current_statement_list);
  lang_list_init(&group2->children);
  lang_input_statement_type *first_in_group2 = add_input(&group2->children, "g2", true);
  link = find_before_next_input_statement(as_statement(last));
  // No statement comes before "g2" inside its group, so the link that leads to it is the list head
  // instead of some statement's next field.
  EXPECT_EQ(link, &group2->children.head);
  EXPECT_EQ(*link, as_statement(first_in_group2));
}

TEST_F(StatementTree, OutputSectionLookupAndConstraints) {
  lang_output_section_statement_type *ro =
      lang_output_section_statement_lookup(".data", lang_constraint_only_if_ro, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->header.kind, lang_output_section_statement_enum);
  EXPECT_EQ(ro->block_value, 1u);
  // Both child lists must start with the tail at their own head, or the first append would write
  // through an unset pointer.
  EXPECT_EQ(ro->children.tail, &ro->children.head);
  EXPECT_EQ(ro->sort_children.tail, &ro->sort_children.head);
  // The absolute section made by lang_init is already on the output-section chain, so the first
  // section a test creates has it as predecessor.
  EXPECT_EQ(ro->prev_os, abs_output_section);
  EXPECT_FALSE(ro->dup_output);
  EXPECT_EQ(*current_statement_list->tail, nullptr);
  // The new statement is also the last one in the current list: the tail points at its next link,
  // and that link is null.
  EXPECT_EQ(current_statement_list->tail, &ro->header.next);

  lang_output_section_statement_type *rw =
      lang_output_section_statement_lookup(".data", lang_constraint_only_if_rw, 1);
  ASSERT_NE(rw, nullptr);
  EXPECT_NE(rw, ro) << "two constraints, two statements";
  EXPECT_EQ(rw->prev_os, ro);
  EXPECT_EQ(ro->next_os, rw);
  EXPECT_STREQ(rw->name, ".data");

  struct lookup_case {
    int32_t constraint;
    int create;
    lang_output_section_statement_type *expected;
  };
  // With create 0 a missing constraint gives null and makes nothing. With create 1 an existing
  // match is returned unchanged, so the last row yields rw and not a third .data.
  const lookup_case finds[] = {
      {lang_constraint_only_if_ro, 0, ro},   {lang_constraint_only_if_rw, 0, rw},
      {lang_constraint_none, 0, ro}, // the first that is not disabled
      {lang_constraint_special, 0, nullptr}, {lang_constraint_only_if_rw, 1, rw},
  };
  for (const lookup_case &c : finds)
    EXPECT_EQ(lang_output_section_statement_lookup(".data", c.constraint, c.create), c.expected)
        << c.constraint << "/" << c.create;

  ro->constraint = lang_constraint_disabled;
  EXPECT_EQ(lang_output_section_statement_lookup(".data", 0, 0), rw) << "disabled ones are passed";
  EXPECT_EQ(lang_output_section_statement_lookup(".nothing", 0, 0), nullptr);

  // SPECIAL and create 2 always make a new statement marked as a duplicate.
  lang_output_section_statement_type *special =
      lang_output_section_statement_lookup(".data", lang_constraint_special, 1);
  // The .data entries are now ro (disabled), rw, special and again, in that order. The plain
  // lookup at the end skips ro and stops at rw, so the later duplicate does not hide the older
  // statement.
  lang_output_section_statement_type *again = lang_output_section_statement_lookup(".data", 0, 2);
  EXPECT_NE(special, rw);
  EXPECT_NE(again, special);
  EXPECT_TRUE(special->dup_output);
  EXPECT_TRUE(again->dup_output);
  EXPECT_EQ(again->prev_os, special);
  EXPECT_EQ(lang_output_section_statement_lookup(".data", lang_constraint_special, 0), special);
  EXPECT_EQ(lang_output_section_statement_lookup(".data", 0, 0), rw);
}

// Many names and duplicates: the table grows, and every statement is still
// found by its name and constraint, the oldest first.
TEST_F(StatementTree, OutputSectionTableGrowth) {
  // All names are stored before the first lookup, so the vector does not grow afterwards and the
  // c_str pointers handed to the lookups stay valid.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back(".s" + std::to_string(i));
  std::vector<lang_output_section_statement_type *> ro, rw;
  for (const std::string &n : names)
    ro.push_back(lang_output_section_statement_lookup(n.c_str(), lang_constraint_only_if_ro, 1));
  // The second round starts after all 300 names exist, so each duplicate is added to a table that
  // already holds its first entry and many others.
  for (const std::string &n : names)
    rw.push_back(lang_output_section_statement_lookup(n.c_str(), lang_constraint_only_if_rw, 1));
  for (size_t i = 0; i < names.size(); ++i) {
    const char *n = names[i].c_str();
    EXPECT_EQ(lang_output_section_statement_lookup(n, lang_constraint_only_if_ro, 0), ro[i]) << n;
    EXPECT_EQ(lang_output_section_statement_lookup(n, lang_constraint_only_if_rw, 0), rw[i]) << n;
    // Constraint 0 accepts both statements of a name, so the answer shows their order: the ro one
    // was made first and must still come first after growth.
    EXPECT_EQ(lang_output_section_statement_lookup(n, 0, 0), ro[i]) << n;
  }
  // The chain holds every statement in creation order.
  size_t count = 0;
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os)
    ++count;
  // 601 entries: two for each of the 300 names, plus the absolute section from lang_init.
  EXPECT_EQ(count, 1 + 2 * names.size());
}

TEST_F(StatementTree, StatementListStackHoldsTenLists) {
  // One list more than the stack can hold, so that the eleventh push can be tried.
  lang_statement_list_type lists[11];
  for (lang_statement_list_type &l : lists)
    lang_list_init(&l);
  for (int i = 0; i < 10; ++i)
    push_stat_ptr(&lists[i]);
  EXPECT_EQ(current_statement_list, &lists[9]);
  // The failing push happens in a child process, so the stack here still holds its ten entries and
  // can be unwound below.
  EXPECT_EXIT(push_stat_ptr(&lists[10]), ::testing::ExitedWithCode(1),
              "qk: internal error: aborting at qklang:[0-9]+ in void "
              "push_stat_ptr\\(lang_statement_list_type \\*\\)\n"
              "qk: please report this bug\n");
  for (int i = 9; i >= 0; --i) {
    pop_stat_ptr();
    // Each pop brings back the list that was current before the matching push: after the first pop
    // that is lists[8], and after the tenth the root list.
    EXPECT_EQ(current_statement_list, i == 0 ? &root_statement_list : &lists[i - 1]);
  }
  EXPECT_EXIT(pop_stat_ptr(), ::testing::ExitedWithCode(1),
              "aborting at qklang:[0-9]+ in void pop_stat_ptr\\(void\\)\n");
}

TEST_F(StatementTree, OutputFileName) {
  struct name_case {
    std::vector<std::pair<const char *, bool>> calls; // name, from a script
    const char *expected;
  };
  // A name not from a script replaces whatever was set before. A script's name is taken only while
  // no name is set, so "second.out" loses to "first.out" while "two.out" replaces "one.out".
  const name_case cases[] = {
      {{{"script.out", true}, {"cmd.out", false}}, "cmd.out"},
      {{{"cmd.out", false}, {"script.out", true}}, "cmd.out"},
      {{{"first.out", true}, {"second.out", true}}, "first.out"},
      {{{"one.out", false}, {"two.out", false}}, "two.out"},
  };
  // Within the child, the list's tail points at the next field of the statement just appended, so
  // subtracting that field's offset gives the start of the statement. The pattern then checks the
  // global name, the statement's copy of it and its kind, 10.
  for (const name_case &c : cases) {
    // Each case is a fresh process as far as the name is concerned.
    EXPECT_EXIT(
        {
          for (const auto &call : c.calls)
            lang_set_output_file_name(call.first, call.second);
          lang_add_output_statement();
          auto *s = reinterpret_cast<lang_output_statement_type *>(
              reinterpret_cast<char *>(current_statement_list->tail) -
              offsetof(lang_output_statement_type, header.next));
          fprintf(stderr, "%s %s %d", output_filename, s->name, s->header.kind);
          _exit(0); // no exit-time checks of the parent's state
        },
        ::testing::ExitedWithCode(0), std::string(c.expected) + " " + c.expected + " 10");
  }
}

// ---------------------------------------------------------------------------
// Memory regions

TEST_F(StatementTree, RegionsAreFoundByNameAndAlias) {
  lang_memory_region_type *rom = lang_memory_region_lookup("rom", true);
  lang_memory_region_type *ram = lang_memory_region_lookup("ram", true);
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(rom->origin, 0u);
  // A new region starts at address 0 with the largest possible length, so it sets no practical
  // limit until a caller stores real values.
  EXPECT_EQ(rom->length, ~zorv_size_type(0));
  EXPECT_EQ(memory_region_list.head, rom);
  EXPECT_EQ(rom->next, ram);

  char alias[] = "text_region";
  lang_memory_region_alias(alias, "rom");
  alias[0] = 'X'; // the alias was copied
  lang_memory_region_alias("data_region", "ram");
  EXPECT_EQ(lang_memory_region_lookup("text_region", false), rom);
  EXPECT_EQ(lang_memory_region_lookup("data_region", false), ram);
  // The region's own name is the first node of its name list and an alias is linked behind it,
  // which is why both names lead to the same region.
  EXPECT_STREQ(rom->name_list.name, "rom");
  ASSERT_NE(rom->name_list.next, nullptr);
  EXPECT_STREQ(rom->name_list.next->name, "text_region");
  // A null name gives null even with create set, so callers can pass an absent name without making
  // a region.
  EXPECT_EQ(lang_memory_region_lookup(nullptr, true), nullptr);
}

TEST_F(StatementTree, RegionWarnings) {
  lang_memory_region_lookup("rom", true);
  struct warn_case {
    const char *name;
    bool create;
    const char *message; // empty: none
  };
  // The rows depend on the state left by earlier calls. Asking to create "rom" again warns but
  // returns the existing region. Asking for "flash" without create warns and still makes it, while
  // "*default*" is made silently.
  const warn_case cases[] = {
      {"rom", true, "qk:: warning: redeclaration of memory region `rom'\n"},
      {"rom", false, ""},
      {"flash", false, "qk:: warning: memory region `flash' not declared\n"},
      {"*default*", false, ""},
  };
  for (const warn_case &c : cases) {
    ::testing::internal::CaptureStderr();
    lang_memory_region_type *r = lang_memory_region_lookup(c.name, c.create);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.name;
    ASSERT_NE(r, nullptr);
    // For "flash" this second lookup must find the region made by the first one, so a missing
    // region does not turn into several.
    EXPECT_EQ(lang_memory_region_lookup(c.name, false), r) << "made or found once";
  }
}

TEST_F(StatementTree, RegionAliasErrors) {
  lang_memory_region_lookup("rom", true);
  lang_memory_region_alias("boot", "rom");
  struct alias_case {
    const char *alias;
    const char *region;
    const char *message;
  };
  // The default region is refused on either side of an alias. A new alias may match neither an
  // earlier alias, as with "boot", nor a region's own name, as with "rom". The target region must
  // already exist and is not created on demand.
  const alias_case cases[] = {
      {"x", "*default*", "qk:: error: alias for default memory region\n"},
      {"*default*", "rom", "qk:: error: alias for default memory region\n"},
      {"boot", "rom", "qk:: error: redefinition of memory region alias `boot'\n"},
      {"rom", "rom", "qk:: error: redefinition of memory region alias `rom'\n"},
      {"y", "flash", "qk:: error: memory region `flash' for alias `y' does not exist\n"},
  };
  for (const alias_case &c : cases)
    EXPECT_EXIT(lang_memory_region_alias(c.alias, c.region), ::testing::ExitedWithCode(1),
                c.message)
        << c.alias << " -> " << c.region;
}

TEST_F(StatementTree, RegionAttributeLetters) {
  struct flag_case {
    const char *letters;
    int invert;
    flagword flags;
    flagword not_flags;
  };
  // Letters go to flags or, when inverted, to not_flags, and '!' switches between the two for the
  // letters after it. In "w!x!a" with invert 1, w goes to not_flags, x to flags and a to not_flags
  // again. Case makes no difference.
  const flag_case cases[] = {
      {"rx!w", 0, SEC_READONLY | SEC_CODE, SEC_DATA},
      {"RX!W", 0, SEC_READONLY | SEC_CODE, SEC_DATA},
      {"ail", 0, SEC_ALLOC | SEC_LOAD, 0},
      {"w", 1, 0, SEC_DATA},
      {"w!x!a", 1, SEC_CODE, SEC_DATA | SEC_ALLOC},
      {"", 0, 0, 0},
  };
  for (const flag_case &c : cases) {
    // Value-initialised for each row, so both flag words start at zero and no bits carry over from
    // the row before.
    lang_memory_region_type region{};
    lang_set_flags(&region, c.letters, c.invert);
    EXPECT_EQ(region.flags, c.flags) << c.letters;
    EXPECT_EQ(region.not_flags, c.not_flags) << c.letters;
  }
  lang_memory_region_type region{};
  // The valid r is accepted first and the following q ends the process. The message gives the
  // character and its code, 113 in ASCII.
  EXPECT_EXIT(lang_set_flags(&region, "rq", 0), ::testing::ExitedWithCode(1),
              "^qk: invalid character q \\(113\\) in flags\n");
}

std::string print_size(zorv_size_type size) {
  ::testing::internal::CaptureStdout();
  print_region_size(size);
  // Pushes text still held in the stdio buffer out to the captured stream before it is read.
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(RegionSizes, PrintedInTheLargestWholeUnit) {
  struct size_case {
    zorv_size_type size;
    const char *text;
  };
  // A unit is used only if it divides the size exactly: 1536 stays in bytes, 2048 becomes 2 KB,
  // and 1 GB plus 1 MB prints as 1025 MB. Zero is divisible by every unit but must print as B. The
  // last value has 20 digits and widens the column instead of being cut.
  const size_case cases[] = {
      {0, "          0 B"},
      {1536, "       1536 B"},
      {2048, "         2 KB"},
      {256ull << 20, "       256 MB"},
      {3ull << 30, "         3 GB"},
      {(1ull << 30) + (1ull << 20), "      1025 MB"},
      {~zorv_size_type(0), " 18446744073709551615 B"},
  };
  for (const size_case &c : cases)
    EXPECT_EQ(print_size(c.size), c.text) << c.size;
}

TEST_F(StatementTree, MemoryUsageReport) {
  lang_memory_region_type *rom = lang_memory_region_lookup("rom", true);
  rom->origin = 0x1000;
  rom->length = 256 << 10;
  // current is an address, so the used size is its distance from origin: 1536 bytes. Of 262144
  // bytes that is 0.586 percent, printed as 0.59%.
  rom->current = 0x1000 + 1536;
  // The catch-all region is skipped by its name wherever it stands.
  lang_memory_region_type *def = lang_memory_region_lookup("*default*", false);
  // A nonzero use, so the region would show up in the report if it were not skipped.
  def->current = 12345;
  lang_memory_region_type *ram = lang_memory_region_lookup("ram", true);
  ram->origin = 0;
  // With a length of zero no percentage can be computed, so the expected line for this region ends
  // after the size column.
  ram->length = 0;
  ram->current = 0;
  lang_memory_region_type *big = lang_memory_region_lookup("big", true);
  big->origin = 0;
  // The ull suffix makes the shift 64 bits wide; 4 GB does not fit in 32 bits. 3 GB used out of 4
  // GB gives the expected 75.00%.
  big->length = 4ull << 30;
  big->current = 3ull << 30;

  ::testing::internal::CaptureStdout();
  lang_print_memory_usage();
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Memory region         Used Size  Region Size  %age Used\n"
            "             rom:        1536 B       256 KB      0.59%\n"
            "             ram:           0 B          0 B\n"
            "             big:          3 GB         4 GB     75.00%\n");
}

// The heading is printed even when the region list is empty, with no lines after it.
TEST_F(StatementTree, MemoryUsageReportWithoutRegions) {
  ::testing::internal::CaptureStdout();
  lang_print_memory_usage();
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Memory region         Used Size  Region Size  %age Used\n");
}

} // namespace
