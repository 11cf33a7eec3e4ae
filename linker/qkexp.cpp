// Expressions of the linker command language: constructors, folding, the
// evaluator of every link phase, the data-segment state machine, the table
// of symbols the scripts defined, and the printer used by the map file.
//
// A value is a plain number, an absolute address, or an offset within an
// output section. Sections move until the last sizing pass, so a symbol
// defined as "start of .data plus 16" is kept relative to .data and only
// becomes an address when .data has one. Plain numbers take on the section
// of whatever they are combined with: "." + 4 inside .text stays relative to
// .text, while 1 + 2 stays a number.
//
// The evaluator runs the same trees many times: while the scripts are read,
// in a marking pass, during each sizing pass, between them, in the final
// pass and for the map. Each pass sees only what is known by then, so many
// operators give an invalid result in the early phases instead of an error,
// and symbol assignments wait for a valid value before defining anything.
#include "linker/qkexp.h"

#include <bit>
#include <cstring>

#include "linker/qk.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"
#include "objfile/core/hash.h"
#include "objfile/core/targets.h"

exp_state_type exp_state;
segment_type *segment_start_list;

namespace {

// Stands for "several symbols" in assign_src; never a real entry.
zorv_link_hash_entry several_sources_mark;

} // namespace

zorv_link_hash_entry *const exp_assign_src_several = &several_sources_mark;

namespace {

// Where internal inconsistencies are reported: one place per kind of node
// that was not expected.
constexpr int bad_unary_line = 420;
constexpr int bad_binary_line = 677;
constexpr int bad_name_line = 946;
constexpr int bad_class_line = 1285;
constexpr int bad_print_class_line = 1566;

// Symbols the scripts assigned: when, and where they end up.
zorv_hash_table definedness_table;
bool definedness_table_ready;

exp_value_type &result() {
  return exp_state.result;
}

uint8_t current_iteration() {
  return static_cast<uint8_t>(statement_iteration & 0xff);
}

// ---------------------------------------------------------------------------
// Results

void new_abs(zorv_vma value) {
  result() = {value, nullptr, zorv_abs_section_ptr, true};
}

void new_number(zorv_vma value) {
  result() = {value, nullptr, nullptr, true};
}

void new_rel(zorv_vma value, asection *section) {
  result() = {value, nullptr, section, true};
}

// An address made relative to the section the expression stands in.
void new_rel_from_abs(zorv_vma value) {
  asection *s = exp_state.section;
  exp_state.rel_from_abs = true;
  result() = {value - s->vma, nullptr, s, true};
}

void make_abs() {
  if (result().section != nullptr) result().value += result().section->vma;
  result().section = zorv_abs_section_ptr;
}

// `value` rounded up to a multiple of `align`; alignments below 2 change nothing.
zorv_vma align_n(zorv_vma value, zorv_vma align) {
  if (align < 2) return value;
  return (value + align - 1) / align * align;
}

// The smallest n with 2^n not below `value`; 0 for 0 and 1.
zorv_vma log2ceil(zorv_vma value) {
  if (value <= 1) return 0;
  return 64 - static_cast<zorv_vma>(std::countl_zero(value - 1));
}

// 2^power, or 0 when the power does not fit a 64-bit value.
zorv_vma power_of_two(uint32_t power) {
  return power < 64 ? zorv_vma(1) << power : 0;
}

// ---------------------------------------------------------------------------
// Symbol lookups

zorv_link_hash_entry *wrapped_lookup(const char *name, bool create) {
  return zorv_wrapped_link_hash_lookup(link_info.output_zorv, &link_info, name, create, create,
                                       true);
}

definedness_hash_entry *symbol_defined(const char *name) {
  if (!definedness_table_ready) return nullptr;
  return reinterpret_cast<definedness_hash_entry *>(
      zorv_hash_lookup(&definedness_table, name, false, false));
}

bool is_defined_type(const zorv_link_hash_entry *h) {
  return h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak;
}

zorv_hash_entry *definedness_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                     const char *name) {
  if (entry == nullptr) {
    entry =
        static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(definedness_hash_entry)));
    if (entry == nullptr) info_stderr("%F%P: zorv_hash_allocate failed creating symbol %s\n", name);
  }
  entry = zorv_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *def = reinterpret_cast<definedness_hash_entry *>(entry);
    def->final_section = zorv_abs_section_ptr;
    def->iteration = 0;
    def->defined_by_object = 0;
  }
  return entry;
}

// Records that a script assigns `name` now. False when the assignment
// redefines a symbol an input placed in an output section.
bool update_definedness(const char *name, zorv_link_hash_entry *h) {
  definedness_hash_entry *def = nullptr;
  if (definedness_table_ready)
    def = reinterpret_cast<definedness_hash_entry *>(
        zorv_hash_lookup(&definedness_table, name, true, true));
  if (def == nullptr) info_stderr("%F%P: zorv_hash_lookup failed creating symbol %s\n", name);

  bool fresh = true;
  if (!h->script_defined && (is_defined_type(h) || h->type == zorv_link_hash_common)) {
    // Defined, and not by a script: an input or the target defined it.
    def->defined_by_object = 1;
    if (h->type == zorv_link_hash_defined && h->u.def.section->output_section != nullptr &&
        !zorv_is_abs_section(h->u.def.section->output_section) && !h->linker_defined)
      fresh = false;
  }

  def->iteration = current_iteration();
  def->final_section = zorv_abs_section_ptr;
  if (exp_state.phase == lang_final_phase_enum && exp_state.rel_from_abs &&
      result().section == zorv_abs_section_ptr)
    def->final_section = section_for_dot();
  return fresh;
}

// ---------------------------------------------------------------------------
// Pattern tests

bool is_value(const exp_node_type *tree, zorv_vma value) {
  return tree->node_class == exp_value && tree->u.value.value == value;
}

