// The CTF linker and deduplicator: inputs built with the library's own
// builders (or raw images where a builder cannot make the fault), linked,
// written, and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ctf/ctf-api.h"
#include "ctf/ctf-impl.h"
#include "ctf/ctf-link.h"
#include "tests/unit/ctf/ctf_test_util.h"
#include "tests/unit/utility/memory_limit.h"

namespace {

// Keeps every written image alive for the archives that read them.
std::deque<std::vector<unsigned char>> images;

// A deque's push_back leaves its earlier elements in place, so the buffers behind archives already
// opened keep their addresses as more images are stored. Nothing is taken out again, so an archive
// may stay open for as long as a test likes.
ctf_archive_t *archive_of(std::vector<unsigned char> img) {
  images.push_back(std::move(img));
  ctf_sect_t sect{".ctf", images.back().data(), images.back().size(), 0};
  int err = 0;
  ctf_archive_t *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  // The ASSERT macros return without a value and cannot be used in a function that returns one. A
  // failed open is therefore recorded and the null archive goes on to the caller.
  EXPECT_NE(arc, nullptr) << err;
  return arc;
}

// An input built by `fill` on a fresh dictionary named `cu`.
ctf_archive_t *input(const char *cu, const std::function<void(ctf_dict *)> &fill) {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  EXPECT_NE(fp, nullptr);
  ctf_cu_name_set(fp.get(), cu);
  fill(fp.get());
  size_t size = 0;
  // The last argument is the size above which the writer compresses. The largest size_t keeps the
  // input image uncompressed whatever `fill` put in it.
  unsigned char *buf = ctf_write_mem(fp.get(), &size, size_t(-1));
  EXPECT_NE(buf, nullptr);
  std::vector<unsigned char> img(buf, buf + size);
  free(buf);
  // The link reads the written image, not the live builder dictionary, which is closed on return.
  // Whatever `fill` refers to therefore has to live only until this function ends.
  return archive_of(std::move(img));
}

// The width is part of the encoding, so what tells two integers apart is both name and `bits`.
// Tests make a conflict by giving the same outer name a 32-bit "int" in one unit and a 64-bit
// "long" in another.
ctf_id_t add_int(ctf_dict *fp, const char *name, uint32_t bits) {
  ctf_encoding_t enc{1, 0, bits};
  return ctf_add_integer(fp, CTF_ADD_ROOT, name, &enc);
}

// The archive is opened over the bytes of `image`, so the two travel together. Moving the struct
// hands over the vector's heap buffer without changing its address, which keeps `arc` valid when
// link_and_read returns.
struct linked {
  ctf_arc_ptr arc;
  std::vector<unsigned char> image;
  // Gives a null pointer when the archive has no such member, which callers test to learn whether
  // a unit got a child. The caller owns the dictionary it gets.
  ctf_dict_ptr member(const char *name) {
    int err = 0;
    return ctf_dict_ptr(ctf_dict_open(arc.get(), name, &err));
  }
};

// Links `inputs` with `flags` and opens what ctf_link_write gives back.
linked link_and_read(std::vector<ctf_archive_t *> inputs, int flags = 0) {
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  // Inputs are registered as in0, in1 and so on, which keeps them distinct. The members of the
  // result are still found by CU name, such as "a.c", not by these names.
  for (size_t i = 0; i < inputs.size(); i++)
    EXPECT_EQ(ctf_link_add_input(out.get(), inputs[i], ("in" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(ctf_link(out.get(), flags), 0) << ctf_errmsg(ctf_errno(out.get()));
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  EXPECT_NE(buf, nullptr);
  linked l;
  l.image.assign(buf, buf + size);
  free(buf);
  ctf_sect_t sect{".ctf", l.image.data(), l.image.size(), 0};
  // ctf_arc_bufopen takes a lone dictionary as well as an archive and shows it as the member
  // ".ctf". Callers can open the parent the same way whether or not any child was written.
  l.arc.reset(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
  EXPECT_NE(l.arc, nullptr) << err;
  return l;
}

// Counts hidden types too, because the last argument of ctf_type_next asks for them. A duplicate
// or a type hidden from name lookup is therefore still seen here.
size_t count_named(ctf_dict *fp, int kind, const char *name) {
  size_t n = 0;
  ctf_next_t *it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_next(fp, &it, nullptr, 1)) != CTF_ERR) {
    // The two tests keep a type only in the dictionary that owns it: a child skips what belongs to
    // its parent, and any other dictionary skips what is not a parent type. Without them a shared
    // type could be counted again through a child.
    if (!ctf_type_isparent(fp, id) && !(fp->ctf_flags & LCTF_CHILD)) continue;
    if ((fp->ctf_flags & LCTF_CHILD) && ctf_type_isparent(fp, id)) continue;
    const char *n2 = ctf_type_name_raw(fp, id);
    // The raw name has no "struct" or "enum" in front and is empty for an unnamed type, so ""
    // counts pointers. The unsliced kind keeps a slice from passing for the integer under it.
    if (ctf_type_kind_unsliced(fp, id) == kind && n2 != nullptr && strcmp(n2, name) == 0) n++;
  }
  return n;
}

// A link of no inputs leaves the dictionary open to new ones, so a.o can still be added after it.
// Once a real input has been linked, the next addition is refused.
TEST(CtfLink, CallOrderAndEmptyLinks) {
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  EXPECT_EQ(ctf_link_add_input(out.get(), nullptr, nullptr), -1);
  EXPECT_EQ(ctf_errno(out.get()), EINVAL);
  // No inputs: nothing to do, and the write is a single dictionary.
  EXPECT_EQ(ctf_link(out.get(), 0), 0);
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  // Even with a size limit of 4096 the header comes first and is readable, so the first two bytes
  // tell a dictionary from an archive.
  EXPECT_EQ(ctf_rd16(buf), CTF_MAGIC) << "a lone dictionary, not an archive";
  free(buf);

  ctf_archive_t *a = input("a.c", [](ctf_dict *fp) { add_int(fp, "int", 32); });
  ASSERT_EQ(ctf_link_add_input(out.get(), a, "a.o"), 0);
  ASSERT_EQ(ctf_link(out.get(), 0), 0);
  ctf_archive_t *late = input("b.c", [](ctf_dict *fp) { add_int(fp, "int", 32); });
  EXPECT_EQ(ctf_link_add_input(out.get(), late, "b.o"), -1);
  EXPECT_EQ(ctf_errno(out.get()), ECTF_LINKADDEDLATE);
  // A refused input still belongs to the caller and is closed here. The accepted one was handed
  // over to the output and is not closed by the test.
  ctf_arc_close(late);
}

// struct foo is 4 bytes with an int in a.c and 8 bytes with a long in b.c, so it conflicts. holder
// reaches foo only through a pointer, which compares by the name of the struct, so one holder can
// serve both units if its pointer leads to a forward.
TEST(CtfDedup, SharedTypesOnceAndConflictsInChildren) {
  auto unit = [](const char *cu, uint32_t foo_bits) {
    return input(cu, [foo_bits](ctf_dict *fp) {
      ctf_id_t i = add_int(fp, "int", 32);
      // For 32 bits this asks for "int" a second time in the same unit, and the merged parent is
      // still expected to hold a single one.
      ctf_id_t m = add_int(fp, foo_bits == 32 ? "int" : "long", foo_bits);
      ctf_id_t foo = ctf_add_struct_sized(fp, CTF_ADD_ROOT, "foo", foo_bits / 8);
      ctf_add_member_offset(fp, foo, "m", m, 0);
      ctf_id_t p = ctf_add_pointer(fp, CTF_ADD_ROOT, foo);
      ctf_id_t s = ctf_add_struct_sized(fp, CTF_ADD_ROOT, "holder", 16);
      ctf_add_member_offset(fp, s, "p", p, 0);
      // Member offsets are in bits: 64 puts `n` right after the 8-byte pointer, inside the 16
      // bytes given to holder.
      ctf_add_member_offset(fp, s, "n", i, 64);
      ctf_add_variable(fp, "var_foo", foo);
    });
  };
  linked l = link_and_read({unit("a.c", 32), unit("b.c", 64)});
  ctf_dict_ptr parent = l.member(".ctf");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(count_named(parent.get(), CTF_K_INTEGER, "int"), 1u);
  EXPECT_EQ(count_named(parent.get(), CTF_K_STRUCT, "holder"), 1u);
  // The forward that stands in for foo has a kind of its own, so a struct count of 0 and a
  // successful lookup of "struct foo" agree.
  EXPECT_EQ(count_named(parent.get(), CTF_K_STRUCT, "foo"), 0u);
  ctf_id_t fwd = ctf_lookup_by_name(parent.get(), "struct foo");
  ASSERT_NE(fwd, CTF_ERR);
  EXPECT_EQ(ctf_type_kind_unsliced(parent.get(), fwd), CTF_K_FORWARD);
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(parent.get(), ctf_lookup_by_name(parent.get(), "struct holder"), "p", &mi), 0);
  // Follows holder to `p` and the pointer to its target. Comparing type IDs shows that it is the
  // very forward found by name, not another type called foo.
  EXPECT_EQ(ctf_type_reference(parent.get(), mi.ctm_type), fwd);

  for (auto [cu, size] : {std::pair{"a.c", 4}, std::pair{"b.c", 8}}) {
    SCOPED_TRACE(cu);
    ctf_dict_ptr child = l.member(cu);
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(ctf_parent_name_get(child.get()), ".ctf");
    EXPECT_STREQ(ctf_cu_name_get(child.get()), cu);
    ctf_id_t foo = ctf_lookup_by_name(child.get(), "struct foo");
    ASSERT_NE(foo, CTF_ERR);
    // The parent also answers to "struct foo", with its forward. The child's own definition has to
    // win the lookup, or the size below would not be that of this unit.
    EXPECT_TRUE(ctf_type_ischild(child.get(), foo));
    EXPECT_EQ(ctf_type_size(child.get(), foo), size);
    // A variable has to sit where its type is visible. The type of var_foo is the conflicted
    // struct, so the variable follows it into the child.
    EXPECT_EQ(ctf_lookup_variable(child.get(), "var_foo"), foo);
  }
}

TEST(CtfDedup, TheCommonestMeaningOfANameWins) {
  // typedef t is int in three inputs and long in one: the long one and what
  // uses it go to that input's child. With two each, the earlier input wins.
  struct Case {
    // One entry per input, named u0, u1 and so on. {32, 32, 64, 32} is three votes to one for int,
    // so u2 moves; {64, 32, 32, 64} is a tie that u0 settles for long, so u1 and u2 move.
    std::vector<int> bits;
    int shared_bits;
    std::vector<const char *> moved;
  };
  for (const Case &c : {Case{{32, 32, 64, 32}, 32, {"u2"}}, Case{{64, 32, 32, 64}, 64, {"u1", "u2"}}}) {
    std::vector<ctf_archive_t *> ins;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.bits.size(); i++) {
      names.push_back("u" + std::to_string(i));
      int bits = c.bits[i];
      // The name is written into the image before input() returns, so it does not matter if a
      // later push_back relocates the strings in `names`.
      ins.push_back(input(names.back().c_str(), [bits](ctf_dict *fp) {
        ctf_id_t base = add_int(fp, bits == 32 ? "int" : "long", uint32_t(bits));
        ctf_id_t t = ctf_add_typedef(fp, CTF_ADD_ROOT, "t", base);
        ctf_add_pointer(fp, CTF_ADD_ROOT, t);
      }));
    }
    linked l = link_and_read(ins);
    ctf_dict_ptr parent = l.member(".ctf");
    ASSERT_NE(parent, nullptr);
    ctf_id_t t = ctf_lookup_by_name(parent.get(), "t");
    ASSERT_NE(t, CTF_ERR);
    // Sizes are in bytes: 32 shared bits give 4 and 64 give 8, which tells the int typedef from
    // the long one without looking at its base.
    EXPECT_EQ(ctf_type_size(parent.get(), t), c.shared_bits / 8);
    for (const char *cu : c.moved) {
      SCOPED_TRACE(cu);
      ctf_dict_ptr child = l.member(cu);
      ASSERT_NE(child, nullptr);
      ctf_id_t ct = ctf_lookup_by_name(child.get(), "t");
      ASSERT_NE(ct, CTF_ERR);
      EXPECT_TRUE(ctf_type_ischild(child.get(), ct));
      // The child's t must have the losing size. Together with the ownership check above, this
      // rules out a second copy of the winner.
      EXPECT_NE(ctf_type_size(child.get(), ct), c.shared_bits / 8);
      EXPECT_EQ(count_named(child.get(), CTF_K_POINTER, ""), 1u) << "its pointer moves with it";
    }
  }
}

// The loop node, pointer, node ends because a struct with a name is referred to by that name when
// a type that points to it is hashed. Both units then give the same hash and merge.
TEST(CtfDedup, SelfReferenceThroughAStructHashesOnce) {
  auto unit = [](const char *cu) {
    return input(cu, [](ctf_dict *fp) {
      // The struct is made empty first, since the pointer needs its ID and the member needs the
      // pointer's. Adding the member last closes the loop.
      ctf_id_t node = ctf_add_struct_sized(fp, CTF_ADD_ROOT, "node", 8);
      ctf_id_t p = ctf_add_pointer(fp, CTF_ADD_ROOT, node);
      ctf_add_member_offset(fp, node, "next", p, 0);
    });
  };
  linked l = link_and_read({unit("a.c"), unit("b.c")});
  ctf_dict_ptr parent = l.member(".ctf");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(count_named(parent.get(), CTF_K_STRUCT, "node"), 1u);
  ctf_id_t node = ctf_lookup_by_name(parent.get(), "struct node");
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(parent.get(), node, "next", &mi), 0);
  // With no conflict there is no need for a forward: the pointer must lead back to the full
  // struct, under the same ID.
  EXPECT_EQ(ctf_type_reference(parent.get(), mi.ctm_type), node);
  EXPECT_EQ(ctf_dict_open(l.arc.get(), "a.c", nullptr), nullptr) << "nothing conflicted";
}

