/*
 * Checks the linker's shared helpers on small hand-built links: which of two duplicate sections
 * survives, where symbols go when layout drops their section, how common and section start symbols
 * become defined, which version script node decides a name, and which targets use the generic
 * operations. Many tests walk a table of rows, usually with fresh objects per row so that nothing
 * carries over. services_link supplies the output file, callbacks and hash table; what the
 * callbacks record ends up behind reports(), which outlives a single link. No complete link is
 * run, so the tests set output sections, offsets and symbol entries by hand before calling a
 * helper.
 */
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "utility/fnmatch.h"

#include "final_link_fixture.h"
#include "section_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace final_link_fixture;

namespace {

// A link whose output is an in-memory file of the made-up format with a
// generic link hash table.
struct services_link {
  zorv_target target = make_link_target();
  zorv_link_callbacks callbacks = recording_callbacks();
  zorv_link_info info{};
  // Must stay below target, whose address it is given: members are built in this order and
  // destroyed in reverse, so the file is gone before its target is.
  file_handle output = section_fixture::new_file(&target, write_direction, "out");

  services_link() {
    // The report list is shared by successive links, so without this a row would also count the
    // messages of the row before it.
    reports().clear();
    info.callbacks = &callbacks;
    info.output_zorv = output.get();
    info.hash = _zorv_generic_link_hash_table_create(output.get());
  }
  ~services_link() {
    // The destructor body runs before the members are destroyed, so the output file that the table
    // is freed through still exists here. The null check covers a table that could not be created.
    if (info.hash != nullptr) info.hash->hash_table_free(output.get());
  }

