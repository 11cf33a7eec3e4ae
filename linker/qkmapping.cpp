// Section matching and mapping.
//
// Matching runs once per file for all wildcard rules together: a section
// name is walked down the trie of the rules' literal prefixes, and only the
// rules attached along that path (plus those at the root, whose patterns begin
// with a wildcard) are tried. The matches wait on each rule's
// `matching_sections` until mapping adds them to the rule's output section,
// in match order or through the rule's sort tree.
#include "linker/qkmapping.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf.h"
#include "utility/checked_alloc.h"
#include "utility/fnmatch.h"
#include "utility/strutil.h"
#include "utility/thread-pool.h"

lang_output_section_statement_type *common_output_section;
bool map_head_is_link_order;

namespace {

constexpr const char discard_section_name[] = "/DISCARD/";

bool has_wildcard(const char *pattern) {
  return strpbrk(pattern, "?*[") != nullptr;
}

bool is_discard(const lang_output_section_statement_type *os) {
  return os != nullptr && strcmp(os->name, discard_section_name) == 0;
}

bool output_is_elf() {
  return link_info.output_zorv != nullptr &&
         zorv_get_flavour(link_info.output_zorv) == zorv_target_elf_flavour;
}

// The input statement of a descriptor, when loading gave it one.
lang_input_statement_type *statement_of(const zorv *zfile) {
  return zfile != nullptr ? static_cast<lang_input_statement_type *>(zfile->usrdata) : nullptr;
}

zorv *archive_of(const lang_input_statement_type *file) {
  return file->the_zorv != nullptr ? file->the_zorv->my_archive : nullptr;
}

// The statement's file name, or its descriptor's when it has none.
const char *file_name_of(const lang_input_statement_type *file) {
  if (file->filename != nullptr) return file->filename;
  return file->the_zorv != nullptr ? file->the_zorv->filename : "";
}

bool is_group_section(const asection *sec) {
  zorv *owner = sec->owner;
  return owner != nullptr && owner->target != nullptr && owner->target->is_group_section &&
         owner->target->is_group_section(owner, sec);
}

// A section that stays an orphan for this output section: a group section
// (unless groups are resolved or it goes to /DISCARD/), or one --unique names.
bool unique_section_p(const asection *sec, const lang_output_section_statement_type *os) {
  if (!link_info.resolve_section_groups && is_group_section(sec)) return !is_discard(os);
  for (unique_sections *u = unique_section_patterns; u != nullptr; u = u->next)
    if (name_match(u->name, sec->name) == 0) return true;
  return false;
}

// Whether the file pattern of a rule matches one file.
bool file_pattern_matches(const lang_wild_statement_type *wild,
                          const lang_input_statement_type *file) {
  const char *pattern = wild->filename;
  if (pattern == nullptr || strcmp(pattern, "*") == 0) return true;
  zorv *archive = archive_of(file);

  if (const char *sep = strchr(pattern, link_info.path_separator)) {
    if (sep[1] != '\0' && name_match(sep + 1, file_name_of(file)) != 0) return false;
    if (sep == pattern) return archive == nullptr;
    if (archive == nullptr) return false;
    std::string archive_part(pattern, size_t(sep - pattern));
    return name_match(archive_part.c_str(), archive->filename) == 0;
  }

  if (!has_wildcard(pattern)) {
    if (file->local_sym_name != nullptr && filename_compare(pattern, file->local_sym_name) == 0)
      return true;
    const lang_input_statement_type *astmt = statement_of(archive);
    return astmt != nullptr && astmt->local_sym_name != nullptr &&
           filename_compare(pattern, astmt->local_sym_name) == 0;
  }
  return util::fnmatch(pattern, file_name_of(file), 0) == 0;
}

// Whether one section pattern matches a section name.
bool section_pattern_matches(const wildcard_pattern &item, const char *name) {
  if (item.name == nullptr) return true;
  size_t len = strlen(name);
  if (len < item.prefixlen || strncmp(name, item.name, item.prefixlen) != 0) return false;
  if (item.prefixlen == item.namelen) return len == item.namelen;
  if (len < item.prefixlen + item.suffixlen) return false;
  if (memcmp(name + len - item.suffixlen, item.name + item.namelen - item.suffixlen,
             item.suffixlen) != 0)
    return false;
  if (item.prefixlen + 1 + item.suffixlen == item.namelen && item.name[item.prefixlen] == '*')
    return true;
  return util::fnmatch(item.name + item.prefixlen, name + item.prefixlen, 0) == 0;
}

void add_matcher(lang_wild_statement_type *wild, asection *section, wildcard_list *item,
                 lang_input_statement_type *file) {
  auto *m = stat_alloc_record<lang_input_matcher_type>();
  m->header.kind = lang_input_matcher_enum;
  m->section = section;
  m->pattern = item;
  m->input_stmt = file;
  lang_statement_append(&wild->matching_sections, reinterpret_cast<lang_statement_union_type *>(m),
                        &m->header.next);
}

// Calls found(wild, item) for each match of the rule with the section, in
// order; only reads the rule, the file and the section.
template <typename Found>
void try_rule(lang_wild_statement_type *wild, asection *section, lang_input_statement_type *file,
              Found &&found) {
  if (!file_pattern_matches(wild, file)) return;
  if (file_in_exclude_list(wild->exclude_name_list, file)) return;
  if (wild->section_list == nullptr) {
    found(wild, nullptr);
    return;
  }
  for (wildcard_list *item = wild->section_list; item != nullptr; item = item->next) {
    if (!section_pattern_matches(item->section_pattern, section->name)) continue;
    if (file_in_exclude_list(item->section_pattern.exclude_name_list, file)) continue;
    found(wild, item);
  }
}

// Calls found(section, wild, item) for each match of the file's sections
// with the rules, in the order matching adds them: section by section, the
// rules along the section name's path down the trie. Only reads the rules,
// the file and its sections, so the pool's threads may run it.
template <typename Found>
void match_file_sections(lang_input_statement_type *file, Found &&found) {
  if (file->flags.just_syms || file->the_zorv == nullptr) return;
  for (asection *section = file->the_zorv->sections; section != nullptr; section = section->next) {
    // The next section is fetched while this one is matched.
    if (section->next != nullptr) __builtin_prefetch(section->next);
    const char *p = section->name != nullptr ? section->name : "";
    const wild_trie_node *node = &wild_trie;
    for (;;) {
      for (wild_trie_entry *e = node->stmts; e != nullptr; e = e->next)
        try_rule(e->stmt, section, file, [&](lang_wild_statement_type *wild, wildcard_list *item) {
          found(section, wild, item);
        });
      if (node != &wild_trie && node->c == 0) break;
      node = wild_trie_child(node, static_cast<uint8_t>(*p));
      if (node == nullptr) break;
      if (*p != '\0') ++p;
    }
  }
}

// One match found by a thread, added in order afterwards.
struct found_match {
  asection *section;
  lang_wild_statement_type *wild;
  wildcard_list *item;
};

// Files with fewer sections than this in all are matched faster in turn
// than the threads are woken to share them.
constexpr size_t shared_matching_minimum = 4096;

// ---------------------------------------------------------------------------
// Sorting

// The name a file sorts by: its statement's sort key, else its file name.
const char *sort_name_of(const zorv *zfile) {
  const lang_input_statement_type *st = statement_of(zfile);
  if (st != nullptr && st->sort_key != nullptr) return st->sort_key;
  return zfile->filename != nullptr ? zfile->filename : "";
}

int compare_files(const lang_wild_statement_type *wild, const asection *a, const asection *b) {
  const zorv *fa = a->owner;
  const zorv *fb = b->owner;
  const zorv *aa = fa->my_archive != nullptr ? fa->my_archive : fa;
  const zorv *ab = fb->my_archive != nullptr ? fb->my_archive : fb;
  int r = filename_compare(sort_name_of(aa), sort_name_of(ab));
  if (r == 0 && (fa->my_archive != nullptr || fb->my_archive != nullptr))
    r = filename_compare(sort_name_of(fa), sort_name_of(fb));
  return wild->filenames_reversed ? -r : r;
}

int compare_names(const asection *a, const asection *b, bool reversed) {
  return reversed ? strcmp(b->name, a->name) : strcmp(a->name, b->name);
}

// Larger alignment first.
int compare_alignment(const asection *a, const asection *b) {
  if (a->alignment_power > b->alignment_power) return -1;
  if (a->alignment_power < b->alignment_power) return 1;
  return 0;
}

int compare_section(sort_type sort, const asection *a, const asection *b, bool reversed) {
  int r;
  switch (sort) {
  case sort_by_name:
    return compare_names(a, b, reversed);
  case sort_by_alignment:
    return compare_alignment(a, b);
  case sort_by_name_alignment:
    r = compare_names(a, b, reversed);
    return r != 0 ? r : compare_alignment(a, b);
  case sort_by_alignment_name:
    r = compare_alignment(a, b);
    return r != 0 ? r : compare_names(a, b, reversed);
  case sort_by_init_priority: {
    int pa = get_init_priority(a);
    int pb = get_init_priority(b);
    if (pa == -1 || pb == -1 || pa == pb) return compare_names(a, b, reversed);
    if (reversed) std::swap(pa, pb);
    return pa < pb ? -1 : 1;
  }
  default:
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                      "int compare_section(sort_type, asection *, asection *, _Bool)");
  }
}

