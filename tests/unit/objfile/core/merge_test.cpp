// Mergeable sections: which sections are registered and grouped, what the
// merged contents hold (duplicates once, tails inside longer strings,
// alignment kept), how offsets translate, and how the merged data is
// written.
#include "objfile/core/merge.h"
#include "objfile/core/zorv.h"
#include "utility/arena.h"
#include "utility/thread-pool.h"

#include "io_fixture.h"
#include "section_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using section_fixture::file_handle;
using section_fixture::memory_contents;
using section_fixture::memory_file;
using section_fixture::writable_memory_file;

const zorv_target plain_target = section_fixture::make_target(false);

constexpr flagword strings = SEC_MERGE | SEC_STRINGS;
constexpr flagword constants = SEC_MERGE;

std::string bytes(const char *s, size_t n) {
  return std::string(s, n);
}

// An output file with one output section, and the inputs merged into it.
class merge_link {
public:
  struct input {
    asection *sec;
    void **info; // the section's merge information
  };

  merge_link() : output_(writable_memory_file(&plain_target)) {
    out_sec_ = zorv_make_section_with_flags(output_.get(), ".rodata", SEC_HAS_CONTENTS | SEC_ALLOC);
    removed().clear();
  }
  ~merge_link() { _zorv_merge_sections_free(groups_); }
  merge_link(const merge_link &) = delete;
  merge_link &operator=(const merge_link &) = delete;

  // A mergeable section of a new input file holding `contents`.
  input add(const std::string &contents, flagword kind = strings, uint32_t entsize = 1,
            uint32_t alignment_power = 0, asection *output_section = nullptr) {
    return add_stored(contents, 0, nullptr, kind, entsize, alignment_power, output_section);
  }

  // The same with `padding` zeros in the file after the section, and
  // `prepare` run on the section before it is registered.
  input add_stored(const std::string &contents, size_t padding, void (*prepare)(zorv *, asection *),
                   flagword kind = strings, uint32_t entsize = 1, uint32_t alignment_power = 0,
                   asection *output_section = nullptr) {
    inputs_.push_back(memory_file(&plain_target, to_vector(contents + std::string(padding, '\0')),
                                  name_of(inputs_.size())));
    asection *sec = zorv_make_section_with_flags(inputs_.back().get(), ".rodata.merge",
                                                 SEC_HAS_CONTENTS | SEC_ALLOC | kind);
    sec->size = contents.size();
    sec->entsize = entsize;
    sec->alignment_power = alignment_power;
    sec->output_section = output_section ? output_section : out_sec_;
    if (prepare) prepare(inputs_.back().get(), sec);
    infos_.push_back(std::make_unique<void *>(nullptr));
    void **info = infos_.back().get();
    EXPECT_TRUE(_zorv_add_merge_section(output_.get(), &groups_, sec, info));
    // As the ELF linker does for a registered section.
    if (*info) sec->sec_info_type = SEC_INFO_TYPE_MERGE;
    return {sec, info};
  }

  bool merge() { return _zorv_merge_sections(output_.get(), nullptr, groups_, remove_hook); }

  // The offset in the merged data of `offset` in `in`, and the section it is in.
  zorv_vma translate(const input &in, zorv_vma offset, asection **where = nullptr) {
    asection *sec = in.sec;
    zorv_vma result = _zorv_merged_section_offset(output_.get(), &sec, *in.info, offset);
    if (where) *where = sec;
    return result;
  }

  // What the representative `rep` writes into the output section.
  std::string written(const input &rep) {
    out_sec_->filepos = 0;
    rep.sec->output_offset = 0;
    EXPECT_TRUE(_zorv_write_merged_section(output_.get(), rep.sec, *rep.info));
    std::vector<uint8_t> out = memory_contents(output_.get());
    return std::string(out.begin(), out.end());
  }

  zorv *output() { return output_.get(); }
  asection *output_section() { return out_sec_; }
  merge_group *groups() { return groups_; }

  static std::vector<asection *> &removed() {
    static std::vector<asection *> r;
    return r;
  }

private:
  static std::vector<uint8_t> to_vector(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  static const char *name_of(size_t i) {
    static const char *const names[] = {"a.o", "b.o", "c.o", "d.o", "e.o", "f.o", "g.o", "h.o"};
    return names[i % 8];
  }
  static void remove_hook(zorv *, asection *sec) {
    removed().push_back(sec);
    sec->sec_info_type = SEC_INFO_TYPE_NONE;
  }

  file_handle output_;
  asection *out_sec_;
  std::vector<file_handle> inputs_;
  std::vector<std::unique_ptr<void *>> infos_;
  merge_group *groups_ = nullptr;
};

TEST(MergeSections, DuplicateStringsAreStoredOnce) {
  merge_link link;
  merge_link::input a = link.add(bytes("a\0b\0a\0", 6));
  merge_link::input b = link.add(bytes("a\0b\0a\0", 6));
  ASSERT_TRUE(link.merge());

  EXPECT_EQ(a.sec->size, 4u);
  EXPECT_EQ(a.sec->rawsize, 6u);
  EXPECT_EQ(link.written(a), bytes("a\0b\0", 4));
  EXPECT_EQ(a.sec->flags & SEC_EXCLUDE, 0u);
  EXPECT_EQ(b.sec->flags & (SEC_EXCLUDE | SEC_KEEP), SEC_EXCLUDE | SEC_KEEP);

  const std::pair<zorv_vma, zorv_vma> expect[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}};
  for (const merge_link::input &in : {a, b}) {
    for (auto [from, to] : expect) {
      asection *where;
      EXPECT_EQ(link.translate(in, from, &where), to) << from;
      EXPECT_EQ(where, a.sec);
    }
  }
  // A section that is not the representative writes nothing.
  EXPECT_TRUE(_zorv_write_merged_section(link.output(), b.sec, *b.info));
}

