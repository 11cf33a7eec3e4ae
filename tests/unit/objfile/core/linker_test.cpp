// The link hash table: ownership by the output, lookups with and without
// symbol wrapping, traversal, the undefined list, reading a file's symbols
// once, the generic add-symbols operation and the archive pass that decides
// which members of an archive a link loads.
#include "io_fixture.h"
#include "link_hash_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace link_hash_fixture;

zorv_link_hash_entry *make_entry(test_link &link, const char *name) {
  return zorv_link_hash_lookup(link.info.hash, name, true, false, false);
}

// ---------------------------------------------------------------------------
// The table

TEST(LinkHashTable, OutputOwnsItsTable) {
  test_link link;
  zorv *out = link.output.get();
  ASSERT_NE(link.info.hash, nullptr);
  EXPECT_EQ(out->link.hash, link.info.hash);
  EXPECT_TRUE(out->link_output);
  EXPECT_EQ(link.info.hash->hash_table_kind, zorv_link_generic_hash_table);
  EXPECT_EQ(link.info.hash->undefs, nullptr);

  // A second table for the same output is an internal error, reported.
  {
    section_fixture::message_capture messages;
    zorv_link_hash_table *second = _zorv_generic_link_hash_table_create(out);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(messages.formats, std::vector<std::string>{"ZORV %s assertion fail %s:%d"});
    EXPECT_EQ(out->link.hash, second);
    second->hash_table_free(out);
    EXPECT_EQ(out->link.hash, nullptr);
    EXPECT_FALSE(out->link_output);
    // Freeing what is not there is reported too, and harmless.
    _zorv_generic_link_hash_table_free(out);
    EXPECT_EQ(messages.formats.size(), 2u);
  }
  // Hang the first table back, for the output's close to free.
  out->link.hash = link.info.hash;
  out->link_output = 1;
}

TEST(LinkHashTable, GenericEntriesStartEmpty) {
  test_link link;
  auto *h = reinterpret_cast<zorv_generic_link_hash_entry *>(make_entry(link, "x"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, zorv_link_hash_new);
  EXPECT_FALSE(h->root.ref_by_regular || h->root.ref_by_dynamic || h->root.ref_as_real ||
               h->root.is_wrapper || h->root.linker_defined || h->root.script_defined);
  EXPECT_EQ(h->root.u.undef.next, nullptr);
  EXPECT_EQ(h->root.u.def.section, nullptr);
  EXPECT_EQ(h->root.u.def.value, 0u);
  EXPECT_FALSE(h->written);
  EXPECT_EQ(h->symbol, nullptr);
}

// An entry is made in memory the table hands out again after frees, so no
// flag may keep what the memory held before.
TEST(LinkHashTable, EntriesMadeInUsedMemoryStartCleared) {
  test_link link;
  alignas(zorv_link_hash_entry) unsigned char used[sizeof(zorv_link_hash_entry)];
  memset(used, 0xff, sizeof used);
  auto *h = reinterpret_cast<zorv_link_hash_entry *>(_zorv_link_hash_newfunc(
      reinterpret_cast<zorv_hash_entry *>(used), &link.info.hash->table, "x"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, zorv_link_hash_new);
  EXPECT_FALSE(h->ref_by_regular || h->ref_by_dynamic || h->ref_as_real || h->is_wrapper ||
               h->linker_defined || h->script_defined || h->relative_from_absolute);
  EXPECT_EQ(h->u.undef.next, nullptr);
}

TEST(LinkHashTable, LookupCreatesCopiesAndFollows) {
  test_link link;
  EXPECT_EQ(zorv_link_hash_lookup(nullptr, "x", true, true, true), nullptr);
  EXPECT_EQ(zorv_link_hash_lookup(link.info.hash, nullptr, true, true, true), nullptr);
  EXPECT_EQ(link.lookup("x"), nullptr);

  std::string name = "volatile";
  zorv_link_hash_entry *copied =
      zorv_link_hash_lookup(link.info.hash, name.c_str(), true, true, false);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->root.string, name.c_str());
  name = "xxxxxxxx";
  EXPECT_EQ(link.lookup("volatile"), copied);

  // a -> b (a warning in front of b) -> c: following ends at c.
  file_handle in = section_fixture::new_file(&fake_target, read_direction, "in.o");
  asection *text = zorv_get_or_make_section(in.get(), ".text");
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&link.info, in.get(), "c", SYM_GLOBAL, text, 0,
                                                nullptr, false, false, nullptr));
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&link.info, in.get(), "b", SYM_INDIRECT,
                                                zorv_ind_section_ptr, 0, "c", false, false,
                                                nullptr));
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&link.info, in.get(), "b", SYM_WARNING, text, 0,
                                                "b is old", false, false, nullptr));
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&link.info, in.get(), "a", SYM_INDIRECT,
                                                zorv_ind_section_ptr, 0, "b", false, false,
                                                nullptr));
  EXPECT_EQ(link.lookup("a")->type, zorv_link_hash_indirect);
  EXPECT_EQ(link.lookup("b")->type, zorv_link_hash_warning);
  for (const char *n : {"a", "b", "c"}) {
    zorv_link_hash_entry *h = link.lookup(n, true);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->root.string, "c");
    EXPECT_EQ(h->type, zorv_link_hash_defined);
  }
}