  // Creates the entry if the name is new, so a test that wants a name to be absent must not call
  // this. A second call with the same name finds the entry set up earlier, which the checks after
  // a helper has run depend on.
  zorv_link_hash_entry *entry(const char *name) {
    return zorv_link_hash_lookup(info.hash, name, true, true, false);
  }
};

// ---------------------------------------------------------------------------
// Duplicate sections

TEST(LinkerServicesDuplicates, EachKindReportsAndDiscards) {
  struct row {
    const char *what;
    flagword kind;
    std::vector<uint8_t> kept_bytes, new_bytes;
    // The first two say whether SEC_HAS_CONTENTS stays set on the section; the third marks the
    // kept section's file with FILE_PLUGIN, which in the rows below silences the size and contents
    // comparisons.
    bool kept_has_contents, new_has_contents, kept_is_ir;
    const char *message; // null: none
    char about;          // 'k' the kept section, 'n' the new one
  };
  // These are the unexpanded formats, since the recorded reports are compared by format and by
  // pointer arguments, not by finished text.
  const char *ignoring = "%pB: ignoring duplicate section `%pA'\n";
  const char *size = "%pB: duplicate section `%pA' has different size\n";
  const char *contents = "%pB: duplicate section `%pA' has different contents\n";
  const char *unreadable = "%pB: could not read contents of section `%pA'\n";
  const flagword discard = SEC_LINK_DUPLICATES_DISCARD, one_only = SEC_LINK_DUPLICATES_ONE_ONLY,
                 same_size = SEC_LINK_DUPLICATES_SAME_SIZE,
                 same_contents = SEC_LINK_DUPLICATES_SAME_CONTENTS;
  // The kinds differ in how much they compare. For same size, {1, 2} against {3, 4} is silent
  // because the bytes don't count, while {1, 2} against {1, 2, 3} is reported. For same contents,
  // a size difference is reported as such and not as differing bytes. If just one side lacks
  // contents, the message names that side; if both lack them, nothing is said.
  const std::vector<row> rows = {
      {"discard is silent", discard, {1, 2}, {1, 2, 3}, true, true, false, nullptr, 'n'},
      {"one only", one_only, {1}, {1}, true, true, false, ignoring, 'n'},
      {"same size, equal", same_size, {1, 2}, {3, 4}, true, true, false, nullptr, 'n'},
      {"same size, differing", same_size, {1, 2}, {1, 2, 3}, true, true, false, size, 'n'},
      {"same size, IR file kept", same_size, {1}, {1, 2}, true, true, true, nullptr, 'n'},
      {"same contents, equal",
       same_contents,
       {1, 2, 3},
       {1, 2, 3},
       true,
       true,
       false,
       nullptr,
       'n'},
      {"same contents, one byte differs",
       same_contents,
       {1, 2, 3},
       {1, 9, 3},
       true,
       true,
       false,
       contents,
       'n'},
      {"same contents, sizes differ",
       same_contents,
       {1, 2},
       {1, 2, 3},
       true,
       true,
       false,
       size,
       'n'},
      {"same contents, IR file kept", same_contents, {1}, {2}, true, true, true, nullptr, 'n'},
      {"same contents, neither has any",
       same_contents,
       {1},
       {2},
       false,
       false,
       false,
       nullptr,
       'n'},
      {"same contents, new has none", same_contents, {1}, {1}, true, false, false, unreadable, 'n'},
      {"same contents, kept has none",
       same_contents,
       {1},
       {1},
       false,
       true,
       false,
       unreadable,
       'k'},
      {"same contents, both empty", same_contents, {}, {}, true, true, false, nullptr, 'n'},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    services_link link;
    input_file a(&link.target, "a.o"), b(&link.target, "b.o");
    asection *kept = a.section(".gnu.linkonce.t.f", r.kept_bytes, SEC_LINK_ONCE | r.kind);
    asection *dup = b.section(".gnu.linkonce.t.f", r.new_bytes, SEC_LINK_ONCE | r.kind);
    // The flag is cleared after the section was made with its bytes, so the size stays as it was.
    // In the two unreadable rows both sizes are 1, hence the message can't come from a size
    // difference.
    if (!r.kept_has_contents) kept->flags &= ~SEC_HAS_CONTENTS;
    if (!r.new_has_contents) dup->flags &= ~SEC_HAS_CONTENTS;
    if (r.kept_is_ir) a.zfile->flags |= FILE_PLUGIN;

    // A list of one element, as the table would hold it for this name: no next node, and the
    // section seen first.
    zorv_already_linked node{nullptr, kept};
    EXPECT_TRUE(_zorv_handle_already_linked(dup, &node, &link.info));
    // A discarded duplicate is sent to the absolute section and remembers the survivor in
    // kept_section. This holds for every row, since a mismatch leads to a message but doesn't save
    // the duplicate.
    EXPECT_EQ(dup->output_section, zorv_abs_section_ptr);
    EXPECT_EQ(dup->kept_section, kept);
    EXPECT_EQ(node.section, kept);
    if (r.message == nullptr) {
      EXPECT_TRUE(reports().empty());
      continue;
    }
    ASSERT_EQ(reports().size(), 1u);
    // The two recorded pointers belong to %pB and %pA in that order: the file that owns the
    // section, then the section itself.
    EXPECT_EQ(reports()[0].format, r.message);
    asection *about = r.about == 'k' ? kept : dup;
    ASSERT_EQ(reports()[0].pointers.size(), 2u);
    EXPECT_EQ(reports()[0].pointers[0], about->owner);
    EXPECT_EQ(reports()[0].pointers[1], about);
  }
}

// The object that link-time optimisation produced takes the place of the IR
// file's copy, but only for the discard kind.
TEST(LinkerServicesDuplicates, LtoOutputReplacesIrCopy) {
  for (flagword kind : {SEC_LINK_DUPLICATES_DISCARD, SEC_LINK_DUPLICATES_ONE_ONLY}) {
    services_link link;
    input_file ir(&link.target, "ir.o"), real(&link.target, "ltrans.o");
    ir.zfile->flags |= FILE_PLUGIN;
    real.zfile->lto_output = 1;
    asection *kept = ir.section(".gnu.linkonce.d.x", {0}, SEC_LINK_ONCE | kind);
    asection *fresh = real.section(".gnu.linkonce.d.x", {0}, SEC_LINK_ONCE | kind);
    zorv_already_linked node{nullptr, kept};
    bool discarded = _zorv_handle_already_linked(fresh, &node, &link.info);
    if (kind == SEC_LINK_DUPLICATES_DISCARD) {
      // A false result means the new section stays in the link. The node now names it, so a third
      // copy would be compared with the real object's section, and its output section is still
      // unset because it was not discarded.
      EXPECT_FALSE(discarded);
      EXPECT_EQ(node.section, fresh);
      EXPECT_EQ(fresh->output_section, nullptr);
    } else {
      EXPECT_TRUE(discarded);
      EXPECT_EQ(node.section, kept);
      EXPECT_EQ(fresh->kept_section, kept);
    }
  }
}

// Walks the table through its whole life: set up, filled by three link-once sections, traversed,
// freed, and finally used once more while it is gone.
TEST(LinkerServicesDuplicates, TableKeepsTheFirstLinkOnceSection) {
  services_link link;
  ASSERT_TRUE(zorv_already_linked_table_init());
  input_file a(&link.target, "a.o"), b(&link.target, "b.o");
  asection *plain = a.section(".text", {1});
  asection *group = a.section(".group", {1}, SEC_LINK_ONCE | SEC_GROUP);
  asection *first = a.section(".gnu.linkonce.t.f", {1}, SEC_LINK_ONCE);
  asection *second = b.section(".gnu.linkonce.t.f", {1}, SEC_LINK_ONCE);
  asection *other = b.section(".gnu.linkonce.t.g", {1}, SEC_LINK_ONCE);

  // Neither section takes part: .text lacks SEC_LINK_ONCE, and .group has it but is also marked
  // SEC_GROUP. Both calls therefore answer that nothing was linked already.
  EXPECT_FALSE(_zorv_generic_section_already_linked(a.zfile.get(), plain, &link.info));
  EXPECT_FALSE(_zorv_generic_section_already_linked(a.zfile.get(), group, &link.info));
  // The lookup yields an entry even for a name without recorded sections, so the list is what has
  // to be empty. These two entries are also part of the count further down.
  EXPECT_EQ(zorv_already_linked_table_lookup(".text")->sections, nullptr);
  EXPECT_EQ(zorv_already_linked_table_lookup(".group")->sections, nullptr);

  // Order matters here: the section offered first is recorded and wins, the second with the same
  // name is discarded in its favour, and a different name starts a list of its own.
  EXPECT_FALSE(_zorv_generic_section_already_linked(a.zfile.get(), first, &link.info));
  EXPECT_TRUE(_zorv_generic_section_already_linked(b.zfile.get(), second, &link.info));
  EXPECT_FALSE(_zorv_generic_section_already_linked(b.zfile.get(), other, &link.info));
  EXPECT_EQ(second->output_section, zorv_abs_section_ptr);
  EXPECT_EQ(second->kept_section, first);
  EXPECT_EQ(first->output_section, nullptr);
  EXPECT_EQ(other->output_section, nullptr);
  zorv_already_linked_entry *entry = zorv_already_linked_table_lookup(".gnu.linkonce.t.f");
  ASSERT_NE(entry->sections, nullptr);
  EXPECT_EQ(entry->sections->section, first);
  // The discarded duplicate is not appended, so the list still has one node.
  EXPECT_EQ(entry->sections->next, nullptr);

  int entries = 0;
  zorv_already_linked_table_traverse(
      [](zorv_already_linked_entry *, void *count) {
        ++*static_cast<int *>(count);
        // Returning true keeps the traversal going; the count would fall short if it stopped
        // early.
        return true;
      },
      &entries);
  EXPECT_EQ(entries, 4); // .text, .group and the two link-once names
  EXPECT_TRUE(reports().empty());
  zorv_already_linked_table_free();

  // Without the table the front end's fatal message ends the run.
  asection *late = b.section(".gnu.linkonce.t.h", {1}, SEC_LINK_ONCE);
  // The recording callback returns instead of exiting, so the call carries on and answers false,
  // as it does for a section that is kept.
  EXPECT_FALSE(_zorv_generic_section_already_linked(b.zfile.get(), late, &link.info));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].format, "%F%P: already_linked_table: %E\n");
}