TEST(MergeSections, Tails) {
  struct row {
    const char *what;
    std::vector<std::string> sections;
    uint32_t alignment_power;
    std::string merged;
    // (section, input offset, merged offset)
    std::vector<std::tuple<size_t, zorv_vma, zorv_vma>> offsets;
  };
  const row rows[] = {
      {"a tail", {bytes("bc\0abc\0", 7)}, 0, bytes("abc\0", 4), {{0, 0, 1}, {0, 3, 0}}},
      {"tails of tails",
       {bytes("c\0bc\0abc\0", 9)},
       0,
       bytes("abc\0", 4),
       {{0, 0, 2}, {0, 2, 1}, {0, 5, 0}}},
      {"across sections",
       {bytes("abc\0", 4), bytes("bc\0x\0", 5)},
       0,
       bytes("abc\0x\0", 6),
       {{1, 0, 1}, {1, 3, 4}}},
      {"alignment forbids the tail",
       {bytes("abc\0bc\0\0", 8)},
       1,
       bytes("abc\0bc\0\0", 8),
       {{0, 0, 0}, {0, 4, 4}, {0, 7, 6}}},
      {"alignment allows the tail",
       {bytes("abcd\0\0cd\0\0", 10)},
       1,
       bytes("abcd\0\0", 6),
       {{0, 0, 0}, {0, 5, 4}, {0, 6, 2}, {0, 9, 4}}},
      {"the empty string", {bytes("\0xy\0", 4)}, 0, bytes("xy\0", 3), {{0, 0, 2}, {0, 1, 0}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    merge_link link;
    std::vector<merge_link::input> in;
    for (const std::string &s : r.sections)
      in.push_back(link.add(s, strings, 1, r.alignment_power));
    ASSERT_TRUE(link.merge());
    EXPECT_EQ(link.written(in[0]), r.merged);
    EXPECT_EQ(in[0].sec->size, r.merged.size());
    for (auto [section, from, to] : r.offsets)
      EXPECT_EQ(link.translate(in[section], from), to) << section << ":" << from;
  }
}

// The order in which tails are found, against reversed strings compared
// as they are: strings sharing long endings, strings that are whole tails
// of others, wide strings with zero bytes inside their units, a length
// class first, and groups large enough to be ordered by several threads
// (by one, two, three, eight or sixteen of them).
TEST(MergeSections, TailOrderMatchesReversedStrings) {
  struct order_case {
    uint32_t entsize;
    uint32_t modulus;
    size_t strings;
    unsigned threads;
  };
  const order_case cases[] = {{1, 0, 4000, 8},   {1, 8, 4000, 8},    {2, 0, 4000, 8},
                              {4, 16, 4000, 8},  {1, 0, 100000, 8},  {2, 0, 70000, 8},
                              {1, 0, 100000, 1}, {1, 0, 100000, 3},  {2, 0, 70000, 2},
                              {1, 0, 100000, 16}};
  const std::string one[] = {"a", "b", "E", "v", "S1_", "IcE", "rec0", "u7", "ESaIS1_EEC2Ev"};
  const std::string wide[] = {std::string("A\0", 2), std::string("\0A", 2), std::string("\1\0", 2),
                              "AB"};
  // A long ending many strings share, so that the order goes deep.
  std::string shared;
  for (int i = 0; i < 20; i++)
    shared += one[i % 9];
  for (const order_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "entsize " << c.entsize << " modulus " << c.modulus
                                    << " strings " << c.strings << " threads " << c.threads);
    util_set_thread_count(c.threads);
    std::mt19937 random(c.entsize * 31 + c.modulus);
    std::set<std::string> distinct;
    while (distinct.size() < c.strings) {
      std::string str;
      size_t pieces = random() % 12;
      for (size_t i = 0; i < pieces; i++) {
        std::string piece = c.entsize == 1 ? one[random() % 9] : wide[random() % 4];
        for (uint32_t unit = 2; unit < c.entsize; unit += 2)
          piece += wide[random() % 4];
        str += piece;
      }
      if (random() % 2) str += c.entsize == 1 ? shared : shared + std::string(shared.size() % 2, 'x');
      if (str.size() % c.entsize != 0) continue;
      distinct.insert(str);
      // Its tails are strings of the set too.
      if (random() % 4 == 0 && str.size() > c.entsize)
        distinct.insert(str.substr(str.size() / c.entsize / 2 * c.entsize));
    }
    std::vector<std::vector<zorv_byte>> storage;
    std::vector<merge_hash_entry *> entries;
    // Each with its terminator, which the order leaves out.
    for (const std::string &str : distinct) {
      storage.emplace_back(sizeof(merge_hash_entry) + str.size() + c.entsize);
      auto *e = reinterpret_cast<merge_hash_entry *>(storage.back().data());
      e->len = uint32_t(str.size() + c.entsize);
      memcpy(merge_entry_bytes(e), str.data(), str.size());
      entries.push_back(e);
    }
    std::shuffle(entries.begin(), entries.end(), random);
    ASSERT_TRUE(merge_sort_tails(entries.data(), entries.size(), c.modulus, c.entsize));

    std::vector<std::tuple<uint32_t, std::string>> expected;
    for (const std::string &str : distinct)
      expected.emplace_back(c.modulus ? uint32_t(str.size()) % c.modulus : 0,
                            std::string(str.rbegin(), str.rend()));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); i++) {
      std::string got(reinterpret_cast<char *>(merge_entry_bytes(entries[i])),
                      entries[i]->len - c.entsize);
      ASSERT_EQ(std::string(got.rbegin(), got.rend()), std::get<1>(expected[i])) << i;
    }
  }
}