// A long acyclic chain is not a cycle: every level is a type of its own.
// Each anonymous struct holds the next, made after it, so hashing and
// emission go down the whole chain at once. (Deeper than any fixed limit
// of 512, and shallow enough for the stack budget of a sanitizer build.)
TEST(CtfDedup, LongAcyclicChainsAreMerged) {
  constexpr int levels = 540;
  auto unit = [](const char *cu) {
    return input(cu, [](ctf_dict *fp) {
      // All the structs are made before any member, so chain[i] can refer to chain[i + 1], a type
      // with a higher ID. Walking the input in ID order thus meets the whole chain at its first
      // struct.
      std::vector<ctf_id_t> chain;
      for (int i = 0; i < levels; i++)
        chain.push_back(ctf_add_struct_sized(fp, CTF_ADD_ROOT, nullptr, 4));
      for (int i = 0; i + 1 < levels; i++)
        ASSERT_EQ(ctf_add_member_offset(fp, chain[i], "next", chain[i + 1], 0), 0);
      // The loop above gives a "next" to the first 539 structs. The last one gets "last" instead,
      // and that difference is what ends the walk over the result.
      ASSERT_EQ(ctf_add_member_offset(fp, chain.back(), "last", add_int(fp, "int", 32), 0), 0);
      // Anonymous structs cannot be looked up by name, so this typedef is the handle by which the
      // test finds the head of the chain again.
      ctf_add_typedef(fp, CTF_ADD_ROOT, "deep_t", chain.front());
    });
  };
  linked l = link_and_read({unit("a.c"), unit("b.c")});
  ctf_dict_ptr parent = l.member(".ctf");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(count_named(parent.get(), CTF_K_TYPEDEF, "deep_t"), 1u);
  ctf_id_t t = ctf_type_reference(parent.get(), ctf_lookup_by_name(parent.get(), "deep_t"));
  int structs = 0;
  ctf_membinfo_t mi;
  // The count goes up before "next" is looked for, so the last struct is counted too: 539 steps
  // along "next" plus the one without it make 540. The break leaves `t` on that last struct for
  // the check of "last".
  while (ctf_type_kind(parent.get(), t) == CTF_K_STRUCT) {
    structs++;
    if (ctf_member_info(parent.get(), t, "next", &mi) != 0) break;
    t = mi.ctm_type;
  }
  EXPECT_EQ(structs, levels);
  ASSERT_EQ(ctf_member_info(parent.get(), t, "last", &mi), 0);
  EXPECT_EQ(ctf_type_kind(parent.get(), mi.ctm_type), CTF_K_INTEGER);
}