bool is_dot(const exp_node_type *tree) {
  return tree->node_class == exp_name && tree->node_code == NAME && tree->u.name.name != nullptr &&
         strcmp(tree->u.name.name, ".") == 0;
}

bool is_dot_ne_0(const exp_node_type *tree) {
  return tree->node_class == exp_binary && tree->node_code == NE && is_dot(tree->u.binary.lhs) &&
         is_value(tree->u.binary.rhs, 0);
}

void exp_fold_tree_1(exp_node_type *tree);

// ---------------------------------------------------------------------------
// Name nodes

void fold_symbol(exp_node_type *tree) {
  const char *name = tree->u.name.name;
  zorv_link_hash_entry *h = wrapped_lookup(name, true);
  if (h == nullptr) {
    if (exp_state.phase != lang_first_phase_enum)
      info_stderr("%F%P: zorv_link_hash_lookup failed: %E\n");
  } else if (is_defined_type(h)) {
    asection *output_section = h->u.def.section->output_section;
    if (output_section == nullptr) {
      if (exp_state.phase <= lang_mark_phase_enum)
        new_rel(h->u.def.value, h->u.def.section);
      else
        info_stderr("%X%P:%pS: unresolvable symbol `%s' referenced in expression\n", tree, name);
    } else if (zorv_is_abs_section(output_section) &&
               (!zorv_is_abs_section(exp_state.section) || config.sane_expr)) {
      new_number(h->u.def.value + h->u.def.section->output_offset);
    } else {
      new_rel(h->u.def.value + h->u.def.section->output_offset, output_section);
    }
  } else if (exp_state.phase == lang_final_phase_enum ||
             (exp_state.phase != lang_mark_phase_enum && exp_state.assigning_to_dot)) {
    info_stderr("%F%P:%pS: undefined symbol `%s' referenced in expression\n", tree, name);
  } else if (h->type == zorv_link_hash_new) {
    h->type = zorv_link_hash_undefined;
    h->u.undef.owner = nullptr;
    if (!zorv_link_hash_referenced(link_info.hash, h)) zorv_link_add_to_undefs(link_info.hash, h);
  }

  if (h != nullptr)
    exp_state.assign_src = exp_state.assign_src == nullptr ? h : exp_assign_src_several;

  // A symbol may only read itself in its own assignment when a script has
  // already made it absolute in this pass; otherwise the assignment waits
  // for the final phase, so that repeated passes do not keep adding to it.
  if (exp_state.assign_name != nullptr && strcmp(exp_state.assign_name, name) == 0) {
    definedness_hash_entry *def;
    bool self_ok = h != nullptr && is_defined_type(h) && zorv_is_abs_section(h->u.def.section) &&
                   (def = symbol_defined(name)) != nullptr && def->iteration == current_iteration();
    if (!self_ok) exp_state.assign_name = nullptr;
  }
}

// SIZEOF and ALIGNOF.
void fold_section_size(exp_node_type *tree) {
  lang_output_section_statement_type *os = exp_lookup_output_section(tree->u.name.name);
  if (os == nullptr) {
    if (exp_state.phase == lang_final_phase_enum)
      info_stderr("%F%P:%pS: undefined section `%s' referenced in expression\n", tree,
                  tree->u.name.name);
    new_number(0);
    return;
  }
  asection *section = os->zorv_section;
  if (section == nullptr) {
    new_number(0);
    return;
  }
  if (tree->node_code == SIZEOF) {
    zorv_size_type size = os->processed_vma ? section->size : section->rawsize;
    unsigned int opb =
        link_info.output_zorv != nullptr ? zorv_octets_per_byte(link_info.output_zorv, section) : 1;
    new_number(size / (opb != 0 ? opb : 1));
  } else {
    new_number(power_of_two(section->alignment_power));
  }
}

// ADDR and LOADADDR.
void fold_section_address(exp_node_type *tree) {
  lang_output_section_statement_type *os =
      lang_output_section_statement_lookup(tree->u.name.name, lang_constraint_none, 0);
  if (os == nullptr) {
    if (exp_state.phase == lang_final_phase_enum)
      info_stderr("%F%P:%pS: undefined section `%s' referenced in expression\n", tree,
                  tree->u.name.name);
    return;
  }
  if (os->zorv_section == nullptr) return;
  if (tree->node_code == ADDR) {
    if (os->processed_vma) new_rel(0, os->zorv_section);
    return;
  }
  if (!os->processed_lma) return;
  if (os->load_base == nullptr) {
    new_abs(os->zorv_section->lma);
  } else {
    exp_fold_tree_1(os->load_base);
    if (result().valid) make_abs();
  }
}

lang_memory_region_type *region_for(exp_node_type *tree) {
  lang_memory_region_type *region = lang_memory_region_lookup(tree->u.name.name, false);
  if (region == nullptr)
    info_stderr("%F%P:%pS: undefined MEMORY region `%s' referenced in expression\n", tree,
                tree->u.name.name);
  return region;
}

