// The ELF final link through the library: relocatable and fixed-layout
// static links of clang-19 objects, read back with llvm-readelf-19 and
// llvm-objdump-19, and a small static program run under qemu-riscv64.
//
// There is no link driver yet, so the tests lay the output out themselves
// the way the front end will: every input section is placed in an output
// section by its name, at fixed addresses, with one link order per input
// section; then the final link writes the output.
#include "objfile/core/linker.h"
#include "objfile/elf/elf-attrs.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-final.h"
#include "objfile/elflink/elflink-relocate.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"
#include "objfile/riscv/elfnn-riscv.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using elf_fixture::file_handle;
using elf_fixture::message_capture;
using elf_fixture::run;
using elf_fixture::temp_dir;

// ---------------------------------------------------------------------------
// What the library tells the front end

std::vector<std::string> &reports() {
  // Function-local, so the list exists before its first use by a callback. The callbacks are plain
  // function pointers that cannot carry state, so they all report here. Whatever two links report
  // would mix in it, which is why test_link's constructor empties it.
  static std::vector<std::string> list;
  return list;
}

// The print function that record_printf hands to _zorv_vprint, with the std::string being built as
// its stream. The result is the length vsnprintf wanted, not the length stored: a 1500-character
// piece appends its first 1023 characters and returns 1500.
int append_text(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative result means a formatting error and appends nothing. The cap of 1023 is the buffer
  // without its terminating NUL; appending n characters unchecked would read past buf when the
  // text was cut.
  if (n > 0) static_cast<std::string *>(stream)->append(buf, std::min<size_t>(size_t(n), 1023));
  return n;
}

// The front end's own directives ("%P" program name, "%X" failed link, "%F"
// fatal) take no argument; the rest is the library's printer.
void record_printf(const char *format, ...) {
  // Copies the format without the directives named above before the library's printer sees it. A
  // format that starts with "%P: warning:" is therefore recorded from ": warning:" on, which is
  // why the texts expected in the .dynamic cases begin with a colon.
  std::string plain;
  for (const char *p = format; *p != '\0'; p++) {
    // Reading p[1] stays inside the string, because p[0] is not the terminator and p[1] is at
    // worst the NUL.
    if (p[0] == '%' && (p[1] == 'P' || p[1] == 'X' || p[1] == 'F')) {
      p++;
      continue;
    }
    plain += *p;
  }
  std::string text;
  va_list ap;
  // The argument list starts after the format as it was passed in. Since the removed directives
  // consume no argument, the shortened copy still pairs each remaining directive with its own
  // argument.
  va_start(ap, format);
  _zorv_vprint(append_text, &text, plain.c_str(), ap);
  va_end(ap);
  reports().push_back(text);
}

const zorv_link_callbacks recording_callbacks = [] {
  zorv_link_callbacks c{};
  c.add_archive_element = [](zorv_link_info *, zorv *, const char *, zorv **) { return true; };
  c.multiple_definition = [](zorv_link_info *, zorv_link_hash_entry *h, zorv *, asection *,
                             zorv_vma) {
    reports().push_back(std::string("multiple_definition ") + h->root.string);
  };
  c.multiple_common = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                         zorv_vma) {};
  c.warning_callback = [](zorv_link_info *, const char *warning, const char *, zorv *, asection *,
                          zorv_vma) { reports().push_back(std::string("warning ") + warning); };
  c.undefined_symbol = [](zorv_link_info *, const char *name, zorv *, asection *, zorv_vma, bool) {
    reports().push_back(std::string("undefined_symbol ") + name);
  };
  c.reloc_overflow = [](zorv_link_info *, zorv_link_hash_entry *, const char *name,
                        const char *howto, zorv_vma, zorv *, asection *, zorv_vma) {
    // The name can be null, and building a string from a null pointer is undefined, so a dash
    // takes its place.
    reports().push_back(std::string("reloc_overflow ") + (name ? name : "-") + " " + howto);
  };
  c.reloc_dangerous = [](zorv_link_info *, const char *message, zorv *, asection *, zorv_vma) {
    reports().push_back(std::string("reloc_dangerous ") + message);
  };
  c.unattached_reloc = [](zorv_link_info *, const char *name, zorv *, asection *, zorv_vma) {
    reports().push_back(std::string("unattached_reloc ") + name);
  };
  c.notice = [](zorv_link_info *, zorv_link_hash_entry *, zorv_link_hash_entry *, zorv *,
                asection *, zorv_vma, flagword) { return true; };
  c.error_printf = record_printf;
  c.info_printf = record_printf;
  c.map_printf = record_printf;
  return c;
}();