// In this mode a type goes to the parent when more than one input uses it, not merely when nothing
// conflicts with it. int occurs in both units and is shared; short occurs in b.c alone and goes to
// that unit's child.
TEST(CtfDedup, ShareDuplicatedSendsSingleUseTypesToTheirUnit) {
  ctf_archive_t *a = input("a.c", [](ctf_dict *fp) { add_int(fp, "int", 32); });
  ctf_archive_t *b = input("b.c", [](ctf_dict *fp) {
    add_int(fp, "int", 32);
    add_int(fp, "short", 16);
  });
  linked l = link_and_read({a, b}, ctf_link_share_duplicated);
  ctf_dict_ptr parent = l.member(".ctf");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(count_named(parent.get(), CTF_K_INTEGER, "int"), 1u);
  EXPECT_EQ(count_named(parent.get(), CTF_K_INTEGER, "short"), 0u);
  ctf_dict_ptr child = l.member("b.c");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(count_named(child.get(), CTF_K_INTEGER, "short"), 1u);
}

// A partial link's archive (a parent, and a child for the unit whose T
// conflicted) linked again sharing only duplicated types: the parent's
// types are used by one input, so they are conflicted too, and the child's
// T still finds the long it names.
TEST(CtfDedup, ShareDuplicatedRelinkOfAPartialLink) {
  auto unit = [](const char *cu, const char *base, uint32_t bits) {
    return input(cu, [=](ctf_dict *fp) {
      ctf_id_t i = add_int(fp, base, bits);
      ctf_id_t t = ctf_add_typedef(fp, CTF_ADD_ROOT, "T", i);
      // The function returns the base type and takes one argument of type T, so its symbol depends
      // both on the conflicted typedef and on the integer under it.
      ctf_funcinfo_t fi{i, 1, 0};
      ctf_id_t fn = ctf_add_function(fp, CTF_ADD_ROOT, &fi, &t);
      ctf_add_func_sym(fp, bits == 32 ? "fa" : "fb", fn);
    });
  };
  // The partial link is made both ways: sharing whatever does not conflict, which leaves long in
  // the parent, and sharing only duplicated types, which already moves it. The second link must
  // cope with either layout.
  for (int first : {0, int(ctf_link_share_duplicated)}) {
    SCOPED_TRACE(first);
    linked partial = link_and_read({unit("a.c", "int", 32), unit("b.c", "long", 64)}, first);
    // archive_of gets a copy of the image, so the second link does not depend on the buffer that
    // `partial` holds.
    linked again = link_and_read({archive_of(partial.image)}, ctf_link_share_duplicated);
    ASSERT_NE(again.arc, nullptr);
    bool long_t = false;
    ctf_next_t *it = nullptr;
    const char *name;
    int err = 0;
    // The 0 asks for the parent as well as the children. Each dictionary handed out is the
    // caller's to close.
    while (ctf_dict *d = ctf_archive_next(again.arc.get(), &it, &name, 0, &err)) {
      ctf_id_t t = ctf_lookup_by_name(d, "T");
      // Only the T of b.c matters. Its size is found by following the typedef to its base, so 8
      // can come out only if the 64-bit long is still reachable from that member.
      if (t != CTF_ERR && strcmp(name, "b.c") == 0)
        long_t |= ctf_type_size(d, t) == 8;
      ctf_dict_close(d);
    }
    EXPECT_TRUE(long_t);
  }
}