bool pattern_sorts(const wildcard_list *item) {
  return item != nullptr && item->section_pattern.sorted != sort_none &&
         item->section_pattern.sorted != sort_keep_order;
}

void wild_sort_insert(lang_wild_statement_type *wild, lang_input_matcher_type *m) {
  auto *node = static_cast<lang_section_bst_type *>(checked_malloc(sizeof(lang_section_bst_type)));
  node->section = m->section;
  node->pattern = m->pattern;
  node->left = node->right = nullptr;

  if (wild->rightmost == nullptr) wild->rightmost = &wild->tree;
  const bool sorts = pattern_sorts(m->pattern);
  if (!wild->filenames_sorted && !sorts) {
    *wild->rightmost = node;
    wild->rightmost = &node->right;
    return;
  }

  lang_section_bst_type **link = &wild->tree;
  while (*link != nullptr) {
    int i = 0;
    if (wild->filenames_sorted) i = compare_files(wild, m->section, (*link)->section);
    if (i == 0 && sorts)
      i = compare_section(m->pattern->section_pattern.sorted, m->section, (*link)->section,
                          m->pattern->section_pattern.reversed);
    link = i < 0 ? &(*link)->left : &(*link)->right;
  }
  *link = node;
  if (link == wild->rightmost) wild->rightmost = &node->right;
}