TEST(MergeSections, WideStrings) {
  merge_link link;
  // UTF-16LE "AB", "B" and a string whose unit has a zero low byte.
  merge_link::input a = link.add(bytes("A\0B\0\0\0B\0\0\0\0A\0\0", 14), strings, 2, 1);
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(link.written(a), bytes("A\0B\0\0\0\0A\0\0", 10));
  EXPECT_EQ(link.translate(a, 6), 2u);
  EXPECT_EQ(link.translate(a, 10), 6u);
  EXPECT_EQ(link.translate(a, 12), 8u);
}

TEST(MergeSections, Constants) {
  merge_link link;
  merge_link::input a = link.add("AAAABBBBAAAA", constants, 4, 2);
  merge_link::input b = link.add("CCCCBBBB", constants, 4, 2);
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(link.written(a), "AAAABBBBCCCC");
  const std::tuple<const merge_link::input *, zorv_vma, zorv_vma> expect[] = {
      {&a, 8, 0}, {&a, 4, 4}, {&b, 0, 8}, {&b, 4, 4}, {&b, 5, 5}, {&b, 3, 11}};
  for (auto [in, from, to] : expect)
    EXPECT_EQ(link.translate(*in, from), to) << from;
}

TEST(MergeSections, AnUnterminatedLastStringEndsAtTheSectionEnd) {
  merge_link link;
  merge_link::input a = link.add(bytes("ab\0cd", 5));
  merge_link::input b = link.add(bytes("cd\0", 3));
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(link.written(a), bytes("ab\0cd\0", 6));
  EXPECT_EQ(link.translate(a, 3), 3u);
  EXPECT_EQ(link.translate(b, 0), 3u);
}

