// A stable text form of statement trees and expressions (see qkdump.h for
// the line forms). Only what the scripts and options build is written, not
// the state the link driver adds later (processed bits, sizes), so that the
// text of a tree does not depend on how far a link has gone.
#include "linker/qkdump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "linker/qkbuild.h"
#include "linker/qkcref.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qktokens.h"

namespace {

// The buffer holds the longest result with room to spare: "0x", 16 digits for a 64-bit value and
// the terminator make 19 bytes. Zero gives "0x0" and 255 gives "0xff".
std::string hex(uint64_t value) {
  char buffer[24];
  snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return buffer;
}

// Lets callers append a C string that may be null, since building a std::string from a null
// pointer is undefined. An empty string stays empty and does not become a dash.
std::string text_or_dash(const char *text) {
  return text != nullptr ? text : "-";
}

// The operator of a binary node written between its operands, or null for
// one written as a function.
const char *infix_operator(int code) {
  // One-character operators use their character code as the node code; the longer ones use token
  // constants. An operator missing here is not lost, because the null result makes
  // lang_dump_expression write the node in function form.
  switch (code) {
  case '+':
    return "+";
  case '-':
    return "-";
  case '*':
    return "*";
  case '/':
    return "/";
  case '%':
    return "%";
  case '&':
    return "&";
  case '|':
    return "|";
  case '^':
    return "^";
  case '<':
    return "<";
  case '>':
    return ">";
  case EQ:
    return "==";
  case NE:
    return "!=";
  case LE:
    return "<=";
  case GE:
    return ">=";
  case LSHIFT:
    return "<<";
  case RSHIFT:
    return ">>";
  case OROR:
    return "||";
  case ANDAND:
    return "&&";
  default:
    return nullptr;
  }
}

// The script word of a function-like node code.
std::string function_name(int code) {
  // Serves binary, unary and name nodes alike; the caller adds the parentheses and the arguments.
  switch (code) {
  case ALIGN_K:
    return "ALIGN";
  case MAX_K:
    return "MAX";
  case MIN_K:
    return "MIN";
  case DATA_SEGMENT_ALIGN:
    return "DATA_SEGMENT_ALIGN";
  case DATA_SEGMENT_RELRO_END:
    return "DATA_SEGMENT_RELRO_END";
  case DATA_SEGMENT_END:
    return "DATA_SEGMENT_END";
  case SEGMENT_START:
    return "SEGMENT_START";
  case NEXT:
    return "NEXT";
  case ABSOLUTE:
    return "ABSOLUTE";
  case LOG2CEIL:
    return "LOG2CEIL";
  case DEFINED:
    return "DEFINED";
  case SIZEOF_HEADERS:
    return "SIZEOF_HEADERS";
  case SIZEOF:
    return "SIZEOF";
  case ALIGNOF:
    return "ALIGNOF";
  case ADDR:
    return "ADDR";
  case LOADADDR:
    return "LOADADDR";
  case ORIGIN:
    return "ORIGIN";
  case LENGTH:
    return "LENGTH";
  case CONSTANT:
    return "CONSTANT";
  default:
    // A code without a word keeps its number in the text, so two trees that differ in such a code
    // still give different dumps.
    return "<op " + std::to_string(code) + ">";
  }
}

// Null means that the type has no keyword; dump_one then writes "<data N>" with the number.
const char *data_name(int32_t type) {
  switch (type) {
  case QUAD:
    return "QUAD";
  case SQUAD:
    return "SQUAD";
  case LONG:
    return "LONG";
  case SHORT:
    return "SHORT";
  case BYTE:
    return "BYTE";
  default:
    return nullptr;
  }
}

// Writes the bytes in stored order, two digits each with the high half first, so leading zeros
// survive: the bytes 0x0a and 0x90 give "0x0a90". A missing fill is "-", while a fill of size zero
// is a bare "0x".
std::string fill_text(const fill_type *fill) {
  if (fill == nullptr) return "-";
  std::string text = "0x";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < fill->size; ++i) {
    text += digits[fill->data[i] >> 4];
    text += digits[fill->data[i] & 0xf];
  }
  return text;
}

