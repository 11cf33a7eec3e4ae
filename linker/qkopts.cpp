// The command line of the link editor: the option table, the parser and the
// help text built from the same table.
//
// Options are read in argument order with getopt_long_only, so a long option
// may be written with one dash or two and abbreviated as long as the
// abbreviation names one option. Options whose short letter would swallow
// their long name when written with one dash (-output is -o utput) are kept
// in a second table that is only tried with two dashes. Inputs, -l
// libraries and scripts are handed to the statement tree as they come, so
// that a script's commands land between the options around it.
#include "linker/qkopts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "demangle/demangle.h"
#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "linker/qkvers.h"
#include "objfile/core/targets.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"
#include "utility/getopt.h"
#include "utility/strutil.h"
#include "utility/thread-pool.h"

// Turns the argument vector into settings and statements: parse_args rewrites a few spellings,
// builds scanner tables from qk_option_table, then takes one option per turn of its loop. Most
// cases write at once to shared state (config, link_info, command_line, input_flags), so a later
// option usually overrides an earlier one and an input sees what was set before it. Choices that
// depend on several options wait in locals and are settled after the loop in a fixed order. The
// helpers rely on %F in a message ending the run, so code after such a report assumes the check
// passed.
int gp_size = 8;

namespace {

// Codes of the options that have no short letter. Rows that do the same
// thing share a code.
enum option_code : int {
  // The codes below count up from this one, so their order carries no meaning and a new one may go
  // anywhere before the end marker. A code needs both a table row that yields it and a case in
  // parse_args, or an emulation that takes it; otherwise it ends in the usage error.
  OPTION_DEPENDENCY_FILE = OPTION_FIRST_CODE,
  OPTION_FORCE_GROUP_ALLOCATION,
  OPTION_NO_EXPORT_DYNAMIC,
  OPTION_NON_CONTIGUOUS_REGIONS,
  OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS,
  OPTION_DISABLE_LINKER_VERSION,
  OPTION_ENABLE_LINKER_VERSION,
  OPTION_EB,
  OPTION_EL,
  OPTION_NO_DYNAMIC_LINKER,
  OPTION_IGNORE, // accepted for compatibility, no effect
  OPTION_NO_OMAGIC,
  OPTION_OUT_IMPLIB,
  OPTION_PLUGIN,
  OPTION_PLUGIN_OPT,
  OPTION_PLUGIN_SAVE_TEMPS,
  OPTION_REMAP_INPUTS_FILE,
  OPTION_REMAP_INPUTS,
  OPTION_STRIP_DISCARDED,
  OPTION_NO_STRIP_DISCARDED,
  OPTION_DEFAULT_SCRIPT,
  OPTION_REQUIRE_DEFINED,
  OPTION_UNIQUE,
  OPTION_UR,
  OPTION_DISCARD_NONE,
  OPTION_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPTION_COPY_DT_NEEDED,
  OPTION_NO_COPY_DT_NEEDED,
  OPTION_AS_NEEDED,
  OPTION_NO_AS_NEEDED,
  OPTION_ASSERT,
  OPTION_CALL_SHARED,
  OPTION_NON_SHARED,
  OPTION_NO_SYMBOLIC,
  OPTION_SYMBOLIC,
  OPTION_SYMBOLIC_FUNCTIONS,
  OPTION_CHECK_SECTIONS,
  OPTION_NO_CHECK_SECTIONS,
  OPTION_CREF,
  OPTION_DEFSYM,
  OPTION_DEMANGLE,
  OPTION_DISABLE_MULTIPLE_ABS_DEFS,
  OPTION_EMBEDDED_RELOCS,
  OPTION_FATAL_WARNINGS,
  OPTION_NO_FATAL_WARNINGS,
  OPTION_FINI,
  OPTION_FORCE_EXE_SUFFIX,
  OPTION_GC_SECTIONS,
  OPTION_NO_GC_SECTIONS,
  OPTION_PRINT_GC_SECTIONS,
  OPTION_NO_PRINT_GC_SECTIONS,
  OPTION_GC_KEEP_EXPORTED,
  OPTION_HASH_SIZE,
  OPTION_HELP,
  OPTION_INIT,
  OPTION_MAP,
  OPTION_NO_DEFINE_COMMON,
  OPTION_NO_DEMANGLE,
  OPTION_NO_KEEP_MEMORY,
  OPTION_NO_UNDEFINED,
  OPTION_ALLOW_SHLIB_UNDEFINED,
  OPTION_NO_ALLOW_SHLIB_UNDEFINED,
  OPTION_ALLOW_MULTIPLE_DEFINITION,
  OPTION_ERROR_HANDLING_SCRIPT,
  OPTION_UNDEFINED_VERSION,
  OPTION_NO_UNDEFINED_VERSION,
  OPTION_DEFAULT_SYMVER,
  OPTION_DEFAULT_IMPORTED_SYMVER,
  OPTION_NO_WARN_MISMATCH,
  OPTION_NO_WARN_SEARCH_MISMATCH,
  OPTION_NO_WHOLE_ARCHIVE,
  OPTION_NOINHIBIT_EXEC,
  OPTION_NOSTDLIB,
  OPTION_OFORMAT,
  OPTION_PRINT_OUTPUT_FORMAT,
  OPTION_PRINT_SYSROOT,
  OPTION_REDUCE_MEMORY_OVERHEADS,
  OPTION_MAX_CACHE_SIZE,
  OPTION_RELAX,
  OPTION_NO_RELAX,
  OPTION_RETAIN_SYMBOLS_FILE,
  OPTION_RPATH,
  OPTION_RPATH_LINK,
  OPTION_SHARED,
  OPTION_PIE,
  OPTION_NO_PIE,
  OPTION_SORT_COMMON,
  OPTION_SORT_SECTION,
  OPTION_SECTION_ORDERING_FILE,
  OPTION_SPARE_DYNAMIC_TAGS,
  OPTION_SPLIT_BY_FILE,
  OPTION_SPLIT_BY_RELOC,
  OPTION_STATS,
  OPTION_TARGET_HELP,
  OPTION_TASK_LINK,
  OPTION_TRADITIONAL_FORMAT,
  OPTION_SECTION_START,
  OPTION_IMAGE_BASE,
  OPTION_TBSS,
  OPTION_TDATA,
  OPTION_TTEXT,
  OPTION_TTEXT_SEGMENT,
  OPTION_TRODATA_SEGMENT,
  OPTION_TLDATA_SEGMENT,
  OPTION_UNRESOLVED_SYMBOLS,
  OPTION_VERBOSE,
  OPTION_VERSION_SCRIPT,
  OPTION_VERSION_EXPORTS_SECTION,
  OPTION_DYNAMIC_LIST_DATA,
  OPTION_DYNAMIC_LIST_CPP_NEW,
  OPTION_DYNAMIC_LIST_CPP_TYPEINFO,
  OPTION_DYNAMIC_LIST,
  OPTION_EXPORT_DYNAMIC_SYMBOL,
  OPTION_EXPORT_DYNAMIC_SYMBOL_LIST,
  OPTION_WARN_COMMON,
  OPTION_WARN_CONSTRUCTORS,
  OPTION_ERROR_EXECSTACK,
  OPTION_NO_ERROR_EXECSTACK,
  OPTION_WARN_EXECSTACK_OBJECTS,
  OPTION_WARN_EXECSTACK,
  OPTION_NO_WARN_EXECSTACK,
  OPTION_ERROR_RWX_SEGMENTS,
  OPTION_NO_ERROR_RWX_SEGMENTS,
  OPTION_WARN_RWX_SEGMENTS,
  OPTION_NO_WARN_RWX_SEGMENTS,
  OPTION_WARN_MULTIPLE_GP,
  OPTION_WARN_ONCE,
  OPTION_WARN_SECTION_ALIGN,
  OPTION_WARN_TEXTREL,
  OPTION_WARN_ALTERNATE_EM,
  OPTION_WARN_UNRESOLVED_SYMBOLS,
  OPTION_ERROR_UNRESOLVED_SYMBOLS,
  OPTION_WHOLE_ARCHIVE,
  OPTION_WRAP,
  OPTION_IGNORE_UNRESOLVED_SYMBOL,
  OPTION_PUSH_STATE,
  OPTION_POP_STATE,
  OPTION_PRINT_MEMORY_USAGE,
  OPTION_ORPHAN_HANDLING,
  OPTION_PRINT_MAP_DISCARDED,
  OPTION_NO_PRINT_MAP_DISCARDED,
  OPTION_PRINT_MAP_LOCALS,
  OPTION_NO_PRINT_MAP_LOCALS,
  OPTION_CTF_VARIABLES,
  OPTION_NO_CTF_VARIABLES,
  OPTION_CTF_SHARE_TYPES,
  OPTION_THREADS,
  OPTION_NO_THREADS,
  // One past the last real code, which is why the assertion below subtracts 1. It has to stay
  // last: a code added after it would escape the range check and could meet a code of an
  // emulation.
  OPTION_END_OF_CODES,
};
static_assert(OPTION_END_OF_CODES - 1 <= OPTION_LAST_CODE,
              "long-only option codes must stay below the emulations' codes");

// Short names for the scanner's own values keep the table rows readable. They must stay the
// scanner's values, because build_tables copies has_arg straight into the util::option entries.
constexpr int no_arg = util::no_argument;
constexpr int req_arg = util::required_argument;
constexpr int opt_arg = util::optional_argument;

// The help texts' continuation lines start at column 32.
#define CONTINUED "\n                                "

} // namespace