TEST(MergeSections, Registration) {
  struct row {
    const char *what;
    flagword kind;
    flagword extra_flags;
    flagword dropped_flags;
    zorv_size_type size;
    uint32_t entsize;
    uint32_t alignment_power;
    bool registered;
  };
  const row rows[] = {
      {"strings", strings, 0, 0, 8, 1, 0, true},
      {"constants", constants, 0, 0, 8, 4, 2, true},
      {"wide strings, narrower than aligned", strings, 0, 0, 8, 2, 2, true},
      {"constants wider than aligned", constants, 0, 0, 16, 8, 2, true},
      {"relocations", strings, SEC_RELOC, 0, 8, 1, 0, false},
      {"excluded", strings, SEC_EXCLUDE, 0, 8, 1, 0, false},
      {"no contents", strings, 0, SEC_HAS_CONTENTS, 8, 1, 0, false},
      {"empty", strings, 0, 0, 0, 1, 0, false},
      {"4 GiB", strings, 0, 0, zorv_size_type(1) << 32, 1, 0, false},
      {"entsize 0", constants, 0, 0, 8, 0, 0, false},
      {"size not a multiple of entsize", constants, 0, 0, 10, 4, 0, false},
      {"alignment 2^32", strings, 0, 0, 8, 1, 32, false},
      {"constants narrower than aligned", constants, 0, 0, 8, 2, 2, false},
      {"strings narrower than aligned, odd width", strings, 0, 0, 12, 3, 2, false},
      {"wider than aligned, not a multiple", constants, 0, 0, 12, 6, 2, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    merge_link link;
    merge_link::input in =
        link.add(std::string(r.size > 64 ? 0 : r.size, 'x'), r.kind, r.entsize, r.alignment_power);
    // Sizes and flags as the case needs, registered again.
    in.sec->size = r.size;
    in.sec->flags = (in.sec->flags | r.extra_flags) & ~r.dropped_flags;
    *in.info = nullptr;
    merge_group *groups = nullptr;
    EXPECT_TRUE(_zorv_add_merge_section(link.output(), &groups, in.sec, in.info));
    EXPECT_EQ(*in.info != nullptr, r.registered);
    EXPECT_EQ(groups != nullptr, r.registered);
    _zorv_merge_sections_free(groups);
  }
}

TEST(MergeSections, Groups) {
  merge_link link;
  asection *other_output = zorv_make_section(link.output(), ".rodata.other");
  merge_link::input base = link.add("abcd", strings, 1, 0);
  merge_link::input same = link.add("efgh", strings, 1, 0);
  merge_link::input not_strings = link.add("abcd", constants, 1, 0);
  merge_link::input wider = link.add("abcd", strings, 2, 0);
  merge_link::input aligned = link.add("abcd", strings, 1, 1);
  merge_link::input elsewhere = link.add("abcd", strings, 1, 0, other_output);

  std::map<merge_group *, std::vector<asection *>> chains;
  std::vector<merge_group *> order;
  for (merge_group *g = link.groups(); g; g = g->next) {
    order.push_back(g);
    for (merge_section_info *s = g->chain; s; s = s->next)
      chains[g].push_back(s->sec);
  }
  ASSERT_EQ(order.size(), 5u);
  // New groups go to the front.
  EXPECT_EQ(chains[order[0]], std::vector<asection *>{elsewhere.sec});
  EXPECT_EQ(chains[order[1]], std::vector<asection *>{aligned.sec});
  EXPECT_EQ(chains[order[2]], std::vector<asection *>{wider.sec});
  EXPECT_EQ(chains[order[3]], std::vector<asection *>{not_strings.sec});
  EXPECT_EQ(chains[order[4]], (std::vector<asection *>{base.sec, same.sec}));
}

TEST(MergeSections, OffsetMapCoversEveryByte) {
  // Strings of many lengths, repeated across sections and as tails of
  // each other, spread over many 32-byte stretches of input.
  std::vector<std::string> words;
  for (int i = 0; i < 120; i++) {
    std::string w = "w" + std::to_string(i * 7919 % 1000);
    words.push_back(std::string(size_t(i % 5), 'p') + w);
    if (i % 3 == 0) words.push_back(w); // a tail of the one before
  }
  merge_link link;
  std::vector<merge_link::input> inputs;
  std::vector<std::vector<std::pair<zorv_vma, std::string>>> placed(3);
  for (size_t k = 0; k < 3; k++) {
    std::string contents;
    for (size_t i = k; i < words.size(); i += k + 1) {
      placed[k].push_back({contents.size(), words[i]});
      contents += words[i] + '\0';
    }
    inputs.push_back(link.add(contents));
  }
  ASSERT_TRUE(link.merge());
  std::string merged = link.written(inputs[0]);
  ASSERT_EQ(merged.size(), inputs[0].sec->size);

  for (merge_group *g = link.groups(); g; g = g->next)
    for (merge_section_info *s = g->chain; s; s = s->next)
      EXPECT_EQ(s->fast_state, merge_map_ready); // prepared by the merge itself

  for (size_t k = 0; k < 3; k++) {
    for (auto &[offset, word] : placed[k]) {
      asection *where;
      zorv_vma at = link.translate(inputs[k], offset, &where);
      EXPECT_EQ(where, inputs[0].sec);
      ASSERT_LE(at + word.size() + 1, merged.size());
      EXPECT_EQ(merged.substr(at, word.size() + 1), word + '\0') << word;
      for (size_t i = 1; i <= word.size(); i++)
        EXPECT_EQ(link.translate(inputs[k], offset + i), at + i) << word << "+" << i;
    }
  }
  // Each distinct word is stored no more than once.
  for (const std::string &w : words) {
    std::string key = w + '\0';
    size_t first = merged.find(key);
    EXPECT_NE(first, std::string::npos);
    bool only_as_tail = first != 0 && merged[first - 1] != '\0';
    if (!only_as_tail) EXPECT_EQ(merged.find('\0' + key, first), std::string::npos) << w;
  }
}

// The translation index is as coarse as a section's entries are long: for
// sections of short, middling, long and very long strings and of constants,
// every input byte translates as a plain search over the entry starts says,
// in the section whose entries are stored and in one whose entries are all
// removed duplicates, first and last bytes of entries included.
TEST(MergeSections, TranslationIndexMatchesAPlainSearch) {
  struct index_case {
    const char *name;
    size_t min_len, max_len; // of an entry, its terminator included for strings
    flagword kind;
    uint32_t entsize;
  };
  const index_case cases[] = {{"short strings", 2, 6, strings, 1},
                              {"middling strings", 20, 200, strings, 1},
                              {"long strings", 900, 3000, strings, 1},
                              {"very long strings", 9000, 12000, strings, 1},
                              {"constants", 8, 8, constants, 8}};
  for (const index_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(uint32_t(c.min_len * 7 + c.entsize));
    std::vector<std::string> entries;
    std::set<std::string> distinct;
    while (entries.size() < 40) {
      size_t len = c.min_len + random() % (c.max_len - c.min_len + 1);
      std::string e;
      for (size_t i = 0; i + 1 < len; i++)
        e += char('a' + random() % 3);
      e += c.kind == strings ? '\0' : char('a' + random() % 26);
      if (distinct.insert(e).second) entries.push_back(e);
    }
    // The first section stores every entry; the second repeats some of
    // them in another order, so that all of its entries are duplicates.
    std::vector<std::vector<size_t>> layout(2);
    for (size_t i = 0; i < entries.size(); i++)
      layout[0].push_back(i);
    for (size_t i = entries.size(); i-- > 0;)
      if (i % 3 != 1) layout[1].push_back(i);
    merge_link link;
    std::vector<merge_link::input> inputs;
    std::vector<std::vector<zorv_vma>> starts(2);
    for (size_t k = 0; k < 2; k++) {
      std::string contents;
      for (size_t i : layout[k]) {
        starts[k].push_back(contents.size());
        contents += entries[i];
      }
      inputs.push_back(link.add(contents, c.kind, c.entsize, 0));
    }
    ASSERT_TRUE(link.merge());
    std::string merged = link.written(inputs[0]);
    for (size_t k = 0; k < 2; k++) {
      SCOPED_TRACE(k);
      zorv_vma raw = inputs[k].sec->rawsize;
      for (zorv_vma offset = 0; offset < raw; offset++) {
        // The entry holding the offset, by a plain walk over the starts.
        size_t j = 0;
        while (j + 1 < starts[k].size() && starts[k][j + 1] <= offset)
          j++;
        const std::string &e = entries[layout[k][j]];
        zorv_vma at = link.translate(inputs[k], starts[k][j]);
        ASSERT_LE(at + e.size(), merged.size());
        ASSERT_EQ(merged.substr(at, e.size()), e) << offset;
        ASSERT_EQ(link.translate(inputs[k], offset), at + (offset - starts[k][j])) << offset;
      }
      EXPECT_EQ(link.translate(inputs[k], raw), k == 0 ? inputs[0].sec->size : 0u);
    }
  }
}

// Legacy-compressed contents: "ZLIB", the size in 8 big-endian bytes, zlib data.
std::string legacy_compressed(const std::string &data, uint64_t claimed_size) {
  std::string out = "ZLIB";
  for (int i = 7; i >= 0; i--)
    out += char(claimed_size >> (8 * i));
  uLongf len = compressBound(data.size());
  std::string z(len, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(z.data()), &len,
                     reinterpret_cast<const Bytef *>(data.data()), data.size()),
            Z_OK);
  return out + z.substr(0, len);
}