void fold_name(exp_node_type *tree) {
  switch (tree->node_code) {
  case NAME:
    if (is_dot(tree))
      new_rel_from_abs(exp_state.dot);
    else
      fold_symbol(tree);
    break;

  case SIZEOF_HEADERS:
    link_info.load_phdrs = 1;
    if (exp_state.phase == lang_first_phase_enum) break;
    if (exp_state.phase == lang_mark_phase_enum || link_info.output_zorv == nullptr) {
      new_number(0);
    } else {
      zorv *output = link_info.output_zorv;
      int size = output->target->sizeof_headers(output, &link_info);
      unsigned int opb = zorv_octets_per_byte(output, nullptr);
      new_number(size > 0 ? static_cast<zorv_vma>(size) / (opb != 0 ? opb : 1) : 0);
    }
    break;

  case DEFINED: {
    zorv_link_hash_entry *h = wrapped_lookup(tree->u.name.name, false);
    bool defined = false;
    if (h != nullptr && (is_defined_type(h) || h->type == zorv_link_hash_common)) {
      defined = true;
      if (h->script_defined) {
        // Assigned by a script: defined only once the assignment has run
        // in this pass, or when an input defined it first.
        definedness_hash_entry *def = symbol_defined(tree->u.name.name);
        defined =
            def != nullptr && (def->defined_by_object || def->iteration == current_iteration());
      }
    }
    new_number(defined ? 1 : 0);
    break;
  }

  case SIZEOF:
  case ALIGNOF:
    if (exp_state.phase != lang_first_phase_enum) fold_section_size(tree);
    break;

  case ADDR:
  case LOADADDR:
    if (exp_state.phase != lang_first_phase_enum) fold_section_address(tree);
    break;

  case ORIGIN:
    if (lang_memory_region_type *region = region_for(tree)) new_rel_from_abs(region->origin);
    break;

  case LENGTH:
    if (lang_memory_region_type *region = region_for(tree)) new_number(region->length);
    break;

  case CONSTANT:
    if (strcmp(tree->u.name.name, "MAXPAGESIZE") == 0)
      new_number(link_info.maxpagesize);
    else if (strcmp(tree->u.name.name, "COMMONPAGESIZE") == 0)
      new_number(link_info.commonpagesize);
    else
      info_stderr("%F%P:%pS: unknown constant `%s' referenced in expression\n", tree,
                  tree->u.name.name);
    break;

  default:
    qk_internal_error(QK_SOURCE_MODULE, bad_name_line);
  }
}

// ---------------------------------------------------------------------------
// The data segment

// DATA_SEGMENT_ALIGN (maxpage, commonpage): the start of the data segment.
void fold_segment_align(const exp_value_type &lhs) {
  data_segment_record &seg = exp_state.dataseg;
  seg.relro = exp_seg_relro_start;
  if (exp_state.phase == lang_first_phase_enum || !zorv_is_abs_section(exp_state.section)) {
    result().valid = false;
    return;
  }
  zorv_vma maxpage = lhs.value;
  zorv_vma commonpage = result().value;
  zorv_vma dot = exp_state.dot;

  result().value = align_n(dot, maxpage);
  if (seg.phase == exp_seg_relro_adjust) {
    result().value = seg.base;
  } else if (seg.phase == exp_seg_adjust) {
    // Start the data segment on the page the text ends on when that saves one.
    if (commonpage < maxpage) result().value += (dot + commonpage - 1) & (maxpage - commonpage);
  } else {
    if (!link_info.relro) result().value += dot & (maxpage - 1);
    if (seg.phase == exp_seg_done) {
      // Layout is settled.
    } else if (seg.phase == exp_seg_none) {
      seg.phase = exp_seg_align_seen;
      seg.base = result().value;
      seg.commonpagesize = commonpage;
      seg.maxpagesize = maxpage;
      seg.relropagesize = maxpage;
      seg.relro_end = 0;
    } else {
      // A second DATA_SEGMENT_ALIGN in one pass.
      result().valid = false;
    }
  }
}

// DATA_SEGMENT_RELRO_END (offset, exp), stored with the operands swapped:
// `lhs` is exp, the result holds the offset.
void fold_segment_relro_end(const exp_value_type &lhs) {
  data_segment_record &seg = exp_state.dataseg;
  seg.relro = exp_seg_relro_end;
  seg.relro_offset = result().value;
  if (exp_state.phase == lang_first_phase_enum || !zorv_is_abs_section(exp_state.section)) {
    result().valid = false;
    return;
  }
  if (seg.phase == exp_seg_align_seen || seg.phase == exp_seg_relro_adjust) {
    seg.relro_end = lhs.value + result().value;
    // The page size comes from the script: only a size of 2 or more rounds.
    zorv_vma page = seg.relropagesize;
    if (seg.phase == exp_seg_relro_adjust && page >= 2 && seg.relro_end % page != 0) {
      seg.relro_end = align_n(seg.relro_end, page);
      result().value = seg.relro_end - result().value;
    } else {
      result().value = lhs.value;
    }
    if (seg.phase == exp_seg_align_seen) seg.phase = exp_seg_relro_seen;
  } else if (seg.phase == exp_seg_adjust || seg.phase == exp_seg_done) {
    result().value = lhs.value;
  } else {
    result().valid = false;
  }
}

void fold_segment_end() {
  data_segment_record &seg = exp_state.dataseg;
  if (exp_state.phase == lang_first_phase_enum || !zorv_is_abs_section(exp_state.section)) {
    result().valid = false;
  } else if (seg.phase == exp_seg_align_seen || seg.phase == exp_seg_relro_seen) {
    seg.phase = exp_seg_end_seen;
    seg.end = result().value;
  } else if (seg.phase == exp_seg_done || seg.phase == exp_seg_adjust ||
             seg.phase == exp_seg_relro_adjust) {
    // Layout is being adjusted or settled: the value stands.
  } else {
    result().valid = false;
  }
}

// ---------------------------------------------------------------------------
// Operators

void fold_unary(exp_node_type *tree) {
  exp_fold_tree_1(tree->u.unary.child);
  if (!result().valid) return;
  exp_value_type &r = result();
  switch (tree->node_code) {
  case '!':
    r.value = r.value == 0 ? 1 : 0;
    r.str = nullptr;
    break;
  case '-':
    r.value = 0 - r.value;
    r.str = nullptr;
    break;
  case '~':
    r.value = ~r.value;
    r.str = nullptr;
    break;
  case ABSOLUTE:
    make_abs();
    r.str = nullptr;
    exp_state.rel_from_abs = false;
    break;
  case LOG2CEIL:
    new_number(log2ceil(r.value));
    break;
  case ALIGN_K:
    if (exp_state.phase != lang_first_phase_enum)
      new_rel_from_abs(align_n(exp_state.dot, r.value));
    else
      r.valid = false;
    break;
  case NEXT:
    if (exp_state.phase != lang_first_phase_enum) {
      make_abs();
      new_abs(align_n(exp_state.dot, r.value));
    } else {
      r.valid = false;
    }
    break;
  case DATA_SEGMENT_END:
    fold_segment_end();
    break;
  default:
    qk_internal_error(QK_SOURCE_MODULE, bad_unary_line);
  }
}