// A symbol of one name typed int in a.c and long in b.c: the partial link
// keeps b.c's in b.c's child, typed by the parent's long. Linked again
// sharing only duplicated types, that long (used by one input) leaves the
// parent, and b.c's child gets its own copy for the symbol.
TEST(CtfDedup, ShareDuplicatedRelinkKeepsAChildSymbolOfAParentType) {
  auto unit = [](const char *cu, const char *base, uint32_t bits) {
    return input(cu, [=](ctf_dict *fp) { ctf_add_objt_sym(fp, "s", add_int(fp, base, bits)); });
  };
  linked partial = link_and_read({unit("a.c", "int", 32), unit("b.c", "long", 64)});
  int err = 0;
  // The link is done by hand here because link_and_read drops its output dictionary, and with it
  // the messages that are checked below.
  ctf_dict_ptr out(ctf_dict_create(&err));
  ASSERT_EQ(ctf_link_add_input(out.get(), archive_of(partial.image), "ab.o"), 0);
  ASSERT_EQ(ctf_link(out.get(), ctf_link_share_duplicated), 0);
  // Any warning or error left by the link fails the test, so a symbol that was dropped with a mere
  // warning does not go unnoticed.
  for (const std::string &m : drain(out.get())) ADD_FAILURE() << m;
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  std::vector<unsigned char> img(buf, buf + size);
  free(buf);
  ctf_arc_ptr arc(archive_of(std::move(img)));
  ctf_dict_ptr b(ctf_dict_open(arc.get(), "b.c", &err));
  ASSERT_NE(b, nullptr);
  ctf_id_t t = ctf_lookup_by_symbol_name(b.get(), "s");
  ASSERT_NE(t, CTF_ERR);
  // A size of 8 alone could also come from a type in the parent. This check requires the child to
  // have its own copy.
  EXPECT_TRUE(ctf_type_ischild(b.get(), t));
  EXPECT_EQ(ctf_type_size(b.get(), t), 8);
}

// Two enums of one unit that share an enumerator name (declared in
// different scopes) both reach the unit's child, the second hidden.
TEST(CtfDedup, EnumeratorNamesRepeatedInOneUnit) {
  ctf_archive_t *a = input("a.c", [](ctf_dict *fp) {
    ctf_id_t e1 = ctf_add_enum(fp, CTF_ADD_ROOT, "e1");
    ctf_add_enumerator(fp, e1, "X", 1);
    ctf_id_t e2 = ctf_add_enum(fp, CTF_ADD_ROOT, "e2");
    ctf_add_enumerator(fp, e2, "X", 2);
  });
  ctf_archive_t *b = input("b.c", [](ctf_dict *fp) { add_int(fp, "int", 32); });
  // Each enum is used by one input, so this flag sends both to the child of a.c, where the two
  // enumerators called X meet.
  linked l = link_and_read({a, b}, ctf_link_share_duplicated);
  ctf_dict_ptr child = l.member("a.c");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(count_named(child.get(), CTF_K_ENUM, "e1"), 1u);
  // e2 may be hidden from lookup because of its clashing X, but count_named also visits hidden
  // types and finds it.
  EXPECT_EQ(count_named(child.get(), CTF_K_ENUM, "e2"), 1u);
  int value = 0;
  // The enum added first stays visible and keeps its own X, 1 and not the 2 of e2.
  EXPECT_EQ(ctf_enum_value(child.get(), ctf_lookup_by_name(child.get(), "enum e1"), "X", &value), 0);
  EXPECT_EQ(value, 1);
}