TEST(MergeSections, CompressedInputsMergeTheirExpandedContents) {
  io_fixture::message_capture messages;
  const std::string first = bytes("alpha\0beta\0", 11), second = bytes("beta\0gamma\0", 11);
  auto prepare = [](zorv *zfile, asection *sec) {
    ASSERT_TRUE(zorv_init_section_decompress_status(zfile, sec));
  };
  merge_link link;
  merge_link::input a = link.add_stored(legacy_compressed(first, 11), 1024, prepare);
  merge_link::input b = link.add_stored(legacy_compressed(second, 11), 1024, prepare);
  // Claims far more than its file could hold.
  merge_link::input c = link.add_stored(legacy_compressed(second, 1 << 20), 0, prepare);
  ASSERT_TRUE(link.merge());

  EXPECT_EQ(link.written(a), bytes("alpha\0beta\0gamma\0", 17));
  EXPECT_EQ(link.translate(b, 0), 6u);
  EXPECT_EQ(link.translate(b, 5), 11u);
  EXPECT_EQ(merge_link::removed(), std::vector<asection *>{c.sec});
  EXPECT_EQ(messages.texts(),
            std::vector<std::string>{"error: c.o(.rodata.merge) is too large (0x100000 bytes)"});
}

TEST(MergeSections, BeyondTheEnd) {
  io_fixture::message_capture messages;
  merge_link link;
  merge_link::input a = link.add(bytes("x\0y\0", 4));
  merge_link::input b = link.add(bytes("y\0z\0", 4));
  ASSERT_TRUE(link.merge());
  ASSERT_EQ(a.sec->size, 6u);

  struct row {
    const merge_link::input *in;
    zorv_vma offset;
    zorv_vma expect;
    bool reported;
  };
  const row rows[] = {{&a, 4, 6, false}, {&a, 9, 6, true}, {&b, 4, 0, false}, {&b, 5, 0, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.offset);
    messages.texts().clear();
    asection *where;
    EXPECT_EQ(link.translate(*r.in, r.offset, &where), r.expect);
    EXPECT_EQ(where, r.in->sec);
    std::vector<std::string> expect;
    if (r.reported)
      expect.push_back(std::string(r.in == &a ? "a.o" : "b.o") +
                       ": access beyond end of merged section (" + std::to_string(r.offset) + ")");
    EXPECT_EQ(messages.texts(), expect);
  }
}