// The section of an arithmetic result; `lhs` as reconciled.
void arith_result_section(const exp_value_type &lhs) {
  if (lhs.section != result().section) return; // one was a plain number
  if (zorv_is_abs_section(exp_state.section) && !config.sane_expr)
    result().section = zorv_abs_section_ptr;
  else
    result().section = nullptr;
}

// SEGMENT_START (name, default): the address a segment option gave the
// segment, else the default.
void fold_segment_start(exp_node_type *tree) {
  zorv_vma value = result().value;
  const exp_node_type *rhs = tree->u.binary.rhs;
  const char *segment_name =
      rhs != nullptr && rhs->node_class == exp_name ? rhs->u.name.name : nullptr;
  if (segment_name != nullptr) {
    for (segment_type *seg = segment_start_list; seg != nullptr; seg = seg->next) {
      if (strcmp(seg->name, segment_name) != 0) continue;
      if (!seg->used && config.magic_demand_paged && link_info.maxpagesize != 0 &&
          seg->value % link_info.maxpagesize != 0)
        info_stderr("%P: warning: address of `%s' isn't multiple of maximum page size\n",
                    segment_name);
      seg->used = true;
      value = seg->value;
      break;
    }
  }
  new_rel_from_abs(value);
}

void fold_binary(exp_node_type *tree) {
  exp_fold_tree_1(tree->u.binary.lhs);
  if (tree->node_code == SEGMENT_START) {
    if (result().valid) fold_segment_start(tree);
    return;
  }
  exp_value_type lhs = result();

  exp_fold_tree_1(tree->u.binary.rhs);
  exp_value_type &r = result();
  r.valid = r.valid && lhs.valid;
  if (!r.valid) return;

  if (lhs.section != r.section) {
    if (lhs.section != nullptr && r.section != nullptr) {
      // Offsets in two different sections: only addresses combine.
      make_abs();
      lhs.value += lhs.section->vma;
      lhs.section = zorv_abs_section_ptr;
    } else if (r.section == nullptr) {
      // A number combined with a section offset keeps the section; the
      // cleared lhs section records that one operand was a number.
      r.section = lhs.section;
      lhs.section = nullptr;
    }
  }

  const zorv_vma left = lhs.value;
  const zorv_vma right = r.value;
  r.str = nullptr; // the digits of an operand are not the digits of the result
  switch (tree->node_code) {
  case '+':
    r.value = left + right;
    arith_result_section(lhs);
    break;
  case '-':
    r.value = left - right;
    arith_result_section(lhs);
    break;
  case '*':
    r.value = left * right;
    arith_result_section(lhs);
    break;
  case '&':
    r.value = left & right;
    arith_result_section(lhs);
    break;
  case '^':
    r.value = left ^ right;
    arith_result_section(lhs);
    break;
  case '|':
    r.value = left | right;
    arith_result_section(lhs);
    break;
  case LSHIFT:
    r.value = left << (right & 63);
    arith_result_section(lhs);
    break;
  case RSHIFT:
    r.value = left >> (right & 63);
    arith_result_section(lhs);
    break;
  case '/':
  case '%': {
    if (right != 0) {
      auto l = static_cast<int64_t>(left);
      auto d = static_cast<int64_t>(right);
      // The most negative value divided by -1 does not fit: the quotient
      // wraps to itself and the remainder is 0, as for every other value.
      if (d == -1)
        r.value = tree->node_code == '/' ? 0 - left : 0;
      else
        r.value = static_cast<zorv_vma>(tree->node_code == '/' ? l / d : l % d);
    } else if (exp_state.phase != lang_mark_phase_enum) {
      if (tree->node_code == '/')
        info_stderr("%F%P:%pS / by zero\n", tree->u.binary.rhs);
      else
        info_stderr("%F%P:%pS %% by zero\n", tree->u.binary.rhs);
    }
    arith_result_section(lhs);
    break;
  }
  case '<':
    new_number(left < right);
    break;
  case '>':
    new_number(left > right);
    break;
  case LE:
    new_number(left <= right);
    break;
  case GE:
    new_number(left >= right);
    break;
  case EQ:
    new_number(left == right);
    break;
  case NE:
    new_number(left != right);
    break;
  case ANDAND:
    new_number(left != 0 && right != 0);
    break;
  case OROR:
    new_number(left != 0 || right != 0);
    break;
  case MAX_K:
    if (left > right) r.value = left;
    break;
  case MIN_K:
    if (left < right) r.value = left;
    break;
  case ALIGN_K:
    r.value = align_n(left, right);
    break;
  case DATA_SEGMENT_ALIGN:
    fold_segment_align(lhs);
    break;
  case DATA_SEGMENT_RELRO_END:
    fold_segment_relro_end(lhs);
    break;
  default:
    qk_internal_error(QK_SOURCE_MODULE, bad_binary_line);
  }
}

void fold_trinary(exp_node_type *tree) {
  // The condition does not make the assigned symbol a copy of what it reads.
  zorv_link_hash_entry *saved = exp_state.assign_src;
  exp_fold_tree_1(tree->u.trinary.cond);
  exp_state.assign_src = saved;
  if (result().valid)
    exp_fold_tree_1(result().value != 0 ? tree->u.trinary.lhs : tree->u.trinary.rhs);
}

// ---------------------------------------------------------------------------
// Assignments