// Each row gives the long name, argument kind, flag, code, short letter, argument name, help text
// and dash form. Row order matters for the help: a row without a text is listed with the nearest
// row above that has one. EXACTLY_TWO_DASHES also decides which scanner table the name enters,
// while the other forms differ only in how they are shown. A name such as threads=N is met as an
// abbreviation, since --threads=4 is compared only up to its equals sign.
constexpr qk_option qk_option_table[qk_option_count] = {
    {nullptr, req_arg, nullptr, 'a', 'a', "KEYWORD",
     "Shared library control for HP/UX compatibility", ONE_DASH},
    {"architecture", req_arg, nullptr, 'A', 'A', "ARCH", "Set architecture", EXACTLY_TWO_DASHES},
    {"format", req_arg, nullptr, 'b', 'b', "TARGET", "Specify target for following input files",
     EXACTLY_TWO_DASHES},
    {"mri-script", req_arg, nullptr, 'c', 'c', "FILE", "Read MRI format linker script",
     EXACTLY_TWO_DASHES},
    {"dc", no_arg, nullptr, 'd', 'd', nullptr, "Force common symbols to be defined", ONE_DASH},
    {"dp", no_arg, nullptr, 'd', 0, nullptr, nullptr, ONE_DASH},
    {"dependency-file", req_arg, nullptr, OPTION_DEPENDENCY_FILE, 0, "FILE",
     "Write dependency file", TWO_DASHES},
    {"force-group-allocation", no_arg, nullptr, OPTION_FORCE_GROUP_ALLOCATION, 0, nullptr,
     "Force group members out of groups", TWO_DASHES},
    {"entry", req_arg, nullptr, 'e', 'e', "ADDRESS", "Set start address", TWO_DASHES},
    {"export-dynamic", no_arg, nullptr, 'E', 'E', nullptr, "Export all dynamic symbols",
     TWO_DASHES},
    {"no-export-dynamic", no_arg, nullptr, OPTION_NO_EXPORT_DYNAMIC, 0, nullptr,
     "Undo the effect of --export-dynamic", TWO_DASHES},
    {"enable-non-contiguous-regions", no_arg, nullptr, OPTION_NON_CONTIGUOUS_REGIONS, 0, nullptr,
     "Enable support of non-contiguous memory regions", TWO_DASHES},
    {"enable-non-contiguous-regions-warnings", no_arg, nullptr,
     OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS, 0, nullptr,
     "Enable warnings when --enable-non-contiguous-regions may cause unexpected behaviour",
     TWO_DASHES},
    {"disable-linker-version", no_arg, nullptr, OPTION_DISABLE_LINKER_VERSION, 0, nullptr,
     "Disable the LINKER_VERSION linker script directive", TWO_DASHES},
    {"enable-linker-version", no_arg, nullptr, OPTION_ENABLE_LINKER_VERSION, 0, nullptr,
     "Enable the LINKER_VERSION linker script directive", TWO_DASHES},
    {"EB", no_arg, nullptr, OPTION_EB, 0, nullptr, "Link big-endian objects", ONE_DASH},
    {"EL", no_arg, nullptr, OPTION_EL, 0, nullptr, "Link little-endian objects", ONE_DASH},
    {"auxiliary", req_arg, nullptr, 'f', 'f', "SHLIB",
     "Auxiliary filter for shared object symbol table", TWO_DASHES},
    {"filter", req_arg, nullptr, 'F', 'F', "SHLIB", "Filter for shared object symbol table",
     TWO_DASHES},
    {nullptr, no_arg, nullptr, 'g', 'g', nullptr, "Ignored", ONE_DASH},
    {"gpsize", req_arg, nullptr, 'G', 'G', "SIZE", "Small data size (if no size, same as --shared)",
     TWO_DASHES},
    {"soname", req_arg, nullptr, 'h', 'h', "FILENAME", "Set internal name of shared library",
     ONE_DASH},
    {"dynamic-linker", req_arg, nullptr, 'I', 'I', "PROGRAM",
     "Set PROGRAM as the dynamic linker to use", TWO_DASHES},
    {"no-dynamic-linker", no_arg, nullptr, OPTION_NO_DYNAMIC_LINKER, 0, nullptr,
     "Produce an executable with no program interpreter header", TWO_DASHES},
    {"library", req_arg, nullptr, 'l', 'l', "LIBNAME", "Search for library LIBNAME", TWO_DASHES},
    {"library-path", req_arg, nullptr, 'L', 'L', "DIRECTORY",
     "Add DIRECTORY to library search path", TWO_DASHES},
    {"sysroot=<DIRECTORY>", req_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Override the default sysroot location", TWO_DASHES},
    {nullptr, req_arg, nullptr, 'm', 'm', "EMULATION", "Set emulation", ONE_DASH},
    {"print-map", no_arg, nullptr, 'M', 'M', nullptr, "Print map file on standard output",
     TWO_DASHES},
    {"nmagic", no_arg, nullptr, 'n', 'n', nullptr, "Do not page align data", TWO_DASHES},
    {"omagic", no_arg, nullptr, 'N', 'N', nullptr,
     "Do not page align data, do not make text readonly", EXACTLY_TWO_DASHES},
    {"no-omagic", no_arg, nullptr, OPTION_NO_OMAGIC, 0, nullptr,
     "Page align data, make text readonly", EXACTLY_TWO_DASHES},
    {"output", req_arg, nullptr, 'o', 'o', "FILE", "Set output file name", EXACTLY_TWO_DASHES},
    {nullptr, req_arg, nullptr, 'O', 'O', nullptr, "Optimize output file", ONE_DASH},
    {"out-implib", req_arg, nullptr, OPTION_OUT_IMPLIB, 0, "FILE", "Generate import library",
     TWO_DASHES},
    {"plugin", req_arg, nullptr, OPTION_PLUGIN, 0, "PLUGIN", "Load named plugin", ONE_DASH},
    {"plugin-opt", req_arg, nullptr, OPTION_PLUGIN_OPT, 0, "ARG", "Send arg to last-loaded plugin",
     ONE_DASH},
    {"plugin-save-temps", no_arg, nullptr, OPTION_PLUGIN_SAVE_TEMPS, 0, nullptr,
     "Store plugin intermediate files permanently", ONE_DASH},
    {"flto", opt_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Ignored for vorn LTO option compatibility", ONE_DASH},
    {"flto-partition=", req_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Ignored for vorn LTO option compatibility", ONE_DASH},
    {"fuse-qk=", req_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Ignored for vorn linker option compatibility", ONE_DASH},
    {"map-whole-files", opt_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Ignored for zarnet option compatibility", TWO_DASHES},
    {"no-map-whole-files", opt_arg, nullptr, OPTION_IGNORE, 0, nullptr,
     "Ignored for zarnet option compatibility", TWO_DASHES},
    {"Qy", no_arg, nullptr, OPTION_IGNORE, 0, nullptr, "Ignored for SVR4 compatibility", ONE_DASH},
    {"emit-relocs", no_arg, nullptr, 'q', 'q', nullptr, "Generate relocations in final output",
     TWO_DASHES},
    {"relocatable", no_arg, nullptr, 'r', 'r', nullptr, "Generate relocatable output", TWO_DASHES},
    {nullptr, no_arg, nullptr, 'i', 'i', nullptr, nullptr, ONE_DASH},
    {"just-symbols", req_arg, nullptr, 'R', 'R', "FILE",
     "Just link symbols (if directory, same as --rpath)", TWO_DASHES},
    {"remap-inputs-file", req_arg, nullptr, OPTION_REMAP_INPUTS_FILE, 0, "FILE",
     "Provide a FILE containing input remapings", TWO_DASHES},
    {"remap-inputs", req_arg, nullptr, OPTION_REMAP_INPUTS, 0, "PATTERN=FILE",
     "Remap input files matching PATTERN to FILE", TWO_DASHES},
    {"strip-all", no_arg, nullptr, 's', 's', nullptr, "Strip all symbols", TWO_DASHES},
    {"strip-debug", no_arg, nullptr, 'S', 'S', nullptr, "Strip debugging symbols", TWO_DASHES},
    {"strip-discarded", no_arg, nullptr, OPTION_STRIP_DISCARDED, 0, nullptr,
     "Strip symbols in discarded sections", TWO_DASHES},
    {"no-strip-discarded", no_arg, nullptr, OPTION_NO_STRIP_DISCARDED, 0, nullptr,
     "Do not strip symbols in discarded sections", TWO_DASHES},
    {"trace", no_arg, nullptr, 't', 't', nullptr, "Trace file opens", TWO_DASHES},
    {"script", req_arg, nullptr, 'T', 'T', "FILE", "Read linker script", TWO_DASHES},
    {"default-script", req_arg, nullptr, OPTION_DEFAULT_SCRIPT, 0, "FILE",
     "Read default linker script", TWO_DASHES},
    {"dT", req_arg, nullptr, OPTION_DEFAULT_SCRIPT, 0, nullptr, nullptr, ONE_DASH},
    {"undefined", req_arg, nullptr, 'u', 'u', "SYMBOL", "Start with undefined reference to SYMBOL",
     TWO_DASHES},
    {"require-defined", req_arg, nullptr, OPTION_REQUIRE_DEFINED, 0, "SYMBOL",
     "Require SYMBOL be defined in the final output", TWO_DASHES},
    {"unique", opt_arg, nullptr, OPTION_UNIQUE, 0, "[=SECTION]",
     "Don't merge input [SECTION | orphan] sections", TWO_DASHES},
    {"Ur", no_arg, nullptr, OPTION_UR, 0, nullptr, "Build global constructor/destructor tables",
     ONE_DASH},
    {"version", no_arg, nullptr, 'v', 'v', nullptr, "Print version information", TWO_DASHES},
    {nullptr, no_arg, nullptr, 'V', 'V', nullptr, "Print version and emulation information",
     ONE_DASH},
    {"discard-all", no_arg, nullptr, 'x', 'x', nullptr, "Discard all local symbols", TWO_DASHES},
    {"discard-locals", no_arg, nullptr, 'X', 'X', nullptr,
     "Discard temporary local symbols (default)", TWO_DASHES},
    {"discard-none", no_arg, nullptr, OPTION_DISCARD_NONE, 0, nullptr,
     "Don't discard any local symbols", TWO_DASHES},
    {"trace-symbol", req_arg, nullptr, 'y', 'y', "SYMBOL", "Trace mentions of SYMBOL", TWO_DASHES},
    {nullptr, req_arg, nullptr, 'Y', 'Y', "PATH", "Default search path for Solaris compatibility",
     ONE_DASH},
    {"start-group", no_arg, nullptr, '(', '(', nullptr, "Start a group", TWO_DASHES},
    {"end-group", no_arg, nullptr, ')', ')', nullptr, "End a group", TWO_DASHES},
    {"accept-unknown-input-arch", no_arg, nullptr, OPTION_ACCEPT_UNKNOWN_INPUT_ARCH, 0, nullptr,
     "Accept input files whose architecture cannot be determined", TWO_DASHES},
    {"no-accept-unknown-input-arch", no_arg, nullptr, OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH, 0,
     nullptr, "Reject input files whose architecture is unknown", TWO_DASHES},
    {"add-needed", no_arg, nullptr, OPTION_COPY_DT_NEEDED, 0, nullptr, nullptr, NO_HELP},
    {"no-add-needed", no_arg, nullptr, OPTION_NO_COPY_DT_NEEDED, 0, nullptr, nullptr, NO_HELP},
    {"as-needed", no_arg, nullptr, OPTION_AS_NEEDED, 0, nullptr,
     "Only set DT_NEEDED for following dynamic libs if used", TWO_DASHES},
    {"no-as-needed", no_arg, nullptr, OPTION_NO_AS_NEEDED, 0, nullptr,
     "Always set DT_NEEDED for dynamic libraries mentioned on" CONTINUED "the command line",
     TWO_DASHES},
    {"assert", req_arg, nullptr, OPTION_ASSERT, 0, "KEYWORD", "Ignored for SunOS compatibility",
     ONE_DASH},
    {"Bdynamic", no_arg, nullptr, OPTION_CALL_SHARED, 0, nullptr, "Link against shared libraries",
     ONE_DASH},
    {"dy", no_arg, nullptr, OPTION_CALL_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"call_shared", no_arg, nullptr, OPTION_CALL_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"Bstatic", no_arg, nullptr, OPTION_NON_SHARED, 0, nullptr,
     "Do not link against shared libraries", ONE_DASH},
    {"dn", no_arg, nullptr, OPTION_NON_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"non_shared", no_arg, nullptr, OPTION_NON_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"static", no_arg, nullptr, OPTION_NON_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"Bno-symbolic", no_arg, nullptr, OPTION_NO_SYMBOLIC, 0, nullptr,
     "Don't bind global references locally", ONE_DASH},
    {"Bsymbolic", no_arg, nullptr, OPTION_SYMBOLIC, 0, nullptr, "Bind global references locally",
     ONE_DASH},
    {"Bsymbolic-functions", no_arg, nullptr, OPTION_SYMBOLIC_FUNCTIONS, 0, nullptr,
     "Bind global function references locally", ONE_DASH},
    {"check-sections", no_arg, nullptr, OPTION_CHECK_SECTIONS, 0, nullptr,
     "Check section addresses for overlaps (default)", TWO_DASHES},
    {"no-check-sections", no_arg, nullptr, OPTION_NO_CHECK_SECTIONS, 0, nullptr,
     "Do not check section addresses for overlaps", TWO_DASHES},
    {"copy-dt-needed-entries", no_arg, nullptr, OPTION_COPY_DT_NEEDED, 0, nullptr,
     "Copy DT_NEEDED links mentioned inside DSOs that follow", TWO_DASHES},
    {"no-copy-dt-needed-entries", no_arg, nullptr, OPTION_NO_COPY_DT_NEEDED, 0, nullptr,
     "Do not copy DT_NEEDED links mentioned inside DSOs that follow", TWO_DASHES},
    {"cref", no_arg, nullptr, OPTION_CREF, 0, nullptr, "Output cross reference table", TWO_DASHES},
    {"defsym", req_arg, nullptr, OPTION_DEFSYM, 0, "SYMBOL=EXPRESSION", "Define a symbol",
     TWO_DASHES},
    {"demangle", opt_arg, nullptr, OPTION_DEMANGLE, 0, "[=STYLE]",
     "Demangle symbol names [using STYLE]", TWO_DASHES},
    {"disable-multiple-abs-defs", no_arg, nullptr, OPTION_DISABLE_MULTIPLE_ABS_DEFS, 0, nullptr,
     "Do not allow multiple definitions with symbols included" CONTINUED
     "in filename invoked by -R or --just-symbols",
     TWO_DASHES},
    {"embedded-relocs", no_arg, nullptr, OPTION_EMBEDDED_RELOCS, 0, nullptr,
     "Generate embedded relocs", TWO_DASHES},
    {"fatal-warnings", no_arg, nullptr, OPTION_FATAL_WARNINGS, 0, nullptr,
     "Treat warnings as errors", TWO_DASHES},
    {"no-fatal-warnings", no_arg, nullptr, OPTION_NO_FATAL_WARNINGS, 0, nullptr,
     "Do not treat warnings as errors (default)", TWO_DASHES},
    {"fini", req_arg, nullptr, OPTION_FINI, 0, "SYMBOL", "Call SYMBOL at unload-time", ONE_DASH},
    {"force-exe-suffix", no_arg, nullptr, OPTION_FORCE_EXE_SUFFIX, 0, nullptr,
     "Force generation of file with .exe suffix", TWO_DASHES},
    {"gc-sections", no_arg, nullptr, OPTION_GC_SECTIONS, 0, nullptr,
     "Remove unused sections (on some targets)", TWO_DASHES},
    {"no-gc-sections", no_arg, nullptr, OPTION_NO_GC_SECTIONS, 0, nullptr,
     "Don't remove unused sections (default)", TWO_DASHES},
    {"print-gc-sections", no_arg, nullptr, OPTION_PRINT_GC_SECTIONS, 0, nullptr,
     "List removed unused sections on stderr", TWO_DASHES},
    {"no-print-gc-sections", no_arg, nullptr, OPTION_NO_PRINT_GC_SECTIONS, 0, nullptr,
     "Do not list removed unused sections", TWO_DASHES},
    {"gc-keep-exported", no_arg, nullptr, OPTION_GC_KEEP_EXPORTED, 0, nullptr,
     "Keep exported symbols when removing unused sections", TWO_DASHES},
    {"hash-size=<NUMBER>", req_arg, nullptr, OPTION_HASH_SIZE, 0, nullptr,
     "Set default hash table size close to <NUMBER>", TWO_DASHES},
    {"help", no_arg, nullptr, OPTION_HELP, 0, nullptr, "Print option help", TWO_DASHES},
    {"init", req_arg, nullptr, OPTION_INIT, 0, "SYMBOL", "Call SYMBOL at load-time", ONE_DASH},
    {"Map", req_arg, nullptr, OPTION_MAP, 0, "FILE/DIR",
     "Write a linker map to FILE or DIR/<outputname>.map", ONE_DASH},
    {"no-define-common", no_arg, nullptr, OPTION_NO_DEFINE_COMMON, 0, nullptr,
     "Do not define Common storage", TWO_DASHES},
    {"no-demangle", no_arg, nullptr, OPTION_NO_DEMANGLE, 0, nullptr, "Do not demangle symbol names",
     TWO_DASHES},
    {"no-keep-memory", no_arg, nullptr, OPTION_NO_KEEP_MEMORY, 0, nullptr,
     "Use less memory and more disk I/O", TWO_DASHES},
    {"no-undefined", no_arg, nullptr, OPTION_NO_UNDEFINED, 0, nullptr,
     "Do not allow unresolved references in object files", TWO_DASHES},
    {"no-warnings", no_arg, nullptr, 'w', 'w', nullptr,
     "Do not display any warning or error messages", TWO_DASHES},
    {"allow-shlib-undefined", no_arg, nullptr, OPTION_ALLOW_SHLIB_UNDEFINED, 0, nullptr,
     "Allow unresolved references in shared libraries", TWO_DASHES},
    {"no-allow-shlib-undefined", no_arg, nullptr, OPTION_NO_ALLOW_SHLIB_UNDEFINED, 0, nullptr,
     "Do not allow unresolved references in shared libs", TWO_DASHES},
    {"allow-multiple-definition", no_arg, nullptr, OPTION_ALLOW_MULTIPLE_DEFINITION, 0, nullptr,
     "Allow multiple definitions", TWO_DASHES},
    {"error-handling-script", req_arg, nullptr, OPTION_ERROR_HANDLING_SCRIPT, 0, "SCRIPT",
     "Provide a script to help with undefined symbol errors", TWO_DASHES},
    {"undefined-version", no_arg, nullptr, OPTION_UNDEFINED_VERSION, 0, nullptr,
     "Allow undefined version", EXACTLY_TWO_DASHES},
    {"no-undefined-version", no_arg, nullptr, OPTION_NO_UNDEFINED_VERSION, 0, nullptr,
     "Disallow undefined version", TWO_DASHES},
    {"default-symver", no_arg, nullptr, OPTION_DEFAULT_SYMVER, 0, nullptr,
     "Create default symbol version", TWO_DASHES},
    {"default-imported-symver", no_arg, nullptr, OPTION_DEFAULT_IMPORTED_SYMVER, 0, nullptr,
     "Create default symbol version for imported symbols", TWO_DASHES},
    {"no-warn-mismatch", no_arg, nullptr, OPTION_NO_WARN_MISMATCH, 0, nullptr,
     "Don't warn about mismatched input files", TWO_DASHES},
    {"no-warn-search-mismatch", no_arg, nullptr, OPTION_NO_WARN_SEARCH_MISMATCH, 0, nullptr,
     "Don't warn on finding an incompatible library", TWO_DASHES},
    {"no-whole-archive", no_arg, nullptr, OPTION_NO_WHOLE_ARCHIVE, 0, nullptr,
     "Turn off --whole-archive", TWO_DASHES},
    {"noinhibit-exec", no_arg, nullptr, OPTION_NOINHIBIT_EXEC, 0, nullptr,
     "Create an output file even if errors occur", TWO_DASHES},
    {"noinhibit_exec", no_arg, nullptr, OPTION_NOINHIBIT_EXEC, 0, nullptr, nullptr, NO_HELP},
    {"nostdlib", no_arg, nullptr, OPTION_NOSTDLIB, 0, nullptr,
     "Only use library directories specified on" CONTINUED "the command line", ONE_DASH},
    {"oformat", req_arg, nullptr, OPTION_OFORMAT, 0, "TARGET", "Specify target of output file",
     EXACTLY_TWO_DASHES},
    {"print-output-format", no_arg, nullptr, OPTION_PRINT_OUTPUT_FORMAT, 0, nullptr,
     "Print default output format", TWO_DASHES},
    {"print-sysroot", no_arg, nullptr, OPTION_PRINT_SYSROOT, 0, nullptr, "Print current sysroot",
     TWO_DASHES},
    {"qmagic", no_arg, nullptr, OPTION_IGNORE, 0, nullptr, "Ignored for Linux compatibility",
     ONE_DASH},
    {"reduce-memory-overheads", no_arg, nullptr, OPTION_REDUCE_MEMORY_OVERHEADS, 0, nullptr,
     "Reduce memory overheads, possibly taking much longer", TWO_DASHES},
    {"max-cache-size=SIZE", req_arg, nullptr, OPTION_MAX_CACHE_SIZE, 0, nullptr,
     "Set the maximum cache size to SIZE bytes", TWO_DASHES},
    {"relax", no_arg, nullptr, OPTION_RELAX, 0, nullptr,
     "Reduce code size by using target specific optimizations", TWO_DASHES},
    {"no-relax", no_arg, nullptr, OPTION_NO_RELAX, 0, nullptr,
     "Do not use relaxation techniques to reduce code size", TWO_DASHES},
    {"retain-symbols-file", req_arg, nullptr, OPTION_RETAIN_SYMBOLS_FILE, 0, "FILE",
     "Keep only symbols listed in FILE", TWO_DASHES},
    {"rpath", req_arg, nullptr, OPTION_RPATH, 0, "PATH", "Set runtime shared library search path",
     ONE_DASH},
    {"rpath-link", req_arg, nullptr, OPTION_RPATH_LINK, 0, "PATH",
     "Set link time shared library search path", ONE_DASH},
    {"shared", no_arg, nullptr, OPTION_SHARED, 0, nullptr, "Create a shared library", ONE_DASH},
    {"Bshareable", no_arg, nullptr, OPTION_SHARED, 0, nullptr, nullptr, ONE_DASH},
    {"pie", no_arg, nullptr, OPTION_PIE, 0, nullptr, "Create a position independent executable",
     ONE_DASH},
    {"pic-executable", no_arg, nullptr, OPTION_PIE, 0, nullptr, nullptr, TWO_DASHES},
    {"no-pie", no_arg, nullptr, OPTION_NO_PIE, 0, nullptr,
     "Create a position dependent executable (default)", ONE_DASH},
    {"sort-common", opt_arg, nullptr, OPTION_SORT_COMMON, 0, "[=ascending|descending]",
     "Sort common symbols by alignment [in specified order]", TWO_DASHES},
    {"sort_common", no_arg, nullptr, OPTION_SORT_COMMON, 0, nullptr, nullptr, NO_HELP},
    {"sort-section", req_arg, nullptr, OPTION_SORT_SECTION, 0, "name|alignment",
     "Sort sections by name or maximum alignment", TWO_DASHES},
    {"section-ordering-file", req_arg, nullptr, OPTION_SECTION_ORDERING_FILE, 0, "FILE",
     "Sort sections by statements in FILE", TWO_DASHES},
    {"spare-dynamic-tags", req_arg, nullptr, OPTION_SPARE_DYNAMIC_TAGS, 0, "COUNT",
     "How many tags to reserve in .dynamic section", TWO_DASHES},
    {"split-by-file", opt_arg, nullptr, OPTION_SPLIT_BY_FILE, 0, "[=SIZE]",
     "Split output sections every SIZE octets", TWO_DASHES},
    {"split-by-reloc", opt_arg, nullptr, OPTION_SPLIT_BY_RELOC, 0, "[=COUNT]",
     "Split output sections every COUNT relocs", TWO_DASHES},
    {"stats", no_arg, nullptr, OPTION_STATS, 0, nullptr, "Print memory usage statistics",
     TWO_DASHES},
    {"target-help", no_arg, nullptr, OPTION_TARGET_HELP, 0, nullptr,
     "Display target specific options", TWO_DASHES},
    {"task-link", req_arg, nullptr, OPTION_TASK_LINK, 0, "SYMBOL", "Do task level linking",
     TWO_DASHES},
    {"traditional-format", no_arg, nullptr, OPTION_TRADITIONAL_FORMAT, 0, nullptr,
     "Use same format as native linker", TWO_DASHES},
    {"section-start", req_arg, nullptr, OPTION_SECTION_START, 0, "SECTION=ADDRESS",
     "Set address of named section", TWO_DASHES},
    {"image-base", req_arg, nullptr, OPTION_IMAGE_BASE, 0, "ADDRESS", "Set image base address",
     TWO_DASHES},
    {"Tbss", req_arg, nullptr, OPTION_TBSS, 0, "ADDRESS", "Set address of .bss section", ONE_DASH},
    {"Tdata", req_arg, nullptr, OPTION_TDATA, 0, "ADDRESS", "Set address of .data section",
     ONE_DASH},
    {"Ttext", req_arg, nullptr, OPTION_TTEXT, 0, "ADDRESS", "Set address of .text section",
     ONE_DASH},
    {"Ttext-segment", req_arg, nullptr, OPTION_TTEXT_SEGMENT, 0, "ADDRESS",
     "Set address of text segment", ONE_DASH},
    {"Trodata-segment", req_arg, nullptr, OPTION_TRODATA_SEGMENT, 0, "ADDRESS",
     "Set address of rodata segment", ONE_DASH},
    {"Tldata-segment", req_arg, nullptr, OPTION_TLDATA_SEGMENT, 0, "ADDRESS",
     "Set address of ldata segment", ONE_DASH},
    {"unresolved-symbols=<method>", req_arg, nullptr, OPTION_UNRESOLVED_SYMBOLS, 0, nullptr,
     "How to handle unresolved symbols.  <method> is:" CONTINUED
     "ignore-all, report-all, ignore-in-object-files," CONTINUED "ignore-in-shared-libs",
     TWO_DASHES},
    {"verbose", opt_arg, nullptr, OPTION_VERBOSE, 0, "[=NUMBER]",
     "Output lots of information during link", TWO_DASHES},
    {"dll-verbose", no_arg, nullptr, OPTION_VERBOSE, 0, nullptr, nullptr, NO_HELP},
    {"version-script", req_arg, nullptr, OPTION_VERSION_SCRIPT, 0, "FILE",
     "Read version information script", TWO_DASHES},
    {"version-exports-section", req_arg, nullptr, OPTION_VERSION_EXPORTS_SECTION, 0, "SYMBOL",
     "Take export symbols list from .exports, using" CONTINUED "SYMBOL as the version.",
     TWO_DASHES},
    {"dynamic-list-data", no_arg, nullptr, OPTION_DYNAMIC_LIST_DATA, 0, nullptr,
     "Add data symbols to dynamic list", TWO_DASHES},
    {"dynamic-list-cpp-new", no_arg, nullptr, OPTION_DYNAMIC_LIST_CPP_NEW, 0, nullptr,
     "Use C++ operator new/delete dynamic list", TWO_DASHES},
    {"dynamic-list-cpp-typeinfo", no_arg, nullptr, OPTION_DYNAMIC_LIST_CPP_TYPEINFO, 0, nullptr,
     "Use C++ typeinfo dynamic list", TWO_DASHES},
    {"dynamic-list", req_arg, nullptr, OPTION_DYNAMIC_LIST, 0, "FILE", "Read dynamic list",
     TWO_DASHES},
    {"export-dynamic-symbol", req_arg, nullptr, OPTION_EXPORT_DYNAMIC_SYMBOL, 0, "SYMBOL",
     "Export the specified symbol", EXACTLY_TWO_DASHES},
    {"export-dynamic-symbol-list", req_arg, nullptr, OPTION_EXPORT_DYNAMIC_SYMBOL_LIST, 0, "FILE",
     "Read export dynamic symbol list", EXACTLY_TWO_DASHES},
    {"warn-common", no_arg, nullptr, OPTION_WARN_COMMON, 0, nullptr,
     "Warn about duplicate common symbols", TWO_DASHES},
    {"warn-constructors", no_arg, nullptr, OPTION_WARN_CONSTRUCTORS, 0, nullptr,
     "Warn if global constructors/destructors are seen", TWO_DASHES},
    {"error-execstack", no_arg, nullptr, OPTION_ERROR_EXECSTACK, 0, nullptr, nullptr, TWO_DASHES},
    {"no-error-execstack", no_arg, nullptr, OPTION_NO_ERROR_EXECSTACK, 0, nullptr, nullptr,
     TWO_DASHES},
    {"warn-execstack-objects", no_arg, nullptr, OPTION_WARN_EXECSTACK_OBJECTS, 0, nullptr, nullptr,
     TWO_DASHES},
    {"warn-execstack", no_arg, nullptr, OPTION_WARN_EXECSTACK, 0, nullptr, nullptr, TWO_DASHES},
    {"no-warn-execstack", no_arg, nullptr, OPTION_NO_WARN_EXECSTACK, 0, nullptr, nullptr,
     TWO_DASHES},
    {"error-rwx-segments", no_arg, nullptr, OPTION_ERROR_RWX_SEGMENTS, 0, nullptr, nullptr,
     TWO_DASHES},
    {"no-error-rwx-segments", no_arg, nullptr, OPTION_NO_ERROR_RWX_SEGMENTS, 0, nullptr, nullptr,
     TWO_DASHES},
    {"warn-rwx-segments", no_arg, nullptr, OPTION_WARN_RWX_SEGMENTS, 0, nullptr, nullptr,
     TWO_DASHES},
    {"no-warn-rwx-segments", no_arg, nullptr, OPTION_NO_WARN_RWX_SEGMENTS, 0, nullptr, nullptr,
     TWO_DASHES},
    {"warn-multiple-gp", no_arg, nullptr, OPTION_WARN_MULTIPLE_GP, 0, nullptr,
     "Warn if the multiple GP values are used", TWO_DASHES},
    {"warn-once", no_arg, nullptr, OPTION_WARN_ONCE, 0, nullptr,
     "Warn only once per undefined symbol", TWO_DASHES},
    {"warn-section-align", no_arg, nullptr, OPTION_WARN_SECTION_ALIGN, 0, nullptr,
     "Warn if start of section changes due to alignment", TWO_DASHES},
    {"warn-textrel", no_arg, nullptr, OPTION_WARN_TEXTREL, 0, nullptr,
     "Warn if output has DT_TEXTREL", TWO_DASHES},
    {"warn-shared-textrel", no_arg, nullptr, OPTION_WARN_TEXTREL, 0, nullptr, nullptr, NO_HELP},
    {"warn-alternate-em", no_arg, nullptr, OPTION_WARN_ALTERNATE_EM, 0, nullptr,
     "Warn if an object has alternate ELF machine code", TWO_DASHES},
    {"warn-unresolved-symbols", no_arg, nullptr, OPTION_WARN_UNRESOLVED_SYMBOLS, 0, nullptr,
     "Report unresolved symbols as warnings", TWO_DASHES},
    {"error-unresolved-symbols", no_arg, nullptr, OPTION_ERROR_UNRESOLVED_SYMBOLS, 0, nullptr,
     "Report unresolved symbols as errors", TWO_DASHES},
    {"whole-archive", no_arg, nullptr, OPTION_WHOLE_ARCHIVE, 0, nullptr,
     "Include all objects from following archives", TWO_DASHES},
    {"wrap", req_arg, nullptr, OPTION_WRAP, 0, "SYMBOL", "Use wrapper functions for SYMBOL",
     TWO_DASHES},
    {"ignore-unresolved-symbol", req_arg, nullptr, OPTION_IGNORE_UNRESOLVED_SYMBOL, 0, "SYMBOL",
     "Unresolved SYMBOL will not cause an error or warning", TWO_DASHES},
    {"push-state", no_arg, nullptr, OPTION_PUSH_STATE, 0, nullptr,
     "Push state of flags governing input file handling", TWO_DASHES},
    {"pop-state", no_arg, nullptr, OPTION_POP_STATE, 0, nullptr,
     "Pop state of flags governing input file handling", TWO_DASHES},
    {"print-memory-usage", no_arg, nullptr, OPTION_PRINT_MEMORY_USAGE, 0, nullptr,
     "Report target memory usage", TWO_DASHES},
    {"orphan-handling", req_arg, nullptr, OPTION_ORPHAN_HANDLING, 0, "=MODE",
     "Control how orphan sections are handled.", TWO_DASHES},
    {"print-map-discarded", no_arg, nullptr, OPTION_PRINT_MAP_DISCARDED, 0, nullptr,
     "Show discarded sections in map file output (default)", TWO_DASHES},
    {"no-print-map-discarded", no_arg, nullptr, OPTION_NO_PRINT_MAP_DISCARDED, 0, nullptr,
     "Do not show discarded sections in map file output", TWO_DASHES},
    {"print-map-locals", no_arg, nullptr, OPTION_PRINT_MAP_LOCALS, 0, nullptr,
     "Show local symbols in map file output", TWO_DASHES},
    {"no-print-map-locals", no_arg, nullptr, OPTION_NO_PRINT_MAP_LOCALS, 0, nullptr,
     "Do not show local symbols in map file output (default)", TWO_DASHES},
    {"ctf-variables", no_arg, nullptr, OPTION_CTF_VARIABLES, 0, nullptr,
     "Emit names and types of static variables in CTF", TWO_DASHES},
    {"no-ctf-variables", no_arg, nullptr, OPTION_NO_CTF_VARIABLES, 0, nullptr,
     "Do not emit names and types of static variables in CTF", TWO_DASHES},
    {"ctf-share-types=<method>", req_arg, nullptr, OPTION_CTF_SHARE_TYPES, 0, nullptr,
     "How to share CTF types between translation units." CONTINUED
     "<method> is: share-unconflicted (default)," CONTINUED "             share-duplicated",
     TWO_DASHES},
    {"threads=N", req_arg, nullptr, OPTION_THREADS, 0, nullptr,
     "Use N threads (default: the CPUs the link may run on)", TWO_DASHES},
    {"no-threads", no_arg, nullptr, OPTION_NO_THREADS, 0, nullptr, "Use one thread only",
     TWO_DASHES},
};

#undef CONTINUED

namespace {

// Where problem reports go; the last line of the help text.
constexpr const char *report_bugs_to = "<https://bugs.vemo.dev/qk/>";

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void usage_error() {
  // The message carries %F, which ends the run, so callers such as the default case of the switch
  // need no code for coming back.
  info_stderr("%F%P: use the --help option for usage information\n");
  program_exit(1); // not reached: %F ends the run
}

// Reads a whole number in any base (0x, 0 and decimal forms); false when
// text follows the number. An empty text counts as 0 with nothing after it.
bool read_number(const char *text, unsigned long long *value) {
  // Base 0 lets the prefix choose: 0x10 gives 16, 010 gives 8 and 10 gives 10, while 8k stops at
  // the k and yields false. A number too large for the type comes back as its largest value and
  // still counts as read, so limits are up to the caller, as --threads shows.
  char *end;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  return *end == '\0';
}

// More threads than this is taken for a mistyped number.
constexpr unsigned long long max_threads = 1024;

// A hexadecimal address (with or without 0x) that must fill the whole text.
zorv_vma read_hex_address(const char *text) {
  // Base 16 holds with or without the prefix: 1000 and 0x1000 both give 4096. Anything left over,
  // as in 1000k, ends the run, so the callers can use the result without a check of their own.
  const char *end;
  zorv_vma value = zorv_parse_vma(text, &end, 16);
  if (*end != '\0') info_stderr("%F%P: invalid hex number `%s'\n", text);
  return value;
}

// -rpath: the path joins the list unless it is one of its elements already.
void add_rpath(const char *path) {
  // The first path becomes the whole list, as a copy. Without this branch the search below would
  // start from a null pointer.
  if (command_line.rpath == nullptr) {
    command_line.rpath = checked_strdup(path);
    return;
  }
  size_t len = std::strlen(path);
  // Walks the list one element at a time without changing it; p stands at the start of an element
  // and the element runs to the next separator or to the end. With the list /a:/b, a colon as
  // separator and the path /b, the second turn finds a match and nothing is added.
  const char *p = command_line.rpath;
  for (;;) {
    const char *sep = std::strchr(p, config.rpath_separator);
    size_t elen = sep ? static_cast<size_t>(sep - p) : std::strlen(p);
    // The lengths are compared first because the element is not terminated at its end. A plain
    // prefix test would take /lib for an element /lib64 and drop the new path.
    if (elen == len && std::strncmp(p, path, len) == 0) return;
    if (sep == nullptr) break;
    p = sep + 1;
  }
  // The separator is a single character in config, while concat_strings takes strings, so it is
  // wrapped in a two-byte one. The new path goes to the end, which keeps the order of the command
  // line.
  char separator[2] = {config.rpath_separator, '\0'};
  command_line.rpath = concat_strings(command_line.rpath, separator, path, nullptr);
}

// Works like add_rpath but without the search for an equal element, so a path given twice stands
// in the list twice. The paths keep the order of the command line.
void add_rpath_link(const char *path) {
  if (command_line.rpath_link == nullptr) {
    command_line.rpath_link = checked_strdup(path);
    return;
  }
  char separator[2] = {config.rpath_separator, '\0'};
  command_line.rpath_link = concat_strings(command_line.rpath_link, separator, path, nullptr);
}

// -f: one more name on the NULL-terminated list of auxiliary filters.
void add_auxiliary_filter(const char *name) {
  // The list stores no length, so the entries are counted up to the terminator each time. A null
  // list counts as 0 entries, which makes the first call need no special case.
  size_t count = 0;
  if (command_line.auxiliary_filters != nullptr)
    while (command_line.auxiliary_filters[count] != nullptr)
      ++count;
  // Two more slots than names: one for the new name and one for the terminator. With two names
  // present the array gets 4 slots, the name goes to index 2 and the null to index 3. On the first
  // call the old pointer is null and the reallocation acts as a plain allocation.
  auto list = static_cast<const char **>(checked_realloc(
      const_cast<char **>(command_line.auxiliary_filters), (count + 2) * sizeof(const char *)));
  // The pointer itself is stored, not a copy, so the text must outlive the list. Here it comes
  // from the command line.
  list[count] = name;
  list[count + 1] = nullptr;
  command_line.auxiliary_filters = list;
}

// The saved input flags of --push-state, newest first.
struct input_flags_state {
  // A new entry points to the one that was newest before it, so --pop-state takes them off in the
  // reverse order of the pushes.
  input_flags_state *next;
  lang_input_flags flags;
};
// Null means that nothing is pushed, which --pop-state treats as a fatal mistake. Entries still
// here when the arguments end are simply left, with no report.
input_flags_state *input_flags_stack = nullptr;

// -r, -i, -Ur, --task-link.
void set_relocatable(bool constructors) {
  // These checks look at what earlier options chose; set_shared and set_pie hold the opposite
  // ones. Both halves are needed for the conflict to be found whichever option comes first.
  if (link_info.output_type == zorv_link_output_shared)
    info_stderr("%F%P: -r and %s may not be used together\n", "-shared");
  if (link_info.output_type == zorv_link_output_pie)
    info_stderr("%F%P: -r and %s may not be used together\n", "-pie");
  // A relocatable output is not a runnable image, so demand paging and read-only text are turned
  // off with it. Clearing input_flags.dynamic also affects the libraries that follow on the
  // command line, until an option such as -Bdynamic sets it again.
  link_info.output_type = zorv_link_output_relocatable;
  config.build_constructors = constructors;
  config.magic_demand_paged = false;
  config.text_read_only = false;
  input_flags.dynamic = 0;
}

// -shared, -Bshareable.
void set_shared() {
  // has_shared must be set before the arguments are parsed, since it is tested the moment -shared
  // is met. The test comes before the conflict with -r, so an unsupported -shared is the first
  // thing reported.
  if (!config.has_shared) info_stderr("%F%P: -shared not supported\n");
  if (zorv_link_relocatable(&link_info))
    info_stderr("%F%P: -r and %s may not be used together\n", "-shared");
  link_info.output_type = zorv_link_output_shared;
  // Only a field still at 0, meaning not chosen, becomes 1 (ignore). Thus --no-undefined, which
  // writes 2, wins on either side of -shared: before it the value is kept, after it the value is
  // overwritten.
  if (link_info.unresolved_syms_in_objects == 0) link_info.unresolved_syms_in_objects = 1;
  if (link_info.unresolved_syms_in_shared_libs == 0) link_info.unresolved_syms_in_shared_libs = 1;
}

// -pie, --pic-executable.
void set_pie() {
  // Unlike set_shared this leaves the handling of unresolved symbols alone, so an undecided value
  // gets the default at the end of parse_args. There is no check against -shared: of -shared and
  // -pie the later one sets the output type.
  if (!config.has_shared) info_stderr("%F%P: -pie not supported\n");
  if (zorv_link_relocatable(&link_info))
    info_stderr("%F%P: -r and %s may not be used together\n", "-pie");
  link_info.output_type = zorv_link_output_pie;
}

// --section-start SECTION=ADDRESS.
void section_start(const char *arg) {
  // The first equals sign splits the argument, so the section name cannot contain one. The
  // argument .text=1000 gives the name .text and the address 0x1000.
  const char *eq = std::strchr(arg, '=');
  if (eq == nullptr) info_stderr("%F%P: invalid argument to option \"--section-start\"\n");
  // An empty name (=1000) and an empty address (.text=) are both refused here. The address needs
  // the test of its own, so that the report speaks of a missing argument and not of a bad number.
  if (eq == arg || eq[1] == '\0')
    info_stderr("%F%P: missing argument(s) to option \"--section-start\"\n");
  // The address is read before the name is copied. The copy is needed because the name ends at the
  // equals sign and not at a terminator.
  zorv_vma address = read_hex_address(eq + 1);
  const char *name = checked_strndup(arg, static_cast<size_t>(eq - arg));
  // The null last argument says that no segment entry belongs to this address. set_segment_start
  // makes the same call but passes its entry along.
  lang_section_start(name, exp_new_integer(address), nullptr);
}

// Reads a command file that is not the link's script: current_script_file
// stays what it was.
void read_command_file(const char *name, parser_input_type form) {
  // The caller's value is saved before the file is opened and put back only after the parse, so it
  // is right again for a -T that follows. The -T case of parse_args does this work itself and does
  // not restore the pointer.
  FILE *saved = current_script_file;
  qkfile_open_command_file(name);
  // The parser is shared by several languages and parser_input tells it which one to expect, so it
  // must be set before yyparse. The callers use this for MRI scripts, version scripts and dynamic
  // lists.
  parser_input = form;
  yyparse();
  current_script_file = saved;
}

// The -Y path, after the loop: each non-empty part is a search directory.
void add_y_path(const char *path) {
  // Splits at colons: /a::/b gives /a and /b, the empty part between being skipped. A colon at the
  // very end leaves p on the terminator, which stops the loop.
  const char *p = path;
  while (*p != '\0') {
    const char *colon = std::strchr(p, ':');
    size_t len = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (len != 0) {
      char *dir = checked_strndup(p, len);
      qkfile_add_library_search_dir(dir, true); // keeps a copy
      std::free(dir);
    }
    if (colon == nullptr) break;
    p = colon + 1;
  }
}

// After the loop: where the map goes.
void resolve_map_filename() {
  // Called after the loop because the name may depend on output_filename, and -o can stand after
  // -Map on the command line.
  const char *name = config.map_filename;
  if (name == nullptr) return;
  // An empty name is dropped with a message and the link goes on without a map. Returning here
  // also keeps name[len - 1] below from being reached with a length of 0.
  if (name[0] == '\0') {
    info_stderr("%P: no file/directory name provided for map output; ignored\n");
    config.map_filename = nullptr;
    return;
  }
  // A single dash, also what -M stores, stands for standard output. It must not reach stat, where
  // it would be looked up as a file of that name.
  if (std::strcmp(name, "-") == 0) return;
  // The first percent sign is replaced by the output name as it was given, directories included.
  // With the output a.out, the name %.txt becomes a.out.txt; with nothing after the sign .map is
  // added, so x-% becomes x-a.out.map. A second percent sign stays as it is.
  if (const char *percent = std::strchr(name, '%')) {
    char *before = checked_strndup(name, static_cast<size_t>(percent - name));
    const char *after = percent[1] != '\0' ? percent + 1 : ".map";
    config.map_filename = concat_strings(before, output_filename, after, nullptr);
    std::free(before);
    return;
  }
  struct stat st;
  // A name that does not exist yet is the ordinary case and is kept without a word. Another stat
  // error is reported, but the name is still kept.
  if (stat(name, &st) != 0) {
    if (errno != ENOENT) {
      zorv_set_error(zorv_error_system_call);
      info_stderr("%P: cannot stat linker map file: %E\n");
    }
    return;
  }
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    // A directory gets a file named after the output inside it. Only the base name is used, so the
    // directory maps with the output bin/prog gives maps/prog.map. The slash is added only when
    // the name does not end in one already.
    size_t len = std::strlen(name);
    const char *slash = name[len - 1] == '/' ? "" : "/";
    config.map_filename =
        concat_strings(name, slash, path_basename(output_filename), ".map", nullptr);
    return;
  }
  // What is left exists but is neither a regular file nor a directory, for instance a device. The
  // map is dropped and the link continues.
  info_stderr("%P: linker map file is not a regular file\n");
  config.map_filename = nullptr;
}

// Puts the patterns of `from` in front of the dynamic list `*to`, or makes
// `from` the list.
void merge_dynamic_list(zorv_elf_dynamic_list **to, zorv_elf_dynamic_list *from) {
  // With no list to join, from is taken over as it stands. In both branches the nodes are relinked
  // and not copied, so from must not be used or released on its own afterwards.
  if (*to == nullptr) {
    *to = from;
    return;
  }
  // The last node of from is needed for joining the chains. An empty from has no such node, and
  // leaving early also keeps the existing list from being replaced by nothing.
  elf_version_pattern *last = from->head.list;
  if (last == nullptr) return;
  while (last->next != nullptr)
    last = last->next;
  // The tail is joined before the head is moved, since the old head would be lost the other way
  // round. If the list holds a and from holds x and y, the result is x, y, a.
  last->next = (*to)->head.list;
  (*to)->head.list = from->head.list;
}

// The getopt tables of one call.
struct getopt_tables {
  char *shortopts;           // "-" then the letters, ':' for arguments
  util::option *longopts;    // forms 1, 2, 4
  util::option *really_long; // form 3: only after two dashes
};

// Sorts the rows into the three arrays and then lets the emulation add its own options. The caller
// owns the arrays and frees them after the loop. The names inside them still belong to
// qk_option_table.
getopt_tables build_tables() {
  // The arrays are sized for the case that all rows end up in the same one, so the loop needs no
  // bounds checks. The extra entry in each option array is for the empty one that marks its end.
  getopt_tables t{};
  // At most three characters per letter, the "-" and the end.
  t.shortopts = static_cast<char *>(checked_malloc(qk_option_count * 3 + 2));
  t.longopts =
      static_cast<util::option *>(checked_malloc((qk_option_count + 1) * sizeof(util::option)));
  t.really_long =
      static_cast<util::option *>(checked_malloc((qk_option_count + 1) * sizeof(util::option)));
  int ns = 0;
  int nl = 0;
  int nrl = 0;
  // The leading dash makes the scanner hand over a non-option argument as code 1 at its place,
  // instead of moving such arguments to the end. Without it a file name would no longer stand
  // between the options around it.
  t.shortopts[ns++] = '-';
  for (const qk_option &row : qk_option_table) {
    // A letter is entered only by a row that has it in shortopt. Rows that merely share a code
    // leave it at 0, as dp does beside dc for d, so the letter appears once.
    if (row.shortopt != 0) {
      t.shortopts[ns++] = row.shortopt;
      // One colon means a required argument and two an optional one, so the second test adds to
      // the first: o becomes o: while a letter with an optional argument would become x::.
      if (row.has_arg != no_arg) t.shortopts[ns++] = ':';
      if (row.has_arg == opt_arg) t.shortopts[ns++] = ':';
    }
    if (row.name == nullptr) continue;
    // The row's code is what the scanner returns for the long name. As -o and --output both carry
    // the code o, one case in the switch serves both spellings.
    util::option o = {row.name, row.has_arg, row.flag, row.code};
    if (row.control == EXACTLY_TWO_DASHES)
      t.really_long[nrl++] = o;
    else
      t.longopts[nl++] = o;
  }
  // All three arrays need their end marks before the emulation is called. The counts leave these
  // marks out, so each one names the position where an added entry would go.
  t.shortopts[ns] = '\0';
  t.longopts[nl] = util::option{};
  t.really_long[nrl] = util::option{};
  // The arrays are passed by address, and whatever pointers come back are the ones used and later
  // freed. The table for exactly two dashes is not passed, so the emulation's long options join
  // the first one.
  qkemul_add_options(ns, &t.shortopts, nl, &t.longopts);
  return t;
}

// "--name" or "-name" as the form of the row shows it.
bool is_row_spelling(const qk_option &row, const char *arg) {
  if (row.name == nullptr) return false;
  // ONE_DASH rows are shown with one dash and the other forms with two. The loop stops at the
  // first character that is not a dash, so an argument as short as a single dash is not read past
  // its end.
  int dashes = row.control == ONE_DASH ? 1 : 2;
  for (int i = 0; i < dashes; ++i)
    if (arg[i] != '-') return false;
  return std::strcmp(arg + dashes, row.name) == 0;
}

// An option getopt did not accept: a known option whose argument is
// missing, or an unknown one. Either way the run ends.
[[noreturn]] void unknown_option(const char *arg) {
  // Only rows that require an argument count, and the spelling must be complete. For --defsym as
  // the last argument the scan fails and this finds the row, so the message says that the argument
  // is missing and not that the option is unknown.
  bool missing = false;
  for (const qk_option &row : qk_option_table)
    if (row.has_arg == req_arg && is_row_spelling(row, arg)) missing = true;
  if (missing)
    info_stderr("%P: %s: missing argument\n", arg);
  else
    info_stderr("%P: unrecognized option '%s'\n", arg);
  usage_error();
}

} // namespace

// ---------------------------------------------------------------------------
// Segment options

void set_segment_start(const char *section, char *valstr) {
  // The address is read first, because a bad one ends the run and should do so before the list is
  // touched.
  zorv_vma value = read_hex_address(valstr);
  const char *name = section + 1; // the segment is named without the dot
  segment_type *seg;
  // Names are compared by their text. The stored name points into the caller's string and is not a
  // copy, so that string has to live as long as the list; parse_args passes literals.
  for (seg = segment_start_list; seg != nullptr; seg = seg->next)
    if (std::strcmp(seg->name, name) == 0) break;
  // A segment given again keeps its single entry and takes the newer address. After
  // -Ttext-segment=1000 and --image-base=2000 one entry named text-segment holds 0x2000.
  if (seg != nullptr) {
    seg->value = value;
  } else {
    seg = static_cast<segment_type *>(checked_calloc(1, sizeof(segment_type)));
    seg->name = name;
    seg->value = value;
    seg->used = false;
    // New entries go to the front, so the list is in reverse order of first use. The search above
    // goes by name, so the order does not matter to it.
    seg->next = segment_start_list;
    segment_start_list = seg;
  }
  // This runs for a repeated segment too, so the statement with the new address is added again.
  // Passing seg ties the statement to the list entry, which --section-start does not do.
  lang_section_start(section, exp_new_integer(value), seg);
}

// ---------------------------------------------------------------------------
// The parser

void parse_args(unsigned argc, char **argv) {
  int nargs = static_cast<int>(argc);

  // -G followed by no number is --shared; -lNAME is --library=NAME.
  for (int i = 1; i < nargs; ++i) {
    // Done before scanning, since getopt cannot make an argument depend on what follows it: -G 8
    // stays as it is, but -G foo.o becomes --shared foo.o. The -l form is rewritten because
    // one-dash words are tried as long names first, and -lib would be met by library and
    // library-path instead of naming the library ib. The new strings replace the old ones in argv,
    // so later messages show the rewritten form.
    if (std::strcmp(argv[i], "-G") == 0 &&
        (i + 1 >= nargs || !char_is_digit(static_cast<unsigned char>(argv[i + 1][0]))))
      argv[i] = const_cast<char *>("--shared");
    else if (argv[i][0] == '-' && argv[i][1] == 'l' && argv[i][2] != '\0')
      argv[i] = concat_strings("--library=", argv[i] + 2, nullptr);
  }

  getopt_tables tables = build_tables();

  // Counts the groups opened and not yet closed. It lets a stray end of group be refused at once
  // and the missing ends be supplied after the loop.
  int ingroup = 0;
  // Held back until the loop is over because it takes effect only for a shared output and gives
  // way to a dynamic list, and the options for both may still follow.
  enum { symbolic_unset, symbolic, symbolic_functions } opt_symbolic = symbolic_unset;
  enum {
    dynamic_list_unset,
    dynamic_list_data,
    dynamic_list
  } opt_dynamic_list = dynamic_list_unset;
  // The patterns of the two --export-dynamic-symbol options gather here, apart from
  // link_info.dynamic_list. Whether they count at all depends on the output type and on the other
  // list options, which is known only at the end.
  zorv_elf_dynamic_list *export_list = nullptr;
  // The last -Y wins, since each one replaces the pointer and only the final path is split into
  // directories.
  const char *y_path = nullptr;
  // Raised before each use, so the first --defsym text is passed to the lexer with the number 1.
  unsigned defsym_count = 0;

  // A fresh scan: with optind 0 the scanner starts over and reads the
  // ordering from the option string; argument count 1 makes it stop there.
  util::opterr = 0;
  util::optind = 0;
  util::getopt_long_only(1, argv, tables.shortopts, tables.longopts, nullptr);

  // No index is -1, so the first turn of the loop does ask the emulation about the first argument.
  int last_optind = -1;
  // The argument whose short letters are being read one per call.
  int group_arg = -1;

  for (;;) {
    // The emulation may take the argument at the current index itself.
    if (util::optind != last_optind && qkemul_parse_args(nargs, argv)) continue;

    // The scanner stays silent because a failure in the first table is not final: the name may
    // still be in the second one. unknown_option gives the message when both have failed.
    util::opterr = 0;
    // Kept from before the scan for three uses: going back for the second table, showing the
    // argument in messages, and noticing that the scanner did not move on. While letters of one
    // argument are still being read it also keeps the emulation from being asked about that
    // argument again.
    last_optind = util::optind;
    // The scanner writes here only when a long name matched. A value of -1 afterwards therefore
    // means a short letter, a plain argument or a failure, and the v case uses it to tell -v from
    // --version.
    int longind = -1;
    int optc = util::getopt_long_only(nargs, argv, tables.shortopts, tables.longopts, &longind);
    if (optc == '?') {
      // The failed scan may have moved past the argument, so the index is put back before the
      // second try. That try has no short letters and getopt_long asks for two dashes, so --output
      // matches here, while -output was already read as -o with the argument utput. If it fails
      // too, the code stays a question mark.
      util::optind = last_optind;
      optc = util::getopt_long(nargs, argv, "-", tables.really_long, &longind);
    }
    if (optc == -1) break;

    // A short letter read from the middle of an argument: the letters were
    // grouped (-ab). One that takes an argument is too easily a mistyped
    // long option.
    bool short_letter = longind == -1 && optc != 1 && optc != '?';
    // True from the second letter of an argument on. For -sS the first turn returns s without
    // moving the index and records the argument; the second turn returns S, finds the same
    // argument recorded and is grouped.
    bool grouped = short_letter && group_arg == last_optind;
    // An index that did not move means that letters are left in this argument. For a letter that
    // ends its argument, or takes the rest of it as a value, the index does move and the record is
    // cleared.
    group_arg = short_letter && util::optind == last_optind ? last_optind : -1;
    // Covers the first letter of a group as well, which grouped alone does not. The r and i cases
    // need it to refuse the argument before they act on it.
    bool in_group = grouped || group_arg != -1;
    if (grouped) {
      // A later letter with a value, such as o in -sofoo, ends the run. A group of plain letters
      // gets only a warning and is carried out.
      if (util::optarg != nullptr)
        info_stderr("%F%P: Error: unable to disambiguate: %s (did you mean -%s ?)\n",
                    argv[last_optind], argv[last_optind]);
      else
        info_stderr("%P: Warning: grouped short command line options are deprecated: %s\n",
                    argv[last_optind]);
    }

    // The emulation sees a code before the switch does, the question mark and the 1 of a plain
    // argument included. When it returns true the common handling is skipped for that option.
    if (qkemul_handle_option(optc)) continue;

    char *optarg = util::optarg;
    switch (optc) {
    case '?':
      // No break follows because the function does not return.
      unknown_option(argv[last_optind]);
    case 1: // a non-option argument
      lang_add_input_file(optarg, lang_input_file_is_file_enum, nullptr);
      break;

    // Sets the same flag as -Bstatic and -Bdynamic: archive clears it, shared and default set it.
    // It holds for the inputs that follow, until the next option that changes it.
    case 'a':
      if (std::strcmp(optarg, "archive") == 0)
        input_flags.dynamic = 0;
      else if (std::strcmp(optarg, "shared") == 0 || std::strcmp(optarg, "default") == 0)
        input_flags.dynamic = 1;
      else
        info_stderr("%F%P: unrecognized -a option `%s'\n", optarg);
      break;
    case 'A':
      qkfile_add_arch(optarg);
      break;
    case 'b':
      lang_add_target(optarg);
      break;
    case 'c':
      read_command_file(optarg, input_mri_script);
      break;
    case 'd':
      // Both dc and dp return this letter's code, so the three spellings are one option.
      command_line.force_common_definition = true;
      break;
    case OPTION_DEPENDENCY_FILE:
      config.dependency_file = optarg;
      break;
    case OPTION_FORCE_GROUP_ALLOCATION:
      command_line.force_group_allocation = true;
      break;
    case 'e':
      lang_add_entry(optarg, true);
      break;
    case 'E':
      link_info.export_dynamic = 1;
      break;
    case OPTION_NO_EXPORT_DYNAMIC:
      link_info.export_dynamic = 0;
      break;
    case OPTION_NON_CONTIGUOUS_REGIONS:
      link_info.non_contiguous_regions = 1;
      break;
    case OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS:
      link_info.non_contiguous_regions_warnings = 1;
      break;
    case OPTION_DISABLE_LINKER_VERSION:
      linker_version_enabled = false;
      break;
    case OPTION_ENABLE_LINKER_VERSION:
      linker_version_enabled = true;
      break;
    case OPTION_EB:
      command_line.endian = ENDIAN_BIG;
      break;
    case OPTION_EL:
      command_line.endian = ENDIAN_LITTLE;
      break;
    case 'f':
      add_auxiliary_filter(optarg);
      break;
    case 'F':
      command_line.filter_shlib = optarg;
      break;
    case 'g':
      break;
    case 'G': {
      unsigned long long size;
      // The rewriting before the loop has already turned a lone -G without a number into --shared.
      // What can fail here is a joined form such as -Gx, or --gpsize=x.
      if (!read_number(optarg, &size)) info_stderr("%F%P: invalid number `%s'\n", optarg);
      gp_size = static_cast<int>(size);
      break;
    }
    case 'h':
      // An empty name does not erase a good one given earlier. An empty name with nothing before
      // it is stored for now, since a later -soname may still replace it, and is dropped after the
      // loop if none did.
      if (optarg[0] == '\0' && command_line.soname != nullptr && command_line.soname[0] != '\0')
        info_stderr("%P: SONAME must not be empty string; keeping previous one\n");
      else
        command_line.soname = optarg;
      break;
    case 'I':
      command_line.interpreter = optarg;
      // Naming an interpreter cancels an earlier --no-dynamic-linker. In the opposite order the
      // name stays stored but the flag is set, so the last of the two decides the flag.
      link_info.no_dynamic_linker = 0;
      break;
    case OPTION_NO_DYNAMIC_LINKER:
      link_info.no_dynamic_linker = 1;
      break;
    case 'l':
      lang_add_input_file(optarg, lang_input_file_is_l_enum, nullptr);
      break;
    case 'L':
      qkfile_add_library_search_dir(optarg, true);
      break;
    case OPTION_IGNORE:
    case 'm': // the emulation was chosen before parsing
      break;
    case 'M':
      config.map_filename = "-";
      break;
    case 'n':
      // Three options share these two fields: -n gives read-only text without paging, -N gives
      // neither, and --no-omagic gives both. The first two also clear the dynamic flag for the
      // libraries that follow, and --no-omagic does not set it again.
      config.text_read_only = true;
      config.magic_demand_paged = false;
      input_flags.dynamic = 0;
      break;
    case 'N':
      config.text_read_only = false;
      config.magic_demand_paged = false;
      input_flags.dynamic = 0;
      break;
    case OPTION_NO_OMAGIC:
      config.text_read_only = true;
      config.magic_demand_paged = true;
      break;
    case 'o':
      lang_set_output_file_name(optarg, false);
      break;
    case 'O':
      // Only zero or not zero is kept, so -O1 and -O2 mean the same here. A text that does not
      // start with a number reads as 0.
      link_info.optimize = std::strtoul(optarg, nullptr, 0) != 0;
      break;
    case OPTION_OUT_IMPLIB:
      command_line.out_implib_filename = checked_strdup(optarg);
      break;
    case OPTION_PLUGIN:
      plugin_add(optarg);
      break;
    case OPTION_PLUGIN_OPT:
      // The option goes to the plugin loaded last, so -plugin has to come before its -plugin-opt.
      // A result of -1 ends the run.
      if (plugin_add_option(optarg) == -1) info_stderr("%F%P: bad -plugin-opt option\n");
      break;
    case OPTION_PLUGIN_SAVE_TEMPS:
      config.plugin_save_temps = true;
      break;
    case 'q':
      link_info.emitrelocations = 1;
      break;
    case 'i':
    case 'r':
      // A mistyped -rpath such as -rpaht would otherwise be read as -r followed by stray letters
      // and quietly change the kind of output. In a group the letter is therefore refused, whether
      // it is the first one or a later one; -r alone and --relocatable are not affected.
      if (short_letter && in_group)
        info_stderr("%F%P: unrecognised option: %s\n", argv[last_optind]);
      set_relocatable(false);
      break;
    case 'R': {
      // A directory (or nothing at all) means -rpath, for compatibility.
      struct stat st;
      if (stat(optarg, &st) == 0 && !S_ISDIR(st.st_mode))
        lang_add_input_file(optarg, lang_input_file_is_symbols_only_enum, nullptr);
      else
        add_rpath(optarg);
      break;
    }
    case OPTION_REMAP_INPUTS_FILE:
      if (!qkfile_read_remap_file(optarg))
        info_stderr("%F%P: failed to add remap file %s\n", optarg);
      break;
    case OPTION_REMAP_INPUTS: {
      // The first equals sign divides the argument, so the pattern cannot contain one: *.o=new.o
      // maps the pattern *.o to new.o. The pattern is copied because it has no terminator of its
      // own.
      const char *eq = std::strchr(optarg, '=');
      if (eq == nullptr) info_stderr("%F%P: invalid argument to option --remap-inputs\n");
      char *pattern = checked_strndup(optarg, static_cast<size_t>(eq - optarg));
      qkfile_add_remap(pattern, eq + 1); // keeps a copy
      std::free(pattern);
      break;
    }
    case 's':
      // Of the two strip options the last one counts, as both write this field: 3 for all symbols,
      // 1 for the debugging ones. With -r the 3 is turned into 1 after the loop.
      link_info.strip = 3;
      break;
    case 'S':
      link_info.strip = 1;
      break;
    case OPTION_STRIP_DISCARDED:
      link_info.strip_discarded = 1;
      break;
    case OPTION_NO_STRIP_DISCARDED:
      link_info.strip_discarded = 0;
      break;
    case 't':
      // A counter and not a flag, so giving -t more than once raises the level.
      ++trace_files;
      break;
    case 'T':
      // The script that was current is made known to the parser only while the new one is read,
      // and the pointer is cleared right after. Unlike read_command_file this does not put
      // current_script_file back, since this is a script of the link itself.
      previous_script_file = current_script_file;
      qkfile_open_script_file(optarg);
      parser_input = input_script;
      yyparse();
      previous_script_file = nullptr;
      break;
    case OPTION_DEFAULT_SCRIPT:
      // Only the name is kept here and nothing is parsed yet, so the last one given is used.
      command_line.default_script = optarg;
      break;
    case 'u':
      lang_add_undefined(optarg, true);
      break;
    case OPTION_REQUIRE_DEFINED:
      lang_add_require_defined(optarg);
      break;
    case OPTION_UNIQUE:
      // With a name the option adds that section to a list and can be repeated. Without one it
      // sets the single switch for orphan sections.
      if (optarg != nullptr)
        lang_add_unique(optarg);
      else
        config.unique_orphan_sections = true;
      break;
    case OPTION_UR:
      set_relocatable(true);
      break;
    case 'v':
      // Both spellings return the same code, but only the long name sets longind. --version prints
      // and ends the run, while -v prints and lets the link go on.
      if (longind >= 0) { // --version
        print_version(2);
        program_exit(0);
      }
      print_version(0);
      command_line.version_printed = true;
      break;
    case 'V':
      print_version(1);
      command_line.version_printed = true;
      break;
    case 'x':
      // The field tells the choices apart by number: 3 discards all local symbols, 2 the temporary
      // ones and 1 none. A 0 means that no option chose, which the last step of parse_args relies
      // on.
      link_info.discard = 3;
      break;
    case 'X':
      link_info.discard = 2;
      break;
    case OPTION_DISCARD_NONE:
      link_info.discard = 1;
      break;
    case 'y':
      add_trace_symbol(optarg);
      break;
    case 'Y':
      // The optional P, in front is skipped, so P,/a:/b and /a:/b are the same path. The
      // directories are added only after the loop and so come behind those of the -L options.
      y_path = std::strncmp(optarg, "P,", 2) == 0 ? optarg + 2 : optarg;
      break;
    case '(':
      lang_enter_group();
      ++ingroup;
      break;
    case ')':
      // Checked before lang_leave_group, which must not be called without a matching
      // lang_enter_group. The count therefore does not fall below zero.
      if (ingroup == 0) info_stderr("%F%P: group ended before it began (--help for usage)\n");
      lang_leave_group();
      --ingroup;
      break;
    case OPTION_ACCEPT_UNKNOWN_INPUT_ARCH:
      command_line.accept_unknown_input_arch = true;
      break;
    case OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH:
      command_line.accept_unknown_input_arch = false;
      break;
    case OPTION_COPY_DT_NEEDED:
      input_flags.copy_dt_needed = 1;
      break;
    case OPTION_NO_COPY_DT_NEEDED:
      input_flags.copy_dt_needed = 0;
      break;
    case OPTION_AS_NEEDED:
      input_flags.as_needed = 1;
      break;
    case OPTION_NO_AS_NEEDED:
      input_flags.as_needed = 0;
      break;
    case OPTION_ASSERT:
      // Accepted and ignored.
      if (std::strcmp(optarg, "definitions") != 0 && std::strcmp(optarg, "nodefinitions") != 0 &&
          std::strcmp(optarg, "nosymbolic") != 0 && std::strcmp(optarg, "pure-text") != 0)
        info_stderr("%F%P: unrecognized -assert option `%s'\n", optarg);
      break;
    case OPTION_CALL_SHARED:
      input_flags.dynamic = 1;
      break;
    case OPTION_NON_SHARED:
      input_flags.dynamic = 0;
      break;
    case OPTION_NO_SYMBOLIC:
      // Back to the undecided state, so it undoes either of the two options below if it comes
      // after them.
      opt_symbolic = symbolic_unset;
      break;
    case OPTION_SYMBOLIC:
      opt_symbolic = symbolic;
      break;
    case OPTION_SYMBOLIC_FUNCTIONS:
      opt_symbolic = symbolic_functions;
      break;
    case OPTION_CHECK_SECTIONS:
      // The field has three states: below zero means not chosen, which the step after the loop
      // turns into 0 for a relocatable link. An explicit 1 survives there.
      command_line.check_section_addresses = 1;
      break;
    case OPTION_NO_CHECK_SECTIONS:
      command_line.check_section_addresses = 0;
      break;
    case OPTION_CREF:
      command_line.cref = true;
      link_info.notice_all = 1;
      break;
    case OPTION_DEFSYM:
      // The lexer is pointed at the option's text, then the parser is told which form to expect,
      // and only then does it run. As this happens at once, the assignment lands between the
      // inputs around the option.
      qklex_redirect_to_string(optarg, "--defsym", ++defsym_count);
      parser_input = input_defsym;
      yyparse();
      break;
    case OPTION_DEMANGLE:
      command_line.demangling = true;
      if (optarg != nullptr) {
        // Without a style the current one stays and only the switch is turned on. A later
        // --no-demangle turns the switch off again but leaves the chosen style as it is.
        demangle_style style = demangle_style_from_name(optarg);
        if (style == DEMANGLE_STYLE_UNKNOWN)
          info_stderr("%F%P: unknown demangling style `%s'\n", optarg);
        demangle_set_style(style);
      }
      break;
    case OPTION_DISABLE_MULTIPLE_ABS_DEFS:
      link_info.prohibit_multiple_definition_absolute = 1;
      break;
    case OPTION_EMBEDDED_RELOCS:
      command_line.embedded_relocs = true;
      break;
    case OPTION_FATAL_WARNINGS:
      config.fatal_warnings = true;
      break;
    case OPTION_NO_FATAL_WARNINGS:
      config.fatal_warnings = false;
      break;
    case OPTION_FINI:
      link_info.fini_function = optarg;
      break;
    case OPTION_FORCE_EXE_SUFFIX:
      command_line.force_exe_suffix = true;
      break;
    case OPTION_GC_SECTIONS:
      link_info.gc_sections = 1;
      break;
    case OPTION_NO_GC_SECTIONS:
      link_info.gc_sections = 0;
      break;
    case OPTION_PRINT_GC_SECTIONS:
      link_info.print_gc_sections = 1;
      break;
    case OPTION_NO_PRINT_GC_SECTIONS:
      link_info.print_gc_sections = 0;
      break;
    case OPTION_GC_KEEP_EXPORTED:
      link_info.gc_keep_exported = 1;
      break;
    case OPTION_HASH_SIZE:
      // A text that does not start with a number reads as 0. That is also the value for no size
      // chosen, which --reduce-memory-overheads tests before it fills in its own.
      config.hash_table_size = std::strtoul(optarg, nullptr, 0);
      if (config.hash_table_size == 0) info_stderr("%X%P: --hash-size needs a numeric argument\n");
      break;
    case OPTION_HELP:
      // Printed when the option is reached, so options after it are not looked at. No break is
      // needed, since program_exit ends the run.
      print_help();
      program_exit(0);
    case OPTION_INIT:
      link_info.init_function = optarg;
      break;
    case OPTION_MAP:
      config.map_filename = optarg;
      break;
    case OPTION_NO_DEFINE_COMMON:
      link_info.inhibit_common_definition = 1;
      break;
    case OPTION_NO_DEMANGLE:
      command_line.demangling = false;
      break;
    case OPTION_NO_KEEP_MEMORY:
      link_info.keep_memory = 0;
      break;
    case OPTION_NO_UNDEFINED:
      // In this field and its twin for shared libraries 0 means not chosen, 1 ignore and 2 report.
      // The 0 lets -shared and the defaults after the loop fill in only what no option has
      // decided.
      link_info.unresolved_syms_in_objects = 2;
      break;
    case 'w':
      config.no_warnings = true;
      // Silenced warnings must not fail the link, so the earlier wish to treat them as errors is
      // cancelled. A --fatal-warnings after -w sets it again.
      config.fatal_warnings = false;
      break;
    case OPTION_ALLOW_SHLIB_UNDEFINED:
      link_info.unresolved_syms_in_shared_libs = 1;
      break;
    case OPTION_NO_ALLOW_SHLIB_UNDEFINED:
      link_info.unresolved_syms_in_shared_libs = 2;
      break;
    case OPTION_ALLOW_MULTIPLE_DEFINITION:
      link_info.allow_multiple_definition = 1;
      break;
    case OPTION_ERROR_HANDLING_SCRIPT:
      command_line.error_handling_script = optarg;
      break;
    case OPTION_UNDEFINED_VERSION:
      link_info.allow_undefined_version = 1;
      break;
    case OPTION_NO_UNDEFINED_VERSION:
      link_info.allow_undefined_version = 0;
      break;
    case OPTION_DEFAULT_SYMVER:
      link_info.default_symver = 1;
      break;
    case OPTION_DEFAULT_IMPORTED_SYMVER:
      link_info.default_imported_symver = 1;
      break;
    case OPTION_NO_WARN_MISMATCH:
      command_line.warn_mismatch = false;
      break;
    case OPTION_NO_WARN_SEARCH_MISMATCH:
      command_line.warn_search_mismatch = false;
      break;
    case OPTION_NO_WHOLE_ARCHIVE:
      input_flags.whole_archive = 0;
      break;
    case OPTION_NOINHIBIT_EXEC:
      force_make_executable = true;
      break;
    case OPTION_NOSTDLIB:
      config.only_cmd_line_lib_dirs = true;
      break;
    case OPTION_OFORMAT:
      lang_add_output_format(optarg, nullptr, nullptr, false);
      break;
    case OPTION_PRINT_OUTPUT_FORMAT:
      command_line.print_output_format = true;
      break;
    case OPTION_PRINT_SYSROOT:
      // An unset or empty sysroot prints nothing, not even an empty line, and the run still ends
      // with success.
      if (qk_sysroot != nullptr && qk_sysroot[0] != '\0') std::printf("%s\n", qk_sysroot);
      program_exit(0);
    case OPTION_REDUCE_MEMORY_OVERHEADS:
      link_info.reduce_memory_overheads = 1;
      // A size chosen earlier with --hash-size is kept. One given later replaces this value in any
      // case.
      if (config.hash_table_size == 0) config.hash_table_size = 1021;
      break;
    case OPTION_MAX_CACHE_SIZE: {
      char *end;
      link_info.max_cache_size = std::strtoll(optarg, &end, 0);
      // The whole text must be a number in one of the usual bases. An empty text has nothing left
      // over and passes as 0.
      if (*end != '\0') info_stderr("%F%P: invalid cache memory size: %s\n", optarg);
      break;
    }
    case OPTION_RELAX:
      link_info.disable_target_specific_optimizations = 0;
      break;
    case OPTION_NO_RELAX:
      link_info.disable_target_specific_optimizations = 2;
      break;
    case OPTION_RETAIN_SYMBOLS_FILE:
      read_retain_symbols_file(optarg);
      break;
    case OPTION_RPATH:
      add_rpath(optarg);
      break;
    case OPTION_RPATH_LINK:
      add_rpath_link(optarg);
      break;
    case OPTION_SHARED:
      set_shared();
      break;
    case OPTION_PIE:
      set_pie();
      break;
    case OPTION_NO_PIE:
      link_info.output_type = zorv_link_output_executable;
      break;
    case OPTION_SORT_COMMON:
      // The option without a value means descending, which also serves the old spelling
      // sort_common, as that one takes no argument.
      if (optarg == nullptr || std::strcmp(optarg, "descending") == 0)
        config.sort_common = sort_common_descending;
      else if (std::strcmp(optarg, "ascending") == 0)
        config.sort_common = sort_common_ascending;
      else
        info_stderr("%F%P: invalid common section sorting option: %s\n", optarg);
      break;
    case OPTION_SORT_SECTION:
      if (std::strcmp(optarg, "name") == 0)
        sort_section = sort_by_name;
      else if (std::strcmp(optarg, "alignment") == 0)
        sort_section = sort_by_alignment;
      else
        info_stderr("%F%P: invalid section sorting option: %s\n", optarg);
      break;
    case OPTION_SECTION_ORDERING_FILE:
      // Naming the same file again is silent, while another name draws a warning and replaces the
      // first. Only the last file is kept, so several cannot be combined.
      if (command_line.section_ordering_file != nullptr &&
          std::strcmp(command_line.section_ordering_file, optarg) != 0)
        info_stderr("%P: warning: section ordering file changed.  Ignoring earlier definition\n");
      command_line.section_ordering_file = optarg;
      break;
    case OPTION_SPARE_DYNAMIC_TAGS:
      link_info.spare_dynamic_tags = static_cast<int32_t>(std::strtoul(optarg, nullptr, 0));
      break;
    case OPTION_SPLIT_BY_FILE:
      // Without a size the value is 1 and not 0, so the option has an effect even when it is given
      // bare. --split-by-reloc does the same with 32768.
      config.split_by_file =
          optarg != nullptr ? static_cast<int64_t>(std::strtoull(optarg, nullptr, 0)) : 1;
      break;
    case OPTION_SPLIT_BY_RELOC:
      config.split_by_reloc =
          optarg != nullptr ? static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0)) : 32768;
      break;
    case OPTION_STATS:
      config.stats = true;
      break;
    case OPTION_TARGET_HELP:
      qkemul_list_emulation_options(stdout);
      program_exit(0);
    case OPTION_TASK_LINK:
      // Task linking is -Ur with one more flag, so it brings the same conflicts with -shared and
      // -pie.
      link_info.task_link = 1;
      set_relocatable(true);
      break;
    case OPTION_TRADITIONAL_FORMAT:
      link_info.traditional_format = 1;
      break;
    case OPTION_SECTION_START:
      section_start(optarg);
      break;
    case OPTION_IMAGE_BASE:
    case OPTION_TTEXT_SEGMENT:
      // Two options set the same segment, and the later address wins because set_segment_start
      // finds the entry by name. The dot in front is dropped there, while the statement keeps the
      // full name.
      set_segment_start(".text-segment", optarg);
      break;
    case OPTION_TBSS:
      set_segment_start(".bss", optarg);
      break;
    case OPTION_TDATA:
      set_segment_start(".data", optarg);
      break;
    case OPTION_TTEXT:
      set_segment_start(".text", optarg);
      break;
    case OPTION_TRODATA_SEGMENT:
      set_segment_start(".rodata-segment", optarg);
      break;
    case OPTION_TLDATA_SEGMENT:
      set_segment_start(".ldata-segment", optarg);
      break;
    case OPTION_UNRESOLVED_SYMBOLS:
      // Each method sets both fields, so it overrides earlier options about either one. For
      // example ignore-in-shared-libs gives 2 for objects and 1 for libraries.
      if (std::strcmp(optarg, "ignore-all") == 0) {
        link_info.unresolved_syms_in_objects = 1;
        link_info.unresolved_syms_in_shared_libs = 1;
      } else if (std::strcmp(optarg, "report-all") == 0) {
        link_info.unresolved_syms_in_objects = 2;
        link_info.unresolved_syms_in_shared_libs = 2;
      } else if (std::strcmp(optarg, "ignore-in-object-files") == 0) {
        link_info.unresolved_syms_in_objects = 1;
        link_info.unresolved_syms_in_shared_libs = 2;
      } else if (std::strcmp(optarg, "ignore-in-shared-libs") == 0) {
        link_info.unresolved_syms_in_objects = 2;
        link_info.unresolved_syms_in_shared_libs = 1;
      } else {
        info_stderr("%F%P: bad --unresolved-symbols option: %s\n", optarg);
      }
      break;
    case OPTION_VERBOSE:
      print_version(1);
      command_line.version_printed = true;
      command_line.verbose = true;
      overflow_report_limit = -2;
      // Only a given number touches the plugin trace: --verbose=2 turns it on, --verbose=1 turns
      // it off and a bare --verbose leaves it as it was.
      if (optarg != nullptr) {
        unsigned long long level;
        if (!read_number(optarg, &level)) info_stderr("%F%P: invalid number `%s'\n", optarg);
        trace_plugin_symbols = level > 1;
      }
      break;
    case OPTION_VERSION_SCRIPT:
      read_command_file(optarg, input_version_script);
      break;
    case OPTION_VERSION_EXPORTS_SECTION:
      command_line.version_exports_section = optarg;
      break;
    case OPTION_DYNAMIC_LIST_DATA:
      // This choice outranks the other list options. They test for it before writing their own, so
      // the order on the command line does not matter.
      opt_dynamic_list = dynamic_list_data;
      break;
    case OPTION_DYNAMIC_LIST_CPP_NEW:
      lang_append_dynamic_list_cpp_new();
      // Having appended its patterns, the option records that a list is in use, but not over the
      // stronger data choice, which turns on the list as well.
      if (opt_dynamic_list != dynamic_list_data) opt_dynamic_list = dynamic_list;
      break;
    case OPTION_DYNAMIC_LIST_CPP_TYPEINFO:
      lang_append_dynamic_list_cpp_typeinfo();
      if (opt_dynamic_list != dynamic_list_data) opt_dynamic_list = dynamic_list;
      break;
    case OPTION_DYNAMIC_LIST:
      read_command_file(optarg, input_dynamic_list);
      if (opt_dynamic_list != dynamic_list_data) opt_dynamic_list = dynamic_list;
      break;
    case OPTION_EXPORT_DYNAMIC_SYMBOL:
      // Each option adds one pattern to the separate list, which is not yet part of the link's
      // dynamic list.
      lang_append_dynamic_list(&export_list,
                               lang_new_vers_pattern(nullptr, optarg, nullptr, false));
      break;
    case OPTION_EXPORT_DYNAMIC_SYMBOL_LIST:
      // The parser stores what it reads through this pointer. It is turned to the export list for
      // one file only and must be put back, or the next --dynamic-list would add its patterns to
      // the wrong list.
      current_dynamic_list_p = &export_list;
      read_command_file(optarg, input_dynamic_list);
      current_dynamic_list_p = &link_info.dynamic_list;
      break;
    case OPTION_WARN_COMMON:
      config.warn_common = true;
      break;
    case OPTION_WARN_CONSTRUCTORS:
      config.warn_constructors = true;
      break;
    case OPTION_ERROR_EXECSTACK:
      link_info.error_execstack = 1;
      break;
    case OPTION_NO_ERROR_EXECSTACK:
      link_info.error_execstack = 0;
      break;
    case OPTION_WARN_EXECSTACK_OBJECTS:
      // One field holds three choices: 0 for no warning, 1 for a warning about the output and 2
      // for one about objects that ask for such a stack. The last option given decides.
      link_info.warn_execstack = 2;
      break;
    case OPTION_WARN_EXECSTACK:
      link_info.warn_execstack = 1;
      break;
    case OPTION_NO_WARN_EXECSTACK:
      link_info.warn_execstack = 0;
      break;
    case OPTION_ERROR_RWX_SEGMENTS:
      link_info.error_rwx_segments = 1;
      break;
    case OPTION_NO_ERROR_RWX_SEGMENTS:
      link_info.error_rwx_segments = 0;
      break;
    case OPTION_WARN_RWX_SEGMENTS:
      link_info.warn_rwx_segments = 2;
      break;
    case OPTION_NO_WARN_RWX_SEGMENTS:
      link_info.warn_rwx_segments = 3;
      break;
    case OPTION_WARN_MULTIPLE_GP:
      config.warn_multiple_gp = true;
      break;
    case OPTION_WARN_ONCE:
      config.warn_once = true;
      break;
    case OPTION_WARN_SECTION_ALIGN:
      config.warn_section_align = true;
      break;
    case OPTION_WARN_TEXTREL:
      link_info.textrel_check = 1;
      break;
    case OPTION_WARN_ALTERNATE_EM:
      link_info.warn_alternate_machine = 1;
      break;
    case OPTION_WARN_UNRESOLVED_SYMBOLS:
      link_info.warn_unresolved_syms = 1;
      break;
    case OPTION_ERROR_UNRESOLVED_SYMBOLS:
      link_info.warn_unresolved_syms = 0;
      break;
    case OPTION_WHOLE_ARCHIVE:
      input_flags.whole_archive = 1;
      break;
    case OPTION_WRAP:
      add_wrap_symbol(optarg);
      break;
    case OPTION_IGNORE_UNRESOLVED_SYMBOL:
      add_ignored_undefined_symbol(&link_info, optarg);
      break;
    case OPTION_PUSH_STATE: {
      // The flags are copied as they are and stay in force, so a push by itself changes nothing.
      // After --push-state --as-needed, the matching --pop-state brings the earlier as_needed
      // back.
      auto saved = static_cast<input_flags_state *>(checked_malloc(sizeof(input_flags_state)));
      saved->flags = input_flags;
      saved->next = input_flags_stack;
      input_flags_stack = saved;
      break;
    }
    case OPTION_POP_STATE: {
      input_flags_state *saved = input_flags_stack;
      if (saved == nullptr) info_stderr("%F%P: no state pushed before popping\n");
      // The whole set is restored at once, so changes to dynamic, as_needed, copy_dt_needed and
      // whole_archive since the push are all undone. The test above ends the run on an empty
      // stack, so saved is not null here.
      input_flags = saved->flags;
      input_flags_stack = saved->next;
      std::free(saved);
      break;
    }
    case OPTION_PRINT_MEMORY_USAGE:
      command_line.print_memory_usage = true;
      break;
    case OPTION_ORPHAN_HANDLING:
      // The mode is compared without regard to case, so WARN and warn are the same. The other
      // keyword options in this switch compare exactly.
      if (strcasecmp(optarg, "place") == 0)
        config.orphan_handling = orphan_handling_place;
      else if (strcasecmp(optarg, "discard") == 0)
        config.orphan_handling = orphan_handling_discard;
      else if (strcasecmp(optarg, "warn") == 0)
        config.orphan_handling = orphan_handling_warn;
      else if (strcasecmp(optarg, "error") == 0)
        config.orphan_handling = orphan_handling_error;
      else
        info_stderr("%F%P: invalid argument to option \"--orphan-handling\"\n");
      break;
    case OPTION_PRINT_MAP_DISCARDED:
      config.print_map_discarded = true;
      break;
    case OPTION_NO_PRINT_MAP_DISCARDED:
      config.print_map_discarded = false;
      break;
    case OPTION_PRINT_MAP_LOCALS:
      config.print_map_locals = true;
      break;
    case OPTION_NO_PRINT_MAP_LOCALS:
      config.print_map_locals = false;
      break;
    case OPTION_CTF_VARIABLES:
      config.ctf_variables = true;
      break;
    case OPTION_NO_CTF_VARIABLES:
      config.ctf_variables = false;
      break;
    case OPTION_THREADS: {
      unsigned long long threads;
      // Zero, a number above 1024 and text after the number all end the run. The range is checked
      // on the wide type before the cast, so a huge number cannot shrink into an acceptable one.
      if (!read_number(optarg, &threads) || threads == 0 || threads > max_threads)
        info_stderr("%F%P: invalid number of threads `%s'\n", optarg);
      util_set_thread_count(static_cast<unsigned>(threads));
      break;
    }
    case OPTION_NO_THREADS:
      util_set_thread_count(1);
      break;
    case OPTION_CTF_SHARE_TYPES:
      if (std::strcmp(optarg, "share-unconflicted") == 0)
        config.ctf_share_duplicated = false;
      else if (std::strcmp(optarg, "share-duplicated") == 0)
        config.ctf_share_duplicated = true;
      else
        info_stderr("%F%P: bad --ctf-share-types option: %s\n", optarg);
      break;
    default:
      // Reached by a code that neither the emulation nor a case above has handled.
      usage_error();
    }
  }

  // The scanner is done with the tables once it has reported the end. Option values point into
  // argv and not into these arrays, so they stay valid.
  std::free(tables.shortopts);
  std::free(tables.longopts);
  std::free(tables.really_long);

  // What depends on several options, in this order.
  resolve_map_filename();

  // Only an empty name that no later -soname replaced gets this far. It becomes null, so the code
  // that follows has one form for no name.
  if (command_line.soname != nullptr && command_line.soname[0] == '\0') {
    info_stderr("%P: SONAME must not be empty string; ignored\n");
    command_line.soname = nullptr;
  }

  // Closes one group per turn and reports each, so two open groups give two messages. Every
  // lang_enter_group thus gets its lang_leave_group before parsing ends.
  while (ingroup > 0) {
    info_stderr("%P: missing --end-group; added as last command line option\n");
    lang_leave_group();
    --ingroup;
  }

  if (y_path != nullptr) add_y_path(y_path);

  // What no option decided becomes 2, which reports unresolved symbols. A -shared has already
  // turned an undecided 0 into 1, so a shared output keeps the lenient value.
  if (link_info.unresolved_syms_in_objects == 0) link_info.unresolved_syms_in_objects = 2;
  if (link_info.unresolved_syms_in_shared_libs == 0) link_info.unresolved_syms_in_shared_libs = 2;

  // The sections of a relocatable object commonly all start at address 0, so checking them for
  // overlap would only raise false alarms. An explicit --check-sections has stored 1 and is not
  // touched.
  if (zorv_link_relocatable(&link_info) && command_line.check_section_addresses < 0)
    command_line.check_section_addresses = 0;

  if (export_list != nullptr) {
    // The list is dropped for a relocatable output, and for a shared one that has neither a
    // symbolic option nor a dynamic list. An executable uses it without further conditions.
    if (zorv_link_relocatable(&link_info) ||
        (link_info.output_type == zorv_link_output_shared && opt_symbolic == symbolic_unset &&
         opt_dynamic_list == dynamic_list_unset)) {
      // Nothing is exported through a list there; the patterns are dropped.
    } else {
      // Done after the loop so that the whole --dynamic-list is present. Clearing opt_symbolic
      // matters for -shared -Bsymbolic: otherwise the step for shared outputs below would throw
      // the merged list away.
      merge_dynamic_list(&link_info.dynamic_list, export_list);
      if (opt_dynamic_list != dynamic_list_data) {
        link_info.has_dynamic_list = 1;
        opt_symbolic = symbolic_unset;
      }
    }
  }

  switch (opt_dynamic_list) {
  case dynamic_list_unset:
    break;
  case dynamic_list_data:
    // The data choice is the plain one with a further flag, so it falls through. Either way the
    // list replaces the symbolic options, which is why the choice is reset before the shared
    // outputs are looked at.
    link_info.dynamic_list_data = 1;
    [[fallthrough]];
  case dynamic_list:
    link_info.has_dynamic_list = 1;
    opt_symbolic = symbolic_unset;
    break;
  }

  if (link_info.output_type == zorv_link_output_shared) {
    // Still set only when no list has taken over. -Bsymbolic-functions is expressed as a dynamic
    // list that includes the data symbols, so data stays dynamic while functions are bound
    // locally.
    if (opt_symbolic == symbolic_functions) {
      link_info.has_dynamic_list = 1;
      link_info.dynamic_list_data = 1;
    } else if (opt_symbolic == symbolic) {
      // Binding everything locally leaves no room for a list of exceptions, so the pointer is
      // cleared as well.
      link_info.bind_symbolic = 1;
      link_info.dynamic_list = nullptr;
    }
  }

  // The symbol table is itself a section that is found through the headers, so without them all
  // symbols are stripped. A relocatable object cannot do without headers, and the conflict is
  // reported before strip is changed.
  if (config.no_section_header) {
    if (zorv_link_relocatable(&link_info))
      info_stderr("%F%P: -r and -z nosectionheader may not be used together\n");
    link_info.strip = 3;
  }

  // Checked only now because -f and -F may stand before the -shared that allows them.
  if (link_info.output_type != zorv_link_output_shared) {
    if (command_line.filter_shlib != nullptr)
      info_stderr("%F%P: -F may not be used without -shared\n");
    if (command_line.auxiliary_filters != nullptr)
      info_stderr("%F%P: -f may not be used without -shared\n");
  }

  // A relocatable object still needs symbols for its relocations, so -r -s strips the debugging
  // ones and discards the local ones instead. A discard option given by the user is kept. This has
  // to follow the steps that may write strip.
  if (zorv_link_relocatable(&link_info) && link_info.strip == 3) {
    link_info.strip = 1;
    if (link_info.discard == 0) link_info.discard = 3;
  }
}

// ---------------------------------------------------------------------------
// Help

namespace {

// The fixed lines of the ELF options, after "ELF emulations:".
void print_elf_help() {
  // Exactly one of the two strings holds the mark. It is read when the help is printed, so an
  // earlier --warn-textrel, which writes 1, moves it to the notext lines.
  const char *text_default = link_info.textrel_check == 2 ? " (default)" : "";
  const char *notext_default = link_info.textrel_check == 2 ? "" : " (default)";
  // The fixed text is passed as an argument and not as the format, so a percent sign in it would
  // be printed as it is. Only the lines that depend on a setting are printed separately.
  std::printf("%s",
              "  --build-id[=STYLE]          Write a build-id note; STYLE is none, md5, sha1,\n"
              "                                uuid or 0xHEX (sha1 when not given)\n"
              "  --package-metadata[=JSON]   Write a package-metadata note holding JSON\n"
              "  --compress-debug-sections=[none|zlib|zlib-gnu|zlib-gabi|zstd]\n"
              "                              Compress the debugging sections of the output\n");
  std::printf("                                Default: %s\n", "none");
  std::printf("%s",
              "  -z common-page-size=SIZE    Use SIZE as the common page size\n"
              "  -z max-page-size=SIZE       Use SIZE as the maximum page size\n"
              "  -z defs                     Report unresolved symbols of object files\n"
              "  -z undefs                   Ignore unresolved symbols of object files\n"
              "  -z muldefs                  Allow multiple definitions\n"
              "  -z stack-size=SIZE          Give the stack segment SIZE bytes\n"
              "  -z execstack                Ask for an executable stack\n"
              "  -z noexecstack              Ask for a stack that is not executable\n"
              "  --warn-execstack-objects    Warn when an object asks for an executable stack\n"
              "  --warn-execstack            Warn when the output gets an executable stack\n"
              "  --no-warn-execstack         No warning for an executable stack\n"
              "  --error-execstack           Make the executable-stack warnings errors\n"
              "  --no-error-execstack        Keep the executable-stack warnings warnings\n"
              "  --warn-rwx-segments         Warn when a loadable segment is writable and\n"
              "                                executable\n"
              "  --no-warn-rwx-segments      No warning for writable executable segments\n"
              "  --error-rwx-segments        Make the writable-executable segment warnings\n"
              "                                errors\n"
              "  --no-error-rwx-segments     Keep the writable-executable segment warnings\n"
              "                                warnings\n"
              "  -z unique-symbol            Give local symbols unique names\n"
              "  -z nounique-symbol          Keep local symbol names as they are\n"
              "  -z globalaudit              Ask for global auditing of the executable\n"
              "  -z start-stop-gc            Let __start_/__stop_ references keep no section\n"
              "  -z nostart-stop-gc          Let __start_/__stop_ references keep their\n"
              "                                sections\n"
              "  -z start-stop-visibility=V  Give __start_/__stop_ symbols visibility V\n"
              "  -z sectionheader            Write the section header table\n"
              "  -z nosectionheader          Leave out the section header table\n"
              "  --audit=AUDITLIB            Record AUDITLIB as an audit library\n"
              "  -Bgroup                     Look up symbols of the object as one group\n"
              "  --disable-new-dtags         Use the older dynamic tags\n"
              "  --enable-new-dtags          Use the newer dynamic tags\n"
              "  --eh-frame-hdr              Make the .eh_frame_hdr section\n"
              "  --no-eh-frame-hdr           Make no .eh_frame_hdr section\n"
              "  --exclude-libs=LIBS         Keep the symbols of the archives LIBS out of\n"
              "                                the dynamic symbol table\n"
              "  --hash-style=STYLE          Hash table style: sysv, gnu or both; default\n"
              "                                \"sysv\"\n"
              "  -P AUDITLIB, --depaudit=AUDITLIB\n"
              "                              Record AUDITLIB as an audit library of the\n"
              "                                dependencies\n"
              "  -z combreloc                Sort dynamic relocations into one section\n"
              "  -z nocombreloc              Leave dynamic relocations in their sections\n"
              "  -z global                   Make the object's symbols available to objects\n"
              "                                loaded later\n"
              "  -z initfirst                Initialise the object before the others\n"
              "  -z interpose                Let the object's symbols interpose all others\n"
              "  -z unique                   Load the object at most once, in the main\n"
              "                                namespace\n"
              "  -z nounique                 Let the object be loaded more than once\n"
              "  -z lazy                     Bind function calls when they are first made\n"
              "  -z loadfltr                 Process the filter's filtees at once\n"
              "  -z nocopyreloc              Make no copy relocations\n"
              "  -z nodefaultlib             Do not search the default library paths\n"
              "  -z nodelete                 The object cannot be unloaded\n"
              "  -z nodlopen                 The object cannot be opened with dlopen\n"
              "  -z nodump                   The object cannot be dumped with dldump\n"
              "  -z now                      Bind every symbol when the object is loaded\n"
              "  -z origin                   The object needs $ORIGIN processing\n"
              "  -z relro                    Make a read-only-after-relocation segment\n"
              "  -z norelro                  Make no read-only-after-relocation segment\n"
              "  -z separate-code            Keep code in segments of its own\n"
              "  -z noseparate-code          Let code share segments with other data\n"
              "  --rosegment                 With separate code, one read-only segment\n"
              "  --no-rosegment              With separate code, two read-only segments\n"
              "  -z common                   Give common symbols the type STT_COMMON\n"
              "  -z nocommon                 Give common symbols the type STT_OBJECT\n");
  // These lines stand apart from the block above because of the computed mark; textoff shares the
  // one of notext, being the same choice.
  std::printf("  -z text                     Make text relocations an error%s\n", text_default);
  std::printf("  -z notext                   Allow text relocations%s\n", notext_default);
  std::printf("  -z textoff                  Allow text relocations%s\n", notext_default);
  std::printf("%s", "  -z memory-seal              Ask for the object's memory to be sealed\n"
                    "  -z nomemory-seal            Do not ask for the memory to be sealed\n");
}

} // namespace

// Prints the common options from the table, then the targets and emulations, then the emulation
// options. It only prints and returns; parse_args ends the run afterwards.
void print_help() {
  std::printf("Usage: %s [options] file...\n", program_name);
  std::printf("Options:\n");
  for (int i = 0; i < qk_option_count; ++i) {
    const qk_option &row = qk_option_table[i];
    if (row.doc == nullptr || row.control == NO_HELP) continue;

    // The rows after this one without a help text of their own share its entry.
    int end = i + 1;
    // After this loop the rows from i up to but not including end form one entry. For dc the next
    // row dp has no text, so both are listed together; dp itself is then passed over by the test
    // above.
    while (end < qk_option_count &&
           (qk_option_table[end].doc == nullptr || qk_option_table[end].control == NO_HELP))
      ++end;

    // printf returns the number of characters written, and their sum is the column reached so far.
    // Any new output in this entry must be added too, or the help texts no longer line up.
    int len = std::printf("  ");
    bool comma = false;
    for (int j = i; j < end; ++j) {
      const qk_option &r = qk_option_table[j];
      // Short letters of all rows in the entry come before the long names, hence two loops over
      // the same range. The comma flag runs on from the first loop into the second.
      if (r.control == NO_HELP || r.shortopt == 0) continue;
      len += std::printf("%s-%c", comma ? ", " : "", r.shortopt);
      comma = true;
      // A required argument is set off by a space, while an optional one follows directly, since
      // its text brings its own bracket and equals sign.
      if (r.arg != nullptr) len += std::printf("%s%s", r.has_arg == opt_arg ? "" : " ", r.arg);
    }
    for (int j = i; j < end; ++j) {
      const qk_option &r = qk_option_table[j];
      if (r.control == NO_HELP || r.name == nullptr) continue;
      // The format holds one dash and the middle argument adds the second for forms other than
      // ONE_DASH. The dc entry becomes -d, -dc, -dp.
      len += std::printf("%s-%s%s", comma ? ", " : "", r.control == ONE_DASH ? "" : "-", r.name);
      comma = true;
      if (r.arg != nullptr) len += std::printf(" %s", r.arg);
    }
    // Texts start at column 30, and an option part that reaches it gets a line of its own. The -A
    // entry, with ARCH shown twice, is exactly 30 characters long and so breaks; setting len to 0
    // then pads the new line in full.
    if (len >= 30) {
      std::printf("\n");
      len = 0;
    }
    // The empty string is padded to the missing width: the dc entry is 14 characters long and gets
    // 16 spaces. The test above keeps the width positive.
    std::printf("%*s%s\n", 30 - len, "", row.doc);
  }
  // Not in the table, as it is no option for the scanner. The 7 characters at the start and the 23
  // of padding reach the same column 30.
  std::printf("  @FILE%23sRead options from FILE\n", "");

  std::printf("%s: supported targets:", program_name);
  // A null list prints no names but the line is still completed. The array ends with a null
  // pointer, and only the array is freed, not the names in it.
  if (const char **targets = zorv_target_list()) {
    for (const char **t = targets; *t != nullptr; ++t)
      std::printf(" %s", *t);
    std::free(targets);
  }
  std::printf("\n");
  std::printf("%s: supported emulations: ", program_name);
  qkemul_list_emulations(stdout);
  std::printf("\n");

  std::printf("%s: emulation specific options:\n", program_name);
  std::printf("ELF emulations:\n");
  print_elf_help();
  // The same call serves --target-help, which prints this part alone.
  qkemul_list_emulation_options(stdout);
  std::printf("\n");
  std::printf("Report bugs to %s\n", report_bugs_to);
}