TEST(MergeSections, UnreadableAndExcludedSectionsAreLeftOut) {
  io_fixture::message_capture messages;
  merge_link link;
  merge_link::input unreadable = link.add(bytes("lost\0", 5));
  merge_link::input excluded = link.add(bytes("gone\0", 5));
  merge_link::input kept = link.add(bytes("kept\0lost\0", 10));
  merge_link::input also = link.add(bytes("lost\0", 5));
  unreadable.sec->filepos = 1000; // past the end of its file
  excluded.sec->flags |= SEC_EXCLUDE;
  ASSERT_TRUE(link.merge());

  EXPECT_EQ(merge_link::removed(), (std::vector<asection *>{unreadable.sec, excluded.sec}));
  EXPECT_EQ(*unreadable.info, nullptr);
  EXPECT_EQ(*excluded.info, nullptr);
  EXPECT_EQ(unreadable.sec->sec_info_type, SEC_INFO_TYPE_NONE);
  EXPECT_EQ(unreadable.sec->flags & SEC_EXCLUDE, 0u);
  // Unmerged sections keep their offsets.
  EXPECT_EQ(link.translate(unreadable, 3), 3u);

  // The first section still merged holds the data.
  EXPECT_EQ(link.written(kept), bytes("kept\0lost\0", 10));
  EXPECT_EQ(link.translate(also, 2), 7u);
  EXPECT_EQ(also.sec->flags & SEC_EXCLUDE, SEC_EXCLUDE);
}

TEST(MergeSections, ManyEntriesGrowTheTable) {
  constexpr uint32_t count = 20000;
  std::string forward, backward;
  for (uint32_t i = 0; i < count; i++) {
    char v[4];
    memcpy(v, &i, 4);
    forward.append(v, 4);
  }
  for (uint32_t i = count; i-- > 0;)
    backward.append(forward, size_t(i) * 4, 4);
  merge_link link;
  merge_link::input a = link.add(forward, constants, 4, 2);
  merge_link::input b = link.add(backward, constants, 4, 2);
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(a.sec->size, forward.size());
  EXPECT_EQ(link.written(a), forward);
  for (uint32_t j = 0; j < count; j += 37)
    EXPECT_EQ(link.translate(b, zorv_vma(j) * 4 + 1), zorv_vma(count - 1 - j) * 4 + 1);
}

// Past the initial table size, with every other string a tail of one
// already seen: the stored strings keep their order of first appearance
// and every tail lands on its own bytes.
TEST(MergeSections, ManyStringsWithTailsKeepTheirOrder) {
  constexpr uint32_t count = 12000;
  std::string contents, stored;
  std::vector<std::pair<zorv_vma, std::string>> tails;
  for (uint32_t i = 0; i < count; i++) {
    std::string word = "w" + std::to_string(i * 7919u % 100003u);
    contents += word + '\0';
    stored += word + '\0';
    tails.emplace_back(contents.size(), word.substr(1 + i % 2));
    contents += tails.back().second + '\0';
  }
  merge_link link;
  merge_link::input a = link.add(contents);
  ASSERT_TRUE(link.merge());
  std::string merged = link.written(a);
  EXPECT_EQ(merged, stored);
  for (const auto &[offset, tail] : tails) {
    zorv_vma at = link.translate(a, offset);
    ASSERT_LT(at, merged.size()) << tail;
    EXPECT_EQ(std::string(merged.c_str() + at), tail);
  }
}