void assign_to_dot(exp_node_type *tree) {
  if (tree->node_class != exp_assign)
    info_stderr("%F%P:%pS can not PROVIDE assignment to location counter\n", tree);
  if (exp_state.phase == lang_first_phase_enum) {
    result() = {};
    return;
  }

  exp_node_type *src = tree->u.assign.src;
  exp_state.assigning_to_dot = true;
  exp_fold_tree_1(src);
  exp_state.assigning_to_dot = false;

  asection *section = exp_state.section;
  // An assignment to "." in a section keeps the section alive through
  // garbage collection, unless it cannot have moved anything.
  if (exp_state.phase == lang_mark_phase_enum && !zorv_is_abs_section(section) &&
      !zorv_is_und_section(section) &&
      !(result().valid && result().value == 0 && src != nullptr &&
        (is_value(src, 0) || is_script_zero_symbol(src) || is_dot_plus_zero(src) ||
         is_align_conditional(src))))
    section->flags |= SEC_KEEP;

  if (!result().valid || zorv_is_und_section(section)) {
    if (exp_state.phase != lang_mark_phase_enum)
      info_stderr("%F%P:%pS invalid assignment to location counter\n", tree);
  } else if (exp_state.dotp == nullptr) {
    info_stderr("%F%P:%pS assignment to location counter invalid outside of SECTIONS\n", tree);
  } else if (exp_state.phase <= lang_allocating_phase_enum || zorv_is_abs_section(section)) {
    // Later passes inside an output section leave this to the padding
    // statements sizing inserted.
    zorv_vma next = result().value;
    next += result().section != nullptr ? result().section->vma : section->vma;
    if (next < exp_state.dot && !zorv_is_abs_section(section))
      info_stderr("%F%P:%pS cannot move location counter backwards (from %V to %V)\n", tree,
                  exp_state.dot, next);
    exp_state.dot = next;
    *exp_state.dotp = next;
  }
}

// Defines the symbol of an assignment whose source has been evaluated.
void define_symbol(exp_node_type *tree, zorv_link_hash_entry *h) {
  const char *name = tree->u.assign.dst;
  if (tree->node_class == exp_provide) tree->node_class = exp_provided;

  if (h == nullptr) {
    h = zorv_link_hash_lookup(link_info.hash, name, true, true, true);
    if (h == nullptr) info_stderr("%F%P:%s: hash creation failed\n", name);
  }

  exp_value_type &r = result();
  if (!r.valid) {
    // Other expressions of this pass may read the symbol: a new one is
    // made 0 now; one that exists keeps what it has.
    if (h->type != zorv_link_hash_new) return;
    r = {0, nullptr, nullptr, true};
  }
  if (r.section == nullptr) r.section = exp_state.section;

  if (!update_definedness(name, h) && exp_state.assign_name != nullptr) {
    // An input defined the symbol in an output section: report it as a
    // warning, whatever the multiple-definition setting.
    uint64_t saved = link_info.multiple_definition_is_warning;
    link_info.multiple_definition_is_warning = 1;
    if (link_info.callbacks != nullptr && link_info.callbacks->multiple_definition != nullptr)
      link_info.callbacks->multiple_definition(&link_info, h, link_info.output_zorv, r.section,
                                               r.value);
    link_info.multiple_definition_is_warning = saved;
  }

  if (exp_state.phase == lang_fixed_phase_enum) {
    if (is_defined_type(h)) r = {h->u.def.value, nullptr, h->u.def.section, true};
    return;
  }

  h->type = zorv_link_hash_defined;
  h->u.def.value = r.value;
  h->u.def.section = r.section;
  h->linker_defined = tree->lineno == 0;
  h->script_defined = 1;
  h->relative_from_absolute = exp_state.rel_from_abs;
  zorv *output = link_info.output_zorv;
  if (tree->u.assign.hidden && output != nullptr && output->target->link_hide_symbol != nullptr)
    output->target->link_hide_symbol(output, &link_info, h);

  // "a = b" makes a a copy of b: same type, and b counts as referenced.
  zorv_link_hash_entry *src = exp_state.assign_src;
  if (src != nullptr && src != exp_assign_src_several) {
    if (output != nullptr && output->target->copy_link_hash_symbol_type != nullptr)
      output->target->copy_link_hash_symbol_type(output, src, h);
    src->ref_by_regular = 1;
  }
}

void assign_to_symbol(exp_node_type *tree) {
  const char *name = tree->u.assign.dst;
  zorv_link_hash_entry *h = nullptr;
  if (tree->node_class == exp_provide) {
    // Only a symbol that is referenced and not defined, or that the linker
    // itself defined, is provided.
    h = zorv_link_hash_lookup(link_info.hash, name, false, false, true);
    if (h == nullptr || !(h->type == zorv_link_hash_new || h->type == zorv_link_hash_undefined ||
                          h->type == zorv_link_hash_undefweak || h->linker_defined))
      return;
  }

  exp_state.assign_name = name;
  exp_state.assign_src = nullptr;
  exp_fold_tree_1(tree->u.assign.src);

  // Without a symbol table (nothing is open yet) there is nowhere to define.
  if (link_info.hash != nullptr &&
      (exp_state.phase == lang_final_phase_enum || exp_state.phase == lang_fixed_phase_enum ||
       exp_state.assign_name != nullptr))
    define_symbol(tree, h);

  if (exp_state.phase != lang_fixed_phase_enum) exp_state.assign_name = nullptr;
}

