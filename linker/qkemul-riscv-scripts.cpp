// The built-in linker scripts of the RISC-V emulations.
//
// Without -T a link is driven by one of 30 scripts per emulation, chosen by
// the output kind and the layout options. They say where every standard
// section goes, which symbols the link defines (`_start` as entry,
// `__global_pointer$` for gp-relative addressing, `_end`, the bounds of the
// init/fini arrays), how the read-only, code, relro and data segments are
// kept apart, and which input sections are thrown away.
//
// Rather than 120 near-identical texts, the script of a normal executable is
// kept as data, statement by statement, and each variant is made from it by
// a few edits, one per option in the variant's name: PIE moves the text
// segment to 0 and drops the static-only IRELATIVE bounds; a shared library
// also drops what only an executable defines; combreloc merges the dynamic
// relocation sections into .rela.dyn; "-z relro -z now" folds .got.plt into
// the relro .got; separate code page-aligns the code, or with --rosegment
// moves it in front of the read-only headers. The relocatable scripts just
// gather each input section under the output section of its own name. Texts
// are made on first use and kept for the run.
#include "linker/qkemul-riscv-scripts.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One statement of the executable script: a plain statement, or an output
// section (its header ends in ':' or names a constraint) with its contents.
constexpr int max_items = 7;
struct script_row {
  const char *statement;
  std::array<const char *, max_items> items;
};