// Joins the names in list order, with the separator between them; a null list gives an empty
// string. The names a.o and b.o joined by a blank give "a.o b.o".
std::string names_text(const name_list *list, const char *separator) {
  std::string text;
  for (const name_list *n = list; n != nullptr; n = n->next) {
    if (!text.empty()) text += separator;
    text += text_or_dash(n->name);
  }
  return text;
}

std::string flags_text(const flag_info *flags) {
  std::string text = "INPUT_SECTION_FLAGS(";
  // The text already holds the opening word, so testing it for emptiness could not tell the first
  // flag from the later ones.
  bool first = true;
  for (const section_flag_name *f = flags->flag_list; f != nullptr; f = f->next) {
    if (!first) text += " & ";
    first = false;
    // A nonzero kind marks a negated flag. A plain SEC_A followed by a negated SEC_B gives
    // "INPUT_SECTION_FLAGS(SEC_A & !SEC_B)".
    if (f->kind != 0) text += "!";
    text += text_or_dash(f->name);
  }
  return text + ")";
}

// A name with its sort wrappers; a reversal sits innermost.
std::string sorted_name(const std::string &name, sort_type sort, bool reversed) {
  // The reversal is applied before the switch, so every sort form wraps it: ".text*" reversed and
  // sorted by name becomes "SORT_BY_NAME(REVERSE(.text*))".
  std::string inner = reversed ? "REVERSE(" + name + ")" : name;
  switch (sort) {
  case sort_none:
    return inner;
  case sort_by_name:
    return "SORT_BY_NAME(" + inner + ")";
  case sort_by_alignment:
    return "SORT_BY_ALIGNMENT(" + inner + ")";
  case sort_by_name_alignment:
    return "SORT_BY_NAME(SORT_BY_ALIGNMENT(" + inner + "))";
  case sort_by_alignment_name:
    return "SORT_BY_ALIGNMENT(SORT_BY_NAME(" + inner + "))";
  case sort_keep_order:
    return "SORT_NONE(" + inner + ")";
  case sort_by_init_priority:
    return "SORT_BY_INIT_PRIORITY(" + inner + ")";
  }
  // Reached when the value matches no enumerator handled above. Leaving out a default label lets a
  // compiler warn when an enumerator is added without a case.
  return "<sort " + std::to_string(static_cast<int>(sort)) + ">(" + inner + ")";
}

// The flag list and the exclusions come before the name and outside its sort wrappers. With
// exclusion a.o and pattern .data sorted by name the result is "EXCLUDE_FILE(a.o)
// SORT_BY_NAME(.data)".
std::string section_pattern_text(const wildcard_pattern &section_pattern) {
  std::string text;
  if (section_pattern.section_flag_list != nullptr) text += flags_text(section_pattern.section_flag_list) + " ";
  if (section_pattern.exclude_name_list != nullptr)
    text += "EXCLUDE_FILE(" + names_text(section_pattern.exclude_name_list, " ") + ") ";
  // A spec without a name is written as "*", and the sort wrappers then apply to that star.
  return text + sorted_name(section_pattern.name != nullptr ? section_pattern.name : "*", section_pattern.sorted, section_pattern.reversed);
}