// skip_input_section; `warn` off for a check that lang_add_section repeats.
bool skip_input_section_impl(asection *section, lang_output_section_statement_type *os, bool warn) {
  const flagword flags = section->flags;
  const bool discard = ((link_info.strip & 1) != 0 && (flags & SEC_DEBUGGING) != 0) ||
                       (flags & SEC_EXCLUDE) != 0 ||
                       (link_info.resolve_section_groups && (flags & SEC_GROUP) != 0) ||
                       (config.no_section_header && (flags & SEC_ALLOC) == 0);
  const auto *no_position = static_cast<exp_node_type *>(nullptr);

  if (!discard && !is_discard(os)) {
    if (section->output_section == nullptr) return false;
    if (!link_info.non_contiguous_regions) return true;
    if (section->output_section == os->zorv_section) return true;
    if (warn && link_info.non_contiguous_regions_warnings && os->zorv_section != nullptr)
      info_stderr("%P:%pS: warning: --enable-non-contiguous-regions may change behaviour for "
                  "section `%pA' from `%pB' (assigned to %pA, but additional match: %pA)\n",
                  no_position, section, section->owner, section->output_section, os->zorv_section);
    // Another region may take it if the first one overflows.
    return false;
  }

  if (section->output_section == nullptr)
    section->output_section = zorv_abs_section_ptr;
  else if (warn && link_info.non_contiguous_regions_warnings &&
           section->output_section != zorv_abs_section_ptr)
    info_stderr("%P:%pS: warning: --enable-non-contiguous-regions makes section `%pA' from "
                "`%pB' match /DISCARD/ clause.\n",
                no_position, section, section->owner);
  return true;
}

// ---------------------------------------------------------------------------
// Mapping of one rule

// When every match of a rule sorts by one and the same consistent order
// (files by name, and the sections all by one kind other than init
// priority, which falls back to names and so is no total order), the sort
// tree's in-order walk is a stable sort of the matches: sort them directly,
// in n log n even when the input is already in order, which would make the
// tree a list.
bool sort_directly(lang_wild_statement_type *wild,
                   const std::vector<lang_input_matcher_type *> &matches) {
  if (matches.empty()) return false;
  const wildcard_list *first = matches.front()->pattern;
  for (const lang_input_matcher_type *m : matches) {
    const wildcard_list *item = m->pattern;
    const bool sorts = pattern_sorts(item);
    if (!sorts && !wild->filenames_sorted) return false; // appended at the right
    if (sorts && item->section_pattern.sorted == sort_by_init_priority) return false;
    if (sorts != pattern_sorts(first)) return false;
    if (sorts && (item->section_pattern.sorted != first->section_pattern.sorted ||
                  item->section_pattern.reversed != first->section_pattern.reversed))
      return false;
  }
  return true;
}