// ---------------------------------------------------------------------------
// Sections removed by layout

TEST(LinkerServicesNearby, PicksTheNeighbourOfTheSameKind) {
  struct section_case {
    const char *name;
    flagword flags;
    zorv_vma vma;
    char state; // 'k' kept, 'x' excluded but listed, 'r' removed, 's' the removed subject
  };
  struct row {
    const char *what;
    std::vector<section_case> sections;
    zorv_vma address;
    const char *expected;
  };
  // The kinds build on one another: ro adds one flag to data and code adds one to ro. A row can
  // thus make two neighbours differ in a single property and show that this property decides.
  const flagword data = SEC_ALLOC | SEC_LOAD, ro = data | SEC_READONLY, code = ro | SEC_CODE,
                 bss = SEC_ALLOC, tdata = data | SEC_THREAD_LOCAL, note = 0;
  // The rows go from the strongest criterion to the weakest: allocation and thread-local storage,
  // loading, read-only, code, and last the address. A loaded predecessor wins over an unloaded
  // successor even when the removed section was itself unloaded. With neighbours alike, the
  // successor's start is the border: for a successor at 0x3000, address 0x2fff gives "prev" and
  // 0x3000 gives "next". With no usable neighbour the absolute section is the answer.
  const std::vector<row> rows = {
      {"allocated neighbour for an allocated section",
       {{"prev", data, 0x1000, 'k'}, {"s", data, 0x2000, 's'}, {"next", note, 0, 'k'}},
       0x2000,
       "prev"},
      {"allocated successor when the predecessor is not",
       {{"prev", note, 0, 'k'}, {"s", bss, 0x2000, 's'}, {"next", bss, 0x3000, 'k'}},
       0x2000,
       "next"},
      {"loaded predecessor before an unloaded successor",
       {{"prev", data, 0x1000, 'k'}, {"s", bss, 0x2000, 's'}, {"next", bss, 0x3000, 'k'}},
       0x2000,
       "prev"},
      {"thread-local predecessor, ordinary data",
       {{"prev", tdata, 0x1000, 'k'}, {"s", data, 0x2000, 's'}, {"next", data, 0x3000, 'k'}},
       0x2000,
       "next"},
      {"read-only agreement picks the successor",
       {{"prev", ro, 0x1000, 'k'}, {"s", data, 0x2000, 's'}, {"next", data, 0x3000, 'k'}},
       0x2000,
       "next"},
      {"read-only agreement picks the predecessor",
       {{"prev", ro, 0x1000, 'k'}, {"s", ro, 0x2000, 's'}, {"next", data, 0x3000, 'k'}},
       0x2000,
       "prev"},
      {"code agreement",
       {{"prev", code, 0x1000, 'k'}, {"s", code, 0x2000, 's'}, {"next", ro, 0x3000, 'k'}},
       0x2000,
       "prev"},
      {"no code",
       {{"prev", code, 0x1000, 'k'}, {"s", ro, 0x2000, 's'}, {"next", ro, 0x3000, 'k'}},
       0x2000,
       "next"},
      {"alike, address below the successor",
       {{"prev", data, 0x1000, 'k'}, {"s", data, 0x2000, 's'}, {"next", data, 0x3000, 'k'}},
       0x2fff,
       "prev"},
      {"alike, address at the successor",
       {{"prev", data, 0x1000, 'k'}, {"s", data, 0x2000, 's'}, {"next", data, 0x3000, 'k'}},
       0x3000,
       "next"},
      {"excluded and removed neighbours are passed over",
       {{"far", ro, 0x800, 'k'},
        {"prev", data, 0x1000, 'x'},
        {"gone", data, 0x1800, 'r'},
        {"s", ro, 0x2000, 's'},
        {"next", data, 0x3000, 'x'},
        {"after", data, 0x4000, 'k'}},
       0x2000,
       "far"},
      {"only a predecessor", {{"prev", note, 0, 'k'}, {"s", data, 0x2000, 's'}}, 0x2000, "prev"},
      {"only a successor", {{"s", data, 0x2000, 's'}, {"next", note, 0, 'k'}}, 0x2000, "next"},
      {"nothing left", {{"s", data, 0x2000, 's'}, {"other", data, 0x3000, 'x'}}, 0x2000, "*ABS*"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zorv_target target = section_fixture::make_target();
    file_handle output = section_fixture::new_file(&target, write_direction, "out");
    std::vector<asection *> made;
    asection *subject = nullptr;
    for (const section_case &s : r.sections) {
      asection *sec = zorv_make_section_with_flags(output.get(), s.name, s.flags);
      sec->vma = s.vma;
      // An excluded section stays in the output's list, unlike one in state 'r', so the search has
      // to skip it by its flag.
      if (s.state == 'x') sec->flags |= SEC_EXCLUDE;
      if (s.state == 's') subject = sec;
      made.push_back(sec);
    }
    // Removal waits until all sections exist. An unlinked section keeps its own links to its old
    // neighbours, and a subject taken out before "next" was made would have no link to it.
    for (size_t i = 0; i < made.size(); ++i)
      if (r.sections[i].state == 'r' || r.sections[i].state == 's')
        unlink_section(output.get(), made[i]);
    asection *found = zorv_nearby_section(output.get(), subject, r.address);
    // Names are enough to identify the result because they are unique within a row, and they also
    // cover the absolute section, which the row did not make.
    EXPECT_STREQ(found->name, r.expected);
  }
}

// A removed first section whose old successor was removed as well, at the
// end of the list: the search for a successor starts at the list's head.
TEST(LinkerServicesNearby, WithoutPredecessorSearchesFromTheHead) {
  zorv_target target = section_fixture::make_target();
  file_handle output = section_fixture::new_file(&target, write_direction, "out");
  // Stays in the list but is excluded, so it can't serve as the predecessor.
  asection *head = zorv_make_section_with_flags(output.get(), ".comment", SEC_EXCLUDE);
  asection *s = zorv_make_section_with_flags(output.get(), ".data", SEC_ALLOC | SEC_LOAD);
  asection *b = zorv_make_section_with_flags(output.get(), ".sdata", SEC_ALLOC | SEC_LOAD);
  // The order of these three steps creates the case. s is unlinked while b follows it, so s still
  // points to b; b is unlinked as the last section, so its next is null; c is appended only
  // afterwards. Following the old links from s ends at b and never reaches c.
  unlink_section(output.get(), s);
  unlink_section(output.get(), b);
  asection *c = zorv_make_section_with_flags(output.get(), ".bss", SEC_ALLOC);
  // Confirms the list has the intended shape, because the final check would prove nothing about
  // the stale links otherwise.
  ASSERT_EQ(output->sections, head);
  ASSERT_EQ(head->next, c);
  ASSERT_EQ(s->next, b);
  ASSERT_EQ(b->next, nullptr);
  EXPECT_EQ(zorv_nearby_section(output.get(), s, 0), c);
}

TEST(LinkerServicesNearby, SymbolsOfRemovedSectionsMove) {
  services_link link;
  zorv *out = link.output.get();
  asection *text =
      zorv_make_section_with_flags(out, ".text", SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE);
  asection *gone = zorv_make_section_with_flags(out, ".gone", SEC_ALLOC | SEC_LOAD | SEC_READONLY);
  asection *listed =
      zorv_make_section_with_flags(out, ".listed", SEC_ALLOC | SEC_LOAD | SEC_EXCLUDE);
  asection *data = zorv_make_section_with_flags(out, ".data", SEC_ALLOC | SEC_LOAD);
  text->vma = 0x1000;
  gone->vma = 0x1100;
  listed->vma = 0x1800;
  data->vma = 0x2000;
  // gone is both marked as excluded and taken out of the list, while listed has only the mark. The
  // symbols in listed must stay put, which shows that the mark alone is not enough to move them.
  gone->flags |= SEC_EXCLUDE;
  unlink_section(out, gone);

  input_file in(&link.target, "in.o");
  asection *in_gone = in.section(".rodata", {0});
  in_gone->output_section = gone;
  // Stands in for layout, which is not run: the input section begins 0x10 bytes into gone, at
  // address 0x1110.
  in_gone->output_offset = 0x10;
  asection *in_listed = in.section(".rodata.1", {0});
  in_listed->output_section = listed;
  asection *in_data = in.section(".data", {0});
  in_data->output_section = data;

  struct row {
    const char *name;
    zorv_link_hash_type type;
    asection *section;
    zorv_vma value;
    asection *expected_section;
    zorv_vma expected_value;
  };
  // A moved symbol keeps its address and gets a new base. "moved" lies at 0x1100 + 0x10 + 4 =
  // 0x1114, and relative to .text at 0x1000 that is 0x114; "weak_moved" gives 0x118 in the same
  // way. The target is .text because .listed is passed over as excluded and .text, unlike .data,
  // is read-only as .gone was.
  const std::vector<row> rows = {
      {"moved", zorv_link_hash_defined, in_gone, 4, text, 0x114},
      {"weak_moved", zorv_link_hash_defweak, in_gone, 8, text, 0x118},
      {"in_listed", zorv_link_hash_defined, in_listed, 4, in_listed, 4},
      {"in_data", zorv_link_hash_defined, in_data, 4, in_data, 4},
  };
  for (const row &r : rows) {
    zorv_link_hash_entry *h = link.entry(r.name);
    h->type = r.type;
    h->u.def.section = r.section;
    h->u.def.value = r.value;
  }
  // An undefined symbol has no section to look at, so the pass over the table must leave its type
  // and owner alone.
  zorv_link_hash_entry *undef = link.entry("undef");
  undef->type = zorv_link_hash_undefined;
  undef->u.undef.owner = in.zfile.get();

  _zorv_fix_excluded_sec_syms(out, &link.info);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    zorv_link_hash_entry *h = link.entry(r.name);
    // A weak definition has to remain weak after the move; only section and value may change.
    EXPECT_EQ(h->type, r.type);
    EXPECT_EQ(h->u.def.section, r.expected_section);
    EXPECT_EQ(h->u.def.value, r.expected_value);
  }
  EXPECT_EQ(undef->type, zorv_link_hash_undefined);
  EXPECT_EQ(undef->u.undef.owner, in.zfile.get());
}