// Builds the rule from the outside in: flags and exclusions of the whole rule, the file pattern,
// then the section specs, each of which may carry flags and exclusions of its own. File b.o with
// specs .text and .rodata gives "b.o(.text .rodata)".
std::string wild_text(const lang_wild_statement_type &w) {
  std::string text;
  if (w.section_flag_list != nullptr) text += flags_text(w.section_flag_list) + " ";
  if (w.exclude_name_list != nullptr)
    text += "EXCLUDE_FILE(" + names_text(w.exclude_name_list, " ") + ") ";
  // The file pattern shows one wrapper at most. Reversal is tested first, so a pattern with both
  // marks set is written with REVERSE alone.
  std::string file = w.filename != nullptr ? w.filename : "*";
  if (w.filenames_reversed)
    file = "REVERSE(" + file + ")";
  else if (w.filenames_sorted)
    file = "SORT_BY_NAME(" + file + ")";
  text += file;
  // A rule without section specs takes every section of its files.
  if (w.section_list != nullptr) {
    text += "(";
    for (const wildcard_list *sec = w.section_list; sec != nullptr; sec = sec->next) {
      if (sec != w.section_list) text += " ";
      text += section_pattern_text(sec->section_pattern);
    }
    text += ")";
  }
  // KEEP goes around the finished text, so it also encloses the rule's flags and exclusions.
  return w.keep_sections ? "KEEP(" + text + ")" : text;
}

// Null for a normal section tells output_section_line to leave the type attribute out; a value
// outside the enumeration gives "?" instead, so it stays visible.
const char *sectype_name(section_type type) {
  switch (type) {
  case normal_section:
    return nullptr;
  case first_overlay_section:
    return "OVERLAY_FIRST";
  case overlay_section:
    return "OVERLAY_NEXT";
  case noload_section:
    return "NOLOAD";
  case noalloc_section:
    return "NOALLOC";
  case type_section:
    return "TYPE";
  case readonly_section:
    return "READONLY";
  case typed_readonly_section:
    return "READONLY_TYPE";
  }
  return "?";
}

// A constraint without a word is written as its decimal number. The caller filters out
// lang_constraint_none beforehand, so that value needs no case here.
std::string constraint_name(int32_t constraint) {
  switch (constraint) {
  case lang_constraint_only_if_ro:
    return "ONLY_IF_RO";
  case lang_constraint_only_if_rw:
    return "ONLY_IF_RW";
  case lang_constraint_special:
    return "SPECIAL";
  case lang_constraint_disabled:
    return "DISABLED";
  default:
    return std::to_string(constraint);
  }
}

// The first entry of a region's name list is its own name and any aliases follow it. This takes
// the first, the same name that leads the region's line in the MEMORY dump.
std::string region_name(const lang_memory_region_type *region) {
  return region != nullptr ? text_or_dash(region->name_list.name) : "-";
}

// Gives the header line without indentation or the opening brace; dump_one adds both. The order of
// the tests below is the order of the attributes in the text, so moving one changes the dump of an
// unchanged tree.
std::string output_section_line(const lang_output_section_statement_type &os) {
  std::string line = "section " + text_or_dash(os.name);
  // Appends " key=value" to the line captured by reference. The two attributes without a value,
  // align_with_input and update_dot, are appended directly.
  auto attr = [&line](const char *key, const std::string &value) {
    line += " ";
    line += key;
    line += "=";
    line += value;
  };
  if (os.addr_tree != nullptr) attr("addr", lang_dump_expression(os.addr_tree));
  if (const char *type = sectype_name(os.sectype)) attr("type", type);
  if (os.sectype_value != nullptr) attr("type_exp", lang_dump_expression(os.sectype_value));
  if (os.flags != 0) attr("flags", hex(os.flags));
  if (os.load_base != nullptr) attr("lma", lang_dump_expression(os.load_base));
  if (os.section_alignment != nullptr) attr("align", lang_dump_expression(os.section_alignment));
  if (os.align_lma_with_input) line += " align_with_input";
  if (os.subsection_alignment != nullptr)
    attr("subalign", lang_dump_expression(os.subsection_alignment));
  if (os.constraint != lang_constraint_none) attr("constraint", constraint_name(os.constraint));
  if (os.region != nullptr) attr("region", region_name(os.region));
  if (os.lma_region != nullptr) attr("lma_region", region_name(os.lma_region));
  if (os.phdrs != nullptr) {
    std::string names;
    for (const lang_output_section_phdr_list *p = os.phdrs; p != nullptr; p = p->next) {
      if (!names.empty()) names += ",";
      names += text_or_dash(p->name);
    }
    attr("phdrs", names);
  }
  if (os.fill != nullptr) attr("fill", fill_text(os.fill));
  if (os.update_dot) line += " update_dot";
  // An assignment is written without parentheses of its own, so they are added here to keep an
  // expression such as ". = 0x10" together as one attribute value.
  if (os.update_dot_tree != nullptr)
    attr("update_dot_tree", "(" + lang_dump_expression(os.update_dot_tree) + ")");
  // One is the value left unwritten; zero differs from it and is shown as "block=0".
  if (os.block_value != 1) attr("block", std::to_string(os.block_value));
  return line;
}