// struct s is 4 bytes in one unit and 8 in the other, so both units get a child and the variables
// of type s go there. That gives the filter and the name changer two members to act on.
TEST(CtfLink, VariableFilterAndMemberNames) {
  auto unit = [](const char *cu, uint32_t bits) {
    return input(cu, [bits](ctf_dict *fp) {
      ctf_id_t s = ctf_add_struct_sized(fp, CTF_ADD_ROOT, "s", bits / 8);
      ctf_add_member_offset(fp, s, "m", add_int(fp, bits == 32 ? "int" : "long", bits), 0);
      ctf_add_variable(fp, "kept", s);
      ctf_add_variable(fp, "dropped", s);
    });
  };
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  ASSERT_EQ(ctf_link_add_input(out.get(), unit("a.c", 32), "a.o"), 0);
  // Using the name of an earlier input again is not an error, and both inputs stay in the link.
  // Their children are told apart by CU name.
  ASSERT_EQ(ctf_link_add_input(out.get(), unit("b.c", 64), "a.o"), 0) << "keyed a.o#1";
  // A result other than 0 drops the variable. The lambda captures nothing, so it converts to the
  // plain function pointer that the call takes.
  ctf_link_set_variable_filter(
      out.get(), [](ctf_dict *, const char *name, ctf_id_t, void *) { return strcmp(name, "dropped") == 0 ? 1 : 0; },
      nullptr);
  // A null result keeps the member's name. A new name comes from strdup and is not freed by the
  // test, so it belongs to the link from then on.
  ctf_link_set_memb_name_changer(
      out.get(),
      [](ctf_dict *, const char *name, void *) -> char * {
        return strcmp(name, "b.c") == 0 ? strdup("renamed") : nullptr;
      },
      nullptr);
  ASSERT_EQ(ctf_link(out.get(), 0), 0);
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  std::vector<unsigned char> img(buf, buf + size);
  free(buf);
  ctf_sect_t sect{".ctf", img.data(), img.size(), 0};
  ctf_arc_ptr arc(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
  ASSERT_NE(arc, nullptr);
  for (const char *cu : {"a.c", "renamed"}) {
    SCOPED_TRACE(cu);
    ctf_dict_ptr child(ctf_dict_open(arc.get(), cu, &err));
    ASSERT_NE(child, nullptr);
    EXPECT_NE(ctf_lookup_variable(child.get(), "kept"), CTF_ERR);
    EXPECT_EQ(ctf_lookup_variable(child.get(), "dropped"), CTF_ERR);
  }
  // The child was renamed, not written twice, so its old name must no longer open.
  EXPECT_EQ(ctf_dict_open(arc.get(), "b.c", &err), nullptr);
}

// An input that opens but is broken inside (a cycle that does not pass
// through a named struct or union, a dangling reference, a reference into a
// Without memory for its state the deduplication fails with ENOMEM, even in
// a program whose new handler ends the process.
TEST(CtfDedupDeathTest, StateThatCannotBeHadFailsWithEnomem) {
  if (sanitized_allocator) GTEST_SKIP() << "memory limits cannot be tested under a sanitizer";
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  ASSERT_NE(out, nullptr);
  // A run without inputs succeeds while there is memory, so the failure of the same call below can
  // be put down to the lack of it. Its state is freed so that the next call has to allocate again.
  ASSERT_EQ(ctf_dedup(out.get(), nullptr, 0, nullptr), 0);
  ctf_dedup_free_state(out.get());
  // The body runs in a process of its own, so the used-up memory and the new handler do not reach
  // the other tests. Status 4 means memory could not be exhausted and 5 that the call gave a wrong
  // result; _exit skips cleanup that might itself need memory.
  EXPECT_EXIT(
      {
        end_when_new_fails();
        if (!exhaust_memory()) _exit(4);
        int status = ctf_dedup(out.get(), nullptr, 0, nullptr);
        _exit(status == -1 && ctf_errno(out.get()) == ENOMEM && out->ctf_dedup_state == nullptr ? 0
                                                                                                 : 5);
      },
      testing::ExitedWithCode(0), "");
}

// parent it does not have, a type the builders cannot make) is left out with
// a warning naming it; the others are still merged.
TEST(CtfDedup, BrokenInputsAreLeftOutAndTheOthersMerged) {
  struct Case {
    const char *what;
    std::function<void(image_builder &)> fill;
  };
  // Type IDs count from 1 in the order of the calls. The last number before any list is the size
  // or the type referred to, so a first type that gives 1 there refers to itself.
  const Case cases[] = {
      {"typedef to itself", [](image_builder &b) { b.type(b.str("t"), CTF_K_TYPEDEF, 1, 0, 1); }},
      {"pointer loop", [](image_builder &b) {
         // Type 1 points to type 2, and type 2 qualifies type 1. Neither has a name at which the
         // hashing could stop.
         b.type(0, CTF_K_POINTER, 1, 0, 2);
         b.type(0, CTF_K_CONST, 1, 0, 1);
       }},
      {"array of itself", [](image_builder &b) {
         // Both the element type and the index type are 1, the array itself, with 4 elements.
         b.type(0, CTF_K_ARRAY, 1, 0, 0, {1, 1, 4});
       }},
      {"anonymous struct holding itself", [](image_builder &b) {
         // The same shape with a named struct would be a legal self-reference by name. The name 0
         // is what makes this loop impossible to hash.
         b.type(0, CTF_K_STRUCT, 1, 1, 8, {0, 0, 1}); // name, offset, type
       }},
      {"dangling reference", [](image_builder &b) { b.type(b.str("t"), CTF_K_TYPEDEF, 1, 0, 7); }},
      {"parent name without a parent", [](image_builder &b) {
         b.parname = b.str(".ctf");
         b.type(b.str("t"), CTF_K_TYPEDEF, 1, 0, 1); // type 1 of the absent parent
       }},
      {"two members of one name", [](image_builder &b) {
         b.integer(b.str("int"), 32);
         uint32_t m = b.str("m");
         // The members lie at bits 0 and 32, both int, and fit the 8 bytes. The layout is sound
         // and the repeated name is the only fault.
         b.type(b.str("s"), CTF_K_STRUCT, 1, 2, 8, {m, 0, 1, m, 32, 1});
       }},
      {"slice of a struct", [](image_builder &b) {
         b.type(b.str("s"), CTF_K_STRUCT, 1, 0, 4);
         // Type 1 is the struct made just above, and a slice needs an integral type under it.
         b.type(0, CTF_K_SLICE, 1, 0, 1, {1, 3 << 16 | 0});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    image_builder b;
    b.cuname = b.str("bad.c");
    c.fill(b);
    ctf_archive_t *bad = archive_of(b.build());
    ASSERT_NE(bad, nullptr);
    ctf_archive_t *good = input("good.c", [](ctf_dict *fp) { add_int(fp, "int", 32); });
    ctf_archive_t *other = input("other.c", [](ctf_dict *fp) { add_int(fp, "long", 64); });
    int err = 0;
    ctf_dict_ptr out(ctf_dict_create(&err));
    // The broken input is added between two good ones, so the test also shows that the link goes
    // on to inputs that come after the one it leaves out.
    ASSERT_EQ(ctf_link_add_input(out.get(), good, "good.o"), 0);
    ASSERT_EQ(ctf_link_add_input(out.get(), bad, "bad.o"), 0);
    ASSERT_EQ(ctf_link_add_input(out.get(), other, "other.o"), 0);
    ASSERT_EQ(ctf_link(out.get(), 0), 0) << ctf_errmsg(ctf_errno(out.get()));
    int is_warning = 0;
    bool named = false, all_warnings = true;
    ctf_next_t *it = nullptr;
    // Each text is the caller's to free. When the loop runs out the iterator is back to null,
    // which lets the type walk below use the same variable.
    while (char *text = ctf_drain_warnings(out.get(), &it, &is_warning, &err)) {
      named |= strstr(text, "bad.o") != nullptr;
      all_warnings &= is_warning != 0;
      free(text);
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(all_warnings);
    size_t size = 0;
    unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
    ASSERT_NE(buf, nullptr);
    std::vector<unsigned char> img(buf, buf + size);
    free(buf);
    // The two remaining inputs do not conflict, so the result is a single dictionary and can be
    // opened as one.
    ctf_dict_ptr merged = open_image(std::move(img));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(count_named(merged.get(), CTF_K_INTEGER, "int"), 1u);
    EXPECT_EQ(count_named(merged.get(), CTF_K_INTEGER, "long"), 1u);
    size_t types = 0;
    while (ctf_type_next(merged.get(), &it, nullptr, 1) != CTF_ERR) types++;
    EXPECT_EQ(types, 2u); // nothing of bad.c
  }
}

TEST(CtfLink, SymbolsFromTheLinker) {
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  // Nothing queued: no index, not a final link.
  EXPECT_EQ(ctf_link_shuffle_symbols(out.get()), 0);
  EXPECT_EQ(out->ctf_linker_sym_index, nullptr);

  // Holds the position between calls. The iterator is a plain function pointer without captures,
  // so its state has to come in through `arg`.
  struct walk {
    size_t i = 0;
  } w;
  auto iter = [](uint32_t *offset, void *arg) -> const char * {
    static const char *s[] = {"alpha", "beta"};
    static const uint32_t o[] = {1, 7};
    auto *wk = static_cast<walk *>(arg);
    // A null result ends the string table. The offsets fit the strings as laid out in one: "alpha"
    // at 1 takes six bytes with its terminator, so "beta" starts at 7.
    if (wk->i == 2) return nullptr;
    *offset = o[wk->i];
    return s[wk->i++];
  };
  ASSERT_EQ(ctf_link_associate_strtab(out.get(), iter, &w), 0);

  // The second field is the name's offset in the string table and the fourth the symbol's index.
  // The section symbol has the same offset as alpha, so its name can be resolved and only its type
  // keeps it out.
  ctf_link_sym_t section{nullptr, 1, 1, 1, 1, 3 /* STT_SECTION */, 0};
  ctf_link_sym_t alpha{nullptr, 1, 1, 2, 1, 1, 16};
  ctf_link_sym_t beta{nullptr, 7, 1, 4, 1, 2, 32};
  ctf_link_sym_t lost{nullptr, 99, 1, 5, 1, 1, 48}; // a name never handed over
  // The symbol with the unknown name is accepted here too. The problem is reported as a message,
  // not as a failed call.
  for (ctf_link_sym_t *s : {&section, &alpha, &beta, &lost}) EXPECT_EQ(ctf_link_add_symbol(out.get(), s), 0);
  ASSERT_EQ(ctf_link_shuffle_symbols(out.get()), 0);
  ASSERT_NE(out->ctf_linker_sym_index, nullptr);
  // The highest index among the symbols kept is that of beta, 4. The unresolved symbol at 5 does
  // not count.
  EXPECT_EQ(out->ctf_dynsymmax, 4u);
  EXPECT_EQ(out->ctf_linker_sym_index[1], nullptr) << "the section symbol is ignored";
  ASSERT_NE(out->ctf_linker_sym_index[2], nullptr);
  EXPECT_STREQ(out->ctf_linker_sym_index[2]->st_name, "alpha");
  ASSERT_NE(out->ctf_linker_sym_index[4], nullptr);
  EXPECT_STREQ(out->ctf_linker_sym_index[4]->st_name, "beta");
  std::vector<std::string> msgs = drain(out.get());
  // One message, for the symbol at offset 99. The section symbol is left out silently.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("cannot be resolved"), std::string::npos) << msgs[0];
}

// Member names of a written link result, the parent first.
std::vector<std::string> member_names(ctf_archive_t *arc) {
  std::vector<std::string> names;
  ctf_next_t *it = nullptr;
  const char *name;
  int err = 0;
  while (ctf_dict *fp = ctf_archive_next(arc, &it, &name, 0, &err)) {
    // The name is copied before the dictionary is closed, so the result does not depend on the
    // archive staying open.
    names.emplace_back(name);
    ctf_dict_close(fp);
  }
  return names;
}

std::vector<std::string> variables_of(ctf_dict *fp) {
  std::vector<std::string> names;
  ctf_next_t *it = nullptr;
  const char *name;
  while (ctf_variable_next(fp, &it, &name) != CTF_ERR)
    names.emplace_back(name);
  // Sorted so that tests can compare with a fixed list whatever order the dictionary yields its
  // variables in.
  std::sort(names.begin(), names.end());
  return names;
}

// A unit whose typedef "myint" stands for an integer of `bits` bits, with a
// variable `var` of that type.
ctf_archive_t *myint_unit(const char *cu, uint32_t bits, const char *var) {
  return input(cu, [bits, var](ctf_dict *fp) {
    add_int(fp, "int", 32);
    // "int" is in the unit either way, and the 32-bit case looks it up so as not to add it twice.
    // Two units made here can thus conflict over myint while still sharing int.
    ctf_id_t base = bits == 32 ? ctf_lookup_by_name(fp, "int") : add_int(fp, "long", bits);
    ctf_id_t t = ctf_add_typedef(fp, CTF_ADD_ROOT, "myint", base);
    ctf_add_variable(fp, var, t);
  });
}

TEST(CtfLink, CuMappingMergesInputsIntoOneUnit) {
  for (int flags : {0, ctf_link_empty_cu_mappings}) {
    SCOPED_TRACE(flags);
    int err = 0;
    ctf_dict_ptr out(ctf_dict_create(&err));
    ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("a.c", 32, "va"), "a.o"), 0);
    ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("b.c", 64, "vb"), "b.o"), 0);
    ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("c.c", 32, "vc"), "c.o"), 0);
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "a.o", "ab"), 0);
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "b.o", "ab"), 0);
    // Mappings go by the name an input was added under, "c.o", not by its CU name "c.c".
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "c.o", "c-unit"), 0);
    // Mapped to an output unit that no input feeds.
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "ghost.o", "ghost-unit"), 0);
    ASSERT_EQ(ctf_link(out.get(), flags), 0) << ctf_errmsg(ctf_errno(out.get()));
    size_t size = 0;
    unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
    ASSERT_NE(buf, nullptr);
    std::vector<unsigned char> image(buf, buf + size);
    free(buf);
    ctf_sect_t sect{".ctf", image.data(), image.size(), 0};
    ctf_arc_ptr arc(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
    ASSERT_NE(arc, nullptr);

    // a.o and b.o conflict over myint inside one unit, so the main pass
    // sees both from the single input "ab": the loser goes to the child
    // named by the unit, not by either source file.
    std::vector<std::string> expected{".ctf", "ab"};
    // c-unit has nothing of its own, since all its types are shared, and ghost-unit has no input.
    // Units like these get a member only when the flag asks for it.
    if (flags != 0) expected = {".ctf", "ab", "c-unit", "ghost-unit"};
    EXPECT_EQ(member_names(arc.get()), expected);
    ctf_dict_ptr parent(ctf_dict_open(arc.get(), ".ctf", &err));
    ctf_dict_ptr ab(ctf_dict_open(arc.get(), "ab", &err));
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ctf_cu_name_get(ab.get()), "ab");
    EXPECT_EQ(count_named(parent.get(), CTF_K_INTEGER, "int"), 1u);
    EXPECT_EQ(count_named(parent.get(), CTF_K_TYPEDEF, "myint"), 1u);
    EXPECT_EQ(count_named(ab.get(), CTF_K_TYPEDEF, "myint"), 1u);
    // Each variable lands beside its own myint.
    std::vector<std::string> pv = variables_of(parent.get()), cv = variables_of(ab.get());
    // myint is an int in a.o and c.o, so va and vc stay in the parent with it. In b.o it is a
    // long, so vb goes to the child.
    EXPECT_EQ(pv, (std::vector<std::string>{"va", "vc"}));
    EXPECT_EQ(cv, (std::vector<std::string>{"vb"}));
    ctf_id_t vb = ctf_lookup_variable(ab.get(), "vb");
    ASSERT_NE(vb, CTF_ERR);
    EXPECT_EQ(ctf_type_size(ab.get(), vb), 8);
    if (flags != 0) {
      ctf_dict_ptr empty(ctf_dict_open(arc.get(), "ghost-unit", &err));
      ASSERT_NE(empty, nullptr);
      EXPECT_STREQ(ctf_cu_name_get(empty.get()), "ghost-unit");
      ctf_next_t *it = nullptr;
      EXPECT_EQ(ctf_type_next(empty.get(), &it, nullptr, 1), CTF_ERR) << "an empty unit";
      ctf_next_destroy(it);
    }
  }
}