// The SECTIONS of the script of a normal executable, in order.
constexpr script_row executable_rows[] = {
    {"PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0x10000));", {}},
    {". = SEGMENT_START(\"text-segment\", 0x10000) + SIZEOF_HEADERS;", {}},
    {".note.gnu.build-id :", {"*(.note.gnu.build-id)"}},
    {".interp :", {"*(.interp)"}},
    {".hash :", {"*(.hash)"}},
    {".gnu.hash :", {"*(.gnu.hash)"}},
    {".dynsym :", {"*(.dynsym)"}},
    {".dynstr :", {"*(.dynstr)"}},
    {".gnu.version :", {"*(.gnu.version)"}},
    {".gnu.version_d :", {"*(.gnu.version_d)"}},
    {".gnu.version_r :", {"*(.gnu.version_r)"}},
    {".rela.init :", {"*(.rela.init)"}},
    {".rela.text :", {"*(.rela.text .rela.text.* .rela.gnu.linkonce.t.*)"}},
    {".rela.fini :", {"*(.rela.fini)"}},
    {".rela.rodata :", {"*(.rela.rodata .rela.rodata.* .rela.gnu.linkonce.r.*)"}},
    {".rela.data.rel.ro :",
     {"*(.rela.data.rel.ro .rela.data.rel.ro.* .rela.gnu.linkonce.d.rel.ro.*)"}},
    {".rela.data :", {"*(.rela.data .rela.data.* .rela.gnu.linkonce.d.*)"}},
    {".rela.tdata :", {"*(.rela.tdata .rela.tdata.* .rela.gnu.linkonce.td.*)"}},
    {".rela.tbss :", {"*(.rela.tbss .rela.tbss.* .rela.gnu.linkonce.tb.*)"}},
    {".rela.ctors :", {"*(.rela.ctors)"}},
    {".rela.dtors :", {"*(.rela.dtors)"}},
    {".rela.got :", {"*(.rela.got)"}},
    {".rela.sdata :", {"*(.rela.sdata .rela.sdata.* .rela.gnu.linkonce.s.*)"}},
    {".rela.sbss :", {"*(.rela.sbss .rela.sbss.* .rela.gnu.linkonce.sb.*)"}},
    {".rela.sdata2 :", {"*(.rela.sdata2 .rela.sdata2.* .rela.gnu.linkonce.s2.*)"}},
    {".rela.sbss2 :", {"*(.rela.sbss2 .rela.sbss2.* .rela.gnu.linkonce.sb2.*)"}},
    {".rela.bss :", {"*(.rela.bss .rela.bss.* .rela.gnu.linkonce.b.*)"}},
    {".rela.ifunc :", {"*(.rela.ifunc)"}},
    {".rela.plt :",
     {"*(.rela.plt)", "PROVIDE_HIDDEN (__rela_iplt_start = .);", "*(.rela.iplt)",
      "PROVIDE_HIDDEN (__rela_iplt_end = .);"}},
    {".init :", {"KEEP (*(SORT_NONE(.init)))"}},
    {".plt :", {"*(.plt)", "*(.iplt)"}},
    {".text :",
     {"*(.text.unlikely .text.*_unlikely .text.unlikely.*)", "*(.text.exit .text.exit.*)",
      "*(.text.startup .text.startup.*)", "*(.text.hot .text.hot.*)", "*(SORT(.text.sorted.*))",
      "*(.text .stub .text.* .gnu.linkonce.t.*)", "*(.gnu.warning)"}},
    {".fini :", {"KEEP (*(SORT_NONE(.fini)))"}},
    {"PROVIDE (__etext = .);", {}},
    {"PROVIDE (_etext = .);", {}},
    {"PROVIDE (etext = .);", {}},
    {".rodata :", {"*(.rodata .rodata.* .gnu.linkonce.r.*)"}},
    {".rodata1 :", {"*(.rodata1)"}},
    {".sdata2 :", {"*(.sdata2 .sdata2.* .gnu.linkonce.s2.*)"}},
    {".sbss2 :", {"*(.sbss2 .sbss2.* .gnu.linkonce.sb2.*)"}},
    {".eh_frame_hdr :", {"*(.eh_frame_hdr)", "*(.eh_frame_entry .eh_frame_entry.*)"}},
    {".eh_frame : ONLY_IF_RO", {"KEEP (*(.eh_frame))", "*(.eh_frame.*)"}},
    {".sframe : ONLY_IF_RO", {"*(.sframe)", "*(.sframe.*)"}},
    {".gcc_except_table : ONLY_IF_RO", {"*(.gcc_except_table .gcc_except_table.*)"}},
    {".gnu_extab : ONLY_IF_RO", {"*(.gnu_extab*)"}},
    {".exception_ranges : ONLY_IF_RO", {"*(.exception_ranges*)"}},
    {".note.build-id :", {"*(.note.build-id)"}},
    {".note.GNU-stack :", {"*(.note.GNU-stack)"}},
    {".note.gnu-property :", {"*(.note.gnu-property)"}},
    {".note.ABI-tag :", {"*(.note.ABI-tag)"}},
    {".note.package :", {"*(.note.package)"}},
    {".note.dlopen :", {"*(.note.dlopen)"}},
    {".note.netbsd.ident :", {"*(.note.netbsd.ident)"}},
    {".note.openbsd.ident :", {"*(.note.openbsd.ident)"}},
    {". = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));", {}},
    {".eh_frame : ONLY_IF_RW", {"KEEP (*(.eh_frame))", "*(.eh_frame.*)"}},
    {".sframe : ONLY_IF_RW", {"*(.sframe)", "*(.sframe.*)"}},
    {".gnu_extab : ONLY_IF_RW", {"*(.gnu_extab)"}},
    {".gcc_except_table : ONLY_IF_RW", {"*(.gcc_except_table .gcc_except_table.*)"}},
    {".exception_ranges : ONLY_IF_RW", {"*(.exception_ranges*)"}},
    {".tdata :", {"PROVIDE_HIDDEN (__tdata_start = .);", "*(.tdata .tdata.* .gnu.linkonce.td.*)"}},
    {".tbss :", {"*(.tbss .tbss.* .gnu.linkonce.tb.*)", "*(.tcommon)"}},
    {".preinit_array :",
     {"PROVIDE_HIDDEN (__preinit_array_start = .);", "KEEP (*(.preinit_array))",
      "PROVIDE_HIDDEN (__preinit_array_end = .);"}},
    {".init_array :",
     {"PROVIDE_HIDDEN (__init_array_start = .);",
      "KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))",
      "KEEP (*(.init_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .ctors))",
      "PROVIDE_HIDDEN (__init_array_end = .);"}},
    {".fini_array :",
     {"PROVIDE_HIDDEN (__fini_array_start = .);",
      "KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))",
      "KEEP (*(.fini_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .dtors))",
      "PROVIDE_HIDDEN (__fini_array_end = .);"}},
    {".ctors :",
     {"KEEP (*crtbegin.o(.ctors))", "KEEP (*crtbegin?.o(.ctors))",
      "KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .ctors))", "KEEP (*(SORT(.ctors.*)))",
      "KEEP (*(.ctors))"}},
    {".dtors :",
     {"KEEP (*crtbegin.o(.dtors))", "KEEP (*crtbegin?.o(.dtors))",
      "KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .dtors))", "KEEP (*(SORT(.dtors.*)))",
      "KEEP (*(.dtors))"}},
    {".jcr :", {"KEEP (*(.jcr))"}},
    {".data.rel.ro :",
     {"*(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*)",
      "*(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*)"}},
    {".dynamic :", {"*(.dynamic)"}},
    {".got :", {"*(.got)", "*(.igot)"}},
    {". = DATA_SEGMENT_RELRO_END (SIZEOF (.got.plt) >= 16 ? 16 : 0, .);", {}},
    {".got.plt :", {"*(.got.plt)", "*(.igot.plt)"}},
    {".data :",
     {"__DATA_BEGIN__ = .;", "*(.data .data.* .gnu.linkonce.d.*)", "SORT(CONSTRUCTORS)"}},
    {".data1 :", {"*(.data1)"}},
    {".sdata :",
     {"__SDATA_BEGIN__ = .;",
      "*(.srodata.cst16) *(.srodata.cst8) *(.srodata.cst4) *(.srodata.cst2) *(.srodata .srodata.*)",
      "*(.sdata .sdata.* .gnu.linkonce.s.*)"}},
    {"_edata = .;", {}},
    {"PROVIDE (edata = .);", {}},
    {". = ALIGN(ALIGNOF(NEXT_SECTION));", {}},
    {"__bss_start = .;", {}},
    {".sbss :", {"*(.dynsbss)", "*(.sbss .sbss.* .gnu.linkonce.sb.*)", "*(.scommon)"}},
    {".bss :",
     {"*(.dynbss)", "*(.bss .bss.* .gnu.linkonce.b.*)", "*(COMMON)",
      ". = ALIGN(. != 0 ? 64 / 8 : 1);"}},
    {". = ALIGN(64 / 8);", {}},
    {". = SEGMENT_START(\"ldata-segment\", .);", {}},
    {". = ALIGN(64 / 8);", {}},
    {"__BSS_END__ = .;", {}},
    {"__global_pointer$ = MIN(__SDATA_BEGIN__ + 0x800, MAX(__DATA_BEGIN__ + 0x800, __BSS_END__ - "
     "0x800));",
     {}},
    {"_end = .;", {}},
    {"PROVIDE (end = .);", {}},
    {". = DATA_SEGMENT_END (.);", {}},
    {".stab 0 :", {"*(.stab)"}},
    {".stabstr 0 :", {"*(.stabstr)"}},
    {".stab.excl 0 :", {"*(.stab.excl)"}},
    {".stab.exclstr 0 :", {"*(.stab.exclstr)"}},
    {".stab.index 0 :", {"*(.stab.index)"}},
    {".stab.indexstr 0 :", {"*(.stab.indexstr)"}},
    {".comment 0 (INFO) :", {"*(.comment);", "LINKER_VERSION;"}},
    {".gnu.build.attributes :", {"*(.gnu.build.attributes .gnu.build.attributes.*)"}},
    {".debug 0 :", {"*(.debug)"}},
    {".line 0 :", {"*(.line)"}},
    {".debug_srcinfo 0 :", {"*(.debug_srcinfo)"}},
    {".debug_sfnames 0 :", {"*(.debug_sfnames)"}},
    {".debug_aranges 0 :", {"*(.debug_aranges)"}},
    {".debug_pubnames 0 :", {"*(.debug_pubnames)"}},
    {".debug_info 0 :", {"*(.debug_info .gnu.linkonce.wi.*)"}},
    {".debug_abbrev 0 :", {"*(.debug_abbrev)"}},
    {".debug_line 0 :", {"*(.debug_line .debug_line.* .debug_line_end)"}},
    {".debug_frame 0 :", {"*(.debug_frame)"}},
    {".debug_str 0 :", {"*(.debug_str)"}},
    {".debug_loc 0 :", {"*(.debug_loc)"}},
    {".debug_macinfo 0 :", {"*(.debug_macinfo)"}},
    {".debug_weaknames 0 :", {"*(.debug_weaknames)"}},
    {".debug_funcnames 0 :", {"*(.debug_funcnames)"}},
    {".debug_typenames 0 :", {"*(.debug_typenames)"}},
    {".debug_varnames 0 :", {"*(.debug_varnames)"}},
    {".debug_pubtypes 0 :", {"*(.debug_pubtypes)"}},
    {".debug_ranges 0 :", {"*(.debug_ranges)"}},
    {".debug_addr 0 :", {"*(.debug_addr)"}},
    {".debug_line_str 0 :", {"*(.debug_line_str)"}},
    {".debug_loclists 0 :", {"*(.debug_loclists)"}},
    {".debug_macro 0 :", {"*(.debug_macro)"}},
    {".debug_names 0 :", {"*(.debug_names)"}},
    {".debug_rnglists 0 :", {"*(.debug_rnglists)"}},
    {".debug_str_offsets 0 :", {"*(.debug_str_offsets)"}},
    {".debug_sup 0 :", {"*(.debug_sup)"}},
    {".gnu.attributes 0 :", {"KEEP (*(.gnu.attributes))"}},
    {"/DISCARD/ :",
     {"*(.note.GNU-stack)", "*(.gnu_debuglink)", "*(.gnu.lto_*)", "*(.gnu_object_only)"}},
};