std::string input_line(const lang_input_statement_type &f) {
  std::string line = "input " + text_or_dash(f.filename);
  // The local name is shown when it adds something: when there is no file name, or when the two
  // differ as text. The contents are compared, because equal names may be held at different
  // addresses.
  if (f.local_sym_name != nullptr &&
      (f.filename == nullptr || std::string(f.local_sym_name) != f.filename))
    line += std::string(" as ") + f.local_sym_name;
  if (f.target != nullptr) line += std::string(" target=") + f.target;
  // names[i] labels bit i of the flags, from maybe_archive for bit 0 to lto_output for bit 15. The
  // order must follow the layout of the flags record; a field inserted or moved there shifts the
  // labels unless this table changes too.
  static const char *const names[] = {
      "maybe_archive", "full_name_provided", "search_dirs", "sysrooted",     "just_syms",
      "dynamic",       "copy_dt_needed",     "as_needed",   "whole_archive", "loaded",
      "real",          "missing_file",       "reload",      "claimed",       "claim_archive",
      "lto_output"};
  uint16_t bits;
  // Stops the build if the flags record is no longer 16 bits wide, since the copy below would then
  // read the wrong amount and the table would no longer match.
  static_assert(sizeof bits == sizeof f.flags);
  // Copying the bytes gives the flags as one integer that the loop can test bit by bit. A value of
  // 0x0204 has bits 2 and 9 set and is written as "[search_dirs,loaded]".
  memcpy(&bits, &f.flags, sizeof bits);
  std::string flags;
  for (int i = 0; i < 16; ++i)
    if ((bits >> i) & 1) {
      if (!flags.empty()) flags += ",";
      flags += names[i];
    }
  if (!flags.empty()) line += " [" + flags + "]";
  return line;
}

// Declared ahead because the two functions call each other: dump_one descends into child lists
// through dump_list, which calls dump_one for each element.
void dump_list(std::string &out, const lang_statement_union_type *s, int depth);

