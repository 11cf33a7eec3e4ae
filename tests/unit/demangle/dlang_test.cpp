// D demangling: qualified names, function parameters, types, template
// arguments and values, back references, and what must fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "tests/unit/demangle/demangle_test_util.h"

namespace {

struct d_case {
  std::string mangled;
  const char *expected; // nullptr: no result
};

void check_cases(const std::vector<d_case> &cases) {
  for (const d_case &c : cases) {
    SCOPED_TRACE(c.mangled);
    std::optional<std::string> got = take(demangle_d(c.mangled.c_str(), 0));
    if (!c.expected)
      EXPECT_FALSE(got.has_value()) << "got \"" << got.value_or("") << "\"";
    else {
      ASSERT_TRUE(got.has_value()) << "expected " << describe(c.expected);
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(DDemangle, NamesAndSpecialNames) {
  check_cases({
      {"_Dmain", "D main"},
      {"_D3foo3barFZv", "foo.bar()"},
      {"_D3foo3barFiZv", "foo.bar(int)"}, // the return type is dropped
      {"_D3foo3bari", "foo.bar"},         // a variable's type too
      {"_D3foo3barZ", "foo.bar"},         // no type at all
      {"_D3foo03barFZv", "foo.bar()"},    // anonymous parts are skipped
      {"_D3foo0003barFZv", "foo.bar()"},
      {"_D3foo5__S123barFZv", "foo.bar()"},       // a fake parent is skipped
      {"_D3foo5__S1x3barFZv", "foo.__S1x.bar()"}, // not only digits: a name
      {"_D3foo3Bar6__initZ", "initializer for foo.Bar"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo1I11__InterfaceZ", "Interface for foo.I"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo3Bar6__ctorMFiZv", "foo.Bar.this(int)"},
      {"_D3foo3Bar6__dtorMFZv", "foo.Bar.~this()"},
      {"_D3foo3Bar10__postblitMFZv", "foo.Bar.this(this)"},
      {"_D3foo6__initi", "foo.__init"}, // special only when a 'Z' follows
      // 'this' modifiers follow the parameters; attributes are not shown.
      {"_D3foo3Bar3bazMxFZv", "foo.Bar.baz() const"},
      {"_D3foo3Bar3bazMyFZv", "foo.Bar.baz() immutable"},
      {"_D3foo3Bar3bazMOxFZv", "foo.Bar.baz() shared const"},
      {"_D3foo3Bar3bazMNgFZv", "foo.Bar.baz() inout"},
      {"_D3foo3barFNaNbiZv", "foo.bar(int)"},
      {"_D3foo3barFNaNbNcNdNeNfNiNjNlNmZv", "foo.bar()"},
      {"_D3foo3barUZv", "foo.bar()"},
      {"_D3foo3barRZv", "foo.bar()"},
  });
}

TEST(DDemangle, Parameters) {
  check_cases({
      {"_D3foo3barFKiJiLiMiIiIKiZv", "foo.bar(ref int, out int, lazy int, scope int, in int, "
                                     "in ref int)"},
      {"_D3foo3barFNkKiZv", "foo.bar(return ref int)"},
      {"_D3foo3barFMNkiZv", "foo.bar(scope return int)"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
      {"_D3foo3barFiiZv", "foo.bar(int, int)"},
      {"_D3foo3barFNgiZv", "foo.bar(inout(int))"}, // "Ng" ends the attributes
      {"_D3foo3barFNzZv", nullptr},                // unknown attribute
  });
}

TEST(DDemangle, Types) {
  auto param = [](const std::string &type) { return "_D3foo3barF" + type + "Zv"; };
  auto text = [](const std::string &type) { return "foo.bar(" + type + ")"; };
  struct type_case {
    const char *mangled;
    const char *printed;
  };
  const type_case types[] = {
      {"v", "void"},
      {"g", "byte"},
      {"h", "ubyte"},
      {"s", "short"},
      {"t", "ushort"},
      {"i", "int"},
      {"k", "uint"},
      {"l", "long"},
      {"m", "ulong"},
      {"f", "float"},
      {"d", "double"},
      {"e", "real"},
      {"o", "ifloat"},
      {"p", "idouble"},
      {"j", "ireal"},
      {"q", "cfloat"},
      {"r", "cdouble"},
      {"c", "creal"},
      {"b", "bool"},
      {"a", "char"},
      {"u", "wchar"},
      {"w", "dchar"},
      {"zi", "cent"},
      {"zk", "ucent"},
      {"n", "typeof(null)"},
      {"Nn", "typeof(*null)"},
      {"Ngi", "inout(int)"},
      {"Nhf", "__vector(float)"},
      {"Oi", "shared(int)"},
      {"xi", "const(int)"},
      {"yi", "immutable(int)"},
      {"Ai", "int[]"},
      {"Aya", "immutable(char)[]"},
      {"G4i", "int[4]"},
      {"Hai", "int[char]"},
      {"Pi", "int*"},
      {"PPi", "int**"},
      {"C3foo3Bar", "foo.Bar"},
      {"S3foo1S", "foo.S"},
      {"E3foo1E", "foo.E"},
      {"T3foo1T", "foo.T"},
      {"B2ia", "Tuple!(int, char)"},
      {"B0", "Tuple!()"},
      {"PFZv", "void() function"},
      {"PUiZv", "extern(C) void(int) function"},
      {"PWZv", "extern(Windows) void() function"},
      {"PVZv", "extern(Pascal) void() function"},
      {"PRZv", "extern(C++) void() function"},
      {"PYZv", "extern(Objective-C) void() function"},
      {"DFNaNbZi", "int() pure nothrow delegate"},
      {"DxFZv", "void() delegate const"},
  };
  std::vector<d_case> cases;
  std::vector<std::string> expected;
  expected.reserve(std::size(types));
  for (const type_case &t : types) {
    expected.push_back(text(t.printed));
    cases.push_back({param(t.mangled), expected.back().c_str()});
  }
  for (const char *bad : {"zz", "Nx", "G", "x", "9", "Q"})
    cases.push_back({param(bad), nullptr});
  check_cases(cases);
}

TEST(DDemangle, Templates) {
  check_cases({
      {"_D3foo__T3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo__U3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo10__T3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo11__T3barTiZ3bazFZv", nullptr}, // the length does not match
      {"_D3foo__T3barTiTaZ3bazFZv", "foo.bar!(int, char).baz()"},
      {"_D3foo__T3barZ3bazFZv", "foo.bar!().baz()"},
      {"_D3foo__T3barHTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo__T3barX3abcZ3bazFZv", "foo.bar!(abc).baz()"},
      {"_D3foo__T3barX9abcZ", nullptr},
      {"_D3foo__T03barTiZ3bazFZv", nullptr}, // the name may not start with '0'
      {"_D3foo__T3barTi", nullptr},          // no closing 'Z'
      {"_D3foo__T3barWiZ3bazFZv", nullptr},  // unknown argument kind
      // Symbol arguments: the length prefix runs into the name's own digits.
      {"_D3foo__T3barS43bazZ3quxFZv", "foo.bar!(baz).qux()"},
      {"_D3foo__T3barS3bazZ3quxFZv", "foo.bar!(baz).qux()"},
      {"_D3foo__T3barS83baz3quxZ1xFZv", "foo.bar!(baz.qux).x()"},
      {"_D3foo__T3barS_D3baz1xiZ1yFZv", "foo.bar!(baz.x).y()"},
      {"_D3foo__T3barS9_D3baz1xiZ1yFZv", "foo.bar!(baz.x).y()"},
      {"_D3foo__T3barS12_D3baz1xiZ1yFZv", nullptr}, // no length fits
  });
}

TEST(DDemangle, Values) {
  auto value = [](const std::string &v) { return "_D3foo__T3barV" + v + "Z1xFZv"; };
  auto text = [](const std::string &t) { return "foo.bar!(" + t + ").x()"; };
  struct value_case {
    const char *mangled;
    const char *printed; // nullptr: fails
  };
  const value_case values[] = {
      {"ai65", "'A'"},
      {"ai32", "' '"},
      {"ai126", "'~'"},
      {"ai127", "'\\x7f'"},
      {"ai10", "'\\x0a'"},
      {"ui65", "'\\u0041'"},
      {"wi9786", "'\\U0000263a'"},
      {"a65", "'A'"},
      {"bi1", "true"},
      {"bi0", "false"},
      {"ii5", "5"},
      {"iN5", "-5"},
      {"ki5", "5u"},
      {"hi5", "5u"},
      {"ti5", "5u"},
      {"li5", "5L"},
      {"mi18446744073709551615", "18446744073709551615uL"},
      {"ai4294967296", nullptr}, // a character code that overflows
      {"ii", nullptr},
      {"de18P3", "0x1.8p3"},
      {"deN18P3", "-0x1.8p3"},
      {"deAP0", "0xA.p0"},
      {"de1PN2", "0x1.p-2"},
      {"deNAN", "NaN"},
      {"deINF", "Inf"},
      {"deNINF", "-Inf"},
      {"de18", nullptr},
      {"qc1P0c2P1", "0x1.p0+0x2.p1i"},
      {"qc1P0", nullptr},
      {"Pin", "null"},
      {"Ayaa3_616263", "\"abc\""},
      {"Ayuw2_0a41", "\"\\nA\"w"},
      {"Aywd5_090d0c0b01", "\"\\t\\r\\f\\v\\x01\"d"},
      {"Ayaa2_6", nullptr},  // runs out of hex digits
      {"Ayaa1_zz", nullptr}, // not hex
      {"AiA2i1i2", "[1, 2]"},
      {"AiA0", "[]"},
      {"AaA1i65", "[65]"}, // no type letter inside literals: plain numbers
      {"HiiA1i1i2", "[1:2]"},
      {"HiiA2i1i2i3i4", "[1:2, 3:4]"},
      {"S3foo1SS2i1i2", "foo.S(1, 2)"},
      {"iX", nullptr},
  };
  std::vector<d_case> cases;
  std::vector<std::string> expected;
  expected.reserve(std::size(values));
  for (const value_case &v : values) {
    if (v.printed) {
      expected.push_back(text(v.printed));
      cases.push_back({value(v.mangled), expected.back().c_str()});
    } else {
      cases.push_back({value(v.mangled), nullptr});
    }
  }
  check_cases(cases);
}

TEST(DDemangle, BackReferences) {
  check_cases({
      // An identifier written once and referred to 8 bytes later.
      {"_D3foo3barQiFZv", "foo.bar.foo()"},
      {"_D3foo3barFiQbZv", "foo.bar(int, int)"},
      {"_D3foo3barFAiQcZv", "foo.bar(int[], int[])"},
      // A type reference inside the type it refers to fails instead of looping.
      {"_D3foo3barFAQbZv", nullptr},
      {"_D3foo3barFQaZv", nullptr}, // distance 0
      {"_D3foo3barFQzZv", nullptr}, // reaches before the text
      {"_D3foo3barF1Zv", nullptr},
      {"_D3foo3barQ", nullptr},
      {"_D3fooQdFZv", nullptr},                    // an identifier reference must land on a digit
      {"_D3foo3barFQZZZZZZZZZZZZZZZaZv", nullptr}, // overflows 64 bits
  });
}

TEST(DDemangle, Malformed) {
  check_cases({
      {"", nullptr},
      {"_D", nullptr},
      {"_Dmai", nullptr},
      {"_Dmain2", nullptr},
      {"_D3foo", nullptr},         // no type
      {"_D3foo3barFZvx", nullptr}, // text left over
      {"_D3fo", nullptr},          // name runs past the end
      {"_D0", nullptr},
      {"_D4294967296a", nullptr}, // length overflows
      {"_D99999999999fooi", nullptr},
      {"_D3fooFi", nullptr}, // unterminated parameters
      {"D3foo3barFZv", nullptr},
      {"_Z3foov", nullptr},
  });
  EXPECT_EQ(demangle_d(nullptr, 0), nullptr);
}

// A back reference of distance n: base 26, upper-case letters then a lower-case last one.
std::string backref(size_t n) {
  std::string digits;
  for (; n > 0; n /= 26)
    digits.insert(digits.begin(), char('A' + n % 26));
  digits.back() = char(digits.back() - 'A' + 'a');
  return "Q" + digits;
}

TEST(DDemangle, ExponentialBackReferencesAreRefused) {
  // Each parameter is a pair of the previous one, written as two back
  // references: the text doubles with every parameter.
  auto build = [](int levels) {
    std::string s = "_D3foo3barF";
    size_t prev = s.size();
    s += "i";
    for (int i = 0; i < levels; ++i) {
      size_t here = s.size();
      s += "B2";
      s += backref(s.size() - prev);
      s += backref(s.size() - prev);
      prev = here;
    }
    return s + "Zv";
  };
  check_cases({
      {build(2), "foo.bar(int, Tuple!(int, int), Tuple!(Tuple!(int, int), Tuple!(int, int)))"},
      {build(40), nullptr},
  });
  EXPECT_EQ(backref(27), "QBb");
}

TEST(DDemangle, RetriedNamesDoNotTakeExponentialTime) {
  // A name followed by a calling convention is first tried as a function's
  // parameter list and, when that fails, read again as the type: nested,
  // every level doubles the work. The symbol fails within its step budget.
  std::string nested = "_D1aF";
  for (int i = 0; i < 100; ++i)
    nested += "C1aU";
  std::string few = "_D1aFC1bUZvZv";
  check_cases({
      {few, "a(b(), void)"},
      {nested, nullptr},
  });
}

TEST(DDemangle, DeepNestingFailsWithoutCrashing) {
  // Nesting within the depth bound prints; far beyond it fails cleanly.
  std::string shallow = "_D3foo3barF" + std::string(200, 'A') + "iZv";
  std::string shallow_text = "foo.bar(int";
  for (int i = 0; i < 200; ++i)
    shallow_text += "[]";
  shallow_text += ")";
  std::string deep = "_D3foo3barF" + std::string(200000, 'A') + "iZv";
  std::string deep_tuples = "_D3foo3barF";
  for (int i = 0; i < 100000; ++i)
    deep_tuples += "B1";
  deep_tuples += "iZv";
  check_cases({
      {shallow, shallow_text.c_str()},
      {deep, nullptr},
      {deep_tuples, nullptr},
  });
}

} // namespace