// The first sections of the relocatable script, each "NAME 0 : { *(NAME) }";
// relocatable_statements writes out the rest.
constexpr const char *relocatable_leading_sections[] = {
    ".note.gnu.build-id", ".interp",        ".hash",          ".gnu.hash", ".dynsym", ".dynstr",
    ".gnu.version",       ".gnu.version_d", ".gnu.version_r",
};

struct statement {
  std::string text; // the statement, or an output section's header
  bool is_section;
  std::vector<std::string> items;
};
using statement_list = std::vector<statement>;

statement plain(std::string text) {
  return {std::move(text), false, {}};
}
statement section(std::string header, std::vector<std::string> items) {
  return {std::move(header), true, std::move(items)};
}

// "NAME 0 : { *(NAME) }".
statement plain_section(std::string_view name) {
  std::string n(name);
  return section(n + " 0 :", {"*(" + n + ")"});
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The index of the statement whose text begins with `prefix`. The rules edit
// the constant table above, so a statement they look for is always there;
// a miss is a fault in the table.
size_t find(const statement_list &list, std::string_view prefix) {
  for (size_t i = 0; i < list.size(); ++i)
    if (starts_with(list[i].text, prefix)) return i;
  std::abort();
}

statement &at(statement_list &list, std::string_view prefix) {
  return list[find(list, prefix)];
}

void erase_statement(statement_list &list, std::string_view prefix) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(find(list, prefix)));
}

