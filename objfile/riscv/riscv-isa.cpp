// RISC-V ISA strings: the tables of known extensions and of what each
// implies, the canonical order, the parser, the conflict checks and the
// printer.
//
// A link gives the parser no specification class, so versions come only from
// the strings themselves; the tables' default versions serve callers that
// name a specification (an assembler's -march). The implied-extension table
// is walked once, top to bottom: a row whose extension is present adds what
// it implies, and an extension added that way is expanded in turn when its
// own row comes later, which is why rows such as "d: f" sit below "zve64d: d".
#include "objfile/riscv/riscv-isa.h"

#include "utility/chartab.h"
#include "utility/checked_alloc.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>

namespace {

// One known extension version of one specification class.
struct riscv_extension_row {
  // The lookups compare this name with strcmp, so a row is found only under its exact lower-case
  // spelling.
  const char *name;
  // riscv_isa_add_extension accepts a row when this equals the parser's specification class or is
  // riscv_isa_spec_draft. The g row carries riscv_isa_spec_none and so never supplies a version.
  riscv_spec_class spec;
  int major;
  int minor;
  // Set for rows that riscv_isa_parse adds when it gets a null ISA string. Only g has it, and the
  // rest of that default set follows from g's implied row.
  bool default_enabled;
};

// Tells add_implied_extensions whether the version of the present extension matters. With
// i_below_2p1 the row fires for i at 2.0 and is passed over at 2.1.
enum class riscv_implied_check { always, i_below_2p1 };

// What an extension brings with it, as a change list of "+name" items.
struct riscv_implied_row {
  const char *extension;
  // Items are separated by commas without spaces and may not name an unknown extension, because
  // riscv_isa_apply_changes parses this text by the same steps as a user's change list.
  const char *changes;
  riscv_implied_check check = riscv_implied_check::always;
};

// The known extensions, one table per class. A name has one row per
// specification class that gives it a default version; draft rows serve
// every class. Rows are searched in order.
constexpr riscv_extension_row single_letter_extensions[] = {
    {"e", riscv_isa_spec_2p2, 1, 9, false},
    {"e", riscv_isa_spec_20190608, 1, 9, false},
    {"e", riscv_isa_spec_20191213, 1, 9, false},
    {"i", riscv_isa_spec_20191213, 2, 1, false},
    {"i", riscv_isa_spec_20190608, 2, 1, false},
    {"i", riscv_isa_spec_2p2, 2, 0, false},
    {"g", riscv_isa_spec_none, riscv_unknown_version, riscv_unknown_version, true},
    {"m", riscv_isa_spec_20191213, 2, 0, false},
    {"m", riscv_isa_spec_20190608, 2, 0, false},
    {"m", riscv_isa_spec_2p2, 2, 0, false},
    {"a", riscv_isa_spec_20191213, 2, 1, false},
    {"a", riscv_isa_spec_20190608, 2, 0, false},
    {"a", riscv_isa_spec_2p2, 2, 0, false},
    {"f", riscv_isa_spec_20191213, 2, 2, false},
    {"f", riscv_isa_spec_20190608, 2, 2, false},
    {"f", riscv_isa_spec_2p2, 2, 0, false},
    {"d", riscv_isa_spec_20191213, 2, 2, false},
    {"d", riscv_isa_spec_20190608, 2, 2, false},
    {"d", riscv_isa_spec_2p2, 2, 0, false},
    {"q", riscv_isa_spec_20191213, 2, 2, false},
    {"q", riscv_isa_spec_20190608, 2, 2, false},
    {"q", riscv_isa_spec_2p2, 2, 0, false},
    {"c", riscv_isa_spec_20191213, 2, 0, false},
    {"c", riscv_isa_spec_20190608, 2, 0, false},
    {"c", riscv_isa_spec_2p2, 2, 0, false},
    {"b", riscv_isa_spec_draft, 1, 0, false},
    {"v", riscv_isa_spec_draft, 1, 0, false},
    {"h", riscv_isa_spec_draft, 1, 0, false},
};

// zicsr and zifencei have no row for riscv_isa_spec_2p2, so under that class a string that names
// them without a version finds no default. riscv_isa_add_extension then skips them without a
// report.
constexpr riscv_extension_row z_extensions[] = {
    {"zic64b", riscv_isa_spec_draft, 1, 0, false},
    {"ziccamoa", riscv_isa_spec_draft, 1, 0, false},
    {"ziccif", riscv_isa_spec_draft, 1, 0, false},
    {"zicclsm", riscv_isa_spec_draft, 1, 0, false},
    {"ziccrse", riscv_isa_spec_draft, 1, 0, false},
    {"zicbom", riscv_isa_spec_draft, 1, 0, false},
    {"zicbop", riscv_isa_spec_draft, 1, 0, false},
    {"zicboz", riscv_isa_spec_draft, 1, 0, false},
    {"zicond", riscv_isa_spec_draft, 1, 0, false},
    {"zicntr", riscv_isa_spec_draft, 2, 0, false},
    {"zicsr", riscv_isa_spec_20191213, 2, 0, false},
    {"zicsr", riscv_isa_spec_20190608, 2, 0, false},
    {"zifencei", riscv_isa_spec_20191213, 2, 0, false},
    {"zifencei", riscv_isa_spec_20190608, 2, 0, false},
    {"zihintntl", riscv_isa_spec_draft, 1, 0, false},
    {"zihintpause", riscv_isa_spec_draft, 2, 0, false},
    {"zihpm", riscv_isa_spec_draft, 2, 0, false},
    {"zimop", riscv_isa_spec_draft, 1, 0, false},
    {"zicfiss", riscv_isa_spec_draft, 1, 0, false},
    {"zicfilp", riscv_isa_spec_draft, 1, 0, false},
    {"zmmul", riscv_isa_spec_draft, 1, 0, false},
    {"za64rs", riscv_isa_spec_draft, 1, 0, false},
    {"za128rs", riscv_isa_spec_draft, 1, 0, false},
    {"zaamo", riscv_isa_spec_draft, 1, 0, false},
    {"zabha", riscv_isa_spec_draft, 1, 0, false},
    {"zacas", riscv_isa_spec_draft, 1, 0, false},
    {"zalrsc", riscv_isa_spec_draft, 1, 0, false},
    {"zawrs", riscv_isa_spec_draft, 1, 0, false},
    {"zfbfmin", riscv_isa_spec_draft, 1, 0, false},
    {"zfa", riscv_isa_spec_draft, 1, 0, false},
    {"zfh", riscv_isa_spec_draft, 1, 0, false},
    {"zfhmin", riscv_isa_spec_draft, 1, 0, false},
    {"zfinx", riscv_isa_spec_draft, 1, 0, false},
    {"zdinx", riscv_isa_spec_draft, 1, 0, false},
    {"zqinx", riscv_isa_spec_draft, 1, 0, false},
    {"zhinx", riscv_isa_spec_draft, 1, 0, false},
    {"zhinxmin", riscv_isa_spec_draft, 1, 0, false},
    {"zbb", riscv_isa_spec_draft, 1, 0, false},
    {"zba", riscv_isa_spec_draft, 1, 0, false},
    {"zbc", riscv_isa_spec_draft, 1, 0, false},
    {"zbs", riscv_isa_spec_draft, 1, 0, false},
    {"zbkb", riscv_isa_spec_draft, 1, 0, false},
    {"zbkc", riscv_isa_spec_draft, 1, 0, false},
    {"zbkx", riscv_isa_spec_draft, 1, 0, false},
    {"zk", riscv_isa_spec_draft, 1, 0, false},
    {"zkn", riscv_isa_spec_draft, 1, 0, false},
    {"zknd", riscv_isa_spec_draft, 1, 0, false},
    {"zkne", riscv_isa_spec_draft, 1, 0, false},
    {"zknh", riscv_isa_spec_draft, 1, 0, false},
    {"zkr", riscv_isa_spec_draft, 1, 0, false},
    {"zks", riscv_isa_spec_draft, 1, 0, false},
    {"zksed", riscv_isa_spec_draft, 1, 0, false},
    {"zksh", riscv_isa_spec_draft, 1, 0, false},
    {"zkt", riscv_isa_spec_draft, 1, 0, false},
    {"zve32x", riscv_isa_spec_draft, 1, 0, false},
    {"zve32f", riscv_isa_spec_draft, 1, 0, false},
    {"zve64x", riscv_isa_spec_draft, 1, 0, false},
    {"zve64f", riscv_isa_spec_draft, 1, 0, false},
    {"zve64d", riscv_isa_spec_draft, 1, 0, false},
    {"zvbb", riscv_isa_spec_draft, 1, 0, false},
    {"zvbc", riscv_isa_spec_draft, 1, 0, false},
    {"zvfbfmin", riscv_isa_spec_draft, 1, 0, false},
    {"zvfbfwma", riscv_isa_spec_draft, 1, 0, false},
    {"zvfh", riscv_isa_spec_draft, 1, 0, false},
    {"zvfhmin", riscv_isa_spec_draft, 1, 0, false},
    {"zvkb", riscv_isa_spec_draft, 1, 0, false},
    {"zvkg", riscv_isa_spec_draft, 1, 0, false},
    {"zvkn", riscv_isa_spec_draft, 1, 0, false},
    {"zvkng", riscv_isa_spec_draft, 1, 0, false},
    {"zvknc", riscv_isa_spec_draft, 1, 0, false},
    {"zvkned", riscv_isa_spec_draft, 1, 0, false},
    {"zvknha", riscv_isa_spec_draft, 1, 0, false},
    {"zvknhb", riscv_isa_spec_draft, 1, 0, false},
    {"zvksed", riscv_isa_spec_draft, 1, 0, false},
    {"zvksh", riscv_isa_spec_draft, 1, 0, false},
    {"zvks", riscv_isa_spec_draft, 1, 0, false},
    {"zvksg", riscv_isa_spec_draft, 1, 0, false},
    {"zvksc", riscv_isa_spec_draft, 1, 0, false},
    {"zvkt", riscv_isa_spec_draft, 1, 0, false},
    {"zvl32b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl64b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl128b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl256b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl512b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl1024b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl2048b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl4096b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl8192b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl16384b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl32768b", riscv_isa_spec_draft, 1, 0, false},
    {"zvl65536b", riscv_isa_spec_draft, 1, 0, false},
    {"ztso", riscv_isa_spec_draft, 1, 0, false},
    {"zca", riscv_isa_spec_draft, 1, 0, false},
    {"zcb", riscv_isa_spec_draft, 1, 0, false},
    {"zcf", riscv_isa_spec_draft, 1, 0, false},
    {"zcd", riscv_isa_spec_draft, 1, 0, false},
    {"zcmop", riscv_isa_spec_draft, 1, 0, false},
    {"zcmp", riscv_isa_spec_draft, 1, 0, false},
    {"zcmt", riscv_isa_spec_draft, 1, 0, false},
};

// Each row here is a draft row, so any specification class other than riscv_isa_spec_none gives
// these names version 1.0.
constexpr riscv_extension_row s_extensions[] = {
    {"shcounterenw", riscv_isa_spec_draft, 1, 0, false},
    {"shgatpa", riscv_isa_spec_draft, 1, 0, false},
    {"shtvala", riscv_isa_spec_draft, 1, 0, false},
    {"shvsatpa", riscv_isa_spec_draft, 1, 0, false},
    {"shvstvala", riscv_isa_spec_draft, 1, 0, false},
    {"shvstvecd", riscv_isa_spec_draft, 1, 0, false},
    {"smaia", riscv_isa_spec_draft, 1, 0, false},
    {"smcsrind", riscv_isa_spec_draft, 1, 0, false},
    {"smcntrpmf", riscv_isa_spec_draft, 1, 0, false},
    {"smctr", riscv_isa_spec_draft, 1, 0, false},
    {"smepmp", riscv_isa_spec_draft, 1, 0, false},
    {"smrnmi", riscv_isa_spec_draft, 1, 0, false},
    {"smstateen", riscv_isa_spec_draft, 1, 0, false},
    {"smdbltrp", riscv_isa_spec_draft, 1, 0, false},
    {"ssaia", riscv_isa_spec_draft, 1, 0, false},
    {"ssccptr", riscv_isa_spec_draft, 1, 0, false},
    {"sscsrind", riscv_isa_spec_draft, 1, 0, false},
    {"sscofpmf", riscv_isa_spec_draft, 1, 0, false},
    {"sscounterenw", riscv_isa_spec_draft, 1, 0, false},
    {"ssctr", riscv_isa_spec_draft, 1, 0, false},
    {"ssstateen", riscv_isa_spec_draft, 1, 0, false},
    {"sstc", riscv_isa_spec_draft, 1, 0, false},
    {"sstvala", riscv_isa_spec_draft, 1, 0, false},
    {"sstvecd", riscv_isa_spec_draft, 1, 0, false},
    {"ssu64xl", riscv_isa_spec_draft, 1, 0, false},
    {"ssdbltrp", riscv_isa_spec_draft, 1, 0, false},
    {"svade", riscv_isa_spec_draft, 1, 0, false},
    {"svadu", riscv_isa_spec_draft, 1, 0, false},
    {"svbare", riscv_isa_spec_draft, 1, 0, false},
    {"svinval", riscv_isa_spec_draft, 1, 0, false},
    {"svnapot", riscv_isa_spec_draft, 1, 0, false},
    {"svpbmt", riscv_isa_spec_draft, 1, 0, false},
};

// No extension of this class is known yet.
constexpr std::span<const riscv_extension_row> zxm_extensions{};

// This table supplies default versions and the printed listing, but it does not limit which vendor
// names are accepted. A name that is absent here can still be used if the string carries its
// version, as in "xfoo1p0".
constexpr riscv_extension_row x_extensions[] = {
    {"xcvalu", riscv_isa_spec_draft, 1, 0, false},
    {"xcvbi", riscv_isa_spec_draft, 1, 0, false},
    {"xcvbitmanip", riscv_isa_spec_draft, 1, 0, false},
    {"xcvelw", riscv_isa_spec_draft, 1, 0, false},
    {"xcvmac", riscv_isa_spec_draft, 1, 0, false},
    {"xcvmem", riscv_isa_spec_draft, 1, 0, false},
    {"xcvsimd", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadba", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadbb", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadbs", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadcmo", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadcondmov", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadfmemidx", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadfmv", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadint", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadmac", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadmemidx", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadmempair", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadsync", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadvector", riscv_isa_spec_draft, 1, 0, false},
    {"xtheadzvamo", riscv_isa_spec_draft, 1, 0, false},
    {"xventanacondops", riscv_isa_spec_draft, 1, 0, false},
    {"xsfvcp", riscv_isa_spec_draft, 1, 0, false},
    {"xsfcease", riscv_isa_spec_draft, 1, 0, false},
    {"xsfvqmaccqoq", riscv_isa_spec_draft, 1, 0, false},
    {"xsfvqmaccdod", riscv_isa_spec_draft, 1, 0, false},
    {"xsfvfnrclipxfqf", riscv_isa_spec_draft, 1, 0, false},
};

// What each extension implies, in the order the rows are applied.
constexpr riscv_implied_row riscv_implicit_subsets[] = {
    {"g", "+i,+m,+a,+f,+d,+zicsr,+zifencei"},
    {"e", "+i"},
    {"i", "+zicsr,+zifencei", riscv_implied_check::i_below_2p1},
    {"zicntr", "+zicsr"},
    {"zihpm", "+zicsr"},
    {"m", "+zmmul"},
    {"zabha", "+zaamo"},
    {"zacas", "+zaamo"},
    {"a", "+zaamo,+zalrsc"},
    {"xsfvcp", "+zve32x"},
    {"xsfvqmaccqoq", "+zve32x,+zvl256b"},
    {"xsfvqmaccdod", "+zve32x,+zvl128b"},
    {"xsfvfnrclipxfqf", "+zve32f"},
    {"v", "+zve64d,+zvl128b"},
    {"zvfh", "+zvfhmin,+zfhmin"},
    {"zvfhmin", "+zve32f"},
    {"zvfbfwma", "+zve32f,+zfbfmin"},
    {"zvfbfmin", "+zve32f"},
    {"zve64d", "+d,+zve64f"},
    {"zve64f", "+zve32f,+zve64x,+zvl64b"},
    {"zve32f", "+f,+zve32x,+zvl32b"},
    {"zve64x", "+zve32x,+zvl64b"},
    {"zve32x", "+zvl32b,+zicsr"},
    {"zvl65536b", "+zvl32768b"},
    {"zvl32768b", "+zvl16384b"},
    {"zvl16384b", "+zvl8192b"},
    {"zvl8192b", "+zvl4096b"},
    {"zvl4096b", "+zvl2048b"},
    {"zvl2048b", "+zvl1024b"},
    {"zvl1024b", "+zvl512b"},
    {"zvl512b", "+zvl256b"},
    {"zvl256b", "+zvl128b"},
    {"zvl128b", "+zvl64b"},
    {"zvl64b", "+zvl32b"},
    {"zcb", "+zca"},
    {"zcd", "+d,+zca"},
    {"zcf", "+f,+zca"},
    {"zcmp", "+zca"},
    {"zcmop", "+zca"},
    {"zcmt", "+zca,+zicsr"},
    {"zicfilp", "+zicsr"},
    {"zicfiss", "+zimop,+zicsr"},
    {"shcounterenw", "+h"},
    {"shgatpa", "+h"},
    {"shtvala", "+h"},
    {"shvsatpa", "+h"},
    {"shvstvala", "+h"},
    {"shvstvecd", "+h"},
    {"h", "+zicsr"},
    {"zhinx", "+zhinxmin"},
    {"zhinxmin", "+zfinx"},
    {"q", "+d"},
    {"zqinx", "+zdinx"},
    {"d", "+f"},
    {"zdinx", "+zfinx"},
    {"zfa", "+f"},
    {"zfbfmin", "+zfhmin"},
    {"zfh", "+zfhmin"},
    {"zfhmin", "+f"},
    {"zfinx", "+zicsr"},
    {"f", "+zicsr"},
    {"b", "+zba,+zbb,+zbs"},
    {"zk", "+zkn,+zkr,+zkt"},
    {"zkn", "+zbkb,+zbkc,+zbkx,+zkne,+zknd,+zknh"},
    {"zks", "+zbkb,+zbkc,+zbkx,+zksed,+zksh"},
    {"zvbb", "+zvkb"},
    {"zvkng", "+zvkn,+zvkg"},
    {"zvknc", "+zvkn,+zvbc"},
    {"zvkn", "+zvkned,+zvknhb,+zvkb,+zvkt"},
    {"zvksg", "+zvks,+zvkg"},
    {"zvksc", "+zvks,+zvbc"},
    {"zvks", "+zvksed,+zvksh,+zvkb,+zvkt"},
    {"smaia", "+ssaia"},
    {"smcsrind", "+sscsrind"},
    {"smcntrpmf", "+zicsr"},
    {"smctr", "+zicsr"},
    {"smstateen", "+ssstateen"},
    {"smepmp", "+zicsr"},
    {"smdbltrp", "+zicsr"},
    {"ssaia", "+zicsr"},
    {"sscsrind", "+zicsr"},
    {"sscofpmf", "+zicsr"},
    {"sscounterenw", "+zicsr"},
    {"ssctr", "+zicsr"},
    {"ssstateen", "+zicsr"},
    {"sstc", "+zicsr"},
    {"sstvala", "+zicsr"},
    {"sstvecd", "+zicsr"},
    {"ssu64xl", "+zicsr"},
    {"ssdbltrp", "+zicsr"},
    {"svade", "+zicsr"},
    {"svadu", "+zicsr"},
    {"svbare", "+zicsr"},
};

// Pins the size of each table, so a row that is added or lost by accident stops the build. Whoever
// changes a table must change its count here as well.
static_assert(std::size(single_letter_extensions) == 28 && std::size(z_extensions) == 99 &&
              std::size(s_extensions) == 32 && std::size(x_extensions) == 27 &&
              std::size(riscv_implicit_subsets) == 93);

// ---------------------------------------------------------------------------
// Classes and ranks

enum riscv_ext_class {
  // riscv_isa_compare_names negates the values of the prefixed classes to get their order, so
  // renumbering them would reorder every list: z first, then s, zxm and x.
  ext_class_z = 1,
  ext_class_s = 2,
  ext_class_zxm = 3,
  ext_class_x = 4,
  ext_class_single = 5
};

// Looks only at the leading letters and does not check that the name exists. A short name such as
// "z" is fine, since the && chain stops at the terminator before reading further.
riscv_ext_class class_of(const char *name) {
  switch (name[0]) {
  case 'z':
    return name[1] == 'x' && name[2] == 'm' ? ext_class_zxm : ext_class_z;
  case 's':
    return ext_class_s;
  case 'x':
    return ext_class_x;
  default:
    return ext_class_single;
  }
}

// The position of a single-letter extension in canonical order; 0: unknown.
int letter_rank(char c) {
  // The prefix letters s, x and z are left out on purpose of the lookup: their rank of 0 is how
  // riscv_isa_compare_names and the parsers tell them from single-letter extensions.
  static constexpr char order[] = "eigmafdqlcbkjtpvnh";
  // strchr also finds the terminating null of the string, so without this test an empty name would
  // get rank 19 instead of 0.
  if (c == '\0') return 0;
  const char *at = std::strchr(order, c);
  // Ranks start at 1 to keep 0 free for unknown letters: e is 1, i is 2, g is 3 and h, the last,
  // is 18.
  return at == nullptr ? 0 : int(at - order) + 1;
}

// Returns a negative, zero or positive value like strcmp. The loop ends at the first difference or
// when both strings end together, so it never reads past the shorter one.
int compare_ignoring_case(const char *a, const char *b) {
  for (;; ++a, ++b) {
    int ca = char_tolower(*a), cb = char_tolower(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// A longer name with some other first letter, such as "foo", ends up in the single-letter table,
// where the exact comparison finds nothing.
std::span<const riscv_extension_row> table_of(const char *name) {
  switch (class_of(name)) {
  case ext_class_z:
    return z_extensions;
  case ext_class_s:
    return s_extensions;
  case ext_class_zxm:
    return zxm_extensions;
  case ext_class_x:
    return x_extensions;
  case ext_class_single:
    break;
  }
  return single_letter_extensions;
}

bool in_table(std::span<const riscv_extension_row> table, const char *name) {
  for (const riscv_extension_row &row : table)
    if (std::strcmp(row.name, name) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Versions

// Reads "<major>[p<minor>]" at p and returns the position after it. A 'p'
// without a digit after it, or any other character, ends the version. Both
// parts 0 (no version at all, or "0p0") make both unknown. Numbers too large
// for an int stay at INT_MAX rather than wrapping.
const char *parse_version(const char *p, int *major, int *minor) {
  int parts[2] = {0, 0};
  int which = 0;
  for (;; ++p) {
    if (char_is_digit(*p)) {
      int d = *p - '0';
      int &v = parts[which];
      // The test comes before the multiplication because signed overflow is undefined. With a
      // 32-bit int, 214748364 followed by 7 gives 2147483647, while followed by 8 it exceeds the
      // limit (2147483647 - 8) / 10 = 214748363 and is clamped. A clamped value stays clamped for
      // further digits.
      v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
    } else if (*p == 'p' && which == 0 && char_is_digit(p[1])) {
      // The digit after the p is read by the next round into the minor part. Since a second p is
      // refused once this is set, "1p2p3" stops before "p3".
      which = 1;
    } else {
      break;
    }
  }
  if (parts[0] == 0 && parts[1] == 0) {
    *major = *minor = riscv_unknown_version;
  } else {
    *major = parts[0];
    *minor = parts[1];
  }
  // The caller continues from here, so in "i2p1m2p0" the version of i ends at the m, which is then
  // read as the next extension.
  return p;
}

// The length of the name part of "<name><version>": the version is read from
// the end over digits and at most one 'p' standing between two digits.
size_t name_length(const std::string &item) {
  // Scanning from the end is needed because names contain digits themselves. "zvl128b1p0" loses
  // "0", "p" and "1", stops at the b and gives 7, the length of "zvl128b"; a forward scan would
  // take 128 for the version.
  size_t n = item.size();
  bool seen_p = false;
  while (n > 0) {
    char c = item[n - 1];
    if (char_is_digit(c)) {
      --n;
    } else if (c == 'p' && !seen_p && n < item.size() && n >= 2 && char_is_digit(item[n - 2])) {
      // Only one p can belong to the version. In "zcmp1p0" the first p met is the separator, so
      // the p of "zcmp" then ends the scan and stays in the name.
      seen_p = true;
      --n;
    } else {
      break;
    }
  }
  // The result is 0 when the item is nothing but a version, such as "2p0"; riscv_isa_apply_changes
  // rejects that as an empty name.
  return n;
}

// "...<digit>p": a name whose version could not be told apart from it.
bool ends_with_number_p(const std::string &name) {
  // For "zfoo1p" name_length keeps the whole text, as a final p has no digit after it. This check
  // then lets the callers reject it instead of recording an extension called "zfoo1p".
  size_t n = name.size();
  return n >= 2 && name[n - 1] == 'p' && char_is_digit(name[n - 2]);
}

// A parser without an error callback drops the message, so callers must still look at the return
// values. The format follows printf rules and its arguments must match it.
void report(const riscv_isa_parser *parser, const char *format, auto... args) {
  if (parser->error != nullptr) parser->error(format, args...);
}

// Gives 0 when the parser has no place for the register width. In riscv_isa_check_conflicts that
// counts as below 64 for q and never as above 32 for zcf.
int xlen_of(const riscv_isa_parser *parser) {
  return parser->xlen != nullptr ? int(*parser->xlen) : 0;
}

// Walks the nodes and compares exact names, without building the index, which is why it can take a
// const list. riscv_isa_list_find is the one to use when an insertion point is needed.
riscv_isa_extension *lookup(const riscv_isa_list *list, const char *name) {
  for (riscv_isa_extension *n = list->head; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) return n;
  return nullptr;
}

} // namespace

// The nodes of a list in list order, searchable by name.
struct riscv_isa_index {
  // Orders nodes by the same function that orders the list, so a neighbour in the set is also a
  // neighbour in the list. The transparent form lets lower_bound take a plain name without a
  // temporary node.
  struct by_name {
    using is_transparent = void;
    static const char *name_of(const riscv_isa_extension *n) { return n->name; }
    static const char *name_of(const char *name) { return name; }
    bool operator()(const auto &a, const auto &b) const {
      return riscv_isa_compare_names(name_of(a), name_of(b)) < 0;
    }
  };
  // The pointers are borrowed from the list, which owns the nodes. A node must leave this set
  // before it is freed, because the comparisons read its name.
  std::set<riscv_isa_extension *, by_name> nodes;
};

namespace {

// Builds the index on first use from the nodes already in the list. They arrive in sorted order,
// so hinting at the end makes each insertion cheap.
riscv_isa_index &index_of(riscv_isa_list *list) {
  if (list->index == nullptr) {
    auto index = std::make_unique<riscv_isa_index>();
    for (riscv_isa_extension *n = list->head; n != nullptr; n = n->next)
      index->nodes.insert(index->nodes.end(), n);
    // Ownership passes to the list as a raw pointer; riscv_isa_list_drop_index takes it back and
    // deletes it.
    list->index = index.release();
  }
  return *list->index;
}

// Nodes and their names come from checked_malloc and checked_strdup, so they are released with
// free and not delete. The caller must have unlinked the node first.
void free_node(riscv_isa_extension *node) {
  std::free(node->name);
  std::free(node);
}

// Removing a name that is not in the list does nothing. The walk keeps the previous node, as the
// list is linked in one direction only.
void remove_node(riscv_isa_list *list, const char *name) {
  riscv_isa_extension *prev = nullptr;
  for (riscv_isa_extension *n = list->head; n != nullptr; prev = n, n = n->next) {
    if (std::strcmp(n->name, name) != 0) continue;
    if (prev == nullptr)
      list->head = n->next;
    else
      prev->next = n->next;
    // When the last node goes, its predecessor becomes the tail, and when it was the only node the
    // tail becomes null together with the head. riscv_isa_list_find relies on a correct tail for
    // its shortcut.
    if (list->tail == n) list->tail = prev;
    // This has to come before free_node, since the set finds the entry by reading the node's name.
    if (list->index != nullptr) list->index->nodes.erase(n);
    free_node(n);
    // Names are unique in a list, so one removal is enough, and n may not be used any more after
    // it was freed.
    return;
  }
}

// Expands every present extension by its row of the implied table.
void add_implied_extensions(riscv_isa_parser *parser) {
  // This also runs after a user's changes, so a removed extension comes back while something
  // present still implies it: "-zicsr" has no lasting effect as long as f is in the list, because
  // the f row adds zicsr again.
  for (const riscv_implied_row &row : riscv_implicit_subsets) {
    riscv_isa_extension *node = lookup(parser->list, row.extension);
    if (node == nullptr) continue;
    // From version 2.1 on, zicsr and zifencei are no longer part of i.
    if (row.check == riscv_implied_check::i_below_2p1 &&
        !(node->major < 2 || (node->major == 2 && node->minor <= 0)))
      continue;
    // Passing the row's name marks the call as an expansion, which makes riscv_isa_apply_changes
    // return before it would call this function again. Extensions already present keep their
    // version.
    riscv_isa_apply_changes(parser, row.extension, row.changes);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Lists

int riscv_isa_compare_names(const char *a, const char *b) {
  int rank_a = letter_rank(a[0]), rank_b = letter_rank(b[0]);
  // Covers two single-letter extensions by their first character alone; the rest of the text is
  // not looked at.
  if (rank_a != 0 && rank_b != 0) return rank_a - rank_b;
  riscv_ext_class class_a = class_of(a), class_b = class_of(b);
  // Puts both kinds of name on one scale where the larger value comes first: a single letter has
  // its positive rank and a prefixed name its negated class. For "f" against "zba" this is 6
  // against -1, and -1 - 6 = -7 places f first.
  int order_a = class_a == ext_class_single ? rank_a : -int(class_a);
  int order_b = class_b == ext_class_single ? rank_b : -int(class_b);
  if (order_a != order_b) return order_b - order_a;
  if (class_a == ext_class_z) {
    // z extensions are grouped by the letter that follows the z.
    int second_a = letter_rank(a[1]), second_b = letter_rank(b[1]);
    // So zicsr (i, rank 2) precedes zmmul (m, rank 4), which precedes zba (b, rank 11), although
    // the alphabet would order them otherwise. A letter without a rank counts as 0 and comes first
    // in the class.
    if (second_a != second_b) return second_a - second_b;
    // A bare "z" ends at index 1, so starting at index 2 would read beyond its terminator.
    if (a[1] == '\0' || b[1] == '\0') return compare_ignoring_case(a + 1, b + 1);
    // The remainder is compared as text and not as numbers: "zvl1024b" sorts before "zvl128b"
    // because 0 is less than 2 at the first difference.
    return compare_ignoring_case(a + 2, b + 2);
  }
  // Guards the step below, which would otherwise start behind the terminator of an empty name.
  if (a[0] == '\0' || b[0] == '\0') return compare_ignoring_case(a, b);
  // Names of class s or x share their first letter, so the comparison can begin at the second one.
  return compare_ignoring_case(a + 1, b + 1);
}

// On true, node is the match. On false it is the node after which the name belongs, or null if it
// belongs at the head, which lets riscv_isa_list_add insert without another search. The list must
// be sorted for either answer to hold.
bool riscv_isa_list_find(riscv_isa_list *list, const char *name, riscv_isa_extension **node) {
  // Lists mostly grow at the end: check there first.
  if (list->tail != nullptr && riscv_isa_compare_names(list->tail->name, name) < 0) {
    *node = list->tail;
    return false;
  }
  auto &nodes = index_of(list).nodes;
  // Finds the first node that does not sort before the name. That is either the name itself or its
  // successor, so the insertion point is the node just before it.
  auto at = nodes.lower_bound(name);
  if (at != nodes.end() && riscv_isa_compare_names((*at)->name, name) == 0) {
    *node = *at;
    return true;
  }
  *node = at == nodes.begin() ? nullptr : *std::prev(at);
  return false;
}

// The first version added for a name wins: a string with "m2p0_m3p0" leaves m at 2.0, and the
// second call returns without touching the node.
void riscv_isa_list_add(riscv_isa_list *list, const char *name, int major, int minor) {
  riscv_isa_extension *before;
  if (riscv_isa_list_find(list, name, &before)) return;
  auto *node = static_cast<riscv_isa_extension *>(checked_malloc(sizeof(riscv_isa_extension)));
  // The list keeps its own copy, so callers may pass a temporary string such as the parser's local
  // buffers.
  node->name = checked_strdup(name);
  node->major = major;
  node->minor = minor;
  if (before == nullptr) {
    node->next = list->head;
    list->head = node;
    // Only an empty list has no tail here; otherwise a new head leaves the tail as it is.
    if (list->tail == nullptr) list->tail = node;
  } else {
    node->next = before->next;
    before->next = node;
    if (list->tail == before) list->tail = node;
  }
  // The node must be linked and its name set by now. If the index did not exist yet, index_of has
  // already picked the node up from the list, and inserting it again changes nothing because the
  // set holds no duplicates.
  index_of(list).nodes.insert(node);
}

// Deletes only the set and not the nodes it points to. The list stays usable, since index_of
// builds a new index when one is next needed; a list without an index is accepted too.
void riscv_isa_list_drop_index(riscv_isa_list *list) {
  std::unique_ptr<riscv_isa_index> owned(list->index);
  list->index = nullptr;
}

// Releases what the list holds but not the riscv_isa_list object, and leaves it empty and ready
// for new additions. riscv_isa_apply_changes depends on that when it replaces the whole list.
void riscv_isa_list_free(riscv_isa_list *list) {
  for (riscv_isa_extension *n = list->head; n != nullptr;) {
    // The link has to be read before free_node releases the node that holds it.
    riscv_isa_extension *next = n->next;
    free_node(n);
    n = next;
  }
  std::free(list->cached_string);
  riscv_isa_list_drop_index(list);
  list->head = list->tail = nullptr;
  list->cached_string = nullptr;
}

// Makes a deep copy whose nodes, names and cached string are independent of the source. The index
// is not copied, because its pointers would refer to the source's nodes; index_of builds one for
// the copy on demand.
riscv_isa_list riscv_isa_list_copy(const riscv_isa_list *list) {
  riscv_isa_list copy{};
  // Points at the place where the next node has to be stored, at first the head itself and later
  // each node's next field, so the first node needs no special case.
  riscv_isa_extension **link = &copy.head;
  for (const riscv_isa_extension *n = list->head; n != nullptr; n = n->next) {
    auto *node = static_cast<riscv_isa_extension *>(checked_malloc(sizeof(riscv_isa_extension)));
    node->name = checked_strdup(n->name);
    node->major = n->major;
    node->minor = n->minor;
    node->next = nullptr;
    *link = node;
    link = &node->next;
    copy.tail = node;
  }
  if (list->cached_string != nullptr) copy.cached_string = checked_strdup(list->cached_string);
  return copy;
}

// ---------------------------------------------------------------------------
// Parsing

void riscv_isa_add_extension(riscv_isa_parser *parser, const char *name, int major, int minor,
                             bool implicit) {
  if ((major == riscv_unknown_version || minor == riscv_unknown_version) &&
      parser->isa_spec != nullptr && *parser->isa_spec != riscv_isa_spec_none) {
    // The first suitable row decides. For "a" under riscv_isa_spec_20190608 the row for 20191213
    // is skipped and the next one gives 2.0. A half-known version is replaced as a whole, major
    // and minor together.
    for (const riscv_extension_row &row : table_of(name)) {
      if (std::strcmp(row.name, name) != 0) continue;
      if (row.spec != riscv_isa_spec_draft && row.spec != *parser->isa_spec) continue;
      major = row.major;
      minor = row.minor;
      break;
    }
  }
  // Only an extension named explicitly in an ISA string needs a version. An implied one is still
  // added with an unknown version, so that queries and conflict checks see it.
  if (!implicit && (major == riscv_unknown_version || minor == riscv_unknown_version)) {
    if (name[0] == 'x')
      report(parser, "x ISA extension `%s' must be set with the versions", name);
    else if (std::strcmp(name, "zicsr") != 0 && std::strcmp(name, "zifencei") != 0)
      report(parser, "cannot find default versions of the ISA extension `%s'", name);
    // zicsr and zifencei were part of i before 2.1: an old default has none.
    return;
  }
  riscv_isa_list_add(parser->list, name, major, minor);
}

// A zxm name is not known while its table is empty, and a single-letter name gives false as well.
// Callers therefore test single letters with letter_rank instead.
bool riscv_isa_known_prefixed(const char *name) {
  switch (class_of(name)) {
  case ext_class_z:
    return in_table(z_extensions, name);
  case ext_class_s:
    return in_table(s_extensions, name);
  case ext_class_zxm:
    return in_table(zxm_extensions, name);
  case ext_class_x:
    // Vendors name their own extensions; only "x" alone names nothing.
    return name[1] != '\0';
  case ext_class_single:
    break;
  }
  return false;
}

bool riscv_isa_parse(riscv_isa_parser *parser, const char *isa) {
  if (isa == nullptr) {
    // A null string means the default set: rows marked default_enabled are added without a version
    // of their own, and the expansion below turns g into i, m, a, f, d, zicsr and zifencei. The
    // register width is left as the caller set it.
    for (auto table : {std::span<const riscv_extension_row>(single_letter_extensions),
                       std::span<const riscv_extension_row>(z_extensions),
                       std::span<const riscv_extension_row>(s_extensions), zxm_extensions,
                       std::span<const riscv_extension_row>(x_extensions)})
      for (const riscv_extension_row &row : table)
        if (row.default_enabled)
          riscv_isa_add_extension(parser, row.name, riscv_unknown_version, riscv_unknown_version,
                                  true);
    add_implied_extensions(parser);
    return riscv_isa_check_conflicts(parser);
  }

  // Runs before anything else because the later tests, the ranks and the table lookups expect
  // lower case.
  for (const char *c = isa; *c != '\0'; ++c)
    if (char_is_upper(*c)) {
      report(parser, "%s: ISA string cannot contain uppercase letters", isa);
      return false;
    }

  unsigned xlen;
  if (std::strncmp(isa, "rv32", 4) == 0) {
    xlen = 32;
  } else if (std::strncmp(isa, "rv64", 4) == 0) {
    xlen = 64;
  } else {
    // An empty string fails without a message; any other wrong beginning is reported.
    if (*isa != '\0') report(parser, "%s: ISA string must begin with rv32 or rv64", isa);
    return false;
  }
  // Stored before the extensions are read, because riscv_isa_check_conflicts reads the width back
  // through the parser. It therefore stays set even if a later part of the string is refused.
  if (parser->xlen != nullptr) *parser->xlen = xlen;

  const char *p = isa + 4;
  // The base letter must follow the width directly, so "rv64_i" is refused although underscores
  // are allowed later on.
  if (*p != 'e' && *p != 'i' && *p != 'g') {
    report(parser, "%s: first ISA extension must be `e', `i' or `g'", isa);
    return false;
  }

  while (*p != '\0') {
    // Underscores between single letters are optional and repeated ones are skipped, so "imac" and
    // "i_m__ac" name the same extensions.
    if (*p == '_') {
      ++p;
      continue;
    }
    int major, minor;
    if (*p == 's' || *p == 'x' || *p == 'z') {
      // A prefixed name runs to the next underscore or the end of the string. A single letter that
      // follows it without an underscore is taken as part of the name.
      const char *end = p;
      while (*end != '\0' && *end != '_')
        ++end;
      std::string subset(p, end);
      std::string name = subset.substr(0, name_length(subset));
      if (ends_with_number_p(name)) {
        report(parser, "%s: invalid prefixed ISA extension `%s' ends with <number>p", isa,
               name.c_str());
        return false;
      }
      // Without this flag an unknown z or s name goes through to riscv_isa_add_extension, which
      // keeps it if the string states a version.
      if (parser->reject_unknown_prefixed && !riscv_isa_known_prefixed(name.c_str())) {
        report(parser, "%s: unknown prefixed ISA extension `%s'", isa, name.c_str());
        return false;
      }
      p = parse_version(p + name.size(), &major, &minor);
      riscv_isa_add_extension(parser, name.c_str(), major, minor, false);
      if (*p != '\0' && *p != '_') {
        report(parser, "%s: prefixed ISA extension must separate with _", isa);
        return false;
      }
      continue;
    }
    char letter = *p;
    // A rank only shows that the letter has a place in the order. Letters such as l, k and n have
    // no table row, so they also need a version in the string.
    if (letter_rank(letter) == 0) {
      report(parser, "%s: unknown standard ISA extension or prefix class `%c'", isa, letter);
      return false;
    }
    // A p that no digit follows is left for the next round, so in "i2pv1p0" i gets version 2.0 and
    // p is read as an extension of its own.
    p = parse_version(p + 1, &major, &minor);
    char name[2] = {letter, '\0'};
    // g only stands for its implied extensions; it has no version of its own.
    if (letter == 'g')
      riscv_isa_add_extension(parser, name, riscv_unknown_version, riscv_unknown_version, true);
    else
      riscv_isa_add_extension(parser, name, major, minor, false);
  }

  // Expanding after the whole string was read lets versions written in it win: in
  // "rv64i2p1_f2p2_zicsr2p0" zicsr is already present when the f row asks for it.
  add_implied_extensions(parser);
  return riscv_isa_check_conflicts(parser);
}

// Serves two callers. With expanding set it applies one row of the implied table and leaves
// further expansion to the loop that called it; with null it applies a user's changes, then
// expands and checks the result. Changes made before a failing item are not undone.
bool riscv_isa_apply_changes(riscv_isa_parser *parser, const char *expanding, const char *changes) {
  const char *internal = expanding != nullptr ? "internal: " : "";
  const char *where = expanding != nullptr ? "riscv_implicit_subsets" : ".option arch";
  const char *p = changes;
  while (*p != '\0') {
    char sign = *p;
    if (sign != '+' && sign != '-') {
      // Not a change but a whole ISA string: it replaces the list.
      riscv_isa_list_free(parser->list);
      // The parser does its own expansion and conflict check and reads to the end of the text.
      // Earlier items of the same change list are lost with the old list. The text must not lie in
      // memory owned by that list, since it has just been freed.
      return riscv_isa_parse(parser, p);
    }
    ++p;
    const char *end = p;
    while (*end != '\0' && *end != ',')
      ++end;
    std::string item(p, end);
    std::string name = item.substr(0, name_length(item));
    if (ends_with_number_p(name)) {
      report(parser, "%sinvalid ISA extension ends with <number>p in %s `%s'", internal, where,
             changes);
      return false;
    }
    // A lone s, x or z is refused here too, as those letters have no rank. Longer names are
    // checked against the tables only when the parser asks for it.
    if (name.empty() || (name.size() == 1 && letter_rank(name[0]) == 0) ||
        (name.size() > 1 && parser->reject_unknown_prefixed &&
         !riscv_isa_known_prefixed(name.c_str()))) {
      report(parser, "%sunknown ISA extension `%s' in %s `%s'", internal, name.c_str(), where,
             changes);
      return false;
    }
    // Only user changes are held to this, because the rows for g and e must be able to add i.
    if (expanding == nullptr && (name == "i" || name == "e" || name == "g")) {
      report(parser, "%scannot + or - base extension `%s' in %s `%s'", "", name.c_str(),
             ".option arch", changes);
      return false;
    }
    int major, minor;
    // Without a version after the name both numbers become unknown, and riscv_isa_add_extension
    // then looks for a default. For a removal they are not used.
    parse_version(item.c_str() + name.size(), &major, &minor);
    if (sign == '-') {
      remove_node(parser->list, name.c_str());
    } else {
      riscv_isa_extension *node;
      // An extension already in the list keeps its version, even if the item states another one. A
      // new one is added as implicit, so a missing default version is not reported as an error.
      if (!riscv_isa_list_find(parser->list, name.c_str(), &node))
        riscv_isa_add_extension(parser, name.c_str(), major, minor, true);
    }
    // Stepping over the comma leads to the next sign. After a final comma the loop simply ends, so
    // "+m," equals "+m".
    p = *end == ',' ? end + 1 : end;
  }
  // Without this return each row would start the expansion of the whole table again from inside
  // its own walk.
  if (expanding != nullptr) return true;
  add_implied_extensions(parser);
  return riscv_isa_check_conflicts(parser);
}

bool riscv_isa_apply_option(riscv_isa_parser *parser, const char *changes) {
  return riscv_isa_apply_changes(parser, nullptr, changes);
}

// Goes through all checks and reports each conflict instead of stopping at the first. It must run
// after the expansion, as several checks test only the extension that others imply.
bool riscv_isa_check_conflicts(riscv_isa_parser *parser) {
  const riscv_isa_list *list = parser->list;
  int xlen = xlen_of(parser);
  bool ok = true;
  auto has = [list](const char *name) { return lookup(list, name) != nullptr; };
  if (has("e") && has("h")) {
    report(parser, "rv%de does not support the `h' extension", xlen);
    ok = false;
  }
  // From version 2.2 on, q is accepted with any width; q at 2.0 needs a width of at least 64.
  if (const riscv_isa_extension *q = lookup(list, "q");
      q != nullptr && (q->major < 2 || (q->major == 2 && q->minor < 2)) && xlen < 64) {
    report(parser, "rv%d does not support the `q' extension", xlen);
    ok = false;
  }
  if (has("zcmp") && has("zcd")) {
    report(parser, "zcmp' is incompatible with `d/zcd' extension");
    ok = false;
  }
  if (has("zcf") && xlen > 32) {
    report(parser, "rv%d does not support the `zcf' extension", xlen);
    ok = false;
  }
  // Testing f alone is enough for the whole group, because d, q, zfh and zfhmin all bring in f
  // through the implied table.
  if (has("zfinx") && has("f")) {
    report(parser, "`zfinx' is conflict with the `f/d/q/zfh/zfhmin' extension");
    ok = false;
  }
  if (has("xtheadvector") && has("v")) {
    report(parser, "`xtheadvector' is conflict with the `v' extension");
    ok = false;
  }
  // Matching by prefix covers all vector lengths and subsets. v needs no test of its own, since
  // its row adds zve64d.
  bool zvl = false, zve = false;
  for (const riscv_isa_extension *n = list->head; n != nullptr; n = n->next) {
    if (std::strncmp(n->name, "zvl", 3) == 0) zvl = true;
    if (std::strncmp(n->name, "zve", 3) == 0) zve = true;
  }
  if (zvl && !zve) {
    report(parser, "zvl*b extensions need to enable either `v' or `zve' extension");
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Printing and queries

char *riscv_isa_to_string(unsigned xlen, const riscv_isa_list *list) {
  std::string text = "rv" + std::to_string(xlen);
  auto append = [&text](const riscv_isa_extension *n) {
    // The base letter follows the width directly and later extensions are set off by an
    // underscore, as in "rv64i2p1_m2p0".
    if (compare_ignoring_case(n->name, "i") != 0 && compare_ignoring_case(n->name, "e") != 0)
      text += '_';
    text += n->name;
    text += std::to_string(n->major) + "p" + std::to_string(n->minor);
  };
  const riscv_isa_extension *head = list->head;
  if (head != nullptr) {
    append(head);
    // prev follows the list and not the printed text. As e and i have ranks 1 and 2, i comes
    // directly after e whenever both are present.
    for (const riscv_isa_extension *prev = head, *n = head->next; n != nullptr;
         prev = n, n = n->next) {
      // e already says everything i would.
      if (std::strcmp(n->name, "i") == 0 && std::strcmp(prev->name, "e") == 0) continue;
      // Drops entries that serve only as markers or have no known version. For "rv64g" under
      // riscv_isa_spec_20191213, g itself disappears and the text begins
      // "rv64i2p1_m2p0_a2p1_f2p2_d2p2".
      if (n->major == riscv_unknown_version || n->minor == riscv_unknown_version) continue;
      append(n);
    }
  }
  // The caller gets its own heap copy and must release it with free; the list's cached string is
  // neither read nor set.
  return checked_strdup(text.c_str());
}

// Implied extensions count as well, as they are ordinary nodes after parsing. The name must match
// exactly and carry no version.
bool riscv_isa_supports(const riscv_isa_parser *parser, const char *name) {
  return lookup(parser->list, name) != nullptr;
}

// Starts at 1 so that 0 counts as one digit. For 1024 the loop divides down through 102 and 10 to
// 1, which gives 4.
int riscv_isa_digit_count(unsigned number) {
  int digits = 1;
  for (; number >= 10; number /= 10)
    ++digits;
  return digits;
}

void riscv_isa_print_extensions(FILE *stream) {
  std::fprintf(stream, "All available -march extensions for RISC-V:");
  // Remembers the previous printed name so that several versions share one line. This works only
  // while the rows of one name stand next to each other in the table; separated rows would print
  // the name twice.
  const char *last = nullptr;
  for (auto table : {std::span<const riscv_extension_row>(single_letter_extensions),
                     std::span<const riscv_extension_row>(z_extensions),
                     std::span<const riscv_extension_row>(s_extensions), zxm_extensions,
                     std::span<const riscv_extension_row>(x_extensions)}) {
    for (const riscv_extension_row &row : table) {
      // Leaves out g, which has no version to show.
      if (row.major == riscv_unknown_version || row.minor == riscv_unknown_version ||
          row.spec == riscv_isa_spec_none)
        continue;
      if (last != nullptr && std::strcmp(last, row.name) == 0)
        std::fprintf(stream, ", %d.%d", row.major, row.minor);
      else
        std::fprintf(stream, "\n\t%-40s%d.%d", row.name, row.major, row.minor);
      last = row.name;
    }
  }
  std::fprintf(stream, "\n");
}