void map_wild(lang_wild_statement_type *wild, lang_output_section_statement_type *os) {
  const bool sorted = wild->filenames_sorted || wild->any_specs_sorted;
  std::vector<lang_input_matcher_type *> matches;
  for (lang_statement_union_type *u = wild->matching_sections.head; u != nullptr;
       u = u->header.next) {
    lang_input_matcher_type *m = &u->input_matcher;
    asection *section = m->section;
    if (unique_section_p(section, os)) continue;
    if (!sorted) {
      lang_add_section(&wild->children, section, wild->section_list, wild->section_flag_list, os);
      continue;
    }
    // lang_add_section checks again when the matches are added; this check
    // keeps discarded and placed sections out of the sort.
    if (skip_input_section_impl(section, os, false)) continue;
    matches.push_back(m);
  }

  if (sort_directly(wild, matches)) {
    const wildcard_list *item = matches.front()->pattern;
    const sort_type kind = pattern_sorts(item) ? item->section_pattern.sorted : sort_none;
    const bool reversed = kind != sort_none && item->section_pattern.reversed;
    std::vector<size_t> order(matches.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const asection *sa = matches[a]->section;
      const asection *sb = matches[b]->section;
      int i = wild->filenames_sorted ? compare_files(wild, sa, sb) : 0;
      if (i == 0 && kind != sort_none) i = compare_section(kind, sa, sb, reversed);
      return i != 0 ? i < 0 : a < b;
    });
    for (size_t i : order)
      lang_add_section(&wild->children, matches[i]->section, matches[i]->pattern,
                       wild->section_flag_list, os);
  } else {
    for (lang_input_matcher_type *m : matches)
      wild_sort_insert(wild, m);
    if (wild->tree != nullptr) add_sorted_sections(wild, wild->tree, os);
  }

  if (common_output_section == nullptr)
    for (wildcard_list *item = wild->section_list; item != nullptr; item = item->next)
      if (item->section_pattern.name != nullptr &&
          strcmp(item->section_pattern.name, "COMMON") == 0) {
        common_output_section = os;
        break;
      }
}

// The ELF type that TYPE = ... asks for.
uint32_t section_type_value(lang_output_section_statement_type *os) {
  struct named_type {
    const char *name;
    uint32_t value;
  };
  static constexpr named_type names[] = {
      {"SHT_PROGBITS", 1},    {"SHT_STRTAB", 3},      {"SHT_NOTE", 7},           {"SHT_NOBITS", 8},
      {"SHT_INIT_ARRAY", 14}, {"SHT_FINI_ARRAY", 15}, {"SHT_PREINIT_ARRAY", 16},
  };
  exp_node_type *tree = os->sectype_value;
  if (tree != nullptr && tree->node_class == exp_name && tree->node_code == NAME) {
    for (const named_type &n : names)
      if (strcmp(n.name, tree->u.name.name) == 0) return n.value;
    info_stderr("%F%P: invalid type for output section `%s'\n", os->name);
    return 0;
  }
  exp_fold_tree_no_dot(tree, os);
  if (tree == nullptr || !exp_state.result.valid)
    info_stderr("%F%P: invalid type for output section `%s'\n", os->name);
  return uint32_t(exp_state.result.value);
}

bool is_readonly_kind(section_type t) {
  return t == readonly_section || t == typed_readonly_section;
}

void map_data_statement(lang_data_statement_type *data, lang_output_section_statement_type *os) {
  if (os == nullptr) qk_internal_error("qklang", 4279);
  exp_init_os(data->exp);
  flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
  uint32_t type = 0;
  switch (os->sectype) {
  case noload_section:
    flags = output_is_elf() ? SEC_ALLOC | SEC_NEVER_LOAD : SEC_HAS_CONTENTS | SEC_NEVER_LOAD;
    break;
  case noalloc_section:
    flags = SEC_HAS_CONTENTS;
    break;
  case readonly_section:
    flags |= SEC_READONLY;
    break;
  case type_section:
    type = section_type_value(os);
    break;
  case typed_readonly_section:
    flags |= SEC_READONLY;
    type = section_type_value(os);
    break;
  default:
    break;
  }
  if (os->zorv_section == nullptr)
    init_os(os, flags | SEC_READONLY);
  else
    os->zorv_section->flags |= flags;
  if (output_is_elf())
    if (elf_section_data *d = elf_section_data_of(os->zorv_section)) d->this_hdr.sh_type = type;
}