// Groups large enough to be read in several batches and entered by several
// threads together merge to the same contents and the same translations
// for any thread count: strings with duplicates across inputs and tails of
// one another (one with thousands of them), wide strings, and constants,
// with sections left out (one excluded, two unreadable, whose messages keep
// their order) and an unterminated last string among them; and with
// sections holding an entry for which memory runs out, left out alike.
TEST(MergeSections, ThreadCountsGiveTheSameMerge) {
  struct thread_case {
    flagword kind;
    uint32_t entsize;
    uint64_t bytes;  // input bytes in all
    size_t host_len; // a string of this length with all its tails, spread over the inputs
    uint32_t alignment_power;
    bool no_memory = false; // entering a string of `poison_len` bytes fails
  };
  const thread_case cases[] = {
      {strings, 1, merge_batch_bytes + merge_batch_bytes / 4, 0, 0},
      {strings, 1, merge_shared_minimum, 5000, 0},
      // Strings at even and odd offsets: aligned differently.
      {strings, 1, merge_shared_minimum * 3, 0, 1},
      {strings, 2, merge_shared_minimum * 2, 0, 1},
      {constants, 8, merge_shared_minimum + merge_shared_minimum / 4, 0, 0},
      {strings, 1, merge_batch_bytes + merge_batch_bytes / 4, 0, 0, true}};
  // Longer than any other string of the inputs.
  static constexpr size_t poison_len = 777;
  struct failing_allocator {
    failing_allocator(bool on) {
      if (on)
        _zorv_merge_set_entry_allocator_for_testing([](arena *a, size_t n) {
          return n == sizeof(merge_hash_entry) + poison_len ? nullptr : arena_alloc(a, n);
        });
    }
    ~failing_allocator() { _zorv_merge_set_entry_allocator_for_testing(nullptr); }
  };
  const unsigned previous = util_thread_count();
  for (const thread_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "entsize " << c.entsize << " kind " << c.kind
                                    << " alignment power " << c.alignment_power);
    // The inputs: each draws its entries from one vocabulary, so that most
    // are shared with other inputs, and some strings are tails of others.
    std::mt19937 random(c.entsize + c.alignment_power);
    std::vector<std::string> contents;
    uint64_t total = 0;
    while (total < c.bytes) {
      std::string in;
      while (in.size() < 64 * 1024) {
        uint32_t word = random() % 150000;
        std::string entry;
        if (c.kind == constants) {
          uint64_t value = uint64_t(word) * 0x9E3779B97F4A7C15u;
          entry.assign(reinterpret_cast<const char *>(&value), 8);
        } else {
          std::string text = "name_" + std::to_string(word) + "_of_the_link";
          if (random() % 3 == 0) text = text.substr(random() % text.size());
          for (char ch : text) {
            entry += ch;
            if (c.entsize == 2) entry += char(word % 3);
          }
          entry.append(c.entsize, '\0');
        }
        in += entry;
      }
      total += in.size();
      contents.push_back(std::move(in));
    }
    // Its tails come right before it in the order of tails, many more than
    // one thread's share of the order.
    std::string host;
    for (size_t i = 0; i < c.host_len; i++)
      host += char('A' + random() % 26);
    for (size_t i = 0; i < c.host_len; i++)
      contents[i % contents.size()] += host.substr(i) + std::string(1, '\0');
    // Its last string lacks its terminator.
    if (c.kind == strings) contents[contents.size() / 3].append(c.entsize, 'z');
    // Sections in the first batch and in a later one, the one string in
    // the middle of their entries.
    std::vector<size_t> poisoned;
    if (c.no_memory) poisoned = {1, contents.size() - 2};
    for (size_t k : poisoned)
      contents[k].insert(contents[k].find('\0', contents[k].size() / 2) + 1,
                         std::string(poison_len - 1, 'P') + std::string(1, '\0'));

    struct result {
      std::string merged;
      std::vector<size_t> removed;
      std::vector<zorv_vma> translated;
      std::vector<std::string> messages;
    };
    static const char zeros[8] = {};
    const size_t excluded = contents.size() / 2, unreadable = excluded + 1,
                 later = contents.size() * 3 / 4;
    auto merge_with = [&](unsigned threads) {
      util_set_thread_count(threads);
      failing_allocator failing(c.no_memory);
      io_fixture::message_capture messages;
      merge_link link;
      std::vector<merge_link::input> inputs;
      for (const std::string &in : contents)
        inputs.push_back(link.add(in, c.kind, c.entsize, c.alignment_power));
      inputs[excluded].sec->flags |= SEC_EXCLUDE;
      // Past the ends of their files.
      inputs[unreadable].sec->filepos = 1 << 30;
      inputs[later].sec->filepos = 1 << 29;
      EXPECT_TRUE(link.merge());
      result r;
      r.messages = messages.texts();
      r.merged = link.written(inputs[0]);
      for (asection *sec : merge_link::removed())
        for (size_t k = 0; k < inputs.size(); k++)
          if (inputs[k].sec == sec) r.removed.push_back(k);
      // Every entry's start, which holds the entry's bytes in the merged
      // contents, and for strings a byte inside now and then.
      for (size_t k = 0; k < inputs.size(); k++) {
        const std::string &in = contents[k];
        bool kept = k != excluded && k != unreadable && k != later &&
                    std::count(poisoned.begin(), poisoned.end(), k) == 0;
        for (size_t at = 0, next; at < in.size(); at = next) {
          next = at + c.entsize;
          if (c.kind == strings)
            while (next <= in.size() && memcmp(in.data() + next - c.entsize, zeros, c.entsize) != 0)
              next += c.entsize;
          zorv_vma to = link.translate(inputs[k], at);
          r.translated.push_back(to);
          if (kept && next <= in.size() && r.merged.compare(to, next - at, in, at, next - at) != 0)
            ADD_FAILURE() << "input " << k << " offset " << at;
          if (c.kind == strings && next - at > 2 * c.entsize)
            r.translated.push_back(link.translate(inputs[k], at + c.entsize));
        }
      }
      return r;
    };
    result expected = merge_with(1);
    std::vector<size_t> removed = {excluded, unreadable, later};
    removed.insert(removed.end(), poisoned.begin(), poisoned.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(expected.removed, removed);
    EXPECT_EQ(expected.messages.size(), 2u);
    for (unsigned threads : {2u, 3u, 16u}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads);
      result got = merge_with(threads);
      EXPECT_TRUE(got.merged == expected.merged);
      EXPECT_EQ(got.removed, expected.removed);
      EXPECT_EQ(got.messages, expected.messages);
      EXPECT_TRUE(got.translated == expected.translated);
    }
    EXPECT_GT(util_thread_workers_started(), 0u);
  }
  util_set_thread_count(previous);
}