// ---------------------------------------------------------------------------
// Wrapping

struct wrap_case {
  const zorv_target *target; // of the file the name comes from
  char wrap_char;
  const char *name;
  const char *found; // name of the entry found (and made)
  bool is_wrapper;
  bool ref_as_real;
  const char *unwrapped; // the entry unwrapping the found one leads to; null: itself
};

TEST(LinkHashTable, WrappedLookup) {
  const wrap_case cases[] = {
      // Without a prefix.
      {&fake_target, 0, "f", "__wrap_f", true, false, "f"},
      {&fake_target, 0, "__real_f", "f", false, true, nullptr},
      {&fake_target, 0, "g", "g", false, false, nullptr},
      {&fake_target, 0, "__real_g", "__real_g", false, false, nullptr},
      {&fake_target, 0, "__wrap_f", "__wrap_f", false, false, "f"},
      {&fake_target, 0, "_f", "_f", false, false, nullptr},
      // The target's leading character stays in front.
      {&fake_underscore_target, 0, "_f", "___wrap_f", true, false, "_f"},
      {&fake_underscore_target, 0, "___real_f", "_f", false, true, nullptr},
      {&fake_underscore_target, 0, "_g", "_g", false, false, nullptr},
      // A name without it is matched whole, and "__wrap_f" then reads as
      // the leading character and "_wrap_f".
      {&fake_underscore_target, 0, "f", "__wrap_f", true, false, nullptr},
      // The link's wrap character is skipped the same way.
      {&fake_target, '.', ".f", ".__wrap_f", true, false, ".f"},
      {&fake_target, '.', ".__real_f", ".f", false, true, nullptr},
      {&fake_target, '.', "f", "__wrap_f", true, false, "f"},
  };
  for (const wrap_case &c : cases) {
    SCOPED_TRACE(std::string(c.target->name) + " " + c.name);
    test_link link;
    zorv_hash_table wrap{};
    ASSERT_TRUE(zorv_hash_table_init(&wrap, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
    ASSERT_NE(zorv_hash_lookup(&wrap, "f", true, false), nullptr);
    link.info.wrap_hash = &wrap;
    link.info.wrap_char = c.wrap_char;
    file_handle in = section_fixture::new_file(c.target, read_direction, "in.o");

    // The names whose references go to a wrapper are the wrapped names.
    EXPECT_EQ(zorv_link_name_is_wrapped(in.get(), &link.info, c.name), c.is_wrapper);
    zorv_link_hash_entry *h =
        zorv_wrapped_link_hash_lookup(in.get(), &link.info, c.name, true, false, false);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->root.string, c.found);
    EXPECT_EQ(bool(h->is_wrapper), c.is_wrapper);
    EXPECT_EQ(bool(h->ref_as_real), c.ref_as_real);
    EXPECT_EQ(link.info.hash->table.count, 1u);
    // Without create nothing else is found or made.
    EXPECT_EQ(zorv_wrapped_link_hash_lookup(in.get(), &link.info, "other", false, false, false),
              nullptr);

    // Unwrapping leads from a wrapper back to the wrapped name.
    zorv_link_hash_entry *unwrapped = zorv_unwrap_link_hash_entry(&link.info, in.get(), h);
    if (c.unwrapped != nullptr) {
      EXPECT_EQ(unwrapped, nullptr); // the wrapped name has no entry yet
      zorv_link_hash_entry *p = make_entry(link, c.unwrapped);
      EXPECT_EQ(zorv_unwrap_link_hash_entry(&link.info, in.get(), h), p);
    } else {
      EXPECT_EQ(unwrapped, h);
    }
    zorv_hash_table_free(&wrap);
  }
}

TEST(LinkHashTable, WrappedLookupWithoutWrapNamesIsPlain) {
  test_link link;
  file_handle in = section_fixture::new_file(&fake_target, read_direction, "in.o");
  zorv_link_hash_entry *h =
      zorv_wrapped_link_hash_lookup(in.get(), &link.info, "f", true, false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.string, "f");
  EXPECT_FALSE(h->is_wrapper);
  EXPECT_FALSE(zorv_link_name_is_wrapped(in.get(), &link.info, "f"));
}

// Undefined references go through the wrapping; definitions do not.
TEST(LinkHashTable, ReferencesAreWrappedDefinitionsAreNot) {
  test_link link;
  zorv_hash_table wrap{};
  ASSERT_TRUE(zorv_hash_table_init(&wrap, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
  zorv_hash_lookup(&wrap, "malloc", true, false);
  link.info.wrap_hash = &wrap;
  file_handle in = fake_input("in.o", "U malloc\nU __real_malloc\nT malloc\nT __wrap_malloc\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(in.get(), &link.info));
  zorv_link_hash_entry *wrapper = link.lookup("__wrap_malloc");
  zorv_link_hash_entry *real = link.lookup("malloc");
  ASSERT_NE(wrapper, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_TRUE(wrapper->is_wrapper);
  EXPECT_TRUE(real->ref_as_real);
  EXPECT_EQ(wrapper->type, zorv_link_hash_defined);
  EXPECT_EQ(real->type, zorv_link_hash_defined);
  EXPECT_EQ(link.lookup("__real_malloc"), nullptr);
  // Both were referenced before they were defined.
  EXPECT_EQ(link.undefs(), (std::vector<std::string>{"__wrap_malloc:defined", "malloc:defined"}));
  EXPECT_TRUE(calls().empty());
  zorv_hash_table_free(&wrap);
}

// ---------------------------------------------------------------------------
// Traversal

TEST(LinkHashTable, TraversalVisitsBucketOrderAndStops) {
  test_link link;
  file_handle in = fake_input("in.o", "T d1\nU u1\nC c1 4\nX old d2\nT d2\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(in.get(), &link.info));
  ASSERT_EQ(link.lookup("d2")->type, zorv_link_hash_warning);

  struct visit {
    std::vector<std::string> names;
    std::vector<unsigned> types;
    size_t stop_after;
    zorv_link_hash_table *table;
    bool frozen_during = true;
  };
  auto record = [](zorv_link_hash_entry *h, void *data) {
    auto *v = static_cast<visit *>(data);
    v->names.push_back(h->root.string);
    v->types.push_back(h->type);
    v->frozen_during = v->frozen_during && v->table->table.frozen;
    return v->names.size() < v->stop_after;
  };

  visit all{{}, {}, 100, link.info.hash};
  zorv_link_hash_traverse(link.info.hash, record, &all);
  // The order is the table's own: bucket by bucket.
  std::vector<std::string> expected;
  zorv_hash_table *table = &link.info.hash->table;
  for (uint32_t i = 0; i < table->size; i++)
    for (zorv_hash_entry *e = table->table[i]; e != nullptr; e = e->next)
      expected.push_back(e->string);
  EXPECT_EQ(all.names, expected);
  EXPECT_EQ(all.names.size(), 4u);
  EXPECT_TRUE(all.frozen_during);
  EXPECT_FALSE(table->frozen);
  // The warning entry was passed as the definition it guards.
  for (size_t i = 0; i < all.names.size(); i++)
    EXPECT_NE(all.types[i], unsigned(zorv_link_hash_warning)) << all.names[i];

  visit two{{}, {}, 2, link.info.hash};
  zorv_link_hash_traverse(link.info.hash, record, &two);
  EXPECT_EQ(two.names, std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

// Walks after the first go down the remembered order; each must visit what
// the walk down the chains visits: after new entries, after a walk that
// stopped, and when a callback adds entries in the middle of a walk.
TEST(LinkHashTable, RepeatedWalksVisitWhatTheChainsHold) {
  // The entries' names live in their inputs, kept open to the end.
  std::vector<file_handle> inputs;
  auto fill = [&inputs](test_link &link, int from, int to) {
    std::string symbols;
    for (int i = from; i < to; i++)
      symbols += "T sym" + std::to_string(i) + "\n";
    inputs.push_back(fake_input("in.o", symbols.c_str()));
    ASSERT_TRUE(_zorv_generic_link_add_symbols(inputs.back().get(), &link.info));
  };
  auto chains = [](test_link &link) {
    std::vector<std::string> names;
    zorv_hash_table *table = &link.info.hash->table;
    for (uint32_t i = 0; i < table->size; i++)
      for (zorv_hash_entry *e = table->table[i]; e != nullptr; e = e->next)
        names.push_back(e->string);
    return names;
  };
  // A walk that records the names, stops after `stop` of them, and at the
  // `add_at`th adds `adds` new entries.
  struct walk {
    test_link *link;
    size_t stop = SIZE_MAX, add_at = SIZE_MAX;
    int adds = 0;
    std::vector<std::string> names;
  };
  auto run = [](walk &w) {
    zorv_link_hash_traverse(
        w.link->info.hash,
        [](zorv_link_hash_entry *h, void *data) {
          auto *v = static_cast<walk *>(data);
          v->names.push_back(h->root.string);
          if (v->names.size() == v->add_at)
            for (int i = 0; i < v->adds; i++)
              zorv_link_hash_lookup(v->link->info.hash, ("new" + std::to_string(i)).c_str(), true,
                                    true, false);
          return v->names.size() < v->stop;
        },
        &w);
    return w.names;
  };

  test_link link;
  fill(link, 0, 3000);
  walk first{&link}, second{&link};
  EXPECT_EQ(run(first), chains(link));
  EXPECT_EQ(run(second), chains(link));
  EXPECT_EQ(second.names.size(), 3000u);
  // New entries are seen by the next walk.
  fill(link, 3000, 3100);
  walk after_more{&link}, again{&link};
  EXPECT_EQ(run(after_more), chains(link));
  EXPECT_EQ(run(again), chains(link));
  // A walk stopped early visits the start of the order, the next one all.
  walk stopped{&link, 10};
  run(stopped);
  EXPECT_EQ(stopped.names, std::vector<std::string>(again.names.begin(), again.names.begin() + 10));
  walk whole{&link};
  EXPECT_EQ(run(whole).size(), 3100u);

  // Entries added by a callback: the same adds on a table walked for the
  // first time, down its chains, give the order to match.
  for (size_t add_at : {size_t(1), size_t(1500), size_t(2900)}) {
    test_link walked, fresh;
    fill(walked, 0, 3100);
    fill(fresh, 0, 3100);
    walk warm{&walked};
    run(warm);
    walk with_adds{&walked, SIZE_MAX, add_at, 200}, reference{&fresh, SIZE_MAX, add_at, 200};
    EXPECT_EQ(run(with_adds), run(reference)) << add_at;
    EXPECT_GT(with_adds.names.size(), 3100u) << add_at;
    walk later{&walked};
    EXPECT_EQ(run(later), chains(walked)) << add_at;
    EXPECT_EQ(later.names.size(), 3300u) << add_at;
  }
}

// ---------------------------------------------------------------------------
// The undefined list

TEST(LinkHashTable, UndefinedListKeepsOrderAndReferenceMarks) {
  test_link link;
  file_handle a = fake_input("a.o", "U x\nw weak\nC c 8\nT d\nU y\n");
  file_handle b = fake_input("b.o", "T x\nU d\nU weak\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(a.get(), &link.info));
  EXPECT_EQ(link.undefs(), (std::vector<std::string>{"x:undefined", "c:common", "y:undefined"}));
  ASSERT_TRUE(_zorv_generic_link_add_symbols(b.get(), &link.info));
  // x stays on the list once defined; weak became strong and joined it.
  EXPECT_EQ(link.undefs(),
            (std::vector<std::string>{"x:defined", "c:common", "y:undefined", "weak:undefined"}));
  // d was defined before it was referenced: it points to itself.
  zorv_link_hash_entry *d = link.lookup("d");
  EXPECT_EQ(d->u.undef.next, d);
  EXPECT_TRUE(zorv_link_hash_referenced(link.info.hash, d));
}

TEST(LinkHashTable, RepairDropsNewAndWeakUndefinedEntries) {
  // Each case: the entries on the list, and the types they are given before
  // the repair; the names left, in order.
  struct repair_case {
    std::vector<std::pair<const char *, zorv_link_hash_type>> entries;
    std::vector<std::string> left;
  };
  const repair_case cases[] = {
      {{{"a", zorv_link_hash_undefined},
        {"b", zorv_link_hash_new},
        {"c", zorv_link_hash_defined},
        {"d", zorv_link_hash_undefweak},
        {"e", zorv_link_hash_common}},
       {"a:undefined", "c:defined", "e:common"}},
      {{{"a", zorv_link_hash_undefined}, {"b", zorv_link_hash_undefweak}}, {"a:undefined"}},
      {{{"a", zorv_link_hash_new}}, {}},
      {{{"a", zorv_link_hash_new}, {"b", zorv_link_hash_new}, {"c", zorv_link_hash_defweak}},
       {"c:defweak"}},
      {{}, {}},
  };
  for (const repair_case &c : cases) {
    test_link link;
    std::vector<zorv_link_hash_entry *> made;
    for (auto [name, type] : c.entries) {
      zorv_link_hash_entry *h = make_entry(link, name);
      zorv_link_add_to_undefs(link.info.hash, h);
      h->type = type;
      made.push_back(h);
    }
    zorv_link_repair_undef_list(link.info.hash);
    EXPECT_EQ(link.undefs(), c.left);
    // The tail is the last entry left, and its link is clear.
    zorv_link_hash_entry *tail = link.info.hash->undefs_tail;
    if (c.left.empty()) {
      EXPECT_EQ(tail, nullptr);
    } else {
      ASSERT_NE(tail, nullptr);
      EXPECT_EQ(std::string(tail->root.string) + ":" + type_name(tail->type), c.left.back());
      EXPECT_EQ(tail->u.undef.next, nullptr);
    }
    // Dropped entries no longer count as referenced; new references append
    // after the tail.
    for (zorv_link_hash_entry *h : made)
      if (h->type == zorv_link_hash_new || h->type == zorv_link_hash_undefweak)
        EXPECT_FALSE(zorv_link_hash_referenced(link.info.hash, h)) << h->root.string;
    zorv_link_hash_entry *z = make_entry(link, "z");
    z->type = zorv_link_hash_undefined;
    zorv_link_add_to_undefs(link.info.hash, z);
    std::vector<std::string> with_z = c.left;
    with_z.push_back("z:undefined");
    EXPECT_EQ(link.undefs(), with_z);
  }
}

// ---------------------------------------------------------------------------
// Reading symbols

TEST(LinkSymbols, ReadOnceAndKept) {
  file_handle in = fake_input("in.o", "T a\nL b\n");
  ASSERT_TRUE(zorv_generic_link_read_symbols(in.get()));
  ASSERT_TRUE(zorv_generic_link_read_symbols(in.get()));
  EXPECT_EQ(fake_data(in.get())->reads, 1);
  ASSERT_EQ(in->symcount, 2u);
  EXPECT_STREQ(in->outsymbols[0]->name, "a");
  EXPECT_STREQ(in->outsymbols[1]->name, "b");
}

TEST(LinkSymbols, ReadFailuresFail) {
  zorv_target bad_bound = fake_target;
  bad_bound.symtab_upper_bound = [](zorv *) -> long {
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  };
  zorv_target bad_read = fake_target;
  bad_read.canonicalize_symtab = [](zorv *, asymbol **) -> long {
    zorv_set_error(zorv_error_file_truncated);
    return -1;
  };
  zorv_target none = fake_target;
  none.symtab_upper_bound = _zorv_no_symbols_upper_bound;
  none.canonicalize_symtab = _zorv_no_symbols_canonicalize_symtab;

  file_handle f1 = section_fixture::new_file(&bad_bound, read_direction, "f1.o");
  EXPECT_FALSE(zorv_generic_link_read_symbols(f1.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols);
  file_handle f2 = section_fixture::new_file(&bad_read, read_direction, "f2.o");
  EXPECT_FALSE(zorv_generic_link_read_symbols(f2.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  EXPECT_EQ(f2->outsymbols, nullptr);
  // A format without symbols has an empty table.
  file_handle f3 = section_fixture::new_file(&none, read_direction, "f3.o");
  EXPECT_TRUE(zorv_generic_link_read_symbols(f3.get()));
  EXPECT_EQ(f3->symcount, 0u);
}

TEST(LinkSymbols, JustSymbolsSectionsStayWhereTheyAre) {
  file_handle in = section_fixture::new_file(&fake_target, read_direction, "syms.o");
  asection *s = zorv_get_or_make_section(in.get(), ".data");
  s->vma = 0x8000;
  _zorv_generic_link_just_syms(s, nullptr);
  EXPECT_EQ(s->sec_info_type, unsigned(SEC_INFO_TYPE_JUST_SYMS));
  EXPECT_EQ(s->output_section, zorv_abs_section_ptr);
  EXPECT_EQ(s->output_offset, 0x8000u);
}

// ---------------------------------------------------------------------------
// Generic add-symbols

TEST(LinkAddSymbols, ObjectSymbolsEnterTheTable) {
  test_link link;
  file_handle in = fake_input("in.o", "L local\nT def 8\nU ref\nV weakdef\nw weakref\nC com 24\n"
                                      "I alias def\nX beware warned\nK ctor\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(in.get(), &link.info));

  std::map<std::string, std::string> types;
  zorv_link_hash_traverse(
      link.info.hash,
      [](zorv_link_hash_entry *h, void *data) {
        (*static_cast<std::map<std::string, std::string> *>(data))[h->root.string] =
            type_name(h->type);
        return true;
      },
      &types);
  // The local is not entered; the alias's target and the warned name are
  // consumed as part of the pair; the constructor stays a set element.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"def", "defined"},
                                                       {"ref", "undefined"},
                                                       {"weakdef", "defweak"},
                                                       {"weakref", "undefweak"},
                                                       {"com", "common"},
                                                       {"alias", "indirect"},
                                                       {"warned", "new"},
                                                       {"ctor", "new"}}));
  EXPECT_EQ(link.lookup("warned")->type, zorv_link_hash_warning);
  EXPECT_STREQ(link.lookup("warned")->u.i.warning, "beware");
  EXPECT_EQ(link.lookup("alias")->u.i.link, link.lookup("def"));
  EXPECT_EQ(link.lookup("def")->u.def.value, 8u);
  EXPECT_EQ(link.lookup("com")->u.c.size, 24u);
  EXPECT_EQ(calls(), std::vector<std::string>{"add_to_set(ctor,in.o)"});

  // Each symbol points to its entry; the constructor the link left alone
  // points nowhere.
  for (uint32_t i = 0; i < in->symcount; i++) {
    asymbol *sym = in->outsymbols[i];
    std::string name = sym->name;
    if (name == "local") continue;
    if (name == "ctor") {
      EXPECT_EQ(sym->udata.p, nullptr);
      continue;
    }
    if (name == "beware" || name == "alias") {
      EXPECT_EQ(sym->udata.p, link.lookup(name == "beware" ? "warned" : "alias")) << name;
      continue;
    }
    if (sym->udata.p == nullptr) {
      // Consumed second halves of the pairs are not entered themselves.
      EXPECT_TRUE(name == "warned" || name == "def") << name;
      continue;
    }
    EXPECT_EQ(sym->udata.p, link.lookup(name.c_str())) << name;
  }
}

TEST(LinkAddSymbols, OutputSymbolPrefersDefinitions) {
  // Inputs in the output's format choose the symbol written for each entry.
  test_link link;
  file_handle a = fake_input("a.o", "U x\nU c\nC y 4\n");
  file_handle b = fake_input("b.o", "T x\nC c 8\nT y\nU x\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(a.get(), &link.info));
  ASSERT_TRUE(_zorv_generic_link_add_symbols(b.get(), &link.info));
  auto symbol_of = [&](const char *name) {
    return reinterpret_cast<zorv_generic_link_hash_entry *>(link.lookup(name))->symbol;
  };
  // A definition replaces the reference seen first, and a later reference
  // does not replace it.
  EXPECT_EQ(symbol_of("x"), b->outsymbols[0]);
  // A common replaces a reference and is marked as an old common.
  EXPECT_EQ(symbol_of("c"), b->outsymbols[1]);
  EXPECT_NE(b->outsymbols[1]->flags & SYM_OLD_COMMON, 0u);
  // A definition replaces a common.
  EXPECT_EQ(symbol_of("y"), b->outsymbols[2]);
  EXPECT_EQ(a->outsymbols[2]->flags & SYM_OLD_COMMON, SYM_OLD_COMMON);

  // Inputs of another format do not.
  test_link other(&fake_underscore_target);
  file_handle c = fake_input("c.o", "T z\n");
  ASSERT_TRUE(_zorv_generic_link_add_symbols(c.get(), &other.info));
  EXPECT_EQ(reinterpret_cast<zorv_generic_link_hash_entry *>(other.lookup("z"))->symbol, nullptr);
  EXPECT_EQ(c->outsymbols[0]->udata.p, other.lookup("z"));
}

TEST(LinkAddSymbols, OnlyObjectsAndArchives) {
  test_link link;
  file_handle core = section_fixture::new_file(&fake_target, read_direction, "core");
  core->format = zorv_core;
  EXPECT_FALSE(_zorv_generic_link_add_symbols(core.get(), &link.info));
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  // A failed symbol read fails the add.
  zorv_target bad = fake_target;
  bad.symtab_upper_bound = [](zorv *) -> long { return -1; };
  file_handle in = section_fixture::new_file(&bad, read_direction, "bad.o");
  EXPECT_FALSE(_zorv_generic_link_add_symbols(in.get(), &link.info));
}

// ---------------------------------------------------------------------------
// The archive pass
//
// Archives are written here byte by byte, with a System V map that names
// the members' header positions, and read back through the library.

std::string ar_header(const std::string &name, size_t size) {
  char h[61];
  snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
           size);
  return std::string(h, 60);
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

struct ar_member {
  std::string name;
  std::string data;
};

// An archive of `members`; with `with_map`, a map of (symbol, member index).
std::string build_archive(const std::vector<ar_member> &members,
                          const std::vector<std::pair<std::string, size_t>> &map,
                          bool with_map = true) {
  std::string map_data;
  if (with_map) {
    std::string names;
    for (auto &[sym, index] : map)
      names += sym + '\0';
    map_data.resize(4 + 4 * map.size() + names.size());
  }
  size_t position = 8;
  if (with_map) position += 60 + map_data.size() + (map_data.size() & 1);
  std::vector<uint32_t> positions;
  std::string body;
  for (const ar_member &m : members) {
    positions.push_back(uint32_t(position));
    body += ar_header(m.name + "/", m.data.size()) + m.data;
    if (m.data.size() & 1) body += '\n';
    position += 60 + m.data.size() + (m.data.size() & 1);
  }
  std::string out = "!<arch>\n";
  if (with_map) {
    std::string data = be32(uint32_t(map.size()));
    for (auto &[sym, index] : map)
      data += be32(index < positions.size() ? positions[index] : 0x7ffffff0u);
    for (auto &[sym, index] : map)
      data += sym + '\0';
    out += ar_header("/", data.size()) + data;
    if (data.size() & 1) out += '\n';
  }
  return out + body;
}

struct archive_link {
  io_fixture::temp_dir dir;
  io_fixture::target_scope targets{{&fake_target}};
  test_link link;
  zorv *archive = nullptr;
  std::vector<file_handle> inputs;

  ~archive_link() {
    if (archive != nullptr) zorv_close(archive);
  }

  zorv *open(const std::string &bytes) {
    std::string path = dir.write("lib.a", bytes);
    archive = zorv_openr(path.c_str(), "fake");
    EXPECT_NE(archive, nullptr);
    if (archive == nullptr) return nullptr;
    EXPECT_TRUE(zorv_check_format(archive, zorv_archive));
    return archive;
  }

  bool add(const char *name, const std::string &symbols) {
    inputs.push_back(fake_input(name, symbols));
    return _zorv_generic_link_add_symbols(inputs.back().get(), &link.info);
  }

  bool add_archive() { return _zorv_generic_link_add_symbols(archive, &link.info); }
};

std::string fake(const std::string &symbols) {
  return "FAKE\n" + symbols;
}

TEST(LinkArchivePass, LoadsWhatIsNeededUntilNothingChanges) {
  archive_link t;
  t.open(build_archive(
      {
          {"m1.o", fake("T f1\nU g\nU late\n")},
          {"m2.o", fake("T g\nT g2\n")},
          {"m3.o", fake("T unused\n")},
          {"m4.o", fake("C cm 32\n")},
          {"m5.o", fake("T weakonly\n")},
          {"m6.o", fake("T late\n")},
      },
      // "late" is looked at before m1 makes it needed: a second pass finds it.
      {{"late", 5}, {"f1", 0}, {"g", 1}, {"g2", 1}, {"unused", 2}, {"cm", 3}, {"weakonly", 4}}));
  ASSERT_NE(t.archive, nullptr);
  ASSERT_TRUE(t.add("main.o", "U f1\nU cm\nw weakonly\n"));
  calls().clear();
  ASSERT_TRUE(t.add_archive());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"add_archive_element(m1.o,f1)", "add_archive_element(m2.o,g)",
                                      "add_archive_element(m6.o,late)"}));
  for (const char *name : {"f1", "g", "g2", "late"})
    EXPECT_EQ(t.link.lookup(name)->type, zorv_link_hash_defined) << name;
  EXPECT_EQ(t.link.lookup("unused"), nullptr);
  EXPECT_EQ(t.link.lookup("cm")->type, zorv_link_hash_common);
  EXPECT_EQ(t.link.lookup("weakonly")->type, zorv_link_hash_undefweak);
}

TEST(LinkArchivePass, CommonOnlyMemberTurnsReferenceIntoCommon) {
  archive_link t;
  t.open(build_archive({{"c.o", fake("C buf 48\n")}}, {{"buf", 0}}));
  ASSERT_TRUE(t.add("main.o", "U buf\n"));
  calls().clear();
  ASSERT_TRUE(t.add_archive());
  EXPECT_TRUE(calls().empty());
  zorv_link_hash_entry *h = t.link.lookup("buf");
  ASSERT_EQ(h->type, zorv_link_hash_common);
  EXPECT_EQ(h->u.c.size, 48u);
  EXPECT_EQ(h->u.c.p->alignment_power, 4u);
  // Allocated in the file of the reference; still on the undefined list.
  EXPECT_EQ(h->u.c.p->section->owner, t.inputs[0].get());
  EXPECT_STREQ(h->u.c.p->section->name, "COMMON");
  EXPECT_NE(h->u.c.p->section->flags & SEC_ALLOC, 0u);
  EXPECT_EQ(t.link.undefs(), std::vector<std::string>{"buf:common"});

  // A reference the front end made (no file) loads the member instead.
  archive_link u;
  u.open(build_archive({{"c.o", fake("C buf 48\n")}}, {{"buf", 0}}));
  zorv_link_hash_entry *e = make_entry(u.link, "buf");
  e->type = zorv_link_hash_undefined;
  zorv_link_add_to_undefs(u.link.info.hash, e);
  ASSERT_TRUE(u.add_archive());
  EXPECT_EQ(calls(), std::vector<std::string>{"add_archive_element(c.o,buf)"});
  EXPECT_EQ(e->type, zorv_link_hash_common);
}

TEST(LinkArchivePass, CommonAgainstCommonKeepsTheLarger) {
  archive_link t;
  t.open(build_archive({{"c.o", fake("C buf 48\n")}}, {{"buf", 0}}));
  ASSERT_TRUE(t.add("main.o", "C buf 8\n"));
  ASSERT_TRUE(t.add_archive());
  EXPECT_EQ(t.link.lookup("buf")->u.c.size, 48u);
  EXPECT_TRUE(calls().empty());
}

TEST(LinkArchivePass, WeakReferencesPullNothing) {
  archive_link t;
  t.open(build_archive({{"w.o", fake("T w\n")}}, {{"w", 0}}));
  ASSERT_TRUE(t.add("main.o", "w w\n"));
  ASSERT_TRUE(t.add_archive());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(t.link.lookup("w")->type, zorv_link_hash_undefweak);
}

TEST(LinkArchivePass, OneMemberIsOfferedOncePerPass) {
  archive_link t;
  t.open(build_archive({{"m.o", fake("T g\nT g2\n")}}, {{"g", 0}, {"g2", 0}}));
  // The front end loads another file in the member's place, which leaves
  // g2 undefined; the member is not offered again for it.
  file_handle sub = fake_input("sub.o", "U more\n");
  ASSERT_TRUE(t.add("main.o", "U g\nU g2\n"));
  settings.substitute = sub.get();
  calls().clear();
  ASSERT_TRUE(t.add_archive());
  EXPECT_EQ(calls(), std::vector<std::string>{"add_archive_element(m.o,g)"});
  EXPECT_EQ(t.link.lookup("g")->type, zorv_link_hash_undefined);
  EXPECT_EQ(t.link.lookup("more")->type, zorv_link_hash_undefined);

  // The member's map entries before the one that loaded it are done too,
  // even when their names become wanted only afterwards.
  archive_link u;
  u.open(build_archive({{"m.o", fake("T g\nT g2\n")}}, {{"g2", 0}, {"g", 0}}));
  file_handle sub2 = fake_input("sub2.o", "U g2\n");
  ASSERT_TRUE(u.add("main.o", "U g\n"));
  settings.substitute = sub2.get();
  calls().clear();
  ASSERT_TRUE(u.add_archive());
  EXPECT_EQ(calls(), std::vector<std::string>{"add_archive_element(m.o,g)"});
  EXPECT_EQ(u.link.lookup("g2")->type, zorv_link_hash_undefined);
}

TEST(LinkArchivePass, AutoImportRetriesWithoutPrefix) {
  for (bool auto_import : {false, true}) {
    archive_link t;
    t.open(build_archive({{"imp.o", fake("T foo\n")}}, {{"__imp_foo", 0}}));
    t.link.info.auto_import = auto_import;
    ASSERT_TRUE(t.add("main.o", "U foo\n"));
    calls().clear();
    ASSERT_TRUE(t.add_archive());
    EXPECT_EQ(calls(), auto_import ? std::vector<std::string>{"add_archive_element(imp.o,foo)"}
                                   : std::vector<std::string>{});
  }
}

TEST(LinkArchivePass, ArchivesWithoutUsableMap) {
  // No map and no members: nothing to do.
  {
    archive_link t;
    t.open("!<arch>\n");
    ASSERT_TRUE(t.add_archive());
  }
  // No map but members: the archive cannot be searched.
  {
    archive_link t;
    t.open(build_archive({{"m.o", fake("T f\n")}}, {}, false));
    ASSERT_TRUE(t.add("main.o", "U f\n"));
    zorv_clear_error();
    EXPECT_FALSE(t.add_archive());
    EXPECT_EQ(zorv_get_error(), zorv_error_no_map);
    EXPECT_STREQ(zorv_error_message(zorv_get_error()),
                 "archive has no index; run ranlib to add one");
  }
  // A map without entries.
  {
    archive_link t;
    t.open(build_archive({{"m.o", fake("T f\n")}}, {}));
    ASSERT_TRUE(t.add("main.o", "U f\n"));
    ASSERT_TRUE(t.add_archive());
    EXPECT_TRUE(calls().empty());
  }
}

TEST(LinkArchivePass, BadMembersFailThePass) {
  // A map entry pointing past the end of the archive.
  {
    archive_link t;
    t.open(build_archive({{"m.o", fake("T f\n")}}, {{"f", 7}}));
    ASSERT_TRUE(t.add("main.o", "U f\n"));
    EXPECT_FALSE(t.add_archive());
  }
  // A member that is not an object of any format.
  {
    archive_link t;
    t.open(build_archive({{"m.o", "junk"}}, {{"f", 0}}));
    ASSERT_TRUE(t.add("main.o", "U f\n"));
    EXPECT_FALSE(t.add_archive());
  }
  // The front end refuses the member.
  {
    archive_link t;
    t.open(build_archive({{"m.o", fake("T f\n")}}, {{"f", 0}}));
    ASSERT_TRUE(t.add("main.o", "U f\n"));
    settings.accept_member = false;
    EXPECT_FALSE(t.add_archive());
    EXPECT_EQ(t.link.lookup("f")->type, zorv_link_hash_undefined);
  }
  // Names the link does not look for never touch the members.
  {
    archive_link t;
    t.open(build_archive({{"m.o", "junk"}}, {{"f", 0}}));
    ASSERT_TRUE(t.add("main.o", "T f\n"));
    EXPECT_TRUE(t.add_archive());
  }
}

} // namespace