// Walks every wildcard rule of a list, entering groups, output sections and
// the constructors list.
template <typename F> void for_each_wild(lang_statement_union_type *s, F &&func) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
    case lang_wild_statement_enum:
      func(&s->wild_statement);
      break;
    case lang_group_statement_enum:
      for_each_wild(s->group_statement.children.head, func);
      break;
    case lang_output_section_statement_enum:
      for_each_wild(s->output_section_statement.children.head, func);
      break;
    case lang_constructors_statement_enum:
      for_each_wild(constructor_list.head, func);
      break;
    default:
      break;
    }
  }
}


} // namespace

// ---------------------------------------------------------------------------
// Matching

int name_match(const char *pattern, const char *name) {
  size_t literal = strcspn(pattern, "?*[");
  if (literal >= 4 && pattern[literal] == '*' && pattern[literal + 1] == '\0') {
    // "literal*": a prefix test; the first three characters settle most names.
    if (name[0] != pattern[0] || name[0] == '\0' || name[1] != pattern[1] || name[1] == '\0' ||
        name[2] != pattern[2] || name[2] == '\0')
      return 1;
    return strncmp(pattern + 3, name + 3, literal - 3) == 0 ? 0 : 1;
  }
  if (pattern[literal] != '\0') return util::fnmatch(pattern, name, 0);
  return strcmp(pattern, name);
}

bool file_in_exclude_list(name_list *exclude_list, lang_input_statement_type *file) {
  zorv *archive = archive_of(file);
  for (name_list *n = exclude_list; n != nullptr; n = n->next) {
    const char *sep = strchr(n->name, link_info.path_separator);
    if (sep == nullptr) {
      if (name_match(n->name, file_name_of(file)) == 0) return true;
      if (archive != nullptr && name_match(n->name, archive->filename) == 0) return true;
      continue;
    }
    if (sep[1] != '\0' && name_match(sep + 1, file_name_of(file)) != 0) continue;
    if (sep != n->name) {
      std::string archive_part(n->name, size_t(sep - n->name));
      if (archive != nullptr && name_match(archive_part.c_str(), archive->filename) == 0)
        return true;
    } else if (archive == nullptr) {
      return true;
    }
  }
  return false;
}

void wild_match_file_sections(lang_input_statement_type *file) {
  match_file_sections(file, [file](asection *section, lang_wild_statement_type *wild,
                                   wildcard_list *item) { add_matcher(wild, section, item, file); });
}

void lang_match_wildcards() {
  // The rules are new in each pass over the scripts; so is the section
  // that COMMON went to.
  common_output_section = nullptr;

  // Loaded archive members, in archive order, by archive.
  std::unordered_map<zorv *, std::vector<lang_input_statement_type *>> members;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
    if (f->the_zorv != nullptr && f->the_zorv->my_archive != nullptr)
      members[f->the_zorv->my_archive].push_back(f);
  for (auto &[archive, list] : members)
    std::sort(list.begin(), list.end(),
              [](const lang_input_statement_type *a, const lang_input_statement_type *b) {
                return a->the_zorv->proxy_origin < b->the_zorv->proxy_origin;
              });

  // The files in the order they are matched: an archive's loaded members
  // take its place.
  std::vector<lang_input_statement_type *> files;
  size_t sections = 0;
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file) {
    if (f->the_zorv == nullptr) continue;
    if (f->the_zorv->format != zorv_archive) {
      files.push_back(f);
      sections += f->the_zorv->section_count;
      continue;
    }
    auto it = members.find(f->the_zorv);
    if (it == members.end()) continue;
    for (lang_input_statement_type *m : it->second) {
      files.push_back(m);
      sections += m->the_zorv->section_count;
    }
  }

  if (util_thread_count() < 2 || sections < shared_matching_minimum) {
    for (lang_input_statement_type *f : files)
      wild_match_file_sections(f);
    return;
  }
  // The threads find each file's matches; they are added here, file by
  // file, in the order matching in turn would add them.
  std::vector<std::vector<found_match>> found(files.size());
  util_parallel_for(files.size(), [&](size_t i) {
    match_file_sections(files[i],
                        [&found, i](asection *section, lang_wild_statement_type *wild,
                                    wildcard_list *item) { found[i].push_back({section, wild, item}); });
  });
  for (size_t i = 0; i < files.size(); ++i)
    for (const found_match &m : found[i])
      add_matcher(m.wild, m.section, m.item, files[i]);
}