// Matches a part of a report, so a test can look for a symbol or phrase without knowing the whole
// text. It sees the reports made since the latest test_link was constructed.
bool reported(const std::string &text) {
  for (const std::string &r : reports())
    if (r.find(text) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Objects made at test time

// Flags that keep clang's objects to what a static program of this size
// needs: no PIC, no relaxation, no unwind tables.
const char *const c_flags =
    "-O2 -fno-pic -mno-relax -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables "
    "-fno-unwind-tables";

// The object keeps the source's path with its last extension replaced, so "rv64/main.c" gives
// "rv64/main.o". Two sources of one directory that differ only in extension would overwrite each
// other's object. A failed compiler run fails the test with the compiler's output, but the path is
// still returned and the caller goes on.
std::string compile(const temp_dir &dir, const std::string &name, const std::string &source,
                    const std::string &target = "riscv64-linux-gnu") {
  std::string src = dir.write(name, source);
  std::string obj = dir.path(name.substr(0, name.rfind('.')) + ".o");
  elf_fixture::command_result r = run("clang-19 --target=" + target + " " + c_flags + " -c -o '" +
                                      obj + "' '" + src + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return obj;
}

// llvm-mc writes no STT_FILE symbol of its own.
std::string assemble(const temp_dir &dir, const std::string &name, const std::string &source,
                     const std::string &triple = "riscv64") {
  // Objects are named as in compile, so an assembly source and a C source in the same directory
  // need different stems.
  std::string src = dir.write(name, source);
  std::string obj = dir.path(name.substr(0, name.rfind('.')) + ".o");
  elf_fixture::command_result r =
      run("llvm-mc-19 -triple=" + triple + " -mattr=-relax -filetype=obj -o '" + obj + "' '" + src +
          "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return obj;
}

// The program: _start calls main and exits with its result; sys_write is
// the write system call.
const char *const start_source = R"(
  .text
  .globl _start
_start:
  call main
  li a7, 93
  ecall
loop:
  j loop
  .globl sys_write
sys_write:
  li a7, 64
  ecall
  ret
)";

// The volatile counter has to be loaded at run time, so the program really depends on a relocated
// data address, and being static it gives .symtab a local object symbol to look for. The result is
// 2 * 20 + 2 = 42, which is program_status.
const char *const main_source = R"(
extern const char message[];
extern int message_length;
long sys_write(int fd, const char *text, long length);
static volatile int counter = 2;
int main(void) {
  sys_write(1, message, message_length);
  sys_write(1, "\n", 1);
  return counter * 20 + 2;
}
)";

// The text has 25 characters and sizeof counts the NUL too, so message_length is 26 - 1 = 25. The
// string and its length are in an object of their own, so main.o reaches both through undefined
// symbols.
const char *const message_source = R"(
const char message[] = "hello from the final link";
int message_length = sizeof message - 1;
)";

// The newline at the end is main's second write, not part of message.
const char *const program_output = "hello from the final link\n";
constexpr int program_status = 42;

// The two classes of RISC-V: output target, compiler target, assembler
// triple and the emulator that runs the program.
struct arch_case {
  const char *label;
  // Passed to zorv_openw as the target name. Its "elf32" prefix also makes test_link choose the
  // 32-bit machine number.
  const char *vec;
  const char *clang_target;
  const char *mc_triple;
  const char *qemu;
};
// The first entry is the default of link_program and run_under_qemu, so tests that name no
// architecture are 64-bit. Reordering the table would change what they link and run.
const arch_case arches[] = {
    {"rv64", "elf64-littleriscv", "riscv64-linux-gnu", "riscv64", "qemu-riscv64"},
    {"rv32", "elf32-littleriscv", "riscv32-linux-gnu", "riscv32", "qemu-riscv32"},
};

// ---------------------------------------------------------------------------
// A link through the library API

// Where the input sections of a final link go: by name prefix.
struct placement_rule {
  // Compared with the start of the section name, so ".text" also takes ".text._Z5twicei". The
  // first rule that matches wins.
  const char *prefix;
  const char *output;
};
// The order matters twice: it decides which rule takes a name, and the first mention of each
// output section fixes its place in the image. Read-only outputs come before writable ones because
// assign_addresses moves to writable pages once and does not go back. The .tdata rule comes right
// before .tbss, so the two are neighbours in the TLS segment.
const placement_rule exec_rules[] = {
    {".text", ".text"},
    {".rodata", ".rodata"},
    {".srodata", ".rodata"},
    {".tdata", ".tdata"},
    {".tbss", ".tbss"},
    {".ctors", ".init_array"},
    {".init_array", ".init_array"},
    {".data", ".data"},
    {".sdata", ".data"},
    {".bss", ".bss"},
    {".sbss", ".bss"},
    {".comment", ".comment"},
    {".riscv.attributes", ".riscv.attributes"},
};

// Takes the alignment as a power of two, the way sections store it. With value 13 and power 3 this
// gives (13 + 7) & ~7 = 16; a value that is already aligned is returned unchanged.
zorv_vma align_up(zorv_vma value, unsigned power) {
  zorv_vma a = zorv_vma(1) << power;
  return (value + a - 1) & ~(a - 1);
}

// One link from opening the output to closing it. The calls have to come in this order: add for
// each input, a placement, assign_addresses, set_entry if an entry is wanted, final_link, close.
// Each step reads what the one before left behind: placement needs the duplicates found by add,
// addresses need the placed sizes, and the entry needs the addresses. Links must not overlap,
// since the report list and the already-linked table are shared by all of them.
struct test_link {
  temp_dir &dir;
  std::string out_path;
  // Open from the constructor until close() or the destructor ends it. After close() the pointer
  // is stale and must not be used.
  zorv *output = nullptr;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;
  // Owns the opened inputs, while info.input_zorvs chains the same objects by raw pointer. As a
  // member it is destroyed after the destructor's body, so the inputs are still alive when an
  // unclosed output is dropped there.
  std::vector<file_handle> inputs;
  std::vector<asection *> order; // output sections in layout order
  // Set by close() so that the destructor does not end the output a second time.
  bool closed = false;

  test_link(temp_dir &d, const char *name, zorv_link_output_type type,
            const char *target = "elf64-littleriscv", const zorv_target *own_target = nullptr)
      : dir(d), out_path(d.path(name)) {
    // Reports and the library's error code outlive a link, so both are reset here; otherwise a
    // test could see what the previous link left.
    reports().clear();
    zorv_clear_error();
    // The table used to find duplicate sections is global to the library. This call pairs with the
    // free in the destructor.
    EXPECT_TRUE(zorv_already_linked_table_init());
    output = zorv_openw(out_path.c_str(), target);
    EXPECT_NE(output, nullptr);
    // Replaced before the format is set, so that setting the format, the architecture and all
    // later steps go through the test's own target record.
    if (own_target != nullptr) output->target = own_target;
    EXPECT_TRUE(zorv_set_format(output, zorv_object));
    bool rv32 = strncmp(target, "elf32", 5) == 0;
    EXPECT_TRUE(output->target->set_arch_mach(output, zorv_arch_riscv, rv32 ? 132 : 164));
    info.output_type = type;
    info.callbacks = &recording_callbacks;
    info.output_zorv = output;
    // A relocatable link has to hand its COMDAT groups on to a later link, so groups are resolved
    // only when the output is final.
    info.resolve_section_groups = type != zorv_link_output_relocatable;
    info.discard = 0;
    info.strip = 0;
    info.combreloc = 1;
    info.max_cache_size = -1;
    // Just names: these tests' inputs define neither function. The .dynamic case with DT_INIT
    // relies on that and expects its preset value to stay.
    info.init_function = "_init";
    info.fini_function = "_fini";
    // The list is empty, so its tail is the address of the head pointer. The first add then stores
    // through it into input_zorvs without a special case.
    info.input_zorvs_tail = &info.input_zorvs;
    // With a target of the test's own, the table is the generic ELF one instead of what the
    // target's operation would create. Such tests fill in the dynamic-link fields of the table
    // themselves.
    info.hash = own_target == nullptr ? output->target->link_hash_table_create(output)
                                      : _zorv_elf_link_hash_table_create(output);
    EXPECT_NE(info.hash, nullptr);
    // A typed view of info.hash, not a second table. Tests reach through it to preset state that
    // earlier link stages would have made.
    htab = elf_hash_table(&info);
    // A fixed-layout output is marked as an executable with paged segments; a relocatable one gets
    // neither flag.
    if (type != zorv_link_output_relocatable) output->flags |= FILE_EXEC | FILE_D_PAGED;
  }
  // Also runs when an ASSERT leaves a test early or a failed case continues with its loop, so the
  // shared table is released on those paths too.
  ~test_link() {
    // A failed link leaves nothing worth writing.
    if (!closed && output != nullptr) zorv_close_all_done(output);
    zorv_already_linked_table_free();
  }

  // Opens an input and adds its symbols, as loading an input does.
  zorv *add(const std::string &path, bool add_symbols = true, bool check_relocs = true) {
    // An input that cannot be opened fails the test and gives a null pointer without touching the
    // list of inputs. With add_symbols false the input is only chained in, which leaves any
    // complaint about it to the final link; check_relocs false does the same for its relocations
    // alone.
    file_handle f = elf_fixture::open_object(path);
    EXPECT_NE(f, nullptr) << path << " " << zorv_error_message(zorv_get_error());
    if (f == nullptr) return nullptr;
    zorv *input = f.get();
    // Messages and made-up file symbols use the file name, so the directory part is cut off. The
    // tests can then expect "start.o" or "b.o:" without knowing the temporary directory.
    std::string base = path.substr(path.rfind('/') + 1);
    zorv_set_filename(input, base.c_str());
    *info.input_zorvs_tail = input;
    // The tail moves to the new input's own link field, which keeps inputs in the order they were
    // added. Placement walks that order, so it also decides the layout inside an output section.
    info.input_zorvs_tail = &input->link.next;
    inputs.push_back(std::move(f));
    if (add_symbols) {
      EXPECT_TRUE(zorv_elf_link_add_symbols(input, &info)) << path << " " << zorv_get_error();
      // When add returns, a duplicate COMDAT copy has the absolute section as its output section.
      // wanted() and place_by_name take any output section set this early as a sign that the
      // section is already discarded.
      for (asection *s = input->sections; s != nullptr; s = s->next)
        _zorv_elf_section_already_linked(input, s, &info);
      if (check_relocs) EXPECT_TRUE(_zorv_elf_link_check_relocs(input, &info));
    }
    return input;
  }

  // Gives back an existing section or makes a new one at the end of order, so the first request
  // for a name fixes its position in the layout.
  asection *output_section(const std::string &name, flagword flags) {
    asection *o = zorv_get_section_by_name(output, name.c_str());
    if (o != nullptr) {
      // Flags gather over all contributors: the output section ends up with each flag that at
      // least one of them asked for.
      o->flags |= flags;
      return o;
    }
    // The name is copied into memory of the output, so it does not depend on the caller's string,
    // which is often a temporary.
    o = zorv_make_section_with_flags(output, zorv_strdup_in(output, name), flags);
    EXPECT_NE(o, nullptr) << name;
    // Relocations kept for the section are written with explicit addends, which is what the tests
    // read back as .rela sections.
    o->use_rela = 1;
    if (name == ".riscv.attributes")
      elf_section_data_of(o)->this_hdr.sh_type = SHT_RISCV_ATTRIBUTES;
    // assign_addresses and merge_and_relayout walk this list and not the output's own, so a
    // section missing from it would get no address.
    order.push_back(o);
    return o;
  }

  static const char *zorv_strdup_in(zorv *zfile, const std::string &s) {
    auto *p = static_cast<char *>(zorv_alloc(zfile, s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }

  // Appends an input section to an output section at the next aligned offset.
  void place(asection *isec, asection *o) {
    // The gap before a piece depends on that piece's alignment: at a size of 13, a piece of power
    // 3 starts at 16.
    zorv_vma offset = align_up(o->size, isec->alignment_power);
    // The output section has to be aligned at least as strictly as its strictest piece. Otherwise
    // an aligned offset added to a less aligned address would still misplace the piece.
    if (isec->alignment_power > o->alignment_power) o->alignment_power = isec->alignment_power;
    // Overwrites whatever was there, including the absolute section of a discarded piece. Tests
    // use this to bring back sections that place_by_rules dropped.
    isec->output_section = o;
    isec->output_offset = offset;
    // An indirect link order tells the final link to copy this input section here. Its offset and
    // size repeat the section's own, so code that moves a piece later has to change both places,
    // as merge_and_relayout does.
    zorv_link_order *lo = zorv_new_link_order(output, o);
    ASSERT_NE(lo, nullptr);
    lo->type = zorv_link_order_indirect;
    lo->offset = offset;
    lo->size = isec->size;
    lo->u.indirect.section = isec;
    // The size ends with the last byte of the piece. Padding is added in front of the next piece,
    // so there is none at the end of the section.
    o->size = offset + isec->size;
  }

  static bool wanted(const asection *isec) {
    // Groups are refused here because a final link has no use for them; place_by_name tests for
    // them on its own before it asks this function.
    if ((isec->flags & (SEC_EXCLUDE | SEC_GROUP)) != 0) return false;
    if (isec->output_section != nullptr) return false; // discarded as a duplicate
    // Empty sections are dropped unless they carry relocations.
    return isec->size != 0 || (isec->flags & SEC_RELOC) != 0;
  }

  // A whitelist: flags that describe the input's own state, such as merging, relocations or group
  // membership, do not reach the output section. place_by_rules also removes the reverse-copy
  // flag, which then stays on the input piece alone.
  static flagword output_flags(const asection *isec) {
    return isec->flags &
           (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_DATA | SEC_HAS_CONTENTS |
            SEC_THREAD_LOCAL | SEC_DEBUGGING | SEC_ELF_REVERSE_COPY);
  }

  // A final link's placement: by the rules (output sections in the rules'
  // order), everything else discarded.
  void place_by_rules() {
    // Works in two passes. The first walks the inputs and matches each section to a rule, the
    // second walks the rules and places what was matched. Layout thus follows the rules between
    // output sections and the input order within one.
    std::vector<std::pair<const char *, asection *>> placed;
    for (zorv *input = info.input_zorvs; input != nullptr; input = input->link.next) {
      for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
        const char *out_name = nullptr;
        if (wanted(isec))
          for (const placement_rule &r : exec_rules)
            if (strncmp(isec->name, r.prefix, strlen(r.prefix)) == 0) {
              out_name = r.output;
              break;
            }
        if (out_name == nullptr) {
          // The absolute section is the mark of a discarded section. One that was discarded
          // earlier already has it and is left alone.
          if (isec->output_section == nullptr) isec->output_section = zorv_abs_section_ptr;
          continue;
        }
        placed.push_back({out_name, isec});
      }
    }
    std::vector<std::string> done;
    for (const placement_rule &r : exec_rules) {
      // Several rules can lead to one output: .rodata and .srodata both go to .rodata. The inner
      // loop compares output names, so the first of them places the pieces of both, and without
      // this check the second would place them all again.
      if (std::find(done.begin(), done.end(), r.output) != done.end()) continue;
      done.push_back(r.output);
      for (auto &[out_name, isec] : placed)
        if (strcmp(out_name, r.output) == 0)
          place(isec, output_section(out_name, output_flags(isec) & ~SEC_ELF_REVERSE_COPY));
    }
  }

  // A relocatable link's placement: each input section into the output
  // section of its own name, each group into an output group of its own,
  // with the input's ELF header data.
  void place_by_name() {
    for (zorv *input = info.input_zorvs; input != nullptr; input = input->link.next)
      for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
        bool group = (isec->flags & SEC_GROUP) != 0;
        // A group that is a duplicate already has an output section and is dropped. Other sections
        // go through wanted(), which would refuse any group.
        bool keep = group ? isec->output_section == nullptr : wanted(isec);
        // Attributes are not joined as raw bytes. The section is discarded here like any other
        // that is not kept.
        if (!keep || strcmp(isec->name, ".riscv.attributes") == 0) {
          if (isec->output_section == nullptr) isec->output_section = zorv_abs_section_ptr;
          continue;
        }
        asection *o;
        if (group) {
          // Groups commonly share one section name, so looking the name up would fold them
          // together. Making a section regardless of its name gives each group its own.
          o = zorv_make_section_anyway_with_flags(
              output, isec->name,
              isec->flags & (SEC_GROUP | SEC_HAS_CONTENTS | SEC_LINK_ONCE | SEC_LINK_DUPLICATES));
          order.push_back(o);
        } else {
          o = output_section(isec->name, output_flags(isec));
        }
        EXPECT_TRUE(output->target->init_private_section_data(input, isec, output, o, &info));
        place(isec, o);
      }
  }

  // Fixed addresses: the read-only sections from 0x11000, the writable ones
  // from the next page on.
  void assign_addresses() {
    // Sections of a relocatable output stay at address 0, and no program headers are made for it.
    if (info.output_type == zorv_link_output_relocatable) return;
    zorv_vma cursor = 0x11000;
    bool writable = false;
    for (asection *o : order) {
      if ((o->flags & SEC_ALLOC) == 0) {
        // Sections that are not loaded take no room in the address space, so .comment and debug
        // sections do not move the cursor.
        o->vma = o->lma = 0;
        continue;
      }
      // Happens once, at the first writable section, and stays in force for all that follow.
      if (!writable && (o->flags & SEC_READONLY) == 0) {
        writable = true;
        // Rounds up to a page and then skips one more, so read-only and writable data do not share
        // a page. A cursor of 0x11004 becomes 0x12000 + 0x1000 = 0x13000.
        cursor = align_up(cursor, 12) + 0x1000;
      }
      cursor = align_up(cursor, o->alignment_power);
      o->vma = o->lma = cursor;
      // .tbss takes no room in the image.
      if ((o->flags & (SEC_THREAD_LOCAL | SEC_HAS_CONTENTS)) != SEC_THREAD_LOCAL) cursor += o->size;
    }
    // The program headers, as the front end has them made after allocation.
    EXPECT_TRUE(_zorv_elf_build_segment_map(output, &info, nullptr));
  }

  void set_entry(const char *name) {
    // The lookup does not create a missing name, so an undefined entry symbol fails the test here.
    // It has to run after assign_addresses, because the sum below includes the output section's
    // address.
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, true);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->root.type, zorv_link_hash_defined);
    asection *s = h->root.u.def.section;
    // A symbol's value counts from its input section, so the offset of that section in the output
    // and the output's address are added. For _start at 0 in the first input, that is 0 + 0 +
    // 0x11000.
    zorv_set_start_address(output, h->root.u.def.value + s->output_offset + s->output_section->vma);
  }

  // Through the output target's final-link operation.
  bool final_link() { return output->target->final_link(output, &info); }

  bool close() {
    // Set before the call, so that even a failing close is not followed by a second one in the
    // destructor.
    closed = true;
    return zorv_close(output);
  }
};