// With one input nothing can conflict, so the output dictionary itself becomes the unit and the
// test reads it without writing it first.
TEST(CtfLink, CuMappingOfOneInput) {
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, const char *>> maps;
    const char *cu; // the output's CU name afterwards
  };
  const std::vector<Case> cases = {
      {"renamed to its unit", {{"x.o", "unit-x"}}, "unit-x"},
      {"already named like its unit: left alone", {{"x.o", "x.o"}}, "x.c"},
      {"a later mapping replaces an earlier one", {{"x.o", "first"}, {"x.o", "second"}}, "second"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int err = 0;
    ctf_dict_ptr out(ctf_dict_create(&err));
    ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("x.c", 32, "vx"), "x.o"), 0);
    // The mappings are applied in the order listed, which the last case needs: "second" has to
    // come after "first" to replace it.
    for (auto &[from, to] : c.maps)
      ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), from, to), 0);
    ASSERT_EQ(ctf_link(out.get(), 0), 0) << ctf_errmsg(ctf_errno(out.get()));
    EXPECT_STREQ(ctf_cu_name_get(out.get()), c.cu);
    EXPECT_EQ(count_named(out.get(), CTF_K_TYPEDEF, "myint"), 1u);
    EXPECT_EQ(variables_of(out.get()), (std::vector<std::string>{"vx"}));
    // The table of children may be missing or merely empty. Both mean that no separate unit was
    // made.
    EXPECT_EQ(out->ctf_link_outputs == nullptr ? 0u : ctf_dynhash_elements(out->ctf_link_outputs),
              0u);
  }
}