void exp_fold_tree_1(exp_node_type *tree) {
  result() = {};
  if (tree == nullptr) return;

  switch (tree->node_class) {
  case exp_value:
    if (!zorv_is_abs_section(exp_state.section) || config.sane_expr)
      new_number(tree->u.value.value);
    else
      new_abs(tree->u.value.value);
    result().str = tree->u.value.str;
    break;

  case exp_rel:
    if (exp_state.phase != lang_first_phase_enum) {
      asection *section = tree->u.rel.section;
      new_rel(section->output_offset + tree->u.rel.offset, section->output_section);
    }
    break;

  case exp_assert:
    exp_fold_tree_1(tree->u.assert_s.child);
    if (exp_state.phase == lang_final_phase_enum && result().value == 0)
      info_stderr("%X%P: %s\n", tree->u.assert_s.message);
    break;

  case exp_unary:
    fold_unary(tree);
    break;

  case exp_binary:
    fold_binary(tree);
    break;

  case exp_trinary:
    fold_trinary(tree);
    break;

  case exp_assign:
  case exp_provide:
  case exp_provided:
    if (strcmp(tree->u.assign.dst, ".") == 0)
      assign_to_dot(tree);
    else
      assign_to_symbol(tree);
    break;

  case exp_name:
    fold_name(tree);
    break;

  default:
    qk_internal_error(QK_SOURCE_MODULE, bad_class_line);
  }
}

// ---------------------------------------------------------------------------
// Constructors

exp_node_type *new_node(exp_node_class node_class, int code) {
  auto *node = stat_alloc_record<exp_node_type>();
  node->node_code = code;
  node->lineno = lineno;
  node->filename = qklex_current_file_name();
  node->node_class = node_class;
  return node;
}

// An inner node takes the position of its first operand.
exp_node_type *new_inner_node(exp_node_class node_class, int code, const exp_node_type *first) {
  exp_node_type *node = new_node(node_class, code);
  if (first != nullptr) {
    node->lineno = first->lineno;
    node->filename = first->filename;
  }
  return node;
}

// Evaluates a node whose operands are all constants; a value node in its
// place when that gives a value. The evaluator's state is left as it was.
exp_node_type *fold_constant(exp_node_type *node) {
  exp_state_type saved = exp_state;
  exp_fold_tree_no_dot(node, nullptr);
  exp_value_type folded = exp_state.result;
  exp_state = saved;
  if (!folded.valid) return node;
  exp_node_type *value = new_inner_node(exp_value, INT, node);
  value->u.value.value = folded.value;
  return value;
}

} // namespace

exp_node_type *exp_new_integer(zorv_vma value) {
  exp_node_type *node = new_node(exp_value, INT);
  node->u.value.value = value;
  return node;
}

exp_node_type *exp_new_big_integer(zorv_vma value, const char *str) {
  exp_node_type *node = new_node(exp_value, INT);
  node->u.value.value = value;
  node->u.value.str = str;
  return node;
}

exp_node_type *exp_new_relative(asection *section, zorv_vma offset) {
  exp_node_type *node = new_node(exp_rel, REL);
  node->u.rel.section = section;
  node->u.rel.offset = offset;
  return node;
}

exp_node_type *exp_new_binary(int code, exp_node_type *lhs, exp_node_type *rhs) {
  exp_node_type *node = new_inner_node(exp_binary, code, lhs);
  node->u.binary.lhs = lhs;
  node->u.binary.rhs = rhs;
  // These depend on "." or on the data-segment state, whatever their operands.
  if (code == ALIGN_K || code == DATA_SEGMENT_ALIGN || code == DATA_SEGMENT_RELRO_END) return node;
  if (lhs != nullptr && rhs != nullptr && lhs->node_class == exp_value &&
      rhs->node_class == exp_value)
    return fold_constant(node);
  return node;
}

exp_node_type *exp_new_trinary(int code, exp_node_type *cond, exp_node_type *lhs,
                               exp_node_type *rhs) {
  exp_node_type *node = new_inner_node(exp_trinary, code, cond);
  node->u.trinary.cond = cond;
  node->u.trinary.lhs = lhs;
  node->u.trinary.rhs = rhs;
  if (cond != nullptr && lhs != nullptr && rhs != nullptr && cond->node_class == exp_value &&
      lhs->node_class == exp_value && rhs->node_class == exp_value)
    return fold_constant(node);
  return node;
}

exp_node_type *exp_new_unary(int code, exp_node_type *child) {
  exp_node_type *node = new_inner_node(exp_unary, code, child);
  node->u.unary.child = child;
  if (code == DATA_SEGMENT_END || code == NEXT || code == ABSOLUTE || code == ALIGN_K) return node;
  if (child != nullptr && child->node_class == exp_value) return fold_constant(node);
  return node;
}

exp_node_type *exp_new_name(int code, const char *name) {
  exp_node_type *node = new_node(exp_name, code);
  node->u.name.name = name;
  return node;
}

namespace {

exp_node_type *new_assignment(exp_node_class node_class, const char *dst, exp_node_type *src,
                              bool hidden) {
  exp_node_type *node = new_inner_node(node_class, '=', src);
  node->u.assign.dst = dst;
  node->u.assign.src = src;
  node->u.assign.hidden = hidden;
  return node;
}

} // namespace

exp_node_type *exp_new_assign(const char *dst, exp_node_type *src, bool hidden) {
  return new_assignment(exp_assign, dst, src, hidden);
}

exp_node_type *exp_new_provide(const char *dst, exp_node_type *src, bool hidden) {
  return new_assignment(exp_provide, dst, src, hidden);
}

exp_node_type *exp_new_plain_assign(const char *dst, exp_node_type *src) {
  return new_assignment(exp_assign, dst, src, false);
}

exp_node_type *exp_new_assert(exp_node_type *exp, const char *message) {
  exp_node_type *node = new_inner_node(exp_assert, '!', exp);
  node->u.assert_s.child = exp;
  node->u.assert_s.message = message;
  return node;
}

// ---------------------------------------------------------------------------
// Evaluation entry points

void exp_fold_tree(exp_node_type *tree, lang_output_section_statement_type *os,
                   asection *current_section, zorv_vma *dotp) {
  exp_state.rel_from_abs = false;
  exp_state.dot = *dotp;
  exp_state.dotp = dotp;
  exp_state.section = current_section != nullptr ? current_section : zorv_abs_section_ptr;
  exp_state.os = os;
  exp_fold_tree_1(tree);
}

