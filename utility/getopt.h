// Command-line option scanning: getopt, getopt_long and getopt_long_only with
// their variables optarg, optind, opterr and optopt, after the published getopt
// interfaces. They live in namespace util so that they never meet the C
// library's functions of the same names; this header must not be mixed with
// the system's <getopt.h>.
//
// The scanner permutes the argument array (options first, non-options after
// them), accepts unambiguous abbreviations of long options, "-W name" for
// "--name" when the option string holds "W;", and prints its diagnostics to
// standard error under the program name argv[0] while opterr is non-zero.
// Plain getopt has no table to look a -W name up in: with "W;" its -W simply
// takes an argument. Setting optind to 0 starts a new scan (POSIXLY_CORRECT is
// read again then).
// The scan state is global: one scan at a time.
#pragma once

namespace util {

// One entry of a long-option table; the table ends with an entry whose name is
// null.
struct option {
  const char *name;
  int has_arg; // no_argument, required_argument or optional_argument
  int *flag;   // when set, the scanner stores val here and returns 0
  int val;
};

inline constexpr int no_argument = 0;
inline constexpr int required_argument = 1;
inline constexpr int optional_argument = 2;

// The argument of the option just returned (or the non-option returned as 1).
extern char *optarg;
// The index of the next argument to scan; 0 restarts the scan.
extern int optind;
// Non-zero: diagnostics go to standard error.
extern int opterr;
// The option character or long-option value behind the last error; 0 for an
// unknown or ambiguous long option.
extern int optopt;

// Each returns the next option character (or a long option's value, or 0 when
// the value went through its flag pointer), 1 for a non-option in
// return-in-order mode, '?' for an error (':' for a missing argument when the
// option string starts with ':'), and -1 at the end of the options. The
// pointer array argv is reordered in place.
int getopt(int argc, char *const argv[], const char *optstring);
// Long options after "--".
int getopt_long(int argc, char *const argv[], const char *optstring, const option *longopts,
                int *longindex);
// Long options after "--" and after a single '-' as well.
int getopt_long_only(int argc, char *const argv[], const char *optstring, const option *longopts,
                     int *longindex);

} // namespace util