void reset_wild_matches(lang_statement_union_type *s) {
  if (s->header.kind != lang_wild_statement_enum) return;
  lang_list_init(&s->wild_statement.matching_sections);
}

void lang_mark_keep_sections(lang_statement_union_type *s) {
  for_each_wild(s, [](lang_wild_statement_type *wild) {
    if (!wild->keep_sections) return;
    for (lang_statement_union_type *u = wild->matching_sections.head; u != nullptr;
         u = u->header.next)
      u->input_matcher.section->flags |= SEC_KEEP;
  });
}

void update_wild_statements(lang_statement_union_type *s) {
  switch (sort_section) {
  case sort_none:
    return;
  case sort_by_name:
  case sort_by_alignment:
    break;
  default:
    qk_internal_error("qklang", 4169);
  }
  for_each_wild(s, [](lang_wild_statement_type *wild) {
    for (wildcard_list *item = wild->section_list; item != nullptr; item = item->next) {
      wildcard_pattern &p = item->section_pattern;
      if (p.name != nullptr && (strcmp(p.name, ".init") == 0 || strcmp(p.name, ".fini") == 0))
        continue;
      switch (p.sorted) {
      case sort_none:
        p.sorted = sort_section;
        break;
      case sort_by_name:
        if (sort_section == sort_by_alignment) p.sorted = sort_by_name_alignment;
        break;
      case sort_by_alignment:
        if (sort_section == sort_by_name) p.sorted = sort_by_alignment_name;
        break;
      default:
        break;
      }
      wild->any_specs_sorted = true;
    }
  });
}

// ---------------------------------------------------------------------------
// Mapping

void map_input_to_output_sections(lang_statement_union_type *s, const char *target,
                                  lang_output_section_statement_type *os) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
    case lang_wild_statement_enum:
      map_wild(&s->wild_statement, os);
      break;
    case lang_constructors_statement_enum:
      map_input_to_output_sections(constructor_list.head, target, os);
      break;
    case lang_output_section_statement_enum: {
      lang_output_section_statement_type *tos = &s->output_section_statement;
      if (tos->constraint == lang_constraint_only_if_ro ||
          tos->constraint == lang_constraint_only_if_rw) {
        tos->all_input_readonly = 1;
        check_constraint_inputs(tos->children.head, tos);
        if (bool(tos->all_input_readonly) != (tos->constraint == lang_constraint_only_if_ro)) {
          tos->constraint = lang_constraint_disabled;
          break;
        }
      }
      if (tos->constraint != lang_constraint_disabled)
        map_input_to_output_sections(tos->children.head, target, tos);
      break;
    }
    case lang_target_statement_enum:
      target = s->target_statement.target;
      break;
    case lang_fill_statement_enum:
    case lang_input_statement_enum:
    case lang_padding_statement_enum:
    case lang_reloc_statement_enum:
    case lang_object_symbols_statement_enum:
      if (os != nullptr && os->zorv_section == nullptr) init_os(os, 0);
      break;
    case lang_group_statement_enum:
      map_input_to_output_sections(s->group_statement.children.head, target, os);
      break;
    case lang_data_statement_enum:
      map_data_statement(&s->data_statement, os);
      break;
    case lang_assignment_statement_enum:
      if (os != nullptr && os->zorv_section == nullptr) {
        flagword flags = 0;
        if (is_readonly_kind(os->sectype))
          flags = SEC_READONLY;
        else if (os->sectype == noload_section)
          flags = SEC_NEVER_LOAD;
        init_os(os, flags);
      }
      exp_init_os(s->assignment_statement.exp);
      break;
    case lang_address_statement_enum: {
      lang_address_statement_type *a = &s->address_statement;
      if (a->segment != nullptr && a->segment->used) break;
      lang_output_section_statement_type *tos =
          lang_output_section_statement_lookup(a->section_name, lang_constraint_none, 1);
      tos->addr_tree = a->address;
      if (tos->zorv_section == nullptr) init_os(tos, 0);
      break;
    }
    case lang_input_matcher_enum:
      qk_internal_error("qklang", 4398);
    default: // input sections, INSERT, OUTPUT
      break;
    }
  }
}