// ---------------------------------------------------------------------------
// Common, start and stop symbols

TEST(LinkerServicesCommon, AllocatesAtTheAlignedEnd) {
  // The first three groups of fields are the state before the call: the section's size and
  // alignment, then the symbol's. The last three are the symbol's offset and the section's size
  // and alignment afterwards. Alignments are powers of two, so 3 means 8 bytes.
  struct row {
    zorv_size_type section_size;
    uint32_t section_power;
    zorv_size_type size;
    uint32_t power;
    zorv_vma value;
    zorv_size_type new_size;
    uint32_t new_power;
  };
  // The offset is the old size rounded up to the symbol's alignment, and the new size is that
  // offset plus the symbol's size. In the first row 4 rounds up to 8, and 8 + 8 gives 16. In the
  // fourth, 20 is already a multiple of 4, so the symbol goes there and the section ends at 24,
  // keeping its power of 4.
  const std::vector<row> rows = {
      {4, 0, 8, 3, 8, 16, 3},    // rounded up to the alignment
      {8, 0, 8, 3, 8, 16, 3},    // already aligned
      {5, 0, 3, 0, 5, 8, 0},     // alignment 1
      {20, 4, 4, 2, 20, 24, 4},  // the section's larger alignment stays
      {0, 0, 100, 4, 0, 100, 4}, // an empty section
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "section size " << r.section_size << ", common size " << r.size);
    services_link link;
    input_file in(&link.target, "in.o");
    // Starts with two flags that must both be gone afterwards, as the check for exactly SEC_ALLOC
    // at the end of the loop shows.
    asection *common =
        zorv_make_section_with_flags(in.zfile.get(), "COMMON", SEC_IS_COMMON | SEC_HAS_CONTENTS);
    common->size = r.section_size;
    common->alignment_power = r.section_power;
    zorv_link_hash_entry *h = link.entry("c");
    // Set before the symbol changes its type, to show that the conversion keeps the reference
    // marks.
    h->ref_by_regular = 1;
    h->type = zorv_link_hash_common;
    // Comes from the hash table's own memory, so the test doesn't free it separately.
    h->u.c.p = static_cast<zorv_link_hash_common_entry *>(
        zorv_hash_allocate(&link.info.hash->table, sizeof(zorv_link_hash_common_entry)));
    h->u.c.p->alignment_power = r.power;
    h->u.c.p->section = common;
    h->u.c.size = r.size;

    EXPECT_TRUE(_zorv_generic_define_common_symbol(link.output.get(), &link.info, h));
    EXPECT_EQ(h->type, zorv_link_hash_defined);
    EXPECT_TRUE(h->ref_by_regular);
    EXPECT_EQ(h->u.def.section, common);
    EXPECT_EQ(h->u.def.value, r.value);
    EXPECT_EQ(common->size, r.new_size);
    EXPECT_EQ(common->alignment_power, r.new_power);
    EXPECT_EQ(common->flags, SEC_ALLOC);
  }
}

