// The option scanner behind getopt, getopt_long and getopt_long_only.
//
// Arguments are scanned left to right. In the default (permuting) order the
// non-options met on the way are gathered into one block that is moved behind
// every option processed after it, so that when the scan ends all options come
// first and optind points at the first non-option. Grouped short options
// (-abc) are walked one character per call through `nextchar`.
#include "utility/getopt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace util {

char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';

namespace {

enum class scan_ordering { permute, require_order, return_in_order };

// What one scan keeps between calls.
struct scan_state {
  bool initialized = false;
  // The next short option inside the current argument; null or at its end
  // when the next call must look at a new argument.
  char *nextchar = nullptr;
  // The block of non-options skipped so far: [first_nonopt, last_nonopt).
  int first_nonopt = 1;
  int last_nonopt = 1;
  scan_ordering ordering = scan_ordering::permute;
  bool posixly_correct = false;
};

scan_state state;

// An empty string to leave nextchar on once an argument is used up.
char empty_text[] = "";

[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...) {
  if (!opterr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

// Like strchr, but the terminating NUL is never found.
const char *find_option_char(const char *optstring, unsigned char c) {
  for (; *optstring; ++optstring)
    if (static_cast<unsigned char>(*optstring) == c) return optstring;
  return nullptr;
}

bool is_nonoption(const char *arg) {
  return arg[0] != '-' || arg[1] == '\0';
}

// Swaps the skipped non-options [first_nonopt, last_nonopt) with the options
// processed after them [last_nonopt, optind), each block keeping its order,
// by repeatedly swapping the shorter block with the far end of the longer.
void exchange(char **argv) {
  int bottom = state.first_nonopt;
  int middle = state.last_nonopt;
  int top = optind;
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; ++i)
        std::swap(argv[bottom + i], argv[top - len + i]);
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; ++i)
        std::swap(argv[bottom + i], argv[middle + i]);
      bottom += len;
    }
  }
  state.first_nonopt += optind - state.last_nonopt;
  state.last_nonopt = optind;
}

void initialize(const char *optstring) {
  if (optind == 0) optind = 1;
  state.first_nonopt = state.last_nonopt = optind;
  state.nextchar = nullptr;
  state.posixly_correct = std::getenv("POSIXLY_CORRECT") != nullptr;
  if (optstring[0] == '-')
    state.ordering = scan_ordering::return_in_order;
  else if (optstring[0] == '+' || state.posixly_correct)
    state.ordering = scan_ordering::require_order;
  else
    state.ordering = scan_ordering::permute;
  state.initialized = true;
}

struct long_match {
  const option *found;
  int index;
  bool ambiguous;
};

// Looks up the first `len` characters of `name` in the table: an entry of
// exactly that name wins at once; otherwise the first entry it abbreviates,
// and a second such entry makes it ambiguous.
long_match find_long_option(const option *longopts, const char *name, size_t len) {
  long_match m = {nullptr, -1, false};
  for (int i = 0; longopts[i].name; ++i) {
    if (std::strncmp(longopts[i].name, name, len) != 0) continue;
    if (std::strlen(longopts[i].name) == len) return {&longopts[i], i, false};
    if (!m.found) {
      m.found = &longopts[i];
      m.index = i;
    } else {
      m.ambiguous = true;
    }
  }
  return m;
}

// The result of a found long option without error.
int long_option_result(const long_match &m, int *longindex) {
  if (longindex) *longindex = m.index;
  if (m.found->flag) {
    *m.found->flag = m.found->val;
    return 0;
  }
  return m.found->val;
}

const char *program_name(char *const argv[]) {
  return argv[0] ? argv[0] : "";
}