void check_constraint_inputs(lang_statement_union_type *s, lang_output_section_statement_type *os) {
  for (; s != nullptr && os->all_input_readonly; s = s->header.next) {
    switch (s->header.kind) {
    case lang_wild_statement_enum:
      for (lang_statement_union_type *u = s->wild_statement.matching_sections.head;
           u != nullptr && os->all_input_readonly; u = u->header.next) {
        const asection *section = u->input_matcher.section;
        if (!is_discard(os) && unique_section_p(section, os)) continue;
        if (section->output_section == nullptr && (section->flags & SEC_READONLY) == 0)
          os->all_input_readonly = 0;
      }
      break;
    case lang_group_statement_enum:
      check_constraint_inputs(s->group_statement.children.head, os);
      break;
    case lang_constructors_statement_enum:
      check_constraint_inputs(constructor_list.head, os);
      break;
    default:
      break;
    }
  }
}

bool skip_input_section(asection *section, lang_output_section_statement_type *os) {
  return skip_input_section_impl(section, os, true);
}

void lang_add_section(lang_statement_list_type *ptr, asection *section, void *pattern,
                      flag_info *sflag_list, lang_output_section_statement_type *output) {
  if (skip_input_section(section, output)) return;
  if (sflag_list != nullptr) {
    const zorv_target *target = link_info.output_zorv->target;
    if (target->lookup_section_flags != nullptr &&
        !target->lookup_section_flags(&link_info, sflag_list, section))
      return;
  }

  flagword flags = section->flags & ~flagword(SEC_NEVER_LOAD);
  if ((flags & (SEC_LINK_ONCE | SEC_GROUP)) == (SEC_LINK_ONCE | SEC_GROUP)) {
    flags &= ~flagword(SEC_LINK_DUPLICATES | SEC_RELOC);
    if (link_info.resolve_section_groups) flags &= ~flagword(SEC_LINK_ONCE);
  } else if (!zorv_link_relocatable(&link_info)) {
    flags &= ~flagword(SEC_LINK_ONCE | SEC_LINK_DUPLICATES | SEC_RELOC);
  }

  switch (output->sectype) {
  case readonly_section:
  case typed_readonly_section:
    flags |= SEC_READONLY;
    break;
  case noload_section:
    flags &= ~flagword(SEC_LOAD);
    flags |= SEC_NEVER_LOAD;
    // ELF's NOLOAD is a bss-like section; other formats do not allocate it.
    if (output_is_elf())
      flags &= ~flagword(SEC_HAS_CONTENTS);
    else
      flags &= ~flagword(SEC_ALLOC);
    break;
  case noalloc_section:
    flags &= ~flagword(SEC_ALLOC | SEC_NEVER_LOAD);
    break;
  default:
    break;
  }

  if (output->zorv_section == nullptr) init_os(output, flags);
  asection *osec = output->zorv_section;

  // Read-only only while every input is.
  osec->flags &= flags | ~flagword(SEC_READONLY);

  if (osec->linker_has_input) {
    flags &= ~flagword(SEC_READONLY);
    // Sections merge only when every input merges the same way.
    if (((osec->flags ^ flags) & (SEC_MERGE | SEC_STRINGS)) != 0 ||
        ((flags & SEC_MERGE) != 0 && osec->entsize != section->entsize)) {
      osec->flags &= ~flagword(SEC_MERGE | SEC_STRINGS);
      flags &= ~flagword(SEC_MERGE | SEC_STRINGS);
    }
  }
  osec->flags |= flags;

  if (!osec->linker_has_input) {
    osec->linker_has_input = 1;
    const zorv_target *target = link_info.output_zorv->target;
    if (target->init_private_section_data != nullptr)
      target->init_private_section_data(section->owner, section, link_info.output_zorv, osec,
                                        &link_info);
    if ((flags & SEC_MERGE) != 0) osec->entsize = section->entsize;
  }

  if (output_is_elf()) {
    // .ctors/.dtors pointers run in the opposite order of .init_array/.fini_array.
    const char *n = section->name;
    bool ctors = (strncmp(n, ".ctors", 6) == 0 || strncmp(n, ".dtors", 6) == 0) &&
                 (n[6] == '\0' || n[6] == '.');
    if (ctors && (strcmp(osec->name, ".init_array") == 0 || strcmp(osec->name, ".fini_array") == 0))
      section->flags |= SEC_ELF_REVERSE_COPY;
  }

  if (section->alignment_power > osec->alignment_power)
    osec->alignment_power = section->alignment_power;

  section->output_section = osec;
  if (!map_head_is_link_order) {
    asection *last = osec->map_tail.s;
    osec->map_tail.s = section;
    section->map_head.s = nullptr;
    section->map_tail.s = last;
    if (last != nullptr)
      last->map_head.s = section;
    else
      osec->map_head.s = section;
  }

  auto *is = new_stat<lang_input_section_type>(lang_input_section_enum, ptr);
  is->section = section;
  is->pattern = pattern;
}

