// The four RISC-V ELF emulations, written once.
//
// An emulation adapts the front end to one output flavour: its defaults,
// its options, its built-in scripts and its hooks at fixed points of a link.
// The four RISC-V emulations share everything but word size, byte order and
// names, so the hooks are one template instantiated per emulation (a hook
// slot takes no argument that could say which emulation it belongs to).
// Most of the link-time work is the ELF emulation's (qkelf.h); what is
// RISC-V's own here is the hand-over of settings to the RISC-V back end:
// the option record before the link, and after allocation the address of
// the expression evaluator's data-segment phase, which RISC-V relaxation
// consults (it must not move code while RELRO is being adjusted).
#include "linker/qkemul-riscv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkelf.h"
#include "linker/qkemul-riscv-scripts.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkmisc.h"
#include "objfile/core/compress.h"
#include "objfile/elflink/elflink.h"
#include "utility/checked_alloc.h"

namespace {

// Dynamic-section flag bits the -z keywords set.
constexpr uint64_t DF_ORIGIN = 0x1;
constexpr uint64_t DF_BIND_NOW = 0x8;
// The flag bits go into three separate words: DF_* into dt_flags, DF_1_* into flags_1 and
// DF_GNU_1_* into gnu_flags_1. DF_ORIGIN, DF_1_NOW and DF_GNU_1_UNIQUE are all 0x1, so a bit put
// in the wrong word switches on an unrelated property.
constexpr uint64_t DF_1_NOW = 0x1;
constexpr uint64_t DF_1_GLOBAL = 0x2;
constexpr uint64_t DF_1_GROUP = 0x4;
constexpr uint64_t DF_1_NODELETE = 0x8;
constexpr uint64_t DF_1_LOADFLTR = 0x10;
constexpr uint64_t DF_1_INITFIRST = 0x20;
constexpr uint64_t DF_1_NOOPEN = 0x40;
constexpr uint64_t DF_1_ORIGIN = 0x80;
constexpr uint64_t DF_1_INTERPOSE = 0x400;
constexpr uint64_t DF_1_NODEFLIB = 0x800;
constexpr uint64_t DF_1_NODUMP = 0x1000;
constexpr uint64_t DF_1_GLOBAUDIT = 0x1000000;
constexpr uint8_t DF_GNU_1_UNIQUE = 0x1;

// Where the emulations look for DT_NEEDED libraries: the -L path only.
constexpr const char search_prefix[] = "/usr/local";

// What distinguishes one emulation from another.
struct riscv_emulation_params {
  const char *emulation_name;
  const char *target_name;
  int elfsize;
  bool big_endian;
};

constexpr riscv_emulation_params emulation_params[4] = {
    {"elf64lriscv", "elf64-littleriscv", 64, false},
    {"elf32lriscv", "elf32-littleriscv", 32, false},
    {"elf64briscv", "elf64-bigriscv", 64, true},
    {"elf32briscv", "elf32-bigriscv", 32, true},
};

// Static storage, so both strings of each entry start out null, which stands for "option not
// given".
riscv_emulation_lists emulation_lists[4];

bool relocatable_output() {
  return link_info.output_type == zorv_link_output_relocatable;
}

// ---------------------------------------------------------------------------
// Hooks shared by all four.

void riscv_before_parse() {
  // The common ELF defaults go in first so that the assignments below can override them. The hook
  // has to run before the options are read: it stores plain values and would wipe out an earlier
  // -z relro or --rosegment.
  qkelf_before_parse();
  qkfile_set_output_arch("riscv", zorv_arch_riscv);
  input_flags.dynamic = 1;
  link_info.check_relocs_after_open_input = 1;
  config.has_shared = true;
  config.separate_code_flag = false;
  link_info.relro = 0;
  link_info.separate_code = 0;
  link_info.one_rosegment = 0;
  link_info.memory_seal = 0;
  link_info.error_execstack = 0;
  // Bit 0 off means "warn"; bit 1 records an explicit option and stays.
  link_info.warn_rwx_segments &= 2;
  link_info.error_rwx_segments = 0;
  link_info.warn_execstack = 2;
  // An input without a .note.GNU-stack section asks for nothing: the stack
  // is executable only on request (-z execstack, or a note that has the
  // code flag). The cross runtime's crti.o and crtn.o carry no note, and an
  // executable stack for every program that links them is an unsafe default.
  link_info.exec_stack_by_default = 0;
}

// Appends the emulation's options to the front end's two scanner tables. Both are resized with
// realloc, so they must be heap blocks, and they may move, which is why the new address goes back
// through the pointer. The counts leave out the terminators.
void riscv_add_options(int short_count, char **shortopts, int long_count, util::option **longopts) {
  static constexpr char extra_short[] = "z:P:";
  size_t short_used = static_cast<size_t>(short_count);
  *shortopts = static_cast<char *>(checked_realloc(*shortopts, short_used + sizeof extra_short));
  // The copy starts on the old terminator and brings its own: sizeof extra_short is 5, four
  // characters and the NUL. The colons make -z and -P take an argument.
  memcpy(*shortopts + short_used, extra_short, sizeof extra_short);

  size_t long_used = static_cast<size_t>(long_count);
  *longopts = static_cast<util::option *>(checked_realloc(
      *longopts, (long_used + riscv_emulation_option_count + 1) * sizeof(util::option)));
  // Copies the 18 options and the null entry that ends the table, hence the + 1 in the size above.
  memcpy(*longopts + long_used, riscv_emulation_long_options, sizeof riscv_emulation_long_options);
}

// The value after "keyword=" as an unsigned number in any base; false when
// characters follow the number.
bool parse_z_number(const char *text, uint64_t *value) {
  char *end;
  // strtoull sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
  // otherwise be taken for one of this call.
  errno = 0;
  // Base 0 lets the prefix choose the base: "4096", "0x1000" and "010000" all give 4096.
  unsigned long long v = strtoull(text, &end, 0);
  if (*end != '\0') return false;
  // The all-ones value then fails the callers' own tests: it isn't a power of two, and as a signed
  // stack size it is negative.
  if (errno == ERANGE) v = ~0ull; // no page or stack size is that large
  *value = v;
  return true;
}

bool is_power_of_two_or_zero(uint64_t v) {
  // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is zero when no
  // higher bit is set: 0x1000 & 0xfff is 0, while 0x1800 & 0x17ff is 0x1000. For 0 the subtraction
  // wraps to all ones and the AND is still 0.
  return (v & (v - 1)) == 0;
}

bool has_prefix(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Applies one -z keyword by writing link_info or config directly. Nothing goes to the emulation's
// own option record, so the four emulations can share this code. For an on/off pair the later
// keyword wins, because each one overwrites what the other stored.
void riscv_handle_z_option(const char *arg) {
  auto is = [arg](const char *keyword) { return strcmp(arg, keyword) == 0; };

  if (is("defs")) {
    link_info.unresolved_syms_in_objects = 2;
  } else if (is("undefs")) {
    link_info.unresolved_syms_in_objects = 1;
  } else if (is("muldefs")) {
    link_info.allow_multiple_definition = 1;
  } else if (has_prefix(arg, "max-page-size=")) {
    const char *text = strchr(arg, '=') + 1;
    uint64_t v;
    if (!parse_z_number(text, &v) || !is_power_of_two_or_zero(v))
      info_stderr("%F%P: invalid maximum page size `%s'\n", text);
    link_info.maxpagesize = v;
    link_info.maxpagesize_given = 1;
  } else if (has_prefix(arg, "common-page-size=")) {
    const char *text = strchr(arg, '=') + 1;
    uint64_t v;
    if (!parse_z_number(text, &v) || !is_power_of_two_or_zero(v))
      info_stderr("%F%P: invalid common page size `%s'\n", text);
    link_info.commonpagesize = v;
    link_info.commonpagesize_given = 1;
  } else if (has_prefix(arg, "stack-size=")) {
    const char *text = strchr(arg, '=') + 1;
    uint64_t v;
    if (!parse_z_number(text, &v) || static_cast<int64_t>(v) < 0)
      info_stderr("%F%P: invalid stack size `%s'\n", text);
    // An explicit zero is stored as -1, which keeps it apart from a plain 0 in the field:
    // stack-size=0 gives -1, stack-size=0x10000 gives 65536.
    link_info.stacksize = v == 0 ? -1 : static_cast<int64_t>(v);
  } else if (is("execstack")) {
    // The two flags are written as a pair so that they can't both be set, whatever the order of -z
    // execstack and -z noexecstack.
    link_info.execstack = 1;
    link_info.noexecstack = 0;
  } else if (is("noexecstack")) {
    link_info.noexecstack = 1;
    link_info.execstack = 0;
  } else if (is("unique-symbol")) {
    link_info.unique_local_symbols = 1;
  } else if (is("nounique-symbol")) {
    link_info.unique_local_symbols = 0;
  } else if (is("globalaudit")) {
    link_info.flags_1 |= DF_1_GLOBAUDIT;
  } else if (has_prefix(arg, "start-stop-gc")) {
    link_info.start_stop_gc = 1;
  } else if (has_prefix(arg, "nostart-stop-gc")) {
    link_info.start_stop_gc = 0;
  } else if (has_prefix(arg, "start-stop-visibility=")) {
    // The prefix test has already claimed the keyword, so a misspelt value gets the message below
    // with the allowed names and doesn't reach the unsupported-option branch. The numbers are the
    // ELF symbol visibilities, in which internal (1) comes before hidden (2).
    if (is("start-stop-visibility=default"))
      link_info.start_stop_visibility = 0;
    else if (is("start-stop-visibility=internal"))
      link_info.start_stop_visibility = 1;
    else if (is("start-stop-visibility=hidden"))
      link_info.start_stop_visibility = 2;
    else if (is("start-stop-visibility=protected"))
      link_info.start_stop_visibility = 3;
    else
      info_stderr("%F%P: invalid visibility in `-z %s'; must be default, internal, hidden, "
                  "or protected",
                  arg);
  } else if (is("sectionheader")) {
    config.no_section_header = false;
  } else if (is("nosectionheader")) {
    config.no_section_header = true;
  } else if (is("global")) {
    link_info.flags_1 |= DF_1_GLOBAL;
  } else if (is("initfirst")) {
    link_info.flags_1 |= DF_1_INITFIRST;
  } else if (is("interpose")) {
    link_info.flags_1 |= DF_1_INTERPOSE;
  } else if (is("loadfltr")) {
    link_info.flags_1 |= DF_1_LOADFLTR;
  } else if (is("nodefaultlib")) {
    link_info.flags_1 |= DF_1_NODEFLIB;
  } else if (is("nodelete")) {
    link_info.flags_1 |= DF_1_NODELETE;
  } else if (is("nodlopen")) {
    link_info.flags_1 |= DF_1_NOOPEN;
  } else if (is("nodump")) {
    link_info.flags_1 |= DF_1_NODUMP;
  } else if (is("now")) {
    // Immediate binding is recorded in both dynamic flag words. riscv_choose_script_variant looks
    // at the dt_flags bit, so this keyword can also change the script, and "lazy" has to clear
    // both bits to undo it.
    link_info.dt_flags |= DF_BIND_NOW;
    link_info.flags_1 |= DF_1_NOW;
  } else if (is("lazy")) {
    link_info.dt_flags &= ~DF_BIND_NOW;
    link_info.flags_1 &= ~DF_1_NOW;
  } else if (is("origin")) {
    link_info.dt_flags |= DF_ORIGIN;
    link_info.flags_1 |= DF_1_ORIGIN;
  } else if (is("unique")) {
    link_info.gnu_flags_1 |= DF_GNU_1_UNIQUE;
  } else if (is("nounique")) {
    // The complement is computed as an int; the cast cuts it to 0xfe, which clears bit 0 of the
    // 8-bit word and keeps the rest.
    link_info.gnu_flags_1 &= static_cast<uint8_t>(~DF_GNU_1_UNIQUE);
  } else if (is("combreloc")) {
    link_info.combreloc = 1;
  } else if (is("nocombreloc")) {
    link_info.combreloc = 0;
  } else if (is("nocopyreloc")) {
    link_info.nocopyreloc = 1;
  } else if (is("memory-seal")) {
    link_info.memory_seal = 1;
  } else if (is("nomemory-seal")) {
    link_info.memory_seal = 0;
  } else if (is("relro")) {
    link_info.relro = 1;
  } else if (is("norelro")) {
    link_info.relro = 0;
  } else if (is("separate-code")) {
    link_info.separate_code = 1;
  } else if (is("noseparate-code")) {
    link_info.separate_code = 0;
  } else if (is("common")) {
    link_info.elf_stt_common = 1;
  } else if (is("nocommon")) {
    link_info.elf_stt_common = 2;
  } else if (is("text")) {
    link_info.textrel_check = 2;
  } else if (is("notext") || is("textoff")) {
    link_info.textrel_check = 0;
  } else {
    queue_unsupported_option("-z %s", arg);
  }
}

// Acts on one scanned option and returns false when the code isn't one of the emulation's own.
// General settings go to the global records, RISC-V's to *options and the audit names to *lists.
// The argument comes from the scanner's util::optarg, so the call must be made before the next
// option is scanned.
bool riscv_handle_option(riscv_link_options *options, riscv_emulation_lists *lists, int code) {
  const char *arg = util::optarg;
  switch (code) {
  case OPTION_AUDIT:
    qkelf_append_to_path_list(&lists->audit, arg);
    break;
  case OPTION_GROUP:
    link_info.flags_1 |= DF_1_GROUP;
    // Takes the same value as -z defs for objects and extends it to shared libraries. A later -z
    // undefs changes the first field and leaves the second.
    link_info.unresolved_syms_in_objects = 2;
    link_info.unresolved_syms_in_shared_libs = 2;
    break;
  case OPTION_BUILD_ID:
    // The earlier value is freed and cleared first, so the last --build-id wins. Without an
    // argument the style is "sha1"; "none" leaves the pointer null and so also cancels a style
    // given earlier.
    free(build_id_option);
    build_id_option = nullptr;
    if (arg == nullptr)
      build_id_option = checked_strdup("sha1");
    else if (strcmp(arg, "none") != 0)
      build_id_option = checked_strdup(arg);
    break;
  case OPTION_PACKAGE_METADATA:
    free(package_metadata_option);
    package_metadata_option = nullptr;
    if (arg != nullptr && *arg != '\0') {
      // The undecoded length is enough room, as percent-decoding can only shorten the text: "%7B"
      // is three characters and becomes one.
      char *decoded = static_cast<char *>(checked_malloc(strlen(arg) + 1));
      decode_percent_escapes(arg, decoded);
      package_metadata_option = decoded;
    }
    break;
  case OPTION_COMPRESS_DEBUG: {
    zorv_compression_type type = zorv_compression_type_from_name(arg);
    if (type == 16) info_stderr("%F%P: invalid --compress-debug-sections option: `%s'\n", arg);
    config.compress_debug = static_cast<int32_t>(type);
    break;
  }
  case OPTION_ROSEGMENT:
    link_info.one_rosegment = 1;
    break;
  case OPTION_NO_ROSEGMENT:
    link_info.one_rosegment = 0;
    break;
  case 'P': // --depaudit
    qkelf_append_to_path_list(&lists->depaudit, arg);
    break;
  case OPTION_DISABLE_NEW_DTAGS:
    link_info.new_dtags = 0;
    break;
  case OPTION_ENABLE_NEW_DTAGS:
    link_info.new_dtags = 1;
    break;
  case OPTION_EH_FRAME_HDR:
    link_info.eh_frame_hdr_type = 1;
    break;
  case OPTION_NO_EH_FRAME_HDR:
    link_info.eh_frame_hdr_type = 0;
    break;
  case OPTION_EXCLUDE_LIBS:
    add_excluded_libs(arg);
    break;
  case OPTION_HASH_STYLE:
    // Both tables are switched off first so that the option replaces an earlier style: after
    // "sysv" and then "gnu", emit_hash is back to 0.
    link_info.emit_hash = 0;
    link_info.emit_gnu_hash = 0;
    if (strcmp(arg, "sysv") == 0) {
      link_info.emit_hash = 1;
    } else if (strcmp(arg, "gnu") == 0) {
      link_info.emit_gnu_hash = 1;
    } else if (strcmp(arg, "both") == 0) {
      link_info.emit_hash = 1;
      link_info.emit_gnu_hash = 1;
    } else {
      info_stderr("%F%P: invalid hash style `%s'\n", arg);
    }
    break;
  case OPTION_RELAX_GP:
    options->relax_gp = 1;
    break;
  case OPTION_NO_RELAX_GP:
    options->relax_gp = 0;
    break;
  case OPTION_CHECK_ULEB128:
    options->check_uleb128 = 1;
    break;
  case OPTION_NO_CHECK_ULEB128:
    options->check_uleb128 = 0;
    break;
  case 'z':
    // The code counts as handled even when the keyword is unknown, since that case is dealt with
    // inside the call.
    riscv_handle_z_option(arg);
    break;
  default:
    return false;
  }
  return true;
}

void riscv_list_options(FILE *stream) {
  fputs("  --relax-gp                  Perform GP relaxation\n", stream);
  fputs("  --no-relax-gp               Don't perform GP relaxation\n", stream);
  fputs("  --check-uleb128             Check if SUB_ULEB128 has non-zero addend\n", stream);
  fputs("  --no-check-uleb128          Don't check if SUB_ULEB128 has non-zero addend\n", stream);
}

// Whether the output is one of the four RISC-V ELF targets, the only ones
// whose link hash table the RISC-V back end may be handed settings for. A
// name test would also take "pei-riscv64-little".
bool riscv_elf_output() {
  // The test compares descriptor addresses, so a target that is merely named alike fails. A link
  // without an output file counts as no.
  const zorv *output = link_info.output_zorv;
  if (output == nullptr) return false;
  const zorv_target *t = output->target;
  return t == &riscv_elf64_vec || t == &riscv_elf32_vec || t == &riscv_elf64_be_vec ||
         t == &riscv_elf32_be_vec;
}

// Passes the emulation's option record to the back end. The target check comes first because the
// setters work on the RISC-V link hash table, which an output of another format doesn't have. The
// word size picks the setter; both byte orders share it.
void riscv_create_output_section_statements(const riscv_emulation_params &params,
                                            riscv_link_options *options) {
  if (!riscv_elf_output()) {
    info_stderr("%F%P: error: cannot change output format whilst linking %s binaries\n", "RISC-V");
    return;
  }
  if (params.elfsize == 64)
    riscv_elf64_set_link_options(&link_info, options);
  else
    riscv_elf32_set_link_options(&link_info, options);
}

void riscv_before_allocation(const riscv_emulation_lists &lists) {
  qkelf_before_allocation(lists.audit, lists.depaudit, nullptr);
  if (link_info.discard == 0) link_info.discard = 2; // compiler-local labels
  // A negative setting means that the user hasn't decided. For a final link, -1, 0 and 1 become 0
  // and 2 becomes 1; a relocatable link turns -1 into 2 and keeps other values.
  if (!relocatable_output()) {
    // Relaxation switched off by the user still does what alignment needs.
    link_info.disable_target_specific_optimizations =
        link_info.disable_target_specific_optimizations >= 2 ? 1 : 0;
  } else if (link_info.disable_target_specific_optimizations < 0) {
    // A relocatable link relaxes nothing unless --relax asked for it.
    link_info.disable_target_specific_optimizations = 2;
  }
  link_info.relax_pass = 2;
}

// Discarding unneeded .eh_frame and .stab data comes first because its result decides the argument
// of map_segments. The phase address is handed over before map_segments so that it is in place for
// the layout work there.
void riscv_after_allocation(const riscv_emulation_params &params) {
  int need_layout = 0;
  if (!relocatable_output()) {
    // The result has three cases: negative is a failure and stops the hook before segments are
    // mapped, 0 asks for nothing, and a positive value asks map_segments for a new layout. A
    // relocatable link skips the step and keeps 0.
    need_layout = zorv_elf_discard_info(link_info.output_zorv, &link_info);
    if (need_layout < 0) {
      info_stderr("%X%P: .eh_frame/.stab edit: %E\n");
      return;
    }
  }
  if (!riscv_elf_output()) {
    info_stderr("%F%P: error: cannot change output format whilst linking %s binaries\n", "RISC-V");
    return;
  }
  // The address of the phase is passed and not its current value, so the back end can follow
  // changes made during later expression evaluation.
  if (params.elfsize == 64)
    riscv_elf64_set_data_segment_phase(&link_info, qkexp_data_segment_phase());
  else
    riscv_elf32_set_data_segment_phase(&link_info, qkexp_data_segment_phase());
  map_segments(need_layout > 0);
}

const char *riscv_get_script(const riscv_emulation_params &params, int *is_file) {
  *is_file = 0;
  // The 0 in *is_file tells the caller that this is the script text itself and not a file name.
  // The variant comes from the settings at the time of the call, so option reading must be
  // finished.
  return riscv_builtin_script(params.elfsize, params.big_endian, riscv_choose_script_variant());
}

// ---------------------------------------------------------------------------
// One instantiation per emulation: the hook slots take no argument saying
// which emulation they belong to.

qk_riscv_emulation *const emulation_blocks[4] = {&qk_elf64lriscv, &qk_elf32lriscv, &qk_elf64briscv,
                                                 &qk_elf32briscv};

template <int I> struct riscv_hooks {
  static constexpr const riscv_emulation_params &params = emulation_params[I];

  static void before_plugin_all_symbols_read() {
    qkelf_before_plugin_all_symbols_read(true, false, false, false, params.elfsize, search_prefix);
  }
  static void after_open() {
    qkelf_after_open(true, false, false, false, params.elfsize, search_prefix);
  }
  static void after_allocation() { riscv_after_allocation(params); }
  static void before_allocation() { riscv_before_allocation(emulation_lists[I]); }
  static const char *get_script(int *is_file) { return riscv_get_script(params, is_file); }
  static void create_output_section_statements() {
    riscv_create_output_section_statements(params, &emulation_blocks[I]->options);
  }
  static bool handle_option(int code) {
    return riscv_handle_option(&emulation_blocks[I]->options, &emulation_lists[I], code);
  }

  // Builds the complete record as a constant. A slot may be nullptr only if its dispatcher tests
  // for that; hooks such as after_open and get_script are called without a test and must be
  // filled.
  static constexpr qk_riscv_emulation block() {
    return qk_riscv_emulation{
        .emulation =
            {
                .before_parse = riscv_before_parse,
                .syslib = qkemul_default_syslib,
                .hll = qkemul_default_hll,
                .after_parse = qkelf_after_parse,
                .before_plugin_all_symbols_read = before_plugin_all_symbols_read,
                .after_open = after_open,
                .after_check_relocs = qkemul_default_after_check_relocs,
                .before_place_orphans = qkelf_before_place_orphans,
                .after_allocation = after_allocation,
                .set_output_arch = qkelf_set_output_arch,
                .choose_target = qkemul_default_target,
                .before_allocation = before_allocation,
                .get_script = get_script,
                .emulation_name = params.emulation_name,
                .target_name = params.target_name,
                .finish = qkelf_finish,
                .create_output_section_statements = create_output_section_statements,
                .open_dynamic_archive = qkelf_open_dynamic_archive,
                .place_orphan = qkelf_place_orphan,
                .set_symbols = nullptr,
                .parse_args = nullptr,
                .add_options = riscv_add_options,
                .handle_option = handle_option,
                .unrecognized_file = nullptr,
                .list_options = riscv_list_options,
                .recognized_file = qkelf_recognized_file,
                .find_potential_libraries = nullptr,
                .new_vers_pattern = nullptr,
                .extra_map_file_text = nullptr,
                .emit_ctf_early = qkelf_emit_ctf_early,
                .acquire_strings_for_ctf = qkelf_acquire_strings_for_ctf,
                .new_dynsym_for_ctf = qkelf_new_dynsym_for_ctf,
                .print_symbol = nullptr,
            },
        .options = {.relax_gp = 1, .check_uleb128 = 0},
    };
  }
};

} // namespace

// constinit makes the compiler reject a record that can't be built at compile time, so the records
// are ready before other static data is set up. They aren't const, since handle_option writes
// their options.
constinit qk_riscv_emulation qk_elf64lriscv = riscv_hooks<0>::block();
constinit qk_riscv_emulation qk_elf32lriscv = riscv_hooks<1>::block();
constinit qk_riscv_emulation qk_elf64briscv = riscv_hooks<2>::block();
constinit qk_riscv_emulation qk_elf32briscv = riscv_hooks<3>::block();

const qk_emulation_type &elf64lriscv_emulation = qk_elf64lriscv.emulation;
const qk_emulation_type &elf32lriscv_emulation = qk_elf32lriscv.emulation;
const qk_emulation_type &elf64briscv_emulation = qk_elf64briscv.emulation;
const qk_emulation_type &elf32briscv_emulation = qk_elf32briscv.emulation;

// Finds the index by comparing addresses, so it needs one of the four records themselves and not a
// copy. The result is the live, writable entry; another emulation gives null.
riscv_emulation_lists *riscv_emulation_lists_of(const qk_emulation_type *emulation) {
  for (int i = 0; i < 4; ++i)
    if (emulation == &emulation_blocks[i]->emulation) return &emulation_lists[i];
  return nullptr;
}

// The last column is the code handle_option receives. depaudit uses 'P', so the long and the short
// form end in the same case. build-id and package-metadata may come without an argument, hence the
// null tests in their cases.
const util::option riscv_emulation_long_options[riscv_emulation_option_count + 1] = {
    {"audit", util::required_argument, nullptr, OPTION_AUDIT},
    {"Bgroup", util::no_argument, nullptr, OPTION_GROUP},
    {"build-id", util::optional_argument, nullptr, OPTION_BUILD_ID},
    {"package-metadata", util::optional_argument, nullptr, OPTION_PACKAGE_METADATA},
    {"compress-debug-sections", util::required_argument, nullptr, OPTION_COMPRESS_DEBUG},
    {"rosegment", util::no_argument, nullptr, OPTION_ROSEGMENT},
    {"no-rosegment", util::no_argument, nullptr, OPTION_NO_ROSEGMENT},
    {"depaudit", util::required_argument, nullptr, 'P'},
    {"disable-new-dtags", util::no_argument, nullptr, OPTION_DISABLE_NEW_DTAGS},
    {"enable-new-dtags", util::no_argument, nullptr, OPTION_ENABLE_NEW_DTAGS},
    {"eh-frame-hdr", util::no_argument, nullptr, OPTION_EH_FRAME_HDR},
    {"no-eh-frame-hdr", util::no_argument, nullptr, OPTION_NO_EH_FRAME_HDR},
    {"exclude-libs", util::required_argument, nullptr, OPTION_EXCLUDE_LIBS},
    {"hash-style", util::required_argument, nullptr, OPTION_HASH_STYLE},
    {"relax-gp", util::no_argument, nullptr, OPTION_RELAX_GP},
    {"no-relax-gp", util::no_argument, nullptr, OPTION_NO_RELAX_GP},
    {"check-uleb128", util::no_argument, nullptr, OPTION_CHECK_ULEB128},
    {"no-check-uleb128", util::no_argument, nullptr, OPTION_NO_CHECK_ULEB128},
    {nullptr, 0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Built-in script choice

const char *riscv_script_variant_options(riscv_script_variant variant) {
  // Indexed by the enum, so the rows must follow its order. The closing nullptr is the default
  // script, which has no options to name.
  static constexpr const char *options[riscv_script_count] = {
      "-Ur",
      "-r",
      "-N",
      "-n",
      "-pie -z combreloc -z separate-code -z relro -z now --rosegment",
      "-pie -z combreloc -z separate-code -z relro -z now",
      "-pie -z combreloc -z relro -z now",
      "-pie -z combreloc -z separate-code --rosegment",
      "-pie -z combreloc -z separate-code",
      "-pie -z combreloc",
      "-pie -z separate-code --rosegment",
      "-pie -z separate-code",
      "-pie",
      "-shared -z combreloc -z separate-code -z relro -z now --rosegment",
      "-shared -z combreloc -z separate-code -z relro -z now",
      "-shared -z combreloc -z relro -z now",
      "-shared -z combreloc -z separate-code --rosegment",
      "-shared -z combreloc -z separate-code",
      "-shared -z combreloc",
      "-shared -z separate-code --rosegment",
      "-shared -z separate-code",
      "-shared",
      "-z combreloc -z separate-code -z relro -z now",
      "-z combreloc -z relro -z now",
      "-z combreloc -z separate-code --rosegment",
      "-z combreloc -z separate-code",
      "-z combreloc",
      "-z separate-code --rosegment",
      "-z separate-code",
      nullptr,
  };
  if (variant < 0 || variant >= riscv_script_count) return nullptr;
  return options[variant];
}

// Maps the settings to one variant, testing special combinations before plain ones. The order
// matters: cr alone is also true for the combinations tested above it and would hide them if it
// were moved up.
riscv_script_variant riscv_choose_script_variant() {
  const unsigned type = link_info.output_type;
  const bool cr = link_info.combreloc;
  const bool sc = link_info.separate_code;
  const bool ro = link_info.one_rosegment;
  const bool rl = link_info.relro;
  const bool now = (link_info.dt_flags & DF_BIND_NOW) != 0;

  // The relocatable case goes first, so -r keeps its script even when -N or -n is given too.
  if (type == zorv_link_output_relocatable)
    return config.build_constructors ? riscv_script_ur : riscv_script_r;
  if (!config.text_read_only) return riscv_script_n_text;
  if (!config.magic_demand_paged) return riscv_script_n_page;

  // PIE and shared libraries have the same nine variants, in the same order.
  if (type == zorv_link_output_pie || type == zorv_link_output_shared) {
    // base is the first variant of the group and step the distance from it, so the enum's order is
    // part of this computation. With -pie -z separate-code and no combreloc the tests reach step
    // 7, and 4 + 7 is 11, riscv_script_pie_sep; for a shared library 13 + 7 is 20,
    // riscv_script_shared_sep.
    int base = type == zorv_link_output_pie ? riscv_script_pie_combreloc_sep_now_ro
                                            : riscv_script_shared_combreloc_sep_now_ro;
    int step;
    if (cr && sc && ro && now)
      step = 0;
    else if (cr && sc && now)
      step = 1;
    else if (cr && rl && now)
      step = 2;
    else if (cr && sc && ro)
      step = 3;
    else if (cr && sc)
      step = 4;
    else if (cr)
      step = 5;
    else if (sc && ro)
      step = 6;
    else if (sc)
      step = 7;
    else
      step = 8;
    return static_cast<riscv_script_variant>(base + step);
  }

  // Executables have no relro-and-now variant with --rosegment.
  if (cr && sc && now) return riscv_script_combreloc_sep_now;
  if (cr && rl && now) return riscv_script_combreloc_relro_now;
  if (cr && sc && ro) return riscv_script_combreloc_sep_ro;
  if (cr && sc) return riscv_script_combreloc_sep;
  if (cr) return riscv_script_combreloc;
  if (sc && ro) return riscv_script_sep_ro;
  if (sc) return riscv_script_sep;
  // With neither combreloc nor separate code, the relro, now and --rosegment settings make no
  // difference.
  return riscv_script_default;
}

// ---------------------------------------------------------------------------
// --exclude-libs

void add_excluded_libs(const char *list) {
  // Splits on either separator; an empty piece still makes an entry, with an empty name. New
  // entries go to the front, so "liba.a:libb.a" puts libb.a before liba.a, and both before names
  // from earlier options.
  const char *p = list;
  for (;;) {
    size_t len = strcspn(p, ",:");
    auto *entry = static_cast<excluded_lib *>(checked_malloc(sizeof(excluded_lib)));
    entry->name = static_cast<char *>(checked_malloc(len + 1));
    memcpy(entry->name, p, len);
    entry->name[len] = '\0';
    entry->next = exclude_libs_list;
    exclude_libs_list = entry;
    // The terminator is tested before p moves on; stepping over it would read beyond the string.
    if (p[len] == '\0') break;
    p += len + 1;
  }
}