// The long option whose name (with an optional =value) starts at nextchar in
// argv[optind]. Returns true with *result set when the argument was handled,
// false when getopt_long_only should scan it as short options instead.
bool scan_long_option(int argc, char *const argv[], const char *optstring, const option *longopts,
                      int *longindex, bool long_only, int missing_result, int *result) {
  char *arg = argv[optind];
  const char *prog = program_name(argv);
  bool double_dash = arg[1] == '-';
  char *name = state.nextchar;
  char *name_end = name;
  while (*name_end && *name_end != '=')
    ++name_end;
  long_match m = find_long_option(longopts, name, static_cast<size_t>(name_end - name));

  if (m.ambiguous) {
    complain("%s: option `%s' is ambiguous\n", prog, arg);
    state.nextchar = empty_text;
    ++optind;
    optopt = 0;
    *result = '?';
    return true;
  }

  if (m.found) {
    ++optind;
    state.nextchar = empty_text;
    if (*name_end) {
      if (m.found->has_arg != no_argument) {
        optarg = name_end + 1;
      } else {
        if (double_dash)
          complain("%s: option `--%s' doesn't allow an argument\n", prog, m.found->name);
        else
          complain("%s: option `%c%s' doesn't allow an argument\n", prog, arg[0], m.found->name);
        optopt = m.found->val;
        *result = '?';
        return true;
      }
    } else if (m.found->has_arg == required_argument) {
      if (optind < argc) {
        optarg = argv[optind++];
      } else {
        complain("%s: option `%s' requires an argument\n", prog, arg);
        optopt = m.found->val;
        *result = missing_result;
        return true;
      }
    }
    *result = long_option_result(m, longindex);
    return true;
  }

  // A single-dash argument of getopt_long_only whose first character is a
  // short option is read as short options.
  if (long_only && !double_dash && find_option_char(optstring, static_cast<unsigned char>(*name)))
    return false;
  if (double_dash)
    complain("%s: unrecognized option `--%s'\n", prog, name);
  else
    complain("%s: unrecognized option `%c%s'\n", prog, arg[0], name);
  state.nextchar = empty_text;
  ++optind;
  optopt = 0;
  *result = '?';
  return true;
}

// -W name (or -Wname) with "W;" in the option string: the option's argument
// names a long option. `c` is 'W'.
int scan_w_option(int argc, char *const argv[], const option *longopts, int *longindex, int c,
                  int missing_result) {
  const char *prog = program_name(argv);
  char *name = state.nextchar;
  state.nextchar = nullptr;
  if (*name) {
    ++optind;
  } else if (optind >= argc) {
    complain("%s: option requires an argument -- %c\n", prog, c);
    optopt = c;
    return missing_result;
  } else {
    name = argv[optind++];
  }
  // Without a table (plain getopt) no name can be resolved: the caller gets
  // 'W' and the name, as for a name that matches no entry.
  if (!longopts) {
    optarg = name;
    return 'W';
  }

  char *name_end = name;
  while (*name_end && *name_end != '=')
    ++name_end;
  long_match m = find_long_option(longopts, name, static_cast<size_t>(name_end - name));
  if (m.ambiguous) {
    complain("%s: option `-W %s' is ambiguous\n", prog, name);
    optopt = 0;
    return '?';
  }
  if (!m.found) {
    optarg = name;
    return 'W';
  }
  if (*name_end) {
    if (m.found->has_arg == no_argument) {
      complain("%s: option `-W %s' doesn't allow an argument\n", prog, m.found->name);
      optopt = m.found->val;
      return '?';
    }
    optarg = name_end + 1;
  } else if (m.found->has_arg == required_argument) {
    if (optind >= argc) {
      complain("%s: option `%s' requires an argument\n", prog, argv[optind - 1]);
      optopt = m.found->val;
      return missing_result;
    }
    optarg = argv[optind++];
  }
  return long_option_result(m, longindex);
}