TEST(CtfLink, CuMappingOfAnArchiveWithoutDefaultMember) {
  // One member, not named ".ctf": the lone input of its unit cannot be
  // opened as the unit's dictionary, and the link fails cleanly.
  int err = 0;
  ctf_dict_ptr member(ctf_dict_create(&err));
  add_int(member.get(), "int", 32);
  // The archive writer needs a file descriptor, so the image goes through a temporary file. lseek
  // gives its size, and pread then reads from offset 0 wherever the file position is.
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ctf_dict *dicts[] = {member.get()};
  const char *names[] = {"only"};
  ASSERT_EQ(ctf_arc_write_fd(fileno(f), dicts, 1, names, size_t(-1)), 0);
  std::vector<unsigned char> img(size_t(lseek(fileno(f), 0, SEEK_END)));
  ASSERT_EQ(pread(fileno(f), img.data(), img.size(), 0), ssize_t(img.size()));
  fclose(f);
  ctf_dict_ptr out(ctf_dict_create(&err));
  // Adding the input succeeds, because the missing member is noticed only when the link opens it.
  ASSERT_EQ(ctf_link_add_input(out.get(), archive_of(img), "odd.o"), 0);
  ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "odd.o", "unit"), 0);
  EXPECT_EQ(ctf_link(out.get(), 0), -1);
  EXPECT_EQ(ctf_errno(out.get()), ECTF_ARNNAME);
  std::vector<std::string> msgs = drain(out.get());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "cannot open archive odd.o in CU-mapped CTF link");
  // The dictionary stays usable: written alone, with no types.
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  free(buf);
}