void erase_items(statement &s, std::string_view prefix) {
  std::erase_if(s.items, [&](const std::string &item) { return starts_with(item, prefix); });
}

void replace_all(std::string &text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void replace_everywhere(statement_list &list, std::string_view from, std::string_view to) {
  for (statement &s : list) {
    replace_all(s.text, from, to);
    for (std::string &item : s.items)
      replace_all(item, from, to);
  }
}

statement_list executable_statements() {
  statement_list list;
  for (const script_row &row : executable_rows) {
    // Every output section of the script has contents.
    statement s{row.statement, row.items[0] != nullptr, {}};
    for (const char *item : row.items)
      if (item != nullptr) s.items.emplace_back(item);
    list.push_back(std::move(s));
  }
  return list;
}

// The text segment starts at 0 and is relocated as a whole; the IRELATIVE
// bounds are for static executables only.
void apply_pie(statement_list &list) {
  replace_everywhere(list, "SEGMENT_START(\"text-segment\", 0x10000)",
                     "SEGMENT_START(\"text-segment\", 0)");
  erase_items(at(list, ".rela.plt :"), "PROVIDE_HIDDEN");
}

// A shared library has no interpreter, no gp and no static array bounds,
// keeps small read-only data with the small data, and only provides the
// symbols a program defines, so that an input's own definitions win.
void apply_shared(statement_list &list) {
  apply_pie(list);
  erase_statement(list, "PROVIDE (__executable_start");
  erase_statement(list, ".interp :");
  std::vector<std::string> sdata2 = at(list, ".sdata2 :").items;
  std::vector<std::string> sbss2 = at(list, ".sbss2 :").items;
  erase_statement(list, ".sdata2 :");
  erase_statement(list, ".sbss2 :");
  for (const char *name : {".tdata :", ".preinit_array :", ".init_array :", ".fini_array :"})
    erase_items(at(list, name), "PROVIDE_HIDDEN");
  erase_items(at(list, ".data :"), "__DATA_BEGIN__");
  statement &sdata = at(list, ".sdata :");
  erase_items(sdata, "__SDATA_BEGIN__");
  for (size_t i = 0; i < sdata.items.size(); ++i)
    if (starts_with(sdata.items[i], "*(.srodata.cst16)")) {
      sdata.items.insert(sdata.items.begin() + static_cast<std::ptrdiff_t>(i) + 1, sdata2.begin(),
                         sdata2.end());
      break;
    }
  statement &sbss = at(list, ".sbss :");
  sbss.items.insert(sbss.items.begin(), sbss2.begin(), sbss2.end());
  erase_statement(list, "__BSS_END__ = .;");
  erase_statement(list, "__global_pointer$ =");
  for (const char *name : {"_edata", "__bss_start", "_end"}) {
    statement &s = at(list, std::string(name) + " = .;");
    s.text = std::string("PROVIDE (") + name + " = .);";
  }
}

// All dynamic relocations but the PLT's in one section; .rela.data.rel.ro
// inputs are left to orphan placement, which puts them there too.
void apply_combreloc(statement_list &list) {
  size_t first = find(list, ".rela.init :");
  size_t last = find(list, ".rela.ifunc :");
  std::vector<std::string> items;
  for (size_t i = first; i <= last; ++i)
    if (list[i].text != ".rela.data.rel.ro :")
      items.insert(items.end(), list[i].items.begin(), list[i].items.end());
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(first),
             list.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(first), section(".rela.dyn :", items));
}