void add_sorted_sections(lang_wild_statement_type *wild, lang_section_bst_type *tree,
                         lang_output_section_statement_type *os) {
  // In order, without recursion: an already sorted input makes a tree as
  // deep as it has sections.
  std::vector<lang_section_bst_type *> stack;
  lang_section_bst_type *node = tree;
  while (node != nullptr || !stack.empty()) {
    while (node != nullptr) {
      stack.push_back(node);
      node = node->left;
    }
    node = stack.back();
    stack.pop_back();
    lang_add_section(&wild->children, node->section, node->pattern, wild->section_flag_list, os);
    lang_section_bst_type *right = node->right;
    free(node);
    node = right;
  }
  if (tree == wild->tree) {
    wild->tree = nullptr;
    wild->rightmost = &wild->tree;
  }
}

void init_os(lang_output_section_statement_type *s, flagword flags) {
  if (strcmp(s->name, discard_section_name) == 0)
    info_stderr("%F%P: illegal use of `%s' section\n", s->name);

  zorv *ofile = link_info.output_zorv;
  if (!s->dup_output) s->zorv_section = zorv_get_section_by_name(ofile, s->name);
  if (s->zorv_section == nullptr)
    s->zorv_section = zorv_make_section_anyway_with_flags(ofile, s->name, flags);
  if (s->zorv_section == nullptr) {
    info_stderr("%F%P: output format %s cannot represent section called %s: %E\n",
                ofile->target->name, s->name);
    return;
  }
  s->zorv_section->output_section = s->zorv_section;
  s->zorv_section->output_offset = 0;
  s->zorv_section->userdata = s;

  exp_init_os(s->addr_tree);
  exp_init_os(s->load_base);
  if (s->section_alignment != nullptr) {
    int power = exp_get_power(s->section_alignment, s, "section alignment");
    if (power >= 0) s->zorv_section->alignment_power = uint32_t(power);
  }
}

void exp_init_os(exp_node_type *exp) {
  while (exp != nullptr) {
    switch (exp->node_class) {
    case exp_binary:
      exp_init_os(exp->u.binary.lhs);
      exp = exp->u.binary.rhs;
      continue;
    case exp_trinary:
      exp_init_os(exp->u.trinary.cond);
      exp_init_os(exp->u.trinary.lhs);
      exp = exp->u.trinary.rhs;
      continue;
    case exp_unary:
      exp = exp->u.unary.child;
      continue;
    case exp_assert:
      exp = exp->u.assert_s.child;
      continue;
    case exp_assign:
    case exp_provide:
    case exp_provided:
      exp = exp->u.assign.src;
      continue;
    case exp_name:
      if ((exp->node_code == ADDR || exp->node_code == LOADADDR) && exp->u.name.name != nullptr) {
        lang_output_section_statement_type *os =
            lang_output_section_statement_lookup(exp->u.name.name, lang_constraint_none, 0);
        if (os != nullptr && os->zorv_section == nullptr) {
          flagword flags = 0;
          if (is_readonly_kind(os->sectype))
            flags = SEC_READONLY;
          else if (os->sectype == noload_section)
            flags = SEC_NEVER_LOAD;
          init_os(os, flags);
        }
      }
      return;
    default:
      return;
    }
  }
}

int get_init_priority(const asection *sec) {
  const char *name = sec->name;
  const char *dot = strrchr(name, '.');
  if (dot == nullptr || dot[1] < '0' || dot[1] > '9') return -1;
  uint64_t value = 0;
  for (const char *p = dot + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + uint64_t(*p - '0');
    if (value >= (uint64_t(1) << 31)) return -1;
  }
  if (dot - name == 6 && (strncmp(name, ".ctors", 6) == 0 || strncmp(name, ".dtors", 6) == 0))
    return int(65535 - int64_t(value));
  return int(value);
}