// Writes one statement with its children and leaves its siblings to the caller. The statement must
// not be null, and depth must not be negative, as it is converted to an unsigned count of blanks.
void dump_one(std::string &out, const lang_statement_union_type *s, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  auto line = [&](const std::string &text) { out += indent + text + "\n"; };
  // Children may be null, in which case the head and the closing brace are written with nothing
  // between them.
  auto block = [&](const std::string &head, const lang_statement_union_type *children) {
    line(head + " {");
    dump_list(out, children, depth + 1);
    line("}");
  };

  // The kind in the header tells which member of the union is in use, so each case may read its
  // own member and the header, and no other.
  switch (s->header.kind) {
  case lang_address_statement_enum: {
    const auto &a = s->address_statement;
    std::string text =
        "address " + text_or_dash(a.section_name) + " = " + lang_dump_expression(a.address);
    if (a.segment != nullptr) text += " segment=" + text_or_dash(a.segment->name);
    line(text);
    break;
  }
  case lang_assignment_statement_enum:
    // The expression dumper supplies the whole text, including PROVIDE or ASSERT around it; the
    // statement adds just the semicolon.
    line(lang_dump_expression(s->assignment_statement.exp) + ";");
    break;
  case lang_data_statement_enum: {
    const auto &d = s->data_statement;
    const char *name = data_name(d.type);
    line((name != nullptr ? std::string(name) : "<data " + std::to_string(d.type) + ">") + "(" +
         lang_dump_expression(d.exp) + ")");
    break;
  }
  case lang_fill_statement_enum:
    line("FILL(" + fill_text(s->fill_statement.fill) + ")");
    break;
  case lang_group_statement_enum:
    block("GROUP", s->group_statement.children.head);
    break;
  case lang_input_section_enum: {
    const asection *sec = s->input_section.section;
    line("input-section " + (sec != nullptr ? text_or_dash(sec->name) : "-"));
    break;
  }
  case lang_input_statement_enum:
    line(input_line(s->input_statement));
    break;
  case lang_insert_statement_enum:
    line(std::string("INSERT ") + (s->insert_statement.is_before ? "BEFORE " : "AFTER ") +
         text_or_dash(s->insert_statement.where));
    break;
  case lang_output_section_statement_enum: {
    const auto &os = s->output_section_statement;
    // The braces are written even when the section has no children, unlike a wildcard rule, which
    // then stays on one line.
    line(output_section_line(os) + " {");
    dump_list(out, os.children.head, depth + 1);
    // The ordering statements are kept in a list apart from the children and get a nested block
    // after them. Its head and brace carry two extra blanks by hand, which matches depth + 1, so
    // its contents go at depth + 2: for a section at depth 0, two blanks and then four.
    if (os.sort_children.head != nullptr) {
      line("  ordered {");
      dump_list(out, os.sort_children.head, depth + 2);
      line("  }");
    }
    line("}");
    break;
  }
  case lang_output_statement_enum:
    line("OUTPUT(" + text_or_dash(s->output_statement.name) + ")");
    break;
  case lang_padding_statement_enum:
    line("padding offset=" + hex(s->padding_statement.output_offset) + " size=" +
         hex(s->padding_statement.size) + " fill=" + fill_text(s->padding_statement.fill));
    break;
  case lang_reloc_statement_enum: {
    const auto &r = s->reloc_statement;
    std::string text = "reloc ";
    // The relocation type's name is preferred; without one, the numeric code is written. The
    // target is the section when one is set, and otherwise the symbol name.
    text += r.howto != nullptr && r.howto->name != nullptr ? r.howto->name
                                                           : std::to_string(int(r.reloc));
    if (r.section != nullptr)
      text += " section=" + text_or_dash(r.section->name);
    else
      text += " symbol=" + text_or_dash(r.name);
    text += " addend=" + lang_dump_expression(r.addend_exp);
    line(text);
    break;
  }
  case lang_target_statement_enum:
    line("TARGET(" + text_or_dash(s->target_statement.target) + ")");
    break;
  case lang_wild_statement_enum: {
    const auto &w = s->wild_statement;
    // A rule that has been given children becomes a block headed by its pattern, so a tree with
    // children below its rules differs in text from one without them.
    if (w.children.head == nullptr)
      line(wild_text(w));
    else
      block(wild_text(w), w.children.head);
    break;
  }
  case lang_constructors_statement_enum:
    line("CONSTRUCTORS");
    break;
  case lang_object_symbols_statement_enum:
    line("CREATE_OBJECT_SYMBOLS");
    break;
  default:
    // A kind with no case still takes up a line, which keeps its place among its siblings visible.
    line("<kind " + std::to_string(static_cast<int>(s->header.kind)) + ">");
    break;
  }
}

// Siblings are followed in a loop and only nesting recurses, so a long list does not deepen the
// stack. A null start writes nothing.
void dump_list(std::string &out, const lang_statement_union_type *s, int depth) {
  for (; s != nullptr; s = s->header.next)
    dump_one(out, s, depth);
}