int getopt_scan(int argc, char *const argv[], const char *optstring, const option *longopts,
                int *longindex, bool long_only) {
  if (!optstring) optstring = "";
  if (optind == 0 || !state.initialized) initialize(optstring);
  if (optstring[0] == '+' || optstring[0] == '-') ++optstring;
  int missing_result = optstring[0] == ':' ? ':' : '?';

  optarg = nullptr;
  // An optind moved by the caller outside the array ends the scan rather
  // than being used as an index.
  if (optind < 0 || optind > argc) {
    state.nextchar = nullptr;
    return -1;
  }
  // Likewise a pending group of short options is dropped when the caller
  // moved optind off the argument that holds it.
  if (state.nextchar && *state.nextchar && (optind >= argc || is_nonoption(argv[optind])))
    state.nextchar = nullptr;

  if (!state.nextchar || !*state.nextchar) {
    char **args = const_cast<char **>(argv);
    if (state.last_nonopt > optind) state.last_nonopt = optind;
    if (state.first_nonopt > optind) state.first_nonopt = optind;

    if (state.ordering == scan_ordering::permute) {
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
        exchange(args);
      else if (state.last_nonopt != optind)
        state.first_nonopt = optind;
      while (optind < argc && is_nonoption(argv[optind]))
        ++optind;
      state.last_nonopt = optind;
    }

    // "--" ends the options; everything after it is a non-option.
    if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
      ++optind;
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
        exchange(args);
      else if (state.first_nonopt == state.last_nonopt)
        state.first_nonopt = optind;
      state.last_nonopt = argc;
      optind = argc;
    }

    if (optind >= argc) {
      if (state.first_nonopt != state.last_nonopt) optind = state.first_nonopt;
      return -1;
    }
    if (is_nonoption(argv[optind])) {
      if (state.ordering == scan_ordering::require_order) return -1;
      optarg = argv[optind++];
      return 1;
    }
    state.nextchar = argv[optind] + 1 + (longopts && argv[optind][1] == '-' ? 1 : 0);
  }

  // Long options: after "--", and for getopt_long_only after '-' too unless
  // the argument is a single short-option character.
  const char *arg = argv[optind];
  bool try_long =
      longopts &&
      (arg[1] == '-' ||
       (long_only && (arg[2] || !find_option_char(optstring, static_cast<unsigned char>(arg[1])))));
  if (try_long) {
    int result;
    if (scan_long_option(argc, argv, optstring, longopts, longindex, long_only, missing_result,
                         &result))
      return result;
  }

  // Short options. Results are unsigned char values so that no option byte
  // can read as -1.
  int c = static_cast<unsigned char>(*state.nextchar++);
  const char *entry = find_option_char(optstring, static_cast<unsigned char>(c));
  if (*state.nextchar == '\0') ++optind;
  const char *prog = program_name(argv);

  if (!entry || c == ':') {
    if (state.posixly_correct)
      complain("%s: illegal option -- %c\n", prog, c);
    else
      complain("%s: invalid option -- %c\n", prog, c);
    optopt = c;
    return '?';
  }
  if (entry[0] == 'W' && entry[1] == ';')
    return scan_w_option(argc, argv, longopts, longindex, c, missing_result);

  if (entry[1] == ':') {
    char *rest = state.nextchar;
    state.nextchar = nullptr;
    if (entry[2] == ':') {
      // Optional: only an attached argument counts.
      if (*rest) {
        optarg = rest;
        ++optind;
      }
    } else if (*rest) {
      optarg = rest;
      ++optind;
    } else if (optind >= argc) {
      complain("%s: option requires an argument -- %c\n", prog, c);
      optopt = c;
      return missing_result;
    } else {
      optarg = argv[optind++];
    }
  }
  return c;
}

} // namespace

int getopt(int argc, char *const argv[], const char *optstring) {
  return getopt_scan(argc, argv, optstring, nullptr, nullptr, false);
}

int getopt_long(int argc, char *const argv[], const char *optstring, const option *longopts,
                int *longindex) {
  return getopt_scan(argc, argv, optstring, longopts, longindex, false);
}

int getopt_long_only(int argc, char *const argv[], const char *optstring, const option *longopts,
                     int *longindex) {
  return getopt_scan(argc, argv, optstring, longopts, longindex, true);
}

} // namespace util