// Both inputs map to one unit and share int, so the merged result stays in the output dictionary
// and no child is needed. The data symbols turn up there as variables, and the flag that omits
// variables leaves none.
TEST(CtfLink, CuMappedSymbolsBecomeVariablesOfTheUnit) {
  auto unit = [](const char *cu, const char *sym) {
    return input(cu, [sym](ctf_dict *fp) { ctf_add_objt_sym(fp, sym, add_int(fp, "int", 32)); });
  };
  for (int flags : {0, ctf_link_omit_variables}) {
    SCOPED_TRACE(flags);
    int err = 0;
    ctf_dict_ptr out(ctf_dict_create(&err));
    ASSERT_EQ(ctf_link_add_input(out.get(), unit("a.c", "data_a"), "a.o"), 0);
    ASSERT_EQ(ctf_link_add_input(out.get(), unit("b.c", "data_b"), "b.o"), 0);
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "a.o", "ab"), 0);
    ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "b.o", "ab"), 0);
    ASSERT_EQ(ctf_link(out.get(), flags), 0) << ctf_errmsg(ctf_errno(out.get()));
    std::vector<std::string> expected{"data_a", "data_b"};
    if (flags != 0) expected.clear();
    EXPECT_EQ(variables_of(out.get()), expected);
  }
}

// The widths 32 and 64 make myint conflict on purpose: the link has to produce a child for the
// check of ctf_link_outputs to hold. Once there is one, the units are fixed and a new mapping is
// refused.
TEST(CtfLink, CuMappingRefusedOnceOutputsExist) {
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("a.c", 32, "va"), "a.o"), 0);
  ASSERT_EQ(ctf_link_add_input(out.get(), myint_unit("b.c", 64, "vb"), "b.o"), 0);
  ASSERT_EQ(ctf_link(out.get(), 0), 0);
  ASSERT_GT(ctf_dynhash_elements(out->ctf_link_outputs), 0u);
  EXPECT_EQ(ctf_link_add_cu_mapping(out.get(), "a.o", "ab"), -1);
  EXPECT_EQ(ctf_errno(out.get()), ECTF_LINKADDEDLATE);
}

TEST(CtfLink, CuMappingStructConflictInOneUnit) {
  // Two definitions of struct foo in one unit: both kept in the unit, one
  // hidden from lookup, and a pointer to it refers to a forward.
  auto unit = [](const char *cu, uint32_t size) {
    return input(cu, [size](ctf_dict *fp) {
      ctf_id_t i = add_int(fp, "int", 32);
      ctf_id_t foo = ctf_add_struct_sized(fp, CTF_ADD_ROOT, "foo", size);
      ctf_add_member_offset(fp, foo, "m", i, 0);
      ctf_id_t p = ctf_add_pointer(fp, CTF_ADD_ROOT, foo);
      ctf_add_variable(fp, "pfoo", p);
    });
  };
  int err = 0;
  ctf_dict_ptr out(ctf_dict_create(&err));
  ASSERT_EQ(ctf_link_add_input(out.get(), unit("a.c", 4), "a.o"), 0);
  ASSERT_EQ(ctf_link_add_input(out.get(), unit("b.c", 8), "b.o"), 0);
  ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "a.o", "ab"), 0);
  ASSERT_EQ(ctf_link_add_cu_mapping(out.get(), "b.o", "ab"), 0);
  ASSERT_EQ(ctf_link(out.get(), 0), 0) << ctf_errmsg(ctf_errno(out.get()));
  EXPECT_STREQ(ctf_cu_name_get(out.get()), "ab");
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  free(buf);
  ctf_id_t pfoo = ctf_lookup_variable(out.get(), "pfoo");
  ASSERT_NE(pfoo, CTF_ERR);
  // pfoo has the same type in both inputs, a pointer to "struct foo". It cannot choose between the
  // 4-byte and the 8-byte definition, so it must lead to the forward.
  ctf_id_t target = ctf_type_reference(out.get(), pfoo);
  ASSERT_NE(target, CTF_ERR);
  EXPECT_EQ(ctf_type_kind_unsliced(out.get(), target), CTF_K_FORWARD);
}

TEST(CtfLink, OldFunctionInfoInputsWarnedAtWrite) {
  struct Case {
    const char *what;
    uint8_t flags;
    std::vector<uint32_t> funcs;
    // True only for the first case: the function info has to be there and the new-format flag
    // missing. Either condition alone gives no message.
    bool warned;
  };
  const std::vector<Case> cases = {
      {"old format with function info", 0, {1, 1}, true},
      {"old format without function info", 0, {}, false},
      {"new format with function info", CTF_F_NEWFUNCINFO, {1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    image_builder b;
    b.flags = c.flags;
    b.integer(b.str("int"), 32);
    b.funcs = c.funcs;
    ctf_archive_t *arc = archive_of(b.build());
    ASSERT_NE(arc, nullptr);
    int err = 0;
    ctf_dict_ptr out(ctf_dict_create(&err));
    ASSERT_EQ(ctf_link_add_input(out.get(), arc, "old.o"), 0);
    // ctf_link is not called, so the message does not depend on a link having been made.
    size_t size = 0;
    unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
    ASSERT_NE(buf, nullptr);
    free(buf);
    std::vector<std::string> msgs = drain(out.get());
    std::vector<std::string> expected;
    if (c.warned)
      expected.push_back("linker input old.o has CTF func info but uses an old, unreleased func "
                         "info format: this func info section will be dropped.");
    // Comparing the whole list also catches extra messages, and for the two cases without a
    // warning it requires that there are none.
    EXPECT_EQ(msgs, expected);
  }
}

} // namespace