// Diagnostics are folded into the output, so a failed run shows them. A bad status fails the test
// but does not stop it.
std::string readelf(const std::string &options, const std::string &path) {
  elf_fixture::command_result r = run("llvm-readelf-19 " + options + " '" + path + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The symbols of .symtab as "index name type bind value" lines.
struct symbol_row {
  unsigned index;
  uint64_t value;
  // ndx is kept as text because readelf prints words such as UND for symbols without a section,
  // besides plain numbers.
  std::string type, bind, ndx, name;
};

// Reads the table that readelf prints, one row per symbol in file order, so the position of a row
// can be compared with sh_info. All values are hexadecimal in the text.
std::vector<symbol_row> symtab_rows(const std::string &path) {
  std::vector<symbol_row> rows;
  std::istringstream in(readelf("--symbols", path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string num;
    l >> num;
    // Symbol lines start with a number and a colon, such as "12:". The heading "Num:" has the
    // colon but no digit, and titles and blank lines have neither. The cast is needed because
    // isdigit is undefined for negative char values.
    if (num.empty() || num.back() != ':' || !isdigit(static_cast<unsigned char>(num[0]))) continue;
    symbol_row r;
    r.index = unsigned(std::stoul(num));
    std::string value, size, vis;
    // The columns are value, size, type, bind, visibility and section index. Size and visibility
    // are read just to step over them.
    l >> value >> size >> r.type >> r.bind >> vis >> r.ndx;
    // The name is the rest of the line, so it may contain spaces and is empty for symbols without
    // a name. One leading space is the separator and is removed.
    std::getline(l, r.name);
    if (!r.name.empty() && r.name[0] == ' ') r.name.erase(0, 1);
    r.value = std::stoull(value, nullptr, 16);
    rows.push_back(r);
  }
  return rows;
}

// Returns the first row of that name, as a pointer into rows. It is valid only as long as the
// vector lives, so a call on a temporary may be compared with null but not kept.
const symbol_row *find_symbol(const std::vector<symbol_row> &rows, const std::string &name) {
  for (const symbol_row &r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

bool has_section(const std::string &path, const std::string &name) {
  for (const auto &h : elf_fixture::read_section_headers(path))
    if (h.name == name) return true;
  return false;
}

// A missing section is recorded as a failure and not as a crash, so the caller goes on with an
// empty result. Use has_section where absence is a valid outcome.
elf_fixture::section_header_view section_header(const std::string &path, const std::string &name) {
  for (const auto &h : elf_fixture::read_section_headers(path))
    if (h.name == name) return h;
  ADD_FAILURE() << "no section " << name << " in " << path;
  return {};
}

// Cuts the raw bytes out of the file by offset and size, so it fits sections whose contents are
// stored there; .bss has none to read. Compressed contents would come out compressed.
std::string section_bytes(const std::string &path, const std::string &name) {
  elf_fixture::section_header_view h = section_header(path, name);
  return elf_fixture::read_file(path).substr(h.offset, h.size);
}

// Links the program's objects statically at the fixed layout.
bool link_program(temp_dir &dir, const char *out_name, const std::vector<std::string> &objects,
                  const arch_case &arch = arches[0]) {
  // Inputs are linked in the given order, which puts the code of the first object at the start of
  // .text. The tests pass the object with _start or the combined object first.
  test_link link(dir, out_name, zorv_link_output_executable, arch.vec);
  for (const std::string &o : objects)
    link.add(o);
  link.place_by_rules();
  link.assign_addresses();
  link.set_entry("_start");
  bool ok = link.final_link();
  EXPECT_TRUE(ok) << zorv_error_message(zorv_get_error());
  // close() stands first so that the output is closed even after a failed link; with the operands
  // swapped, a failure would skip it.
  return link.close() && ok;
}

elf_fixture::command_result run_under_qemu(const std::string &path,
                                           const arch_case &arch = arches[0]) {
  // The file is made executable first, so the run does not depend on the mode it was written with.
  // The status in the result is a wait status, which callers take apart with WEXITSTATUS.
  return run("chmod +x '" + path + "' && " + arch.qemu + " '" + path + "'");
}

class ElfFinalLink : public ::testing::Test {
protected:
  // Each test gets a directory of its own, so file names need to be unique within one test only.
  temp_dir dir;
  // Holds the messages the library itself prints. They are separate from reports(), which holds
  // what goes through the link callbacks.
  message_capture messages;
};

// ---------------------------------------------------------------------------
// Static executables

TEST_F(ElfFinalLink, StaticProgramRunsUnderQemu) {
  for (const arch_case &arch : arches) {
    SCOPED_TRACE(arch.label);
    std::string sub = arch.label;
    // Both architectures use the same file names, so each works in a subdirectory. It has to exist
    // before the first source is written.
    std::filesystem::create_directory(dir.path(sub));
    std::vector<std::string> objects = {
        assemble(dir, sub + "/start.s", start_source, arch.mc_triple),
        compile(dir, sub + "/main.c", main_source, arch.clang_target),
        compile(dir, sub + "/message.c", message_source, arch.clang_target)};
    ASSERT_TRUE(link_program(dir, (sub + "/prog").c_str(), objects, arch));
    elf_fixture::command_result r = run_under_qemu(dir.path(sub + "/prog"), arch);
    EXPECT_EQ(r.output, program_output);
    // The exit code is meaningful only if the program exited by itself and was not ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), program_status);
  }
}

// What .symtab of a final link holds, in order.
TEST_F(ElfFinalLink, SymbolTableOfAStaticProgram) {
  std::vector<std::string> objects = {assemble(dir, "start.s", start_source),
                                      compile(dir, "main.c", main_source),
                                      compile(dir, "message.c", message_source)};
  ASSERT_TRUE(link_program(dir, "prog", objects));
  std::string prog = dir.path("prog");

  // .symtab: the null symbol, the section symbols (RISC-V keeps them), each
  // input's locals behind its file symbol (made up from the file name for
  // the assembler's object, which has none), then the globals.
  std::vector<symbol_row> rows = symtab_rows(prog);
  ASSERT_GE(rows.size(), 6u);
  EXPECT_EQ(rows[0].type, "NOTYPE");
  size_t i = 1;
  // Leaves i at the first row behind the section symbols, which makes i - 1 their number.
  while (i < rows.size() && rows[i].type == "SECTION")
    i++;
  EXPECT_EQ(i - 1, elf_fixture::read_section_headers(prog).size() - 4)
      << "one per section but the null one, .symtab, .strtab and .shstrtab";
  ASSERT_LT(i + 1, rows.size());
  EXPECT_EQ(rows[i].type, "FILE");
  EXPECT_EQ(rows[i].name, "start.o");
  const symbol_row *loop = find_symbol(rows, "loop");
  ASSERT_NE(loop, nullptr);
  // The local label of start.s has to come behind the made-up file symbol at i, which names the
  // input it belongs to.
  EXPECT_GT(loop->index, i);
  const symbol_row *main_file = find_symbol(rows, "main.c");
  ASSERT_NE(main_file, nullptr);
  EXPECT_EQ(main_file->type, "FILE");
  const symbol_row *counter = find_symbol(rows, "counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->bind, "LOCAL");
  EXPECT_GT(counter->index, main_file->index);

  elf_fixture::section_header_view symtab = section_header(prog, ".symtab");
  // In ELF, sh_info of a symbol table is one more than the index of its last local symbol, so
  // locals lie strictly below it. The loop tests both directions: no local after it and no global
  // before it.
  unsigned first_global = unsigned(symtab.info);
  for (const symbol_row &row : rows)
    EXPECT_EQ(row.bind == "LOCAL", row.index < first_global) << row.name;
  const symbol_row *start = find_symbol(rows, "_start");
  ASSERT_NE(start, nullptr);
  // start.o is the first input and _start is at its beginning, so it gets the address of .text
  // itself.
  EXPECT_EQ(start->value, section_header(prog, ".text").address);
  EXPECT_FALSE(has_section(prog, ".rela.text"));

  // The call in _start reaches main, which follows start.o's code.
  elf_fixture::command_result d = run("llvm-objdump-19 -d '" + prog + "' 2>&1");
  // The call is an auipc and jalr pair at the very start of .text. The auipc leaves its own
  // address in ra, so the jalr carries the whole distance to main, 0x20 bytes.
  EXPECT_NE(d.output.find("jalr\t0x20(ra) <main>"), std::string::npos) << d.output;
  const symbol_row *main_sym = find_symbol(rows, "main");
  ASSERT_NE(main_sym, nullptr);
  // start.o's code is eight 4-byte instructions: two for the call, then li, ecall, j, li, ecall
  // and ret. That is 32 = 0x20 bytes, and main is placed right behind them.
  EXPECT_EQ(main_sym->value, start->value + 0x20);
}

// What stripping leaves: with kept relocations the symbol table must stay,
// and a kept relocation that names a local symbol cannot be written.
TEST_F(ElfFinalLink, StrippingAllSymbols) {
  // Only global and section symbols are named by this program's relocations;
  // compiled code names its local %pcrel_hi labels.
  const char *asm_main = R"(
  .text
  .globl main
main:
  li a0, 42
  ret
  .data
  .quad main
)";
  std::vector<std::string> asm_program = {assemble(dir, "start.s", start_source),
                                          assemble(dir, "asm_main.s", asm_main)};
  // Reuses the object of _start. The pcrel_hi labels in main.o are the locals that its relocations
  // name.
  std::vector<std::string> c_program = {asm_program[0], compile(dir, "main.c", main_source),
                                        compile(dir, "message.c", message_source)};
  struct strip_case {
    const char *label;
    const std::vector<std::string> *objects;
    bool emit_relocs;
    // Whether the final link should succeed. A case that should fail is done once the error code
    // has been checked.
    bool ok;
  } cases[] = {
      {"plain", &asm_program, false, true},
      {"emitted relocations", &asm_program, true, true},
      {"emitted relocation naming a local", &c_program, true, false},
  };
  int n = 0;
  for (const strip_case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "stripped" + std::to_string(n++);
    {
      // The link lives in a block of its own, so on the failing case the continue below runs its
      // destructor, which drops the unfinished output.
      test_link link(dir, name.c_str(), zorv_link_output_executable);
      link.info.strip = 3;
      link.info.emitrelocations = c.emit_relocs;
      for (const std::string &o : *c.objects)
        link.add(o);
      link.place_by_rules();
      link.assign_addresses();
      link.set_entry("_start");
      ASSERT_EQ(link.final_link(), c.ok) << zorv_error_message(zorv_get_error());
      if (!c.ok) {
        EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
        continue;
      }
      ASSERT_TRUE(link.close());
    }
    std::string path = dir.path(name);
    // The relocation sections and the symbol table they point to appear together or not at all, so
    // one flag predicts all four sections.
    EXPECT_EQ(has_section(path, ".symtab"), c.emit_relocs);
    EXPECT_EQ(has_section(path, ".strtab"), c.emit_relocs);
    EXPECT_EQ(has_section(path, ".rela.text"), c.emit_relocs);
    EXPECT_EQ(has_section(path, ".rela.data"), c.emit_relocs);
    elf_fixture::command_result r = run_under_qemu(path);
    EXPECT_EQ(WEXITSTATUS(r.status), program_status);
    if (c.emit_relocs) {
      // At output addresses, naming the output's symbols.
      std::string relocs = readelf("--relocs", path);
      EXPECT_NE(relocs.find("R_RISCV_CALL"), std::string::npos) << relocs;
      EXPECT_NE(relocs.find("main + 0"), std::string::npos) << relocs;
      // The .quad is the first thing in .data, so its relocation, written at an output address,
      // sits exactly at the address of .data. Sixteen digits match the way readelf prints 64-bit
      // offsets.
      char data_address[32];
      snprintf(data_address, sizeof data_address, "%016llx",
               (unsigned long long)section_header(path, ".data").address);
      EXPECT_NE(relocs.find(data_address), std::string::npos) << relocs;
    }
  }
}

// ---------------------------------------------------------------------------
// Relocatable links

TEST_F(ElfFinalLink, RelocatableLinkKeepsRelocationsForALaterLink) {
  for (const arch_case &arch : arches) {
    SCOPED_TRACE(arch.label);
    std::string sub = arch.label;
    std::filesystem::create_directory(dir.path(sub));
    std::string start = assemble(dir, sub + "/start.s", start_source, arch.mc_triple);
    std::string main_o = compile(dir, sub + "/main.c", main_source, arch.clang_target);
    std::string message_o = compile(dir, sub + "/message.c", message_source, arch.clang_target);
    std::string combined = dir.path(sub + "/combined.o");
    // Copied out of the link, because the input section it comes from is gone when the block ends.
    zorv_vma main_text_offset = 0;
    {
      test_link link(dir, (sub + "/combined.o").c_str(), zorv_link_output_relocatable, arch.vec);
      link.add(start);
      zorv *main_in = link.add(main_o);
      link.place_by_name();
      // Has to be read after place_by_name, which is what sets it.
      main_text_offset = zorv_get_section_by_name(main_in, ".text")->output_offset;
      ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
      // The link is closed and destroyed here, before link_program below starts the next one.
      // Their reports and duplicate table are shared, so the two could not be open together.
      ASSERT_TRUE(link.close());
    }
    EXPECT_NE(main_text_offset, 0u) << "main.o's code should follow start.o's";

    // Every relocation of main.o's .text moved by main.o's place in .text.
    std::string relocs = readelf("--relocs", combined);
    EXPECT_NE(relocs.find(".rela.text"), std::string::npos) << relocs;
    EXPECT_NE(relocs.find("sys_write"), std::string::npos) << relocs;
    std::string input_relocs = readelf("--relocs", main_o);
    // Finds the first R_RISCV_HI20 line that names the symbol and reads the offset at its start;
    // stoull stops at the first character that is not a hexadecimal digit. The spaces around the
    // name keep "message" from matching "message_length". All ones stands for no such line.
    auto offset_naming = [](const std::string &text, const std::string &symbol) {
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line))
        if (line.find("R_RISCV_HI20") != std::string::npos &&
            line.find(" " + symbol + " ") != std::string::npos)
          return std::stoull(line, nullptr, 16);
      return ~0ull;
    };
    // Checked first, because "not found" plus an offset would make the comparison below
    // meaningless.
    ASSERT_NE(offset_naming(input_relocs, "message"), ~0ull) << input_relocs;
    // With start.o's 0x20 bytes in front, a relocation at 0x8 of main.o would have to appear at
    // 0x28 in the combined object.
    EXPECT_EQ(offset_naming(relocs, "message"),
              offset_naming(input_relocs, "message") + main_text_offset);

    // Section symbols come first (the relocations name them), sh_info is
    // the first global.
    std::vector<symbol_row> rows = symtab_rows(combined);
    unsigned first_global = unsigned(section_header(combined, ".symtab").info);
    bool saw_section = false;
    for (const symbol_row &row : rows) {
      EXPECT_EQ(row.bind == "LOCAL", row.index < first_global) << row.name;
      if (row.type == "SECTION") saw_section = true;
    }
    EXPECT_TRUE(saw_section);
    ASSERT_NE(find_symbol(rows, "message"), nullptr);
    // message.o is left out of this link, so the name stays undefined until the second link
    // supplies it.
    EXPECT_EQ(find_symbol(rows, "message")->ndx, "UND");

    // The combined object links into the same program.
    ASSERT_TRUE(link_program(dir, (sub + "/prog").c_str(), {combined, message_o}, arch));
    elf_fixture::command_result r = run_under_qemu(dir.path(sub + "/prog"), arch);
    EXPECT_EQ(r.output, program_output);
    EXPECT_EQ(WEXITSTATUS(r.status), program_status);
  }
}

// Compiler-local labels are left out when asked, except one that a kept
// relocation names: it is written when the relocation is.
TEST_F(ElfFinalLink, LocalLabelsNamedByKeptRelocationsAreWritten) {
  // The lla expands to a pair of instructions. The second one's relocation names a .Lpcrel_hi
  // label on the first instead of msg, which makes that label the local that has to survive.
  std::string src = dir.write("labels.s", R"(
  .text
  .globl f
f:
  lla a0, msg
.Lunused:
  ret
  .data
msg:
  .byte 1
)");
  std::string obj = dir.path("labels.o");
  // Run by hand and not through assemble, because -save-temp-labels is needed to get .L labels
  // into the object's symbol table at all.
  elf_fixture::command_result r =
      run("llvm-mc-19 -triple=riscv64 -mattr=-relax -save-temp-labels -filetype=obj -o '" + obj +
          "' '" + src + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  struct label_case {
    unsigned discard;
    // Whether .Lunused, which no relocation names, is expected in the output under this discard
    // setting. The .Lpcrel_hi label is expected under both.
    bool unused_written;
  } cases[] = {{2, false}, {1, true}};
  for (const label_case &c : cases) {
    std::string name = "labels" + std::to_string(c.discard) + ".o";
    test_link link(dir, name.c_str(), zorv_link_output_relocatable);
    link.info.discard = c.discard;
    link.add(obj);
    link.place_by_name();
    ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
    ASSERT_TRUE(link.close());
    std::vector<symbol_row> rows = symtab_rows(link.out_path);
    // Found by prefix, since the assembler numbers the labels it makes. The pointer leads into
    // rows, which stays unchanged for the rest of the loop body.
    const symbol_row *hi = nullptr;
    for (const symbol_row &row : rows)
      if (row.name.rfind(".Lpcrel_hi", 0) == 0) hi = &row;
    ASSERT_NE(hi, nullptr) << "discard " << c.discard;
    EXPECT_EQ(find_symbol(rows, ".Lunused") != nullptr, c.unused_written) << c.discard;
    std::string relocs = readelf("--relocs", link.out_path);
    EXPECT_NE(relocs.find("R_RISCV_PCREL_LO12_I"), std::string::npos) << relocs;
    // The relocation has to show the label's name, so its symbol index was set to the place where
    // the label was written.
    EXPECT_NE(relocs.find(hi->name), std::string::npos) << relocs;
  }
}

// Debug sections of a compressing output are collected in memory and
// compressed when the output is written.
TEST_F(ElfFinalLink, CompressedDebugSectionsOfALink) {
  // Enough repetitive debugging data that compression pays.
  std::string source = "int global = 5;\nint get(void) { return global; }\n";
  for (int i = 0; i < 60; i++)
    source += "int function_number_" + std::to_string(i) + "(int argument) { return argument + " +
              std::to_string(i) + "; }\n";
  std::string src = dir.write("debug.c", source);
  std::string obj = dir.path("debug.o");
  // Needs -g, which compile does not pass, so the command is spelled out with the same flags.
  elf_fixture::command_result r = run(std::string("clang-19 --target=riscv64-linux-gnu -g ") +
                                      c_flags + " -c -o '" + obj + "' '" + src + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  test_link link(dir, "debug", zorv_link_output_executable);
  // Asks for compression on the output before any section is made in it.
  link.output->flags |= FILE_COMPRESS | FILE_COMPRESS_GABI;
  zorv *input = link.add(obj);
  link.place_by_rules();
  // No rule in exec_rules names debug sections, so place_by_rules has discarded them. This loop
  // brings them back under their own names. It has to come before assign_addresses, which walks
  // the finished list of output sections.
  for (asection *isec = input->sections; isec != nullptr; isec = isec->next)
    if (strncmp(isec->name, ".debug_", 7) == 0 && isec->output_section == zorv_abs_section_ptr) {
      isec->output_section = nullptr;
      link.place(isec, link.output_section(isec->name, test_link::output_flags(isec)));
    }
  link.assign_addresses();
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());
  elf_fixture::section_header_view info = section_header(link.out_path, ".debug_info");
  EXPECT_NE(info.flags & 0x800, 0u) << "SHF_COMPRESSED";
  elf_fixture::command_result dump =
      run("llvm-dwarfdump-19 --debug-info '" + link.out_path + "' 2>&1");
  EXPECT_EQ(dump.status, 0) << dump.output;
  EXPECT_NE(dump.output.find("debug.c\")"), std::string::npos) << dump.output;
  // The last generated function, so the data was readable right to its end and not just at the
  // start.
  EXPECT_NE(dump.output.find("function_number_59"), std::string::npos);
  // The relocated address of `get' in the compile unit's low_pc.
  char low_pc[64];
  // get is the first function of the object and the object is the only input, so the unit's low_pc
  // is the address of .text. In an unlinked object it would still be 0.
  snprintf(low_pc, sizeof low_pc, "DW_AT_low_pc\t(0x%016llx)",
           (unsigned long long)section_header(link.out_path, ".text").address);
  EXPECT_NE(dump.output.find(low_pc), std::string::npos) << dump.output;
}

// A relocatable link keeps COMDAT groups: one copy of each, its signature
// written as the group's symbol.
TEST_F(ElfFinalLink, RelocatableLinkKeepsOneCopyOfEachGroup) {
  // An inline function that must not be inlined is emitted in each object that calls it, in a
  // COMDAT group whose signature is its mangled name. Both objects thus bring the same group.
  const char *inl = "__attribute__((noinline)) inline int twice(int x) { return 2 * x; }\n";
  std::string a =
      compile(dir, "a.cpp", std::string(inl) + "int use_a(int y) { return twice(y); }\n");
  std::string b =
      compile(dir, "b.cpp", std::string(inl) + "int use_b(int y) { return twice(y); }\n");
  test_link link(dir, "groups.o", zorv_link_output_relocatable);
  link.add(a);
  // By the time this returns, b's group must already be marked as discarded. place_by_name relies
  // on that mark to write one group and not two.
  zorv *b_in = link.add(b);
  for (asection *s = b_in->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_GROUP) != 0) EXPECT_EQ(s->output_section, zorv_abs_section_ptr);
  link.place_by_name();
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  std::string groups = readelf("--section-groups", link.out_path);
  // Exactly one group: a first match has to exist, and a search that starts just behind it must
  // find no second.
  size_t first = groups.find("COMDAT group section");
  ASSERT_NE(first, std::string::npos) << groups;
  EXPECT_EQ(groups.find("COMDAT group section", first + 1), std::string::npos) << groups;
  EXPECT_NE(groups.find("[_Z5twicei]"), std::string::npos) << groups;
  EXPECT_NE(groups.find(".text._Z5twicei"), std::string::npos) << groups;
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  // Counts definitions and not rows, since an undefined entry of the same name would not be a
  // second copy.
  int definitions = 0;
  for (const symbol_row &row : rows)
    if (row.name == "_Z5twicei" && row.ndx != "UND") definitions++;
  EXPECT_EQ(definitions, 1);
  EXPECT_NE(find_symbol(rows, "_Z5use_ai"), nullptr);
  EXPECT_NE(find_symbol(rows, "_Z5use_bi"), nullptr);
}

TEST_F(ElfFinalLink, InputOfTheOtherClassIsRefused) {
  std::string rv64 = assemble(dir, "start.s", start_source);
  // The call to an undefined symbol gives the small object a relocation as well as code.
  std::string rv32 = assemble(dir, "small.s", "  .text\n  call elsewhere\n", "riscv32");
  test_link link(dir, "mixed.o", zorv_link_output_relocatable);
  link.add(rv64);
  // Its symbols are not added, so the mismatch of classes is left for the final link to find,
  // which is the check under test.
  link.add(rv32, false);
  link.place_by_name();
  EXPECT_FALSE(link.final_link());
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  bool found = false;
  for (const std::string &m : messages.messages())
    found |=
        m.find("small.o: file class ELFCLASS32 incompatible with ELFCLASS64") != std::string::npos;
  EXPECT_TRUE(found);
}

// A relocation that names a symbol the input does not have stops the link
// with the reader's message; nothing is read out of bounds.
TEST_F(ElfFinalLink, RelocationPastTheSymbolTableFailsTheLink) {
  // main.o is a compiled object with one damaged relocation, so everything else about it stays
  // well formed.
  std::string main_o = compile(dir, "main.c", main_source);
  elf_fixture::section_header_view rela = section_header(main_o, ".rela.text");
  elf_fixture::patchable bytes{elf_fixture::read_file(main_o)};
  // r_info of the first entry: symbol 0x7fff, type kept.
  uint64_t info = bytes.get(rela.offset + 8, 8, false);
  bytes.put(rela.offset + 8, (uint64_t(0x7fff) << 32) | (info & 0xffffffff), 8, false);
  std::string bad = dir.write("bad.o", bytes.bytes);

  test_link link(dir, "bad-link", zorv_link_output_executable);
  // The relocation check on loading is switched off so that the damaged entry gets as far as the
  // final link.
  link.add(bad, true, false);
  link.place_by_rules();
  link.assign_addresses();
  // Drops whatever loading printed, so that the search below sees messages of the final link
  // alone.
  messages.clear();
  EXPECT_FALSE(link.final_link());
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  bool found = false;
  for (const std::string &m : messages.messages())
    found |= m.find("bad.o: bad reloc symbol index (0x7fff >= ") != std::string::npos;
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Script relocations (RELOC link orders)

TEST_F(ElfFinalLink, RelocLinkOrdersNameKnownAndUnknownSymbols) {
  // Gives the output .data its first 8 bytes. The link orders added by hand then continue at
  // offsets 8, 16 and 24.
  std::string data_o = assemble(dir, "data.s", "  .data\n  .quad 7\n");
  test_link link(dir, "reloc.o", zorv_link_output_relocatable);
  link.add(data_o);
  link.place_by_name();
  asection *data = zorv_get_section_by_name(link.output, ".data");
  ASSERT_NE(data, nullptr);

  // A referenced but undefined symbol, and a name nobody knows.
  elf_link_hash_entry *known = elf_link_hash_lookup(link.htab, "known_sym", true, true, false);
  known->root.type = zorv_link_hash_undefined;
  struct reloc_case {
    const char *name;
    zorv_vma offset;
  } cases[] = {{"known_sym", 8}, {"nobody_knows", 16}};
  for (const reloc_case &c : cases) {
    // Allocated from the output and zeroed, so it lives until the output is closed and needs no
    // freeing here.
    auto *r = static_cast<zorv_link_order_reloc *>(
        zorv_zalloc(link.output, sizeof(zorv_link_order_reloc)));
    r->reloc = ZORV_RELOC_64;
    r->u.name = c.name;
    r->addend = 5;
    zorv_link_order *lo = zorv_new_link_order(link.output, data);
    lo->type = zorv_link_order_symbol_reloc;
    lo->offset = c.offset;
    lo->size = 8;
    lo->u.reloc.reloc_data = r;
    // place is not used for these orders, so the section has to be grown by hand to cover the 8
    // bytes each relocation applies to.
    data->size = c.offset + 8;
  }
  // And one against the output section itself.
  auto *section_reloc =
      static_cast<zorv_link_order_reloc *>(zorv_zalloc(link.output, sizeof(zorv_link_order_reloc)));
  section_reloc->reloc = ZORV_RELOC_64;
  section_reloc->u.section = data;
  section_reloc->addend = 3;
  zorv_link_order *lo = zorv_new_link_order(link.output, data);
  lo->type = zorv_link_order_section_reloc;
  lo->offset = 24;
  lo->size = 8;
  lo->u.reloc.reloc_data = section_reloc;
  // Four 8-byte fields: the input's .quad at 0 and relocations at 8, 16 and 24.
  data->size = 32;
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  // An unknown name is reported but does not fail the link: its relocation is still written, with
  // symbol index 0.
  EXPECT_TRUE(reported("unattached_reloc nobody_knows"));
  // 0x18 is 24, the offset of the relocation against the section.
  EXPECT_NE(readelf("--relocs", link.out_path).find("0000000000000018  0000000"),
            std::string::npos);
  EXPECT_NE(readelf("--relocs", link.out_path).find(".data + 3"), std::string::npos)
      << readelf("--relocs", link.out_path);
  std::string relocs = readelf("--relocs", link.out_path);
  EXPECT_NE(relocs.find(".rela.data"), std::string::npos) << relocs;
  // Against the symbol, which is then written to .symtab ...
  EXPECT_NE(relocs.find("0000000000000008  0000000"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("known_sym + 5"), std::string::npos) << relocs;
  // ... and against no symbol at all.
  EXPECT_NE(relocs.find("0000000000000010  0000000000000002 R_RISCV_64"), std::string::npos)
      << relocs;
  EXPECT_NE(find_symbol(symtab_rows(link.out_path), "known_sym"), nullptr);
}

// ---------------------------------------------------------------------------
// Writing sections

// .ctors pieces run in the opposite order of .init_array's.
TEST_F(ElfFinalLink, ReverseCopiedSectionIsWrittenPieceByPiece) {
  // With SEC_ELF_REVERSE_COPY the pieces are address-sized. The .quad values 1, 2, 3 have to come
  // out as 3, 2, 1, each still little-endian inside. The second case has 8 + 8 + 4 = 20 bytes,
  // which cannot be divided into 8-byte pieces.
  struct reverse_case {
    const char *data;
    bool ok;
    const char *expected;
  } cases[] = {
      {"  .quad 1, 2, 3\n", true, "030000000000000002000000000000000100000000000000"},
      {"  .quad 1, 2\n  .word 3\n", false, nullptr},
  };
  int n = 0;
  for (const reverse_case &c : cases) {
    std::string name = "ctors" + std::to_string(n++);
    std::string obj =
        assemble(dir, name + ".s", std::string("  .section .ctors,\"aw\"\n") + c.data);
    test_link link(dir, (name + ".out").c_str(), zorv_link_output_executable);
    zorv *input = link.add(obj);
    // Set on the input section by hand before placement. The .ctors rule sends it to .init_array,
    // which is why that name is read back.
    zorv_get_section_by_name(input, ".ctors")->flags |= SEC_ELF_REVERSE_COPY;
    link.place_by_rules();
    link.assign_addresses();
    messages.clear();
    bool ok = link.final_link();
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      ASSERT_FALSE(messages.messages().empty());
      EXPECT_EQ(messages.messages().back(),
                "error: " + name + ".o: size of section .ctors is not multiple of address size");
      continue;
    }
    ASSERT_TRUE(link.close());
    std::string bytes = section_bytes(link.out_path, ".init_array");
    std::string hex;
    // unsigned char matters here: a negative char would be widened with its sign and print more
    // than two digits, more than b can hold.
    for (unsigned char ch : bytes) {
      char b[3];
      snprintf(b, sizeof b, "%02x", ch);
      hex += b;
    }
    EXPECT_EQ(hex, c.expected);
  }
}

// The answer depends on the section's name and flags alone, so the sections are made up and the
// opened object merely carries them. Code gets both actions: the reference is reported and
// redirected to the kept copy. Debug data is redirected silently, and the three named tables get
// neither.
TEST_F(ElfFinalLink, DefaultActionForDiscardedReferences) {
  struct action_case {
    const char *name;
    flagword flags;
    unsigned expected;
  } cases[] = {
      {".text.f", SEC_CODE, ACTION_COMPLAIN | ACTION_PRETEND},
      {".debug_info", SEC_DEBUGGING, ACTION_PRETEND},
      {".eh_frame", 0, 0},
      {".sframe", 0, 0},
      {".gcc_except_table", 0, 0},
      // The RISC-V back end has no .eh_frame.* sections.
      {".eh_frame.f", 0, ACTION_COMPLAIN | ACTION_PRETEND},
  };
  std::string obj = assemble(dir, "start.s", start_source);
  file_handle f = elf_fixture::open_object(obj);
  ASSERT_NE(f, nullptr);
  for (const action_case &c : cases) {
    asection *s = zorv_make_section_anyway_with_flags(f.get(), c.name, c.flags);
    EXPECT_EQ(_zorv_elf_default_action_discarded(s), c.expected) << c.name;
  }
}

// A local symbol of a discarded COMDAT copy: the reference is reported and
// goes to the copy that was kept.
TEST_F(ElfFinalLink, ReferenceIntoDiscardedGroupIsReportedAndRedirected) {
  // here and inl label the same address, but here is local. A reference to the global inl would
  // simply resolve to the kept copy, so the local label is what leads into the discarded one.
  const char *group = R"(
  .section .text.inl,"axG",@progbits,inl,comdat
  .globl inl
inl:
here:
  ret
)";
  std::string a = assemble(dir, "a.s", std::string(group) + R"(
  .text
  .globl _start
_start:
  call inl
  li a7, 93
  li a0, 7
  ecall
)");
  std::string b = assemble(dir, "b.s", std::string(group) + R"(
  .data
  .globl pointer
pointer:
  .quad here
)");
  test_link link(dir, "comdat", zorv_link_output_executable);
  link.add(a);
  zorv *b_in = link.add(b);
  // a.o was added first and keeps its group, so b's copy must be the duplicate before anything is
  // placed.
  asection *b_group_text = zorv_get_section_by_name(b_in, ".text.inl");
  ASSERT_NE(b_group_text, nullptr);
  ASSERT_EQ(b_group_text->output_section, zorv_abs_section_ptr) << "b's copy is the duplicate";
  link.place_by_rules();
  link.assign_addresses();
  link.set_entry("_start");
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  EXPECT_TRUE(reported("`here' referenced in section `.data' of b.o: defined in discarded "
                       "section `.text.inl"))
      << (reports().empty() ? "" : reports().front());
  // The pointer holds the address of the kept copy's `here'.
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  const symbol_row *inl = find_symbol(rows, "inl");
  ASSERT_NE(inl, nullptr);
  // b.o has the one data word of this link, so .data is exactly the pointer.
  std::string bytes = section_bytes(link.out_path, ".data");
  ASSERT_EQ(bytes.size(), 8u);
  uint64_t pointer = 0;
  memcpy(&pointer, bytes.data(), 8);
  // Both labels start the group's section, so the address of the kept here equals that of inl,
  // which is easy to find because it is global.
  EXPECT_EQ(pointer, inl->value);
  elf_fixture::command_result r = run_under_qemu(link.out_path);
  // Also shows that the call to inl reached real code and came back, since 7 is loaded after it.
  EXPECT_EQ(WEXITSTATUS(r.status), 7);
}

// ---------------------------------------------------------------------------
// Symbols

TEST_F(ElfFinalLink, UniqueLocalNamesGetSuffixes) {
  std::string one =
      assemble(dir, "one.s", "  .text\ntmp:\n  nop\n  .globl _start\n_start:\n  nop\n");
  std::string two = assemble(dir, "two.s", "  .text\ntmp:\n  nop\n");
  test_link link(dir, "unique", zorv_link_output_executable);
  // Both inputs have a local tmp, and with this option each gets a numbered name. The plain name
  // must then be gone, while the global _start and the file symbols are untouched.
  link.info.unique_local_symbols = 1;
  link.add(one);
  link.add(two);
  link.place_by_rules();
  link.assign_addresses();
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  EXPECT_NE(find_symbol(rows, "tmp.0"), nullptr);
  EXPECT_NE(find_symbol(rows, "tmp.1"), nullptr);
  EXPECT_EQ(find_symbol(rows, "tmp"), nullptr);
  EXPECT_NE(find_symbol(rows, "one.o"), nullptr) << "file symbols keep their names";
  EXPECT_NE(find_symbol(rows, "_start"), nullptr);
}

// A TLS symbol's value is its offset in the TLS segment; the segment's size
// ends at the last TLS section, aligned.
TEST_F(ElfFinalLink, TlsSymbolsAndSegmentSize) {
  // The sizes are chosen so that alignment shows: .tdata has 4 bytes aligned to 4, and .tbss needs
  // 8, so a gap of 4 bytes lies between them.
  std::string obj = assemble(dir, "tls.s", R"(
  .section .tdata,"awT",@progbits
  .p2align 2
  .type first,@tls_object
first:
  .word 1
  .section .tbss,"awT",@nobits
  .p2align 3
  .type second,@tls_object
second:
  .zero 12
  .text
  .globl _start
_start:
  nop
)");
  test_link link(dir, "tls", zorv_link_output_executable);
  link.add(obj);
  link.place_by_rules();
  link.assign_addresses();
  asection *tdata = zorv_get_section_by_name(link.output, ".tdata");
  ASSERT_NE(tdata, nullptr);
  // Names the start of the TLS segment, which an earlier link stage would have set. TLS values are
  // measured from it, so it has to be known before the final link.
  link.htab->tls_sec = tdata;
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  // .tdata 4 bytes, .tbss 12 bytes at offset 8: the segment ends at 20,
  // aligned to .tdata's 4.
  EXPECT_EQ(link.htab->tls_size, 20u);
  ASSERT_TRUE(link.close());
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  ASSERT_NE(find_symbol(rows, "first"), nullptr);
  ASSERT_NE(find_symbol(rows, "second"), nullptr);
  EXPECT_EQ(find_symbol(rows, "first")->value, 0u);
  // .tdata starts the writable page at 0x13000 and .tbss is aligned to 0x13008. The difference of
  // 8 is the symbol's value, not its address.
  EXPECT_EQ(find_symbol(rows, "second")->value, 8u);
  EXPECT_EQ(find_symbol(rows, "first")->type, "TLS");
}

// ---------------------------------------------------------------------------
// Object attributes

TEST_F(ElfFinalLink, AttributesSectionComesFromTheMergedAttributes) {
  // In both cases the input's attributes section is placed in the output. What differs is whether
  // the output has attributes of its own, and that alone decides if the section is written.
  struct attr_case {
    bool give_attributes;
    bool section;
  } cases[] = {{true, true}, {false, false}};
  std::string obj = compile(dir, "main.c", "int _start;\n");
  int n = 0;
  for (const attr_case &c : cases) {
    std::string name = "attrs" + std::to_string(n++);
    test_link link(dir, name.c_str(), zorv_link_output_executable);
    zorv *input = link.add(obj);
    ASSERT_NE(zorv_get_section_by_name(input, ".riscv.attributes"), nullptr);
    // Stands for merging: with a single input, its attributes are already the merged ones. This is
    // why the bytes can be compared with the input's section below.
    if (c.give_attributes) _zorv_elf_copy_obj_attributes(input, link.output);
    link.place_by_rules();
    link.assign_addresses();
    ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
    ASSERT_TRUE(link.close());
    EXPECT_EQ(has_section(link.out_path, ".riscv.attributes"), c.section);
    // When no section is expected there is nothing to compare, and section_bytes would record a
    // failure for it.
    if (c.section)
      EXPECT_EQ(section_bytes(link.out_path, ".riscv.attributes"),
                section_bytes(obj, ".riscv.attributes"));
  }
}

// ---------------------------------------------------------------------------
// .dynamic

// A made-up dynamic link: the dynamic-sections file is the first input,
// holding a linker-made .dynamic as sizing left it, the packed relative
// relocations (.relr.dyn) and the other relative relocations (.rela.dyn).
using dyn_entry = std::pair<int64_t, uint64_t>;
// Marks an expected value that the table cannot know in advance, such as an address. The
// comparison skips it, and the addresses are checked separately.
constexpr uint64_t any_value = ~uint64_t(0);
constexpr int64_t dt_rela = 7, dt_relasz = 8, dt_init = 12, dt_textrel = 22, dt_init_arraysz = 27,
                  dt_relrsz = 35, dt_relr = 36, dt_relrent = 37, dt_relacount = 0x6ffffff9;

struct dynamic_case {
  const char *label;
  // The entries before the final link. The {0, 0} ones are DT_NULL: spare room that the final link
  // may fill, with the last one as the terminator.
  std::vector<dyn_entry> initial;
  zorv_size_type relr_size; // 0: no .relr.dyn
  unsigned relative_relocs; // R_RISCV_RELATIVE entries of .rela.dyn
  bool init_array;          // an empty .init_array
  const char *failure;      // the message of a failed link
  // As many entries as initial, since the size of .dynamic is fixed before the final link. Empty
  // when the link is to fail.
  std::vector<dyn_entry> expected;
  unsigned plt_relocs = 0; // entries of .rela.plt
  // Copied to info.textrel_check. In the cases below, 1 brings a warning and 2 a refusal message,
  // and the link itself goes on in both.
  unsigned textrel_check = 0;
  const char *report = nullptr; // what the front end's printer is told
};

TEST_F(ElfFinalLink, DynamicTagsAndTheTerminator) {
  // The DT_RELR triple takes three spare entries and needs a terminator behind it: four entries
  // are enough, three fail the link. A relative count is written as well only when a fifth is
  // spare. DT_RELASZ counts .rela.dyn alone: three entries of 24 bytes are 72, and the two PLT
  // entries are left out.
  const dynamic_case cases[] = {
      {"DT_RELR triple in the spare entries",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
       16,
       0,
       false,
       nullptr,
       {{dt_relr, any_value}, {dt_relrsz, 16}, {dt_relrent, 8}, {0, 0}}},
      {"no room for the triple and a terminator",
       {{0, 0}, {0, 0}, {0, 0}},
       16,
       0,
       false,
       "no room in .dynamic for DT_RELR, DT_RELRSZ and DT_RELRENT",
       {}},
      {"relative count before the triple",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
       16,
       2,
       false,
       nullptr,
       {{dt_relacount, 2}, {dt_relr, any_value}, {dt_relrsz, 16}, {dt_relrent, 8}, {0, 0}}},
      {"the triple wins over the relative count",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
       16,
       2,
       false,
       nullptr,
       {{dt_relr, any_value}, {dt_relrsz, 16}, {dt_relrent, 8}, {0, 0}}},
      {"relative count", {{0, 0}, {0, 0}}, 0, 3, false, nullptr, {{dt_relacount, 3}, {0, 0}}},
      {"the last DT_NULL stays", {{0, 0}}, 0, 3, false, nullptr, {{0, 0}}},
      {"undefined init function and empty .init_array",
       {{dt_init, 0x1234}, {dt_init_arraysz, 99}, {0, 0}},
       0,
       0,
       true,
       nullptr,
       {{dt_init, 0x1234}, {dt_init_arraysz, 0}, {0, 0}}},
      {"PLT relocations alone are not DT_RELA's",
       {{dt_rela, 77}, {dt_relasz, 77}, {0, 0}},
       0,
       0,
       false,
       nullptr,
       {{dt_rela, 0}, {dt_relasz, 0}, {0, 0}},
       2},
      {"DT_RELA stops before the PLT relocations",
       {{dt_rela, 77}, {dt_relasz, 77}, {0, 0}},
       0,
       3,
       false,
       nullptr,
       {{dt_rela, any_value}, {dt_relasz, 72}, {0, 0}},
       2},
      {"text relocations warned about",
       {{dt_textrel, 0}, {0, 0}},
       0,
       0,
       false,
       nullptr,
       {{dt_textrel, 0}, {0, 0}},
       0,
       1,
       ": warning: creating DT_TEXTREL in a PDE\n"},
      {"text relocations refused",
       {{dt_textrel, 0}, {0, 0}},
       0,
       0,
       false,
       nullptr,
       {{dt_textrel, 0}, {0, 0}},
       0,
       2,
       ": read-only segment has dynamic relocations\n"},
  };
  std::string obj = assemble(dir, "data.s", "  .data\n  .quad 1\n");
  // The RISC-V record without its dynamic-section hooks, which would look
  // for a GOT and PLT that this made-up link has not.
  elf_fixture::test_target plain(riscv_elf64_vec);
  plain.backend.finish_dynamic_sections = nullptr;
  plain.backend.output_arch_local_syms = nullptr;
  plain.backend.late_size_sections = nullptr;
  // DT_JMPREL alone describes the PLT relocations.
  plain.backend.dtrel_excludes_plt = 1;
  int n = 0;
  for (const dynamic_case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "dyn" + std::to_string(n++);
    test_link link(dir, name.c_str(), zorv_link_output_executable, "elf64-littleriscv",
                   &plain.target);
    // The plain data object doubles as the file that holds the linker-made sections, so they join
    // its section list and are found again by their flag.
    zorv *dynobj = link.add(obj);
    const elf_class_info *s = plain.backend.s;
    link.htab->dynamic_sections_created = true;
    link.htab->dynobj = dynobj;
    flagword made = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    // Makes a section in the form that sizing would leave: contents zeroed and in memory, size
    // final and 8-byte alignment. The heap argument chooses who frees the contents, so passing the
    // wrong one would free them twice or not at all.
    auto linker_section = [&](const char *sec_name, zorv_size_type size, bool heap) {
      asection *sec = zorv_make_section_anyway_with_flags(dynobj, sec_name, made);
      sec->size = size;
      // The table frees .dynamic's contents with itself.
      sec->contents =
          static_cast<zorv_byte *>(heap ? zorv_zmalloc(size) : zorv_zalloc(dynobj, size));
      sec->alignment_power = 3;
      return sec;
    };
    // One entry of the class's dynamic size for each initial pair. The final link rewrites these
    // entries in place.
    asection *dyn = linker_section(".dynamic", c.initial.size() * s->sizeof_dyn, true);
    for (size_t i = 0; i < c.initial.size(); i++) {
      Elf_Internal_Dyn d;
      d.d_tag = c.initial[i].first;
      d.d_un.d_val = c.initial[i].second;
      s->swap_dyn_out(link.output, &d, dyn->contents + i * s->sizeof_dyn);
    }
    link.htab->dynamic = dyn;
    if (c.relr_size != 0) link.htab->srelrdyn = linker_section(".relr.dyn", c.relr_size, false);
    if (c.relative_relocs != 0) {
      asection *rela = linker_section(".rela.dyn", c.relative_relocs * s->sizeof_rela, false);
      for (unsigned i = 0; i < c.relative_relocs; i++) {
        // The type stands in the low half of r_info and the symbol index above it is 0, so the
        // plain value 3 is enough. Offsets are 8 bytes apart and only need to look plausible, as
        // nothing runs this output.
        Elf_Internal_Rela r{0x13000 + 8 * i, 3 /* R_RISCV_RELATIVE */, 0x13000};
        s->swap_reloca_out(link.output, &r, rela->contents + i * s->sizeof_rela);
      }
    }
    if (c.plt_relocs != 0) {
      asection *plt = linker_section(".rela.plt", c.plt_relocs * s->sizeof_rela, false);
      for (unsigned i = 0; i < c.plt_relocs; i++) {
        // Here the symbol index is 1, shifted into the upper half of r_info, with the type below
        // it.
        Elf_Internal_Rela r{0x13100 + 8 * i, (uint64_t(1) << 32) | 5 /* R_RISCV_JUMP_SLOT */, 0};
        s->swap_reloca_out(link.output, &r, plt->contents + i * s->sizeof_rela);
      }
      // Tells the final link which relocations belong to the PLT. Together with dtrel_excludes_plt
      // this keeps them out of DT_RELA and DT_RELASZ.
      link.htab->srelplt = plt;
    }
    link.place_by_rules();
    // No rule matches these names, so place_by_rules has sent them to the absolute section. They
    // are placed here under their own names, before addresses are assigned.
    for (asection *sec = dynobj->sections; sec != nullptr; sec = sec->next)
      if ((sec->flags & SEC_LINKER_CREATED) != 0) {
        asection *o = link.output_section(sec->name, made & ~SEC_LINKER_CREATED);
        // The type is set by hand because output_section gives a section just a name and flags.
        if (strncmp(sec->name, ".rela.", 6) == 0)
          elf_section_data_of(o)->this_hdr.sh_type = SHT_RELA;
        link.place(sec, o);
      }
    // Made without any piece placed in it, so its size stays 0. That is what the warning and the
    // DT_INIT_ARRAYSZ of 0 are about.
    if (c.init_array) link.output_section(".init_array", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
    link.assign_addresses();
    link.info.textrel_check = c.textrel_check;
    messages.clear();
    bool ok = link.final_link();
    ASSERT_EQ(ok, c.failure == nullptr);
    if (c.report != nullptr)
      EXPECT_EQ(reports(), std::vector<std::string>{c.report});
    else
      EXPECT_TRUE(reports().empty()) << reports().front();
    if (!ok) {
      ASSERT_FALSE(messages.messages().empty());
      EXPECT_EQ(messages.messages().back(), link.out_path + ": " + c.failure);
      continue;
    }
    if (c.init_array) {
      bool warned = false;
      for (const std::string &m : messages.messages())
        warned |= m.find("warning: .init_array section has zero size") != std::string::npos;
      EXPECT_TRUE(warned);
    }
    ASSERT_TRUE(link.close());
    std::string bytes = section_bytes(link.out_path, ".dynamic");
    // A 64-bit dynamic entry is a tag and a value of 8 bytes each. The same 16 is the step of the
    // loop below.
    ASSERT_EQ(bytes.size(), c.expected.size() * 16);
    for (size_t i = 0; i < c.expected.size(); i++) {
      int64_t tag;
      uint64_t value;
      memcpy(&tag, bytes.data() + i * 16, 8);
      memcpy(&value, bytes.data() + i * 16 + 8, 8);
      EXPECT_EQ(tag, c.expected[i].first) << "entry " << i;
      if (c.expected[i].second != any_value)
        EXPECT_EQ(value, c.expected[i].second) << "entry " << i;
      if (tag == dt_relr) EXPECT_EQ(value, section_header(link.out_path, ".relr.dyn").address);
      // Only where the table leaves the address open. In the case with PLT relocations alone
      // DT_RELA has to be 0, and there is no .rela.dyn to compare with.
      if (tag == dt_rela && c.expected[i].second == any_value)
        EXPECT_EQ(value, section_header(link.out_path, ".rela.dyn").address);
    }
  }
}

} // namespace

namespace {

// The local part of .dynsym: section symbols of output sections that have a
// dynamic index, then the local symbols promoted to it.
TEST_F(ElfFinalLink, DynamicSectionSymbolsAndPromotedLocals) {
  // Two words, so that a symbol on the second one, at offset 8, can be told from the section
  // symbol at offset 0.
  std::string obj = assemble(dir, "data.s", "  .data\n  .quad 1\n  .quad 2\n");
  elf_fixture::test_target plain(riscv_elf64_vec);
  plain.backend.finish_dynamic_sections = nullptr;
  plain.backend.output_arch_local_syms = nullptr;
  test_link link(dir, "dynsym", zorv_link_output_executable, "elf64-littleriscv", &plain.target);
  zorv *dynobj = link.add(obj);
  const elf_class_info *s = plain.backend.s;
  link.htab->dynamic_sections_created = true;
  link.htab->relocatable_executable = true;
  link.htab->dynobj = dynobj;
  flagword made = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
  asection *dynamic = zorv_make_section_anyway_with_flags(dynobj, ".dynamic", made);
  dynamic->size = 2 * s->sizeof_dyn;
  dynamic->contents = static_cast<zorv_byte *>(zorv_zmalloc(dynamic->size));
  link.htab->dynamic = dynamic;
  asection *dynsym = zorv_make_section_anyway_with_flags(dynobj, ".dynsym", made | SEC_READONLY);
  // Room for the null symbol, the section symbol of .data and the promoted local, in that order of
  // index. The final link fills these entries in place.
  dynsym->size = 3 * s->sizeof_sym;
  dynsym->contents = static_cast<zorv_byte *>(zorv_zalloc(dynobj, dynsym->size));
  dynsym->alignment_power = 3;
  link.htab->dynsym = dynsym;
  // The null symbol is not counted here, which is why sh_info is expected to be 3.
  link.htab->local_dynsym_count = 2;
  // .dynstr is written from the table's builder, not from its contents.
  link.htab->dynstr = _zorv_elf_strtab_init();
  ASSERT_NE(_zorv_elf_strtab_add(link.htab->dynstr, "promoted", false), elf_strtab_no_index);
  // Finalizing fixes the offsets of the strings, so it has to come after the last addition and
  // before the size is asked for.
  _zorv_elf_strtab_finalize(link.htab->dynstr);
  asection *dynstr = zorv_make_section_anyway_with_flags(dynobj, ".dynstr", made | SEC_READONLY);
  dynstr->size = _zorv_elf_strtab_size(link.htab->dynstr);
  dynstr->contents = static_cast<zorv_byte *>(zorv_zalloc(dynobj, dynstr->size));

  // A hidden local of the input's .data, promoted to .dynsym index 2.
  asection *input_data = zorv_get_section_by_name(dynobj, ".data");
  ASSERT_NE(input_data, nullptr);
  auto *promoted = static_cast<elf_link_local_dynamic_entry *>(
      zorv_zalloc(dynobj, sizeof(elf_link_local_dynamic_entry)));
  promoted->input = dynobj;
  promoted->dynindx = 2;
  promoted->isym.st_info = ELF_ST_INFO(STB_LOCAL, STT_OBJECT);
  promoted->isym.st_other = STV_HIDDEN;
  // The index of the section in the input file. The final link has to turn it into the output's
  // index, which is what the table below expects.
  promoted->isym.st_shndx = elf_section_data_of(input_data)->this_idx;
  // An offset within the input section. It comes out as the address of .data plus 8.
  promoted->isym.st_value = 8;
  promoted->isym.st_size = 8;
  link.htab->dynlocal = promoted;

  link.place_by_rules();
  for (asection *sec = dynobj->sections; sec != nullptr; sec = sec->next)
    if ((sec->flags & SEC_LINKER_CREATED) != 0)
      link.place(sec, link.output_section(sec->name, made & ~SEC_LINKER_CREATED));
  asection *out_data = zorv_get_section_by_name(link.output, ".data");
  ASSERT_NE(out_data, nullptr);
  // Gives .data the .dynsym index 1, between the null symbol and the promoted local at 2. The
  // output section does not exist before placement, so this cannot be set earlier.
  elf_section_data_of(out_data)->dynindx = 1;
  link.assign_addresses();
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  elf_fixture::section_header_view data = section_header(link.out_path, ".data");
  elf_fixture::section_header_view dynsym_header = section_header(link.out_path, ".dynsym");
  EXPECT_EQ(dynsym_header.info, 3u) << "local entries plus the null one";
  // One NUL for the empty string, the 8 letters and their NUL make 10 bytes. The length is given
  // because the string starts with a NUL and would otherwise be read as empty.
  EXPECT_EQ(section_bytes(link.out_path, ".dynstr"), std::string("\0promoted\0", 10));
  std::string bytes = section_bytes(link.out_path, ".dynsym");
  ASSERT_EQ(bytes.size(), 72u);
  struct expected_sym {
    unsigned char info, other;
    uint16_t shndx;
    uint64_t value;
  } expected[] = {
      {0, 0, 0, 0},
      {ELF_ST_INFO(STB_LOCAL, STT_SECTION), 0, uint16_t(data.index), data.address},
      {ELF_ST_INFO(STB_LOCAL, STT_OBJECT), 0, uint16_t(data.index), data.address + 8},
  };
  for (size_t i = 0; i < 3; i++) {
    // A 64-bit symbol is 24 bytes: the name offset at 0, info at 4, other at 5, section index at 6
    // and value at 8. The name offset and the size are not compared.
    const char *e = bytes.data() + i * 24;
    uint16_t shndx;
    uint64_t value;
    memcpy(&shndx, e + 6, 2);
    memcpy(&value, e + 8, 8);
    EXPECT_EQ((unsigned char)e[4], expected[i].info) << i;
    EXPECT_EQ((unsigned char)e[5], expected[i].other) << i;
    EXPECT_EQ(shndx, expected[i].shndx) << i;
    EXPECT_EQ(value, expected[i].value) << i;
  }
}

} // namespace

namespace {

// Merges the mergeable input sections of each output section, as the
// front end has it done before sizing, and lays the sections out again.
void merge_and_relayout(test_link &link) {
  // Needs the output sections from placement, and has to run before assign_addresses because
  // merging changes sizes. Discarded sections are passed over, so their strings do not reach the
  // output.
  for (zorv *input = link.info.input_zorvs; input != nullptr; input = input->link.next)
    for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
      if ((isec->flags & SEC_MERGE) == 0 || isec->output_section == nullptr ||
          zorv_is_abs_section(isec->output_section))
        continue;
      void **info = &elf_section_data_of(isec)->sec_info;
      // Sections gather in htab->merge_info. The pointer for each one goes to its own sec_info,
      // and it stays null for a section that cannot be merged, which then keeps its ordinary type
      // and is copied as it is.
      ASSERT_TRUE(_zorv_add_merge_section(link.output, &link.htab->merge_info, isec, info));
      if (*info != nullptr) isec->sec_info_type = SEC_INFO_TYPE_MERGE;
    }
  ASSERT_TRUE(_zorv_merge_sections(link.output, &link.info, link.htab->merge_info, nullptr));
  // Sections whose strings went to the group's first one are left out.
  for (asection *o : link.order) {
    // Sizes are rebuilt from zero, because the offsets set by place still count the unmerged
    // lengths.
    o->size = 0;
    // Points at the field that leads to the current order, so unlinking one means storing its
    // successor there, the first one included. Within this loop the name hides the test_link
    // parameter.
    zorv_link_order **link = &o->map_head.link_order;
    o->map_tail.link_order = nullptr;
    while (*link != nullptr) {
      zorv_link_order *lo = *link;
      asection *isec = lo->u.indirect.section;
      // Merging sets SEC_EXCLUDE on a section that has nothing left to contribute. If its order
      // stayed in the list, the final link would still copy it.
      if ((isec->flags & SEC_EXCLUDE) != 0) {
        *link = lo->next;
        continue;
      }
      link = &lo->next;
      // Follows the last order kept, so the tail is right even when the final ones are dropped,
      // and null when none remain.
      o->map_tail.link_order = lo;
      // The same alignment rule as in place. The section and its link order get the same new
      // offset.
      zorv_vma offset = align_up(o->size, isec->alignment_power);
      isec->output_offset = lo->offset = offset;
      lo->size = isec->size;
      o->size = offset + isec->size;
    }
  }
}

// Equal strings of several inputs are stored once, a string that ends
// another shares its bytes, and every reference follows: global symbols,
// local labels and relocations.
TEST_F(ElfFinalLink, MergedStringsAreSharedAndReferencesFollow) {
  // Three strings go in: "shared text\n" twice and "text\n", which is the end of it. main checks
  // the sharing at run time: get_a must return greeting itself and get_b an address 7 further on,
  // past "shared ". Otherwise it returns 1 and not 42.
  std::vector<std::string> objects = {
      assemble(dir, "start.s", start_source), assemble(dir, "greeting.s", R"(
  .section .rodata.str1.1,"aMS",@progbits,1
  .globl greeting
greeting:
  .asciz "shared text\n"
)"),
      compile(dir, "a.c", "const char *get_a(void) { return \"shared text\\n\"; }\n"),
      compile(dir, "b.c", "const char *get_b(void) { return \"text\\n\"; }\n"),
      compile(dir, "main.c", R"(
extern const char greeting[];
const char *get_a(void), *get_b(void);
long sys_write(int fd, const char *text, long length);
int main(void) {
  const char *a = get_a();
  sys_write(1, a, 12);
  return a == greeting && get_b() == greeting + 7 ? 42 : 1;
}
)")};
  test_link link(dir, "merged", zorv_link_output_executable);
  for (const std::string &o : objects)
    link.add(o);
  link.place_by_rules();
  merge_and_relayout(link);
  link.assign_addresses();
  link.set_entry("_start");
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  // One copy remains: 12 characters and the NUL make 13 bytes, where the three strings apart would
  // take 13 + 13 + 6 = 32.
  EXPECT_EQ(section_bytes(link.out_path, ".rodata"), std::string("shared text\n\0", 13));
  elf_fixture::command_result r = run_under_qemu(link.out_path);
  EXPECT_EQ(r.output, "shared text\n");
  EXPECT_EQ(WEXITSTATUS(r.status), 42);
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  const symbol_row *greeting = find_symbol(rows, "greeting");
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->value, section_header(link.out_path, ".rodata").address);
}

} // namespace

namespace {

// Past 0xff00 output sections the section index of a symbol no longer fits
// its 16-bit field: every .symtab entry gets a word in .symtab_shndx.
TEST_F(ElfFinalLink, ExtendedSectionIndexesOfManySections) {
  // 0xff10 is 65296, so the sections run from .s0 to .s65295, each with one byte so that wanted()
  // keeps it. The source then returns to .s65290 to add the labels. At least 65290 sections come
  // before that one, so its header index is above 0xff00 = 65280.
  std::string source;
  for (int i = 0; i < 0xff10; i++)
    source += "  .section .s" + std::to_string(i) + ",\"a\"\n  .byte 1\n";
  source += "  .section .s65290,\"a\"\nlast:\n  .byte 2\n  .globl last_global\nlast_global:\n";
  std::string obj = assemble(dir, "many.s", source);
  test_link link(dir, "many-linked.o", zorv_link_output_relocatable);
  link.add(obj);
  link.place_by_name();
  ASSERT_TRUE(link.final_link()) << zorv_error_message(zorv_get_error());
  ASSERT_TRUE(link.close());

  elf_fixture::section_header_view symtab = section_header(link.out_path, ".symtab");
  elf_fixture::section_header_view shndx = section_header(link.out_path, ".symtab_shndx");
  EXPECT_EQ(shndx.type, 18u);
  // A 64-bit symbol takes 24 bytes and its index word 4, so the two tables have the same number of
  // entries.
  EXPECT_EQ(shndx.size, symtab.size / 24 * 4);
  // The local `last' lies in a section numbered past 0xff00: its index is
  // in .symtab_shndx.
  std::vector<symbol_row> rows = symtab_rows(link.out_path);
  const symbol_row *last = find_symbol(rows, "last");
  ASSERT_NE(last, nullptr);
  std::string words = section_bytes(link.out_path, ".symtab_shndx");
  uint32_t index;
  // The word at position i belongs to symbol i, so the symbol's index times 4 is where to read.
  memcpy(&index, words.data() + 4 * last->index, 4);
  EXPECT_EQ(index, section_header(link.out_path, ".s65290").index);
  EXPECT_GT(index, 0xff00u);
}

} // namespace