// The small values are the generic ELF segment types; the large ones are the GNU types from the
// range ELF reserves for operating systems. Null makes the caller write the number in hexadecimal.
const char *phdr_type_name(uint64_t type) {
  switch (type) {
  case 0:
    return "PT_NULL";
  case 1:
    return "PT_LOAD";
  case 2:
    return "PT_DYNAMIC";
  case 3:
    return "PT_INTERP";
  case 4:
    return "PT_NOTE";
  case 5:
    return "PT_SHLIB";
  case 6:
    return "PT_PHDR";
  case 7:
    return "PT_TLS";
  case 0x6474e550:
    return "PT_GNU_EH_FRAME";
  case 0x6474e551:
    return "PT_GNU_STACK";
  case 0x6474e552:
    return "PT_GNU_RELRO";
  case 0x6474e553:
    return "PT_GNU_PROPERTY";
  default:
    return nullptr;
  }
}

} // namespace

// Recurses over the tree and branches on the node class, which decides the union member to read. A
// sum of 1 and the product of 2 and 3 gives "(0x1 + (0x2 * 0x3))", so grouping never depends on
// operator precedence.
std::string lang_dump_expression(const exp_node_type *e) {
  if (e == nullptr) return "-";
  switch (e->node_class) {
  case exp_binary: {
    std::string lhs = lang_dump_expression(e->u.binary.lhs);
    std::string rhs = lang_dump_expression(e->u.binary.rhs);
    if (const char *op = infix_operator(e->node_code))
      return "(" + lhs + " " + op + " " + rhs + ")";
    return function_name(e->node_code) + "(" + lhs + ", " + rhs + ")";
  }
  case exp_trinary:
    return "(" + lang_dump_expression(e->u.trinary.cond) + " ? " +
           lang_dump_expression(e->u.trinary.lhs) + " : " + lang_dump_expression(e->u.trinary.rhs) +
           ")";
  case exp_unary: {
    std::string child = lang_dump_expression(e->u.unary.child);
    // The operator is put straight before the child. That stays unambiguous because a binary child
    // using an infix operator brings its own parentheses: negating a + b gives "-(a + b)".
    switch (e->node_code) {
    case '-':
    case '!':
    case '~':
      return std::string(1, static_cast<char>(e->node_code)) + child;
    default:
      return function_name(e->node_code) + "(" + child + ")";
    }
  }
  case exp_name:
    // A plain symbol is written bare and SIZEOF_HEADERS takes no argument, so both are handled
    // before the general form, which would add parentheses as in "SIZEOF(.text)".
    if (e->node_code == NAME) return text_or_dash(e->u.name.name);
    if (e->node_code == SIZEOF_HEADERS) return "SIZEOF_HEADERS";
    return function_name(e->node_code) + "(" + text_or_dash(e->u.name.name) + ")";
  case exp_assign:
  case exp_provide:
  case exp_provided: {
    // The three classes share one layout, so the inner text is built once and wrapped afterwards.
    // A hidden PROVIDE of end with value 16 gives "PROVIDE_HIDDEN(end = 0x10)", a plain hidden
    // assignment "HIDDEN(end = 0x10)".
    std::string text =
        text_or_dash(e->u.assign.dst) + " = " + lang_dump_expression(e->u.assign.src);
    if (e->node_class == exp_assign) return e->u.assign.hidden ? "HIDDEN(" + text + ")" : text;
    std::string word = e->node_class == exp_provide ? "PROVIDE" : "PROVIDED";
    if (e->u.assign.hidden) word += "_HIDDEN";
    return word + "(" + text + ")";
  }
  case exp_value:
    // When the node has kept its digits as a string, these are written in place of the number, so
    // leading zeros show: "0010" gives "0x0010", where the value alone would give "0x10".
    if (e->u.value.str != nullptr) return std::string("0x") + e->u.value.str;
    return hex(e->u.value.value);
  case exp_assert:
    return "ASSERT(" + lang_dump_expression(e->u.assert_s.child) + ", \"" +
           text_or_dash(e->u.assert_s.message) + "\")";
  case exp_rel: {
    const asection *sec = e->u.rel.section;
    return "REL(" + (sec != nullptr ? text_or_dash(sec->name) : "-") + " + " +
           hex(e->u.rel.offset) + ")";
  }
  }
  // Reached for a class that no case handles; every case above returns.
  return "<class " + std::to_string(static_cast<int>(e->node_class)) + ">";
}