// A size that would wrap the section around is refused, and nothing changes.
TEST(LinkerServicesCommon, SizeBeyondTheAddressSpaceIsRefused) {
  services_link link;
  input_file in(&link.target, "in.o");
  asection *common = zorv_make_section_with_flags(in.zfile.get(), "COMMON", SEC_IS_COMMON);
  // The size is 16 short of wrapping to zero, so adding 0x100 would wrap around to 0xf0. With an
  // alignment power of 0 no rounding is involved, and the overflow comes from the addition alone.
  common->size = ~zorv_size_type(0) - 15;
  zorv_link_hash_entry *h = link.entry("huge");
  h->type = zorv_link_hash_common;
  h->u.c.p = static_cast<zorv_link_hash_common_entry *>(
      zorv_hash_allocate(&link.info.hash->table, sizeof(zorv_link_hash_common_entry)));
  h->u.c.p->alignment_power = 0;
  h->u.c.p->section = common;
  h->u.c.size = 0x100;
  EXPECT_FALSE(_zorv_generic_define_common_symbol(link.output.get(), &link.info, h));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_too_big);
  // Still common and with the old section size: the check has to come before the first change to
  // symbol or section.
  EXPECT_EQ(h->type, zorv_link_hash_common);
  EXPECT_EQ(common->size, ~zorv_size_type(0) - 15);
}