TEST(MergeSections, WritingPadsAndPlaces) {
  merge_link link;
  merge_link::input a = link.add(bytes("abc\0bc\0\0", 8), strings, 1, 1);
  ASSERT_TRUE(link.merge());
  asection *os = link.output_section();
  os->alignment_power = 2;

  // Into the file at the output section's place plus the section's offset.
  os->filepos = 8;
  a.sec->output_offset = 4;
  ASSERT_TRUE(_zorv_write_merged_section(link.output(), a.sec, *a.info));
  std::vector<uint8_t> out = memory_contents(link.output());
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(std::string(out.begin() + 12, out.end()), bytes("abc\0bc\0\0", 8));

  EXPECT_FALSE(_zorv_write_merged_section(link.output(), a.sec, nullptr));
}

// Contents larger than what is gathered for one write, with an entry
// larger still between smaller ones, reach the file whole and in order.
TEST(MergeSections, WritingMoreThanOneGathering) {
  std::string first, second, expected;
  for (int i = 0; i < 40000; i++) {
    std::string entry = "s" + std::to_string(1000000 + i) + std::string(1, '\0');
    first += entry;
    expected += entry;
    if (i % 3 == 0) second += entry;
  }
  std::string large = std::string(300000, 'x') + "y" + std::string(1, '\0');
  second += large;
  expected += large;
  for (int i = 0; i < 1000; i++) {
    std::string entry = "t" + std::to_string(i) + std::string(1, '\0');
    second += entry;
    expected += entry;
  }
  merge_link link;
  merge_link::input a = link.add(first);
  link.add(second);
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(a.sec->size, expected.size());
  EXPECT_TRUE(link.written(a) == expected);
}

// The section headers of an ELF output whose merged section is gathered in
// memory, to be compressed when the file is closed.
struct pending_header {
  static inline std::vector<zorv_byte> buffer;
  static inline const asection *section;
};

const zorv_elf_section_header_hooks pending_hooks = {
    .get_flags = [](const asection *) -> uint64_t { return 0; },
    .set_flags = [](asection *, uint64_t) {},
    .set_addralign = [](asection *, uint64_t) {},
    .get_offset = [](const asection *sec) -> uint64_t {
      return sec == pending_header::section ? ~uint64_t(0) : 0;
    },
    .get_contents = [](const asection *sec) -> zorv_byte * {
      return sec == pending_header::section && !pending_header::buffer.empty()
                 ? pending_header::buffer.data()
                 : nullptr;
    },
    .converted_property_size = nullptr,
    .convert_property_contents = nullptr,
};

TEST(MergeSections, WritingIntoAPendingBuffer) {
  static zorv_target elf_target = section_fixture::make_target(false);
  elf_target.flavour = zorv_target_elf_flavour;
  const zorv_elf_section_header_hooks *previous = _zorv_get_elf_section_header_hooks();
  _zorv_set_elf_section_header_hooks(&pending_hooks);

  merge_link link;
  merge_link::input a = link.add(bytes("abc\0bc\0\0", 8), strings, 1, 1);
  ASSERT_TRUE(link.merge());
  link.output()->target = &elf_target;
  asection *os = link.output_section();
  os->size = 16;
  pending_header::section = os;
  pending_header::buffer.assign(16, 0xee);
  a.sec->output_offset = 6;
  ASSERT_TRUE(_zorv_write_merged_section(link.output(), a.sec, *a.info));
  EXPECT_EQ(std::string(pending_header::buffer.begin(), pending_header::buffer.end()),
            std::string(6, '\xee') + bytes("abc\0bc\0\0", 8) + std::string(2, '\xee'));
  EXPECT_TRUE(memory_contents(link.output()).empty());

  link.output()->target = &plain_target;
  _zorv_set_elf_section_header_hooks(previous);
}

TEST(MergeSectionsDeath, InternalErrors) {
  EXPECT_EXIT(
      {
        merge_link link;
        merge_link::input in = link.add("ab", constants, 1);
        in.sec->flags &= ~SEC_MERGE;
        merge_group *groups = nullptr;
        _zorv_add_merge_section(link.output(), &groups, in.sec, in.info);
      },
      testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(
      {
        merge_link link;
        merge_link::input in = link.add("ab", constants, 1);
        in.sec->owner->flags |= FILE_DYNAMIC;
        merge_group *groups = nullptr;
        _zorv_add_merge_section(link.output(), &groups, in.sec, in.info);
      },
      testing::ExitedWithCode(1), "internal error");
}

TEST(MergeSections, ASharedOutputMergesItsInputs) {
  merge_link link;
  link.output()->flags |= FILE_DYNAMIC;
  merge_link::input a = link.add(bytes("a\0a\0", 4));
  EXPECT_NE(*a.info, nullptr);
  ASSERT_TRUE(link.merge());
  EXPECT_EQ(a.sec->size, 2u);
}

} // namespace