// Starts at depth 0 and follows the siblings of `first`, not just that one statement. Null gives
// an empty string. Unlike lang_dump_script it leaves nothing out.
std::string lang_dump_statements(const lang_statement_union_type *first) {
  std::string out;
  dump_list(out, first, 0);
  return out;
}

std::string lang_dump_script() {
  std::string out;
  // Walks the root list itself instead of calling dump_list, so that single statements can be
  // skipped. The members of a union share one address, so comparing addresses identifies the
  // initial statements, and it is done first so that a member is read only once the statement is
  // known to be of that kind.
  for (const lang_statement_union_type *s = root_statement_list.head; s != nullptr;
       s = s->header.next) {
    // What lang_init made is left out while nothing has changed it.
    if (&s->input_statement == first_input_statement && s->input_statement.filename == nullptr)
      continue;
    // The absolute section reappears as soon as it has a child; its attributes are not looked at
    // here.
    if (&s->output_section_statement == abs_output_section &&
        s->output_section_statement.children.head == nullptr)
      continue;
    dump_one(out, s, 0);
  }

  if (memory_region_list.head != nullptr) {
    out += "MEMORY {\n";
    for (const lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
      out += "  " + text_or_dash(r->name_list.name);
      // Starts at the second entry, since the first is the region's own name, already written. A
      // region rom with alias text shows as "rom alias=text".
      for (const lang_memory_region_name *alias = r->name_list.next; alias != nullptr;
           alias = alias->next)
        out += " alias=" + text_or_dash(alias->name);
      if (r->flags != 0) out += " flags=" + hex(r->flags);
      if (r->not_flags != 0) out += " not_flags=" + hex(r->not_flags);
      // Both expressions are written even when absent, as "-", whereas the AT and FLAGS
      // expressions of a program header are left out when null.
      out += " : ORIGIN = " + lang_dump_expression(r->origin_exp) +
             ", LENGTH = " + lang_dump_expression(r->length_exp) + "\n";
    }
    out += "}\n";
  }

  if (program_header_list != nullptr) {
    out += "PHDRS {\n";
    for (const lang_phdr *p = program_header_list; p != nullptr; p = p->next) {
      out += "  " + text_or_dash(p->name) + " ";
      // A type without a name falls back to its number, so a header with a custom type is still
      // told apart from the others.
      const char *type = phdr_type_name(p->type);
      out += type != nullptr ? type : hex(p->type);
      if (p->filehdr) out += " FILEHDR";
      if (p->phdrs) out += " PHDRS";
      if (p->at != nullptr) out += " AT(" + lang_dump_expression(p->at) + ")";
      if (p->flags != nullptr) out += " FLAGS(" + lang_dump_expression(p->flags) + ")";
      out += ";\n";
    }
    out += "}\n";
  }

  // Newest first, as kept.
  for (const lang_nocrossrefs *n = nocrossref_list; n != nullptr; n = n->next)
    out += std::string(n->onlyfirst ? "NOCROSSREFS_TO(" : "NOCROSSREFS(") +
           names_text(n->list, " ") + ")\n";

  // The chain's first name is the one reported. The " cmdline" mark makes an entry set by an
  // option differ in text from the same symbol set by a script.
  if (entry_symbol_chain.name != nullptr)
    out += std::string("ENTRY(") + entry_symbol_chain.name + ")" +
           (entry_from_cmdline ? " cmdline" : "") + "\n";
  if (output_target_name != nullptr)
    out += std::string("OUTPUT_FORMAT(") + output_target_name + ")\n";
  return out;
}