TEST(LinkerServicesStartStop, DefinesOnlyReferencedUndefinedNames) {
  struct row {
    const char *what;
    zorv_link_hash_type type; // new: no entry at all
    bool script_defined;
    bool defined;
  };
  // Two things are needed: an entry that is undefined, weakly or not, and no assignment by the
  // script. A name nobody refers to gets no definition and yields null.
  const std::vector<row> rows = {
      {"undefined", zorv_link_hash_undefined, false, true},
      {"weak undefined", zorv_link_hash_undefweak, false, true},
      {"already defined", zorv_link_hash_defined, false, false},
      {"common", zorv_link_hash_common, false, false},
      {"assigned by the script", zorv_link_hash_undefined, true, false},
      {"not referenced", zorv_link_hash_new, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    services_link link;
    input_file in(&link.target, "in.o");
    asection *section = in.section("my_section", {1, 2, 3, 4});
    asection *elsewhere = in.section(".data", {0});
    zorv_link_hash_entry *h = nullptr;
    if (r.type != zorv_link_hash_new) {
      h = link.entry("__start_my_section");
      h->type = r.type;
      h->script_defined = r.script_defined;
      // Gives the existing definition a section other than the one passed in, so that an overwrite
      // would show.
      if (r.type == zorv_link_hash_defined) {
        h->u.def.section = elsewhere;
        h->u.def.value = 7;
      }
    }
    zorv_link_hash_entry *result =
        _zorv_generic_define_start_stop(&link.info, "__start_my_section", section);
    if (!r.defined) {
      EXPECT_EQ(result, nullptr);
      if (h != nullptr) EXPECT_EQ(h->type, r.type);
      if (r.type == zorv_link_hash_defined) EXPECT_EQ(h->u.def.section, elsewhere);
      continue;
    }
    // The result is the entry the test made beforehand, now defined at offset 0 of the section.
    ASSERT_EQ(result, h);
    EXPECT_EQ(h->type, zorv_link_hash_defined);
    EXPECT_EQ(h->u.def.section, section);
    EXPECT_EQ(h->u.def.value, 0u);
  }
}

// ---------------------------------------------------------------------------
// Version scripts

// The next pattern after `previous` that matches, in list order: exact names
// for literal patterns, shell wildcards for the others.
elf_version_pattern *match_in_order(elf_version_pattern_head *head, elf_version_pattern *previous,
                                    const char *name) {
  // The caller walks through all matches by passing back the last result; null starts at the head
  // of the list. An empty list has a null head and gives null at once.
  for (elf_version_pattern *p = previous != nullptr ? previous->next : head->list; p != nullptr;
       p = p->next) {
    if (p->pattern == nullptr) continue;
    // Both comparisons return 0 for a match.
    if (p->literal ? strcmp(p->pattern, name) == 0 : util::fnmatch(p->pattern, name, 0) == 0)
      return p;
  }
  return nullptr;
}

// Nodes built from pattern texts: "=x" a literal name, "@x" a literal name
// that names an existing versioned symbol, anything else a wildcard.
struct version_script {
  // The vectors own the objects, while the next and list pointers only refer to them. As each
  // object is allocated separately, those pointers stay valid when a vector grows, but not beyond
  // the life of the script.
  std::vector<std::unique_ptr<elf_version_pattern>> patterns;
  std::vector<std::unique_ptr<elf_version_node>> nodes;

  elf_version_pattern *list(const std::vector<const char *> &texts) {
    elf_version_pattern *head = nullptr;
    // Runs backwards because each new pattern is put in front. For {"f*", "bar", "*"} the star is
    // made first and "f*" last, so the finished list reads in the order of the texts. Without
    // texts the result is null.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      auto p = std::make_unique<elf_version_pattern>();
      const char *text = *it;
      p->literal = text[0] == '=' || text[0] == '@';
      p->symver = text[0] == '@';
      // Skips the marker character, so "=foo" becomes the literal pattern "foo". The pattern
      // points into the given text, which must outlive the script; the string literals used here
      // do.
      p->pattern = p->literal ? text + 1 : text;
      p->next = head;
      head = p.get();
      patterns.push_back(std::move(p));
    }
    return head;
  }

  elf_version_node *add(const std::vector<const char *> &globals,
                        const std::vector<const char *> &locals) {
    auto node = std::make_unique<elf_version_node>();
    node->globals.list = list(globals);
    node->locals.list = list(locals);
    // Numbers start at 1 and follow the order of the calls, as the size is read before the node is
    // added.
    node->vernum = uint32_t(nodes.size() + 1);
    node->match = match_in_order;
    // Must come before the push_back, while back() is still the preceding node.
    if (!nodes.empty()) nodes.back()->next = node.get();
    nodes.push_back(std::move(node));
    return nodes.back().get();
  }
};

