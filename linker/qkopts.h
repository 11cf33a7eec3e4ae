// The command line of the link editor.
//
// One table of options drives both the parsing and the --help text, so that
// every option has exactly one description. `parse_args` reads the argument
// vector in order: options change the settings (qk.h), non-options and -l
// become input-file statements, and -T, -c, --defsym, --version-script and the
// dynamic-list options parse their scripts at once so that a script's
// commands interleave with the options around it. The current emulation sees
// every argument and option code first and may claim it. After the last
// argument a fixed sequence of checks settles what depends on several options
// (map file name, open groups, export list, symbolic binding, stripping).
#pragma once

#include <cstdint>

// How an option is spelled and shown in the help text.
enum qk_option_form : uint8_t {
  ONE_DASH = 1,           // shown as -name; accepted with one or two dashes
  TWO_DASHES = 2,         // shown as --name; accepted with one or two dashes
  EXACTLY_TWO_DASHES = 3, // accepted only as --name (the short letter may clash)
  NO_HELP = 4,            // accepted, never shown
};

// One row of the option table. The first four members have the layout of a
// long-option record of the option scanner (util::option).
struct qk_option {
  const char *name; // long name, perhaps with a help suffix after '='; null: short only
  int has_arg;      // 0 none, 1 required, 2 optional
  int *flag;        // always null
  int code;         // the short letter, or an OPTION_* code (150-302)
  char shortopt;    // the short letter, or 0
  const char *arg;  // argument name for the help text, or null
  const char *doc;  // help text; null: shown with the nearest earlier row that has one
  qk_option_form control;
};

inline constexpr int qk_option_count = 210;
extern const qk_option qk_option_table[qk_option_count];

// The lowest and highest codes of long-only options; codes above belong to
// the emulations.
inline constexpr int OPTION_FIRST_CODE = 150;
inline constexpr int OPTION_LAST_CODE = 302;

// Processes every argument (argv[0] is the program name). Ends the run on a
// fatal error; may rewrite entries of argv (-G, -lNAME).
void parse_args(unsigned argc, char **argv);

// The help text on standard output.
void print_help();

// -Ttext, -Tdata, -Tbss, -Ttext-segment, ...: `section` begins with a dot,
// `valstr` is a hexadecimal address.
void set_segment_start(const char *section, char *valstr);

// -G: the largest object placed in small data (bytes).
extern int gp_size;