// With immediate binding the PLT's GOT is never written after start-up, so
// it joins the relro .got and the relro end needs no padding for it.
void apply_relro_now(statement_list &list) {
  size_t got = find(list, ".got :");
  std::vector<std::string> items = at(list, ".got.plt :").items;
  items.insert(items.end(), list[got].items.begin(), list[got].items.end());
  list[got].items = items;
  at(list, ". = DATA_SEGMENT_RELRO_END").text = ". = DATA_SEGMENT_RELRO_END (0, .);";
  erase_statement(list, ".got.plt :");
}

constexpr const char *page_align = ". = ALIGN(CONSTANT (MAXPAGESIZE));";
constexpr const char *rodata_start = ". = SEGMENT_START(\"rodata-segment\", ALIGN(CONSTANT "
                                     "(MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1)));";

// Code on pages of its own: aligned before .init and after etext.
void apply_separate_code(statement_list &list) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(find(list, ".init :")), plain(page_align));
  auto after_etext = list.begin() + static_cast<std::ptrdiff_t>(find(list, "PROVIDE (etext")) + 1;
  list.insert(after_etext, {plain(page_align), plain(rodata_start)});
}

// With one read-only segment the code comes first, right after the build-id
// note, and everything read-only follows it from the next page.
void apply_rosegment(statement_list &list) {
  size_t first = find(list, ".init :");
  size_t last = find(list, "PROVIDE (etext");
  statement_list code(list.begin() + static_cast<std::ptrdiff_t>(first),
                      list.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  code.push_back(plain(page_align));
  code.push_back(plain(rodata_start));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(first),
             list.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  auto after_note =
      list.begin() + static_cast<std::ptrdiff_t>(find(list, ".note.gnu.build-id :")) + 1;
  list.insert(after_note, code.begin(), code.end());
}

// -N: text and data share one writable segment, so there is no page
// alignment and no relro.
void apply_omagic(statement_list &list) {
  at(list, ". = DATA_SEGMENT_ALIGN").text = ". = .;";
  erase_statement(list, ". = DATA_SEGMENT_RELRO_END");
  erase_statement(list, ". = DATA_SEGMENT_END");
}

statement_list relocatable_statements(bool constructors) {
  statement_list list;
  for (const char *name : relocatable_leading_sections)
    list.push_back(plain_section(name));
  // The relocation sections of the executable script, one by one.
  statement_list exec = executable_statements();
  for (size_t i = find(exec, ".rela.init :"); i <= find(exec, ".rela.ifunc :"); ++i) {
    std::string name = exec[i].text.substr(0, exec[i].text.find(' '));
    list.push_back(plain_section(name));
  }
  list.push_back(plain_section(".rela.plt"));
  list.push_back(section(".init 0 :", {"KEEP (*(SORT_NONE(.init)))"}));
  list.push_back(section(".plt 0 :", {"*(.plt)"}));
  list.push_back(section(".text 0 :", {"*(.text .stub)", "*(.gnu.warning)"}));
  list.push_back(section(".fini 0 :", {"KEEP (*(SORT_NONE(.fini)))"}));
  for (const char *name : {".rodata", ".rodata1", ".sdata2", ".sbss2", ".eh_frame_hdr"})
    list.push_back(plain_section(name));
  list.push_back(section(".eh_frame 0 : ONLY_IF_RO", {"KEEP (*(.eh_frame))"}));
  list.push_back(section(".sframe 0 : ONLY_IF_RO", {"*(.sframe)"}));
  list.push_back(section(".gcc_except_table 0 : ONLY_IF_RO", {"*(.gcc_except_table)"}));
  list.push_back(section(".gnu_extab 0 : ONLY_IF_RO", {"*(.gnu_extab*)"}));
  list.push_back(section(".exception_ranges 0 : ONLY_IF_RO", {"*(.exception_ranges)"}));
  for (size_t i = find(exec, ".note.build-id :"); i <= find(exec, ".note.openbsd.ident :"); ++i)
    list.push_back(exec[i]);
  list.push_back(section(".eh_frame 0 : ONLY_IF_RW", {"KEEP (*(.eh_frame))"}));
  list.push_back(section(".sframe 0 : ONLY_IF_RW", {"*(.sframe)"}));
  list.push_back(section(".gnu_extab 0 : ONLY_IF_RW", {"*(.gnu_extab)"}));
  list.push_back(section(".gcc_except_table 0 : ONLY_IF_RW", {"*(.gcc_except_table)"}));
  list.push_back(section(".exception_ranges 0 : ONLY_IF_RW", {"*(.exception_ranges)"}));
  list.push_back(plain_section(".tdata"));
  list.push_back(plain_section(".tbss"));
  list.push_back(section(".jcr 0 :", {"KEEP (*(.jcr))"}));
  for (const char *name :
       {".dynamic", ".got", ".got.plt", ".data", ".data1", ".sdata", ".sbss", ".bss", ".stab",
        ".stabstr", ".stab.excl", ".stab.exclstr", ".stab.index", ".stab.indexstr"})
    list.push_back(plain_section(name));
  if (constructors) at(list, ".data 0 :").items.emplace_back("SORT(CONSTRUCTORS)");
  list.push_back(section(".comment 0 (INFO) :", {"*(.comment);", "LINKER_VERSION;"}));
  list.push_back(section(".gnu.build.attributes :", {"*(.gnu.build.attributes)"}));
  for (size_t i = find(exec, ".debug 0 :"); i <= find(exec, ".debug_sup 0 :"); ++i)
    list.push_back(plain_section(exec[i].text.substr(0, exec[i].text.find(' '))));
  list.push_back(section(".gnu.attributes 0 :", {"KEEP (*(.gnu.attributes))"}));
  return list;
}

// Whether the variant's option text names `option` as a word of its own.
bool names_option(std::string_view options, std::string_view option) {
  for (size_t at = options.find(option); at != std::string_view::npos;
       at = options.find(option, at + 1)) {
    bool starts = at == 0 || options[at - 1] == ' ';
    size_t end = at + option.size();
    if (starts && (end == options.size() || options[end] == ' ')) return true;
  }
  return false;
}

std::string render(int elfsize, bool big_endian, riscv_script_variant variant) {
  const char *options = riscv_script_variant_options(variant);
  const bool relocatable = variant == riscv_script_r || variant == riscv_script_ur;

  statement_list list;
  if (relocatable) {
    list = relocatable_statements(variant == riscv_script_ur);
  } else {
    list = executable_statements();
    std::string_view o = options != nullptr ? options : "";
    if (names_option(o, "-N")) apply_omagic(list);
    if (names_option(o, "-pie")) apply_pie(list);
    if (names_option(o, "-shared")) apply_shared(list);
    if (names_option(o, "combreloc")) apply_combreloc(list);
    if (names_option(o, "now")) apply_relro_now(list);
    if (names_option(o, "separate-code")) {
      if (names_option(o, "--rosegment"))
        apply_rosegment(list);
      else
        apply_separate_code(list);
    }
  }
  if (elfsize == 32) {
    replace_everywhere(list, "64 / 8", "32 / 8");
    replace_everywhere(list, "SIZEOF (.got.plt) >= 16 ? 16 : 0", "SIZEOF (.got.plt) >= 8 ? 8 : 0");
  }

  std::string target = std::string("elf") + (elfsize == 32 ? "32" : "64") +
                       (big_endian ? "-bigriscv" : "-littleriscv");
  std::string text = options == nullptr ? "/* Default linker script, for normal executables */\n"
                                        : std::string("/* Script for ") + options + " */\n";
  text += "OUTPUT_FORMAT(\"" + target + "\", \"" + target + "\", \"" + target + "\")\n";
  text += "OUTPUT_ARCH(riscv)\n";
  if (!relocatable) {
    text += "ENTRY(_start)\n";
    for (const char *dir :
         {"=/usr/local/riscv64-none-elf/lib", "=/usr/local/lib", "=/lib", "=/usr/lib"})
      text += std::string("SEARCH_DIR(\"") + dir + "\");\n";
  }
  text += "SECTIONS\n{\n";
  for (const statement &s : list) {
    if (!s.is_section) {
      text += "  " + s.text + "\n";
      continue;
    }
    if (s.items.size() == 1 && s.text.size() + s.items[0].size() + 8 <= 100) {
      text += "  " + s.text + " { " + s.items[0] + " }\n";
      continue;
    }
    text += "  " + s.text + "\n  {\n";
    for (const std::string &item : s.items)
      text += "    " + item + "\n";
    text += "  }\n";
  }
  text += "}\n";
  return text;
}

} // namespace

const char *riscv_builtin_script(int elfsize, bool big_endian, riscv_script_variant variant) {
  if (variant < 0 || variant >= riscv_script_count || (elfsize != 32 && elfsize != 64))
    return nullptr;
  static std::string texts[4][riscv_script_count];
  std::string &text = texts[(elfsize == 32 ? 1 : 0) + (big_endian ? 2 : 0)][variant];
  if (text.empty()) text = render(elfsize, big_endian, variant);
  return text.c_str();
}