TEST(LinkerServicesVersions, FindsTheDecidingNode) {
  struct node_spec {
    std::vector<const char *> globals, locals;
  };
  struct row {
    const char *what;
    std::vector<node_spec> nodes;
    int expected; // index of the node, -1 none
    bool hide;
  };
  // A literal match decides at once, and within a node globals are tried before locals. Wildcards
  // other than "*" come next, and a later global one replaces an earlier one, so "fo*" in node 1
  // wins over "f*" in node 0. A lone star counts when nothing more specific matched, whichever
  // node it is in. A pattern for an existing versioned symbol still finds its node but hides the
  // name.
  const std::vector<row> rows = {
      {"literal local in a later node beats a star global", {{{"*"}, {}}, {{}, {"=foo"}}}, 1, true},
      {"literal global ends the search", {{{"=foo"}, {}}, {{}, {"=foo"}}}, 0, false},
      {"literal global before the node's own locals", {{{"=foo"}, {"=foo"}}}, 0, false},
      {"star global alone", {{{"*"}, {}}}, 0, false},
      {"wildcard global beats a star local", {{{}, {"*"}}, {{"f*"}, {}}}, 1, false},
      {"wildcard local beats a star global", {{{"*"}, {}}, {{}, {"f*"}}}, 1, true},
      {"star local alone", {{{}, {"*"}}}, 0, true},
      {"existing version is hidden", {{{"@foo"}, {}}}, 0, true},
      {"later wildcard global wins over an earlier one", {{{"f*"}, {}}, {{"fo*"}, {}}}, 1, false},
      {"no match", {{{"bar"}, {"b*"}}}, -1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    version_script script;
    for (const node_spec &n : r.nodes)
      script.add(n.globals, n.locals);
    // Starting from the opposite of the expected value makes a forgotten assignment visible in
    // rows that find a node.
    bool hide = !r.hide; // must be set when a node is found, untouched otherwise
    elf_version_node *found = zorv_find_version_for_symbol(script.nodes[0].get(), "foo", &hide);
    if (r.expected < 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(hide, !r.hide);
      EXPECT_FALSE(zorv_hide_symbol_by_version(script.nodes[0].get(), "foo"));
      continue;
    }
    EXPECT_EQ(found, script.nodes[size_t(r.expected)].get());
    EXPECT_EQ(hide, r.hide);
    // The shorter query must agree with the flag of the full search, and it answers false when no
    // node was found.
    EXPECT_EQ(zorv_hide_symbol_by_version(script.nodes[0].get(), "foo"), r.hide);
  }
}

TEST(LinkerServicesVersions, MatchedGlobalPatternsAreMarked) {
  version_script script;
  script.add({"f*", "bar", "*"}, {"*"});
  bool hide = false;
  zorv_find_version_for_symbol(script.nodes[0].get(), "foo", &hide);
  elf_version_pattern *f = script.nodes[0]->globals.list;
  // "f*" and "*" both match "foo" and are both marked, so the search goes on within a node after a
  // wildcard match. "bar" doesn't match. The local star would match too but stays unmarked.
  EXPECT_TRUE(f->script);
  EXPECT_FALSE(f->next->script);
  EXPECT_TRUE(f->next->next->script);
  EXPECT_FALSE(script.nodes[0]->locals.list->script);
}

// ---------------------------------------------------------------------------
// Byte orders and the targets' link operations

TEST(LinkerServicesDefaults, EndianMismatchIsReported) {
  struct row {
    const zorv_target *input, *output;
    const char *message; // null: they match
  };
  // Only two known and opposite byte orders clash. The binary and srec rows expect no complaint,
  // whether such a target is the input or the output.
  const std::vector<row> rows = {
      {&elf64_be_vec, &riscv_elf64_vec,
       "%pB: compiled for a big endian system and target is little endian"},
      {&riscv_elf64_vec, &elf32_be_vec,
       "%pB: compiled for a little endian system and target is big endian"},
      {&riscv_elf64_vec, &elf32_le_vec, nullptr},
      {&binary_vec, &elf32_be_vec, nullptr},
      {&elf64_be_vec, &srec_vec, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.input->name) + " into " + r.output->name);
    file_handle input = section_fixture::new_file(r.input, read_direction, "in.o");
    file_handle output = section_fixture::new_file(r.output, write_direction, "out");
    zorv_link_info info{};
    info.output_zorv = output.get();
    // Made anew in each round, so the single expected message belongs to this row.
    section_fixture::message_capture messages;
    // The error code outlasts a call, so it is reset to keep the previous row's value from
    // satisfying the check below.
    zorv_clear_error();
    bool ok = _zorv_generic_verify_endian_match(input.get(), &info);
    if (r.message == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(messages.formats.empty());
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
    ASSERT_EQ(messages.formats.size(), 1u);
    EXPECT_EQ(messages.formats[0], r.message);
  }
}

// Which targets link through the generic code of these services, and the
// refusals of "verilog", which cannot link.
TEST(LinkerServicesDefaults, TargetsUseTheGenericOperations) {
  // The vector ends with a null pointer.
  for (const zorv_target *const *t = _zorv_target_vector; *t != nullptr; ++t) {
    const zorv_target &target = **t;
    SCOPED_TRACE(target.name);
    bool verilog = &target == &verilog_vec;
    bool elf = target.flavour == zorv_target_elf_flavour;
    // The flavour is tested as well as the name, so a target that has "riscv" in its name but
    // isn't ELF is expected to use the generic final link.
    bool riscv = strstr(target.name, "riscv") != nullptr && elf;
    bool own_duplicates = elf || &target == &riscv64_pei_vec;
    // Comparing the two truth values checks both directions: a target that should use the generic
    // function but doesn't fails, and so does one that uses it unexpectedly.
    EXPECT_EQ(target.final_link == _zorv_generic_final_link, !verilog && !riscv);
    EXPECT_EQ(target.define_start_stop == _zorv_generic_define_start_stop, !verilog && !riscv);
    EXPECT_EQ(target.define_common_symbol == _zorv_generic_define_common_symbol, !verilog);
    EXPECT_EQ(target.link_split_section == _zorv_generic_link_split_section, !verilog);
    EXPECT_EQ(target.link_check_relocs == _zorv_generic_link_check_relocs, !verilog && !elf);
    EXPECT_EQ(target.link_hide_symbol == _zorv_generic_link_hide_symbol, !verilog && !elf);
    EXPECT_EQ(target.section_already_linked == _zorv_generic_section_already_linked,
              !verilog && !own_duplicates);
  }

  file_handle v = section_fixture::new_file(&verilog_vec, write_direction, "out.v");
  zorv_link_info info{};
  zorv_clear_error();
  // The refusing operations get null for the symbol and the section and an info without a hash
  // table, so they must fail before using any of these. The error is cleared ahead of each call to
  // show that each one sets it anew.
  EXPECT_FALSE(verilog_vec.define_common_symbol(v.get(), &info, nullptr));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  zorv_clear_error();
  EXPECT_EQ(verilog_vec.define_start_stop(&info, "__start_x", nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  zorv_clear_error();
  EXPECT_FALSE(verilog_vec.section_already_linked(v.get(), nullptr, &info));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  // Checking relocations succeeds even for this target, though its own entry for it is not the
  // generic one.
  EXPECT_TRUE(zorv_link_check_relocs(v.get(), &info));

  file_handle s = section_fixture::new_file(&srec_vec, write_direction, "out.srec");
  EXPECT_TRUE(zorv_link_check_relocs(s.get(), &info));
  // The generic version never asks for a split, so false is a plain answer here and not an error.
  EXPECT_FALSE(srec_vec.link_split_section(s.get(), nullptr));
}

} // namespace