void exp_fold_tree_no_dot(exp_node_type *tree, lang_output_section_statement_type *os) {
  exp_state.rel_from_abs = false;
  exp_state.dot = 0;
  exp_state.dotp = nullptr;
  exp_state.section = zorv_abs_section_ptr;
  exp_state.os = os;
  exp_fold_tree_1(tree);
}

zorv_vma exp_get_vma(exp_node_type *tree, lang_output_section_statement_type *os, zorv_vma def,
                     const char *name) {
  if (tree == nullptr) return def;
  exp_fold_tree_no_dot(tree, os);
  if (result().valid) return result().value;
  if (name != nullptr && exp_state.phase != lang_mark_phase_enum)
    info_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
  return def;
}

int exp_get_power(exp_node_type *tree, lang_output_section_statement_type *os, const char *name) {
  zorv_vma value = exp_get_vma(tree, os, ~zorv_vma(0), name);
  if (value == ~zorv_vma(0)) return -1;
  return static_cast<int>(log2ceil(value));
}

zorv_vma exp_get_abs_int(exp_node_type *tree, zorv_vma def, const char *name) {
  if (tree == nullptr) return def;
  exp_fold_tree_no_dot(tree, nullptr);
  if (result().valid) {
    if (result().section != nullptr) result().value += result().section->vma;
    return result().value;
  }
  if (name != nullptr && exp_state.phase != lang_mark_phase_enum)
    info_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
  return def;
}

namespace {

unsigned int hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned int>(c - 'A' + 10);
  return 0;
}

fill_type *new_fill(size_t size) {
  auto *fill = static_cast<fill_type *>(stat_alloc(offsetof(fill_type, data) + (size ? size : 1)));
  fill->size = size;
  return fill;
}

} // namespace

fill_type *exp_get_fill(exp_node_type *tree, fill_type *def, const char *name) {
  if (tree == nullptr) return def;
  exp_fold_tree_no_dot(tree, nullptr);
  if (!result().valid) {
    if (name != nullptr && exp_state.phase != lang_mark_phase_enum)
      info_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
    return def;
  }

  const char *digits = result().str;
  size_t len = digits != nullptr ? strlen(digits) : 0;
  if (len != 0) {
    // The digits as written, two per byte; an odd count puts one digit in
    // the first byte, so 0x123 is 01 23.
    fill_type *fill = new_fill((len + 1) / 2);
    unsigned char *out = fill->data;
    size_t i = 0;
    if (len % 2 != 0) *out++ = static_cast<unsigned char>(hex_digit(digits[i++]));
    for (; i < len; i += 2)
      *out++ = static_cast<unsigned char>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1]));
    return fill;
  }

  fill_type *fill = new_fill(4);
  auto value = static_cast<uint32_t>(result().value);
  fill->data[0] = static_cast<unsigned char>(value >> 24);
  fill->data[1] = static_cast<unsigned char>(value >> 16);
  fill->data[2] = static_cast<unsigned char>(value >> 8);
  fill->data[3] = static_cast<unsigned char>(value);
  return fill;
}

// ---------------------------------------------------------------------------
// Printing

namespace {

struct token_text {
  int code;
  const char *text;
};

constexpr token_text token_texts[] = {
    {INT, "int"},
    {NAME, "NAME"},
    {PLUSEQ, "+="},
    {MINUSEQ, "-="},
    {MULTEQ, "*="},
    {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},
    {RSHIFTEQ, ">>="},
    {ANDEQ, "&="},
    {OREQ, "|="},
    {XOREQ, "^="},
    {OROR, "||"},
    {ANDAND, "&&"},
    {EQ, "=="},
    {NE, "!="},
    {LE, "<="},
    {GE, ">="},
    {LSHIFT, "<<"},
    {RSHIFT, ">>"},
    {LOG2CEIL, "LOG2CEIL"},
    {ALIGN_K, "ALIGN"},
    {BLOCK, "BLOCK"},
    {QUAD, "QUAD"},
    {SQUAD, "SQUAD"},
    {LONG, "LONG"},
    {SHORT, "SHORT"},
    {BYTE, "BYTE"},
    {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"},
    {MEMORY, "MEMORY"},
    {DEFINED, "DEFINED"},
    {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"},
    {MAP, "MAP"},
    {ENTRY, "ENTRY"},
    {NEXT, "NEXT"},
    {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"},
    {ADDR, "ADDR"},
    {LOADADDR, "LOADADDR"},
    {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"},
    {MAX_K, "MAX"},
    {MIN_K, "MIN"},
    {ASSERT_K, "ASSERT"},
    {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"},
    {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"},
    {ORIGIN, "ORIGIN"},
    {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};

// An operator or function name; infix operators get a blank on each side.
void print_token(int code, bool infix) {
  FILE *map = config.map_file;
  if (infix) fputc(' ', map);
  const char *text = nullptr;
  for (const token_text &t : token_texts)
    if (t.code == code) text = t.text;
  if (text != nullptr)
    fputs(text, map);
  else if (code >= 0 && code < 127)
    fputc(code, map);
  else
    fprintf(map, "<code %d>", code);
  if (infix) fputc(' ', map);
}

} // namespace

void exp_print_tree(exp_node_type *tree) {
  if (config.map_file == nullptr) config.map_file = stderr;
  FILE *map = config.map_file;
  if (tree == nullptr) {
    fputs("NULL TREE\n", map);
    return;
  }

  switch (tree->node_class) {
  case exp_value:
    info_to_file(map, "0x%v", tree->u.value.value);
    break;
  case exp_rel: {
    asection *section = tree->u.rel.section;
    if (section->owner != nullptr) info_to_file(map, "%pB:", section->owner);
    info_to_file(map, "%s+0x%v", section->name, tree->u.rel.offset);
    break;
  }
  case exp_assign:
    fputs(tree->u.assign.dst, map);
    print_token(tree->node_code, true);
    exp_print_tree(tree->u.assign.src);
    break;
  case exp_provide:
  case exp_provided:
    fprintf(map, "PROVIDE (%s = ", tree->u.assign.dst);
    exp_print_tree(tree->u.assign.src);
    fputc(')', map);
    break;
  case exp_binary: {
    int code = tree->node_code;
    if (code == SEGMENT_START) {
      // Written SEGMENT_START ("name", default): the operands are stored
      // the other way round.
      print_token(code, false);
      fputs(" (\"", map);
      exp_print_tree(tree->u.binary.rhs);
      fputs("\", ", map);
      exp_print_tree(tree->u.binary.lhs);
      fputc(')', map);
      break;
    }
    bool function_like = code == ALIGN_K || code == DATA_SEGMENT_ALIGN ||
                         code == DATA_SEGMENT_RELRO_END || code == MAX_K || code == MIN_K;
    if (function_like) {
      print_token(code, false);
      fputc(' ', map);
    }
    fputc('(', map);
    exp_print_tree(tree->u.binary.lhs);
    if (function_like)
      fputs(", ", map);
    else
      print_token(code, true);
    exp_print_tree(tree->u.binary.rhs);
    fputc(')', map);
    break;
  }
  case exp_trinary:
    exp_print_tree(tree->u.trinary.cond);
    fputc('?', map);
    exp_print_tree(tree->u.trinary.lhs);
    fputc(':', map);
    exp_print_tree(tree->u.trinary.rhs);
    break;
  case exp_unary:
    print_token(tree->node_code, false);
    if (tree->u.unary.child != nullptr) {
      fputs(" (", map);
      exp_print_tree(tree->u.unary.child);
      fputc(')', map);
    }
    break;
  case exp_assert:
    fputs("ASSERT (", map);
    exp_print_tree(tree->u.assert_s.child);
    fprintf(map, ", %s)", tree->u.assert_s.message);
    break;
  case exp_name:
    if (tree->node_code == NAME) {
      fputs(tree->u.name.name, map);
    } else {
      print_token(tree->node_code, false);
      if (tree->u.name.name != nullptr) fprintf(map, " (%s)", tree->u.name.name);
    }
    break;
  default:
    qk_internal_error(QK_SOURCE_MODULE, bad_print_class_line);
  }
}

// ---------------------------------------------------------------------------
// The definedness table and the symbols it finalises

void qkexp_init(bool again) {
  if (again) return;
  // 13 buckets: scripts assign few symbols; the table grows when needed.
  if (!zorv_hash_table_init_with_size(&definedness_table, definedness_newfunc,
                                      sizeof(definedness_hash_entry), 13))
    info_stderr("%F%P: can not create hash table: %E\n");
  definedness_table_ready = true;
}

void qkexp_finish(bool again) {
  if (again || !definedness_table_ready) return;
  zorv_hash_table_free(&definedness_table);
  definedness_table_ready = false;
}

namespace {

bool set_sym_section(zorv_hash_entry *entry, void *) {
  auto *def = reinterpret_cast<definedness_hash_entry *>(entry);
  if (zorv_is_abs_section(def->final_section)) return true;
  zorv_link_hash_entry *h =
      zorv_link_hash_lookup(link_info.hash, entry->string, false, false, true);
  if (h != nullptr && h->type == zorv_link_hash_defined && zorv_is_abs_section(h->u.def.section)) {
    h->u.def.value -= def->final_section->vma;
    h->u.def.section = def->final_section;
  }
  return true;
}

} // namespace

void exp_finalize_syms() {
  if (definedness_table_ready) zorv_hash_traverse(&definedness_table, set_sym_section, nullptr);
}

lang_output_section_statement_type *exp_lookup_output_section(const char *name) {
  lang_output_section_statement_type *os =
      lang_output_section_statement_lookup(name, lang_constraint_none, 0);
  if (os != nullptr || strcmp(name, "NEXT_SECTION") != 0) return os;
  if (exp_state.os != nullptr)
    for (os = exp_state.os->next_os; os != nullptr; os = os->next_os)
      if (os->constraint >= 0 && os->zorv_section != nullptr) return os;
  return abs_output_section;
}

bool is_script_zero_symbol(const exp_node_type *tree) {
  if (tree->node_class != exp_name || tree->node_code != NAME) return false;
  const definedness_hash_entry *def = symbol_defined(tree->u.name.name);
  if (def == nullptr || def->iteration != current_iteration()) return false;
  const zorv_link_hash_entry *h = wrapped_lookup(tree->u.name.name, false);
  return h != nullptr && h->script_defined && h->type == zorv_link_hash_defined &&
         zorv_is_abs_section(h->u.def.section) && h->u.def.value == 0;
}

bool is_dot_plus_zero(const exp_node_type *tree) {
  return tree->node_class == exp_binary && tree->node_code == '+' && is_dot(tree->u.binary.lhs) &&
         (is_value(tree->u.binary.rhs, 0) || is_script_zero_symbol(tree->u.binary.rhs));
}

bool is_align_conditional(const exp_node_type *tree) {
  if (tree->node_class != exp_unary || tree->node_code != ALIGN_K) return false;
  const exp_node_type *cond = tree->u.unary.child;
  return cond != nullptr && cond->node_class == exp_trinary && is_dot_ne_0(cond->u.trinary.cond) &&
         cond->u.trinary.lhs->node_class == exp_value && is_value(cond->u.trinary.rhs, 1);
}

bool is_sym_script_absolute(const zorv_link_hash_entry *entry) {
  if (entry->type != zorv_link_hash_defined || !zorv_is_abs_section(entry->u.def.section) ||
      !entry->script_defined)
    return false;
  const definedness_hash_entry *def = symbol_defined(entry->root.string);
  return def != nullptr && zorv_is_abs_section(def->final_section);
}

const int *qkexp_data_segment_phase() {
  return &exp_state.dataseg.phase;
}
