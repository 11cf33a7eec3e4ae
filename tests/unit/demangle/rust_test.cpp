// Rust demangling: legacy and v0 symbols, their exact printed forms, and
// the symbols that must be declined.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "tests/unit/demangle/demangle_test_util.h"

namespace {

struct rust_case {
  std::string mangled;
  int options;
  const char *expected; // nullptr: declined
};

void check_cases(const std::vector<rust_case> &cases) {
  for (const rust_case &c : cases) {
    SCOPED_TRACE(c.mangled + " options " + std::to_string(c.options));
    std::optional<std::string> got = take(demangle_rust(c.mangled.c_str(), c.options));
    if (!c.expected)
      EXPECT_FALSE(got.has_value()) << "got \"" << got.value_or("") << "\"";
    else {
      ASSERT_TRUE(got.has_value()) << "expected " << describe(c.expected);
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// "_ZN" + length-prefixed segments + a hash segment + "E".
std::string legacy(const std::vector<std::string> &segments,
                   const std::string &hash = "h0123456789abcdef") {
  std::string s = "_ZN";
  for (const std::string &seg : segments)
    s += std::to_string(seg.size()) + seg;
  s += std::to_string(hash.size()) + hash + "E";
  return s;
}

constexpr int V = DEMANGLE_VERBOSE;

TEST(RustLegacy, SegmentsHashAndEscapes) {
  check_cases({
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", 0, "core::ptr::drop_in_place"},
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", V,
       "core::ptr::drop_in_place::h0123456789abcdef"},
      // A suffix after the final 'E' is ignored.
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE.llvm.4711", 0, "core::ptr::drop_in_place"},
      {legacy({"_$LT$impl$GT$", "fmt"}), 0, "<impl>::fmt"},
      {legacy({"a$u20$b"}), 0, "a b"},
      {legacy({"a$u7f$b"}), 0,
       "a\x7f"
       "b"},
      {legacy({"a$u7e$b"}), 0, "a~b"},
      // Escapes that do not decode: the rest of the segment as written.
      {legacy({"a$u1f$b$LT$", "c"}), 0, "a$u1f$b$LT$::c"},
      {legacy({"a$XX$b"}), 0, "a$XX$b"},
      {legacy({"a$u4A$b"}), 0, "a$u4A$b"},
      {legacy({"a$LTb"}), 0, "a$LTb"},
      {legacy({"$RF$$LP$$RP$$C$$BP$$SP$"}), 0, "&(),*@"},
      {legacy({"a..b", "c.d"}), 0, "a::b::c.d"},
      // Only the leading underscore of "_$" goes.
      {legacy({"_$u5f$x"}), 0, "_x"},
      {legacy({"_x"}), 0, "_x"},
  });
}

TEST(RustLegacy, Declined) {
  check_cases({
      {"_ZN3foo3barE", 0, nullptr},                       // no hash segment
      {legacy({"foo"}, "h0000000000000000"), 0, nullptr}, // one distinct digit
      {legacy({"foo"}, "h0123012301230123"), 0, nullptr}, // four distinct digits
      {legacy({"foo"}, "h0123401234012340"), 0, "foo"},   // five is enough
      {legacy({"foo"}, "h0123456789ABCDEF"), 0, nullptr}, // upper-case hex
      {legacy({"foo"}, "h0123456789abcdeg"), 0, nullptr}, // not hex
      {"_ZN3foo17h0123456789abcdef", 0, nullptr},         // no 'E'
      {"_ZN3foo17h0123456789abcdefEx", 0, nullptr},       // 'E' not last
      {"_ZN9foo17h0123456789abcdefE", 0, nullptr},        // length past the hash
      {"_ZN3fo-17h0123456789abcdefE", 0, nullptr},        // character not allowed
      {"_ZN17h0123456789abcdefE", 0, nullptr},            // only the hash: too short
      {"_ZN3foo17h0123456789abcdef3barE", 0, nullptr},    // hash not last
      {"_ZN3foo3bar", 0, nullptr},
      {"_Z3foov", 0, nullptr},
      {"foo", 0, nullptr},
      {"", 0, nullptr},
  });
}

TEST(RustV0, PathsAndNamespaces) {
  check_cases({
      {"_RNvC7mycrate3foo", 0, "mycrate::foo"},
      {"_RNvC7mycrate3foo", V, "mycrate[0]::foo"},
      {"_RNvCs1_7mycrate3foo", 0, "mycrate::foo"},
      {"_RNvCs1_7mycrate3foo", V, "mycrate[3]::foo"},
      {"_RNvCsa_7mycrate3foo", V, "mycrate[c]::foo"},
      {"_RNCNvC1a1b0", 0, "a::b::{closure#0}"},
      {"_RNCNvC1a1bs_0", 0, "a::b::{closure#1}"},
      {"_RNCNvC1a1bs0_4name", 0, "a::b::{closure:name#2}"},
      {"_RNSNvC1a1b4vtbl", 0, "a::b::{shim:vtbl#0}"},
      {"_RNZC1a0", 0, "a::{Z#0}"},
      {"_RNvC1a0", 0, "a"}, // a lower-case namespace with an empty name adds nothing
      {"_RNvC1a3_123", 0, "a::123"},
      // Generic arguments: "::" only in value position.
      {"_RINvC1a1fmE", 0, "a::f::<u32>"},
      {"_RINvC1a1fmlE", 0, "a::f::<u32, i32>"},
      {"_RINvC1a1fL_E", 0, "a::f::<'_>"},
      {"_RNvMC1aINtC1a1SmE3new", 0, "<a::S<u32>>::new"},
      {"_RNvMs_C1aINtC1a1SmE3new", 0, "<a::S<u32>>::new"},
      {"_RNvXC1aNtC1a1SNtC1a1T1f", 0, "<a::S as a::T>::f"},
      {"_RNvYNtC1a1SNtC1a1T1f", 0, "<a::S as a::T>::f"},
      // The instantiating crate is parsed, not printed; a '.' suffix is ignored.
      {"_RNvC1a1fC1b", 0, "a::f"},
      {"_RNvC1a1f.llvm.123", 0, "a::f"},
  });
}

TEST(RustV0, Types) {
  auto arg = [](const std::string &type) { return "_RINvC1a1f" + type + "E"; };
  check_cases({
      {arg("a"), 0, "a::f::<i8>"},
      {arg("b"), 0, "a::f::<bool>"},
      {arg("e"), 0, "a::f::<str>"},
      {arg("j"), 0, "a::f::<usize>"},
      {arg("o"), 0, "a::f::<u128>"},
      {arg("u"), 0, "a::f::<()>"},
      {arg("v"), 0, "a::f::<...>"},
      {arg("z"), 0, "a::f::<!>"},
      {arg("p"), 0, "a::f::<_>"},
      {arg("g"), 0, nullptr}, // no basic type: read as a path, which 'g' is not
      {arg("Rl"), 0, "a::f::<&i32>"},
      {arg("RL_l"), 0, "a::f::<&i32>"},
      {arg("Ql"), 0, "a::f::<&mut i32>"},
      {arg("Pl"), 0, "a::f::<*const i32>"},
      {arg("Ol"), 0, "a::f::<*mut i32>"},
      {arg("Alj3_"), 0, "a::f::<[i32; 3]>"},
      {arg("Sl"), 0, "a::f::<[i32]>"},
      {arg("TlE"), 0, "a::f::<(i32,)>"},
      {arg("TlmE"), 0, "a::f::<(i32, u32)>"},
      {arg("TE"), 0, "a::f::<()>"},
      {arg("NtC1a1S"), 0, "a::f::<a::S>"},
      {arg("FEu"), 0, "a::f::<fn()>"},
      {arg("FlmEb"), 0, "a::f::<fn(i32, u32) -> bool>"},
      {arg("FUKCmEu"), 0, "a::f::<unsafe extern \"C\" fn(u32)>"},
      {arg("FK8C_unwindEu"), 0, "a::f::<extern \"C-unwind\" fn()>"},
      {arg("FK4a__bEu"), 0, "a::f::<extern \"a--b\" fn()>"},
      {arg("FKu3tdaEu"), 0, nullptr}, // an ABI name never uses Punycode
      {arg("FG_RL0_hEu"), 0, "a::f::<for<'a> fn(&'a u8)>"},
      {arg("FG0_RL1_hRL0_hEu"), 0, "a::f::<for<'a, 'b> fn(&'a u8, &'b u8)>"},
      {arg("FG_RL_hEu"), 0, "a::f::<for<'a> fn(&u8)>"},
      {arg("RL0_h"), 0, nullptr}, // a lifetime no binder introduced
      {arg("DNtC1a1TEL_"), 0, "a::f::<dyn a::T>"},
      {arg("DNtC1a1TNtC1a1UEL_"), 0, "a::f::<dyn a::T + a::U>"},
      {arg("DINtC1a1TmEp4ItemhEL_"), 0, "a::f::<dyn a::T<u32, Item = u8>>"},
      {arg("DNtC1a1Tp4ItemhEL_"), 0, "a::f::<dyn a::T<Item = u8>>"},
      {arg("FG_DNtC1a1TEL0_Eu"), 0, "a::f::<for<'a> fn(dyn a::T + 'a)>"},
      {arg("DNtC1a1TE"), 0, nullptr}, // no lifetime after the traits
      {arg("TlB8_E"), 0, "a::f::<(i32, i32)>"},
  });
}

TEST(RustV0, Constants) {
  auto cst = [](const std::string &c) { return "_RINvC1a1fK" + c + "E"; };
  check_cases({
      {cst("j11_"), 0, "a::f::<17>"},
      {cst("j11_"), V, "a[0]::f::<17: usize>"},
      {cst("j0_"), 0, "a::f::<0>"},
      {cst("yffffffffffffffff_"), 0, "a::f::<18446744073709551615>"},
      {cst("y10000000000000000_"), 0, "a::f::<0x10000000000000000>"},
      {cst("o0000000000000000f_"), 0, "a::f::<0x0000000000000000f>"},
      {cst("j_"), 0, nullptr},
      {cst("jg_"), 0, nullptr},
      {cst("jA_"), 0, nullptr},
      {cst("ln5_"), 0, "a::f::<-5>"},
      {cst("ln5_"), V, "a[0]::f::<-5: i32>"},
      {cst("x5_"), 0, "a::f::<5>"},
      {cst("b1_"), 0, "a::f::<true>"},
      {cst("b0_"), V, "a[0]::f::<false: bool>"},
      {cst("b2_"), 0, nullptr},
      {cst("b01_"), 0, nullptr},
      {cst("c41_"), 0, "a::f::<'A'>"},
      {cst("c41_"), V, "a[0]::f::<'A': char>"},
      {cst("c20_"), 0, "a::f::<'\\u{20}'>"},
      {cst("c7e_"), 0, "a::f::<'\\u{7e}'>"},
      {cst("c21_"), 0, "a::f::<'!'>"},
      {cst("c9_"), 0, "a::f::<'\\t'>"},
      {cst("ca_"), 0, "a::f::<'\\n'>"},
      {cst("cd_"), 0, "a::f::<'\\r'>"},
      {cst("c263a_"), 0, "a::f::<'\\u{263a}'>"},
      {cst("c10ffff_"), 0, "a::f::<'\\u{10ffff}'>"},
      {cst("c000000041_"), 0, nullptr}, // more than 8 digits
      {cst("p"), 0, "a::f::<_>"},
      {cst("p"), V, "a[0]::f::<_>"},
      {cst("e1_"), 0, nullptr}, // not a constant type
      {"_RINvC1a1fKj3_KB8_E", 0, "a::f::<3, 3>"},
      {"_RINvC1a1fKj3_KB8_E", V, "a[0]::f::<3: usize, 3: usize>"},
  });
}

TEST(RustV0, Punycode) {
  check_cases({
      {"_RNvC1au8gdel_5qa", 0,
       "a::g\xc3\xb6"
       "del"},
      {"_RNvC1au9bcher_kva", 0,
       "a::b\xc3\xbc"
       "cher"},
      {"_RNvC1au3tda", 0, "a::\xc3\xbc"},
      {"_RNvC1au10r0a2bjk3bp", 0, "a::\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"_RNvC1au10wgv71a119e", 0, "a::\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"_RNvC1au2a_", 0, nullptr},      // empty Punycode part
      {"_RNvC1au3t_A", 0, nullptr},     // not a Punycode digit
      {"_RNvC1au1z", 0, "a::"},         // cut off inside a delta: prints nothing
      {"_RNvC1au9zzzzzzzzz", 0, "a::"}, // cut off as well
      {"_RNvC1au699999a", 0, nullptr},  // code point out of range
  });
}

TEST(RustV0, BackReferences) {
  check_cases({
      {"_RINvC1a1fNtB2_1SE", 0, "a::f::<a::S>"},
      {"_RINvC1a1fTlB8_EE", 0, "a::f::<(i32, i32)>"},
      {"_RNvB5_1a1b", 0, nullptr}, // points forward
      {"_RNvB1_1a", 0, nullptr},   // points at itself
      // A path that contains a reference to itself fails rather than loops,
      // with or without the nesting limit.
      {"_RNvB_1a", 0, nullptr},
      {"_RNvB_1a", DEMANGLE_NO_RECURSION_LIMIT, nullptr},
      {"_RINvC1a1fTlBz_E", 0, nullptr}, // points past the reference
  });
}

TEST(RustV0, Declined) {
  check_cases({
      {"_R", 0, nullptr},
      {"_Rx", 0, nullptr},           // must continue with an upper-case letter
      {"_RNvC1a1f-", 0, nullptr},    // character not allowed
      {"_RNvC1a1f$", 0, nullptr},    // '$' only in legacy symbols
      {"_RNvC1a1fC1bX", 0, nullptr}, // text left after the instantiating crate
      {"_RNvC1a5f", 0, nullptr},     // identifier runs past the end
      {"_RNvC1a", 0, nullptr},       // missing identifier
      {"_RNvCs1a", 0, nullptr},      // unterminated base-62 number
      {"_RNvCs$_1a1f", 0, nullptr},
      {"_RNvCsZZZZZZZZZZZZZ_1a1f", 0, nullptr}, // base-62 overflow
      {"_RN1C1a1f", 0, nullptr},                // namespace must be a letter
      {"_RZ", 0, nullptr},                      // unknown path tag
      {"_RINvC1a1fm", 0, nullptr},              // unterminated argument list
      // A binder of more lifetimes than the output can hold fails at once;
      // in the instantiating crate, which is not shown, it is only counted.
      {"_RINvC1a1fFGzzzzzzzzz_EuE", 0, nullptr},
      {"_RC1aINvC1b1fFGzzzzzzzzz_EuE", 0, "a"},
      {"_RC1aINvC1b1fFGzzzzzzzzzz_FGzzzzzzzzzz_EuEuE", 0, "a"},
  });
}

std::string nested_slices(size_t depth) {
  return "_RINvC1a1f" + std::string(depth, 'S') + "lE";
}

std::string nested_slices_text(size_t depth) {
  return "a::f::<" + std::string(depth, '[') + "i32" + std::string(depth, ']') + ">";
}

TEST(RustV0, NestingLimit) {
  check_cases({
      {nested_slices(1000), 0, nested_slices_text(1000).c_str()},
      {nested_slices(1100), 0, nullptr},
      {nested_slices(1100), DEMANGLE_NO_RECURSION_LIMIT, nested_slices_text(1100).c_str()},
  });
}

std::string base62_ref(size_t offset) {
  if (offset == 0) return "_";
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string rev;
  for (size_t v = offset - 1;; v /= 62) {
    rev += alphabet[v % 62];
    if (v < 62) break;
  }
  return std::string(rev.rbegin(), rev.rend()) + "_";
}

TEST(RustV0, ExponentialBackReferencesAreRefused) {
  // Each argument is a pair of the previous one, written as two back
  // references: the text doubles with every argument while the symbol grows
  // by a few bytes. Such a symbol fails instead of eating memory and time.
  auto build = [](int levels) {
    std::string s = "INvC1a1f";
    size_t prev = s.size();
    s += "l";
    for (int i = 0; i < levels; ++i) {
      size_t here = s.size();
      std::string ref = "B" + base62_ref(prev);
      s += "T" + ref + ref + "E";
      prev = here;
    }
    return "_R" + s + "E";
  };
  std::optional<std::string> small = take(demangle_rust(build(2).c_str(), 0));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "a::f::<i32, (i32, i32), ((i32, i32), (i32, i32))>");
  EXPECT_FALSE(take(demangle_rust(build(40).c_str(), 0)).has_value());
  EXPECT_FALSE(take(demangle_rust(build(40).c_str(), DEMANGLE_NO_RECURSION_LIMIT)).has_value());
}

void collect(const char *text, size_t length, void *opaque) {
  EXPECT_EQ(std::strlen(text), length) << "pieces are NUL-terminated at their length";
  static_cast<std::string *>(opaque)->append(text, length);
}

TEST(RustCallback, ReturnsStatusAndDeliversPieces) {
  std::string out;
  EXPECT_EQ(demangle_rust_with_callback("_RNvC7mycrate3foo", 0, collect, &out), 1);
  EXPECT_EQ(out, "mycrate::foo");
  out.clear();
  EXPECT_EQ(demangle_rust_with_callback("_ZN3foo3barE", 0, collect, &out), 0);
  out.clear();
  // A failure late in the symbol still leaves what was printed before it.
  EXPECT_EQ(demangle_rust_with_callback("_RINvC1a1fmZ", 0, collect, &out), 0);
  EXPECT_EQ(out.rfind("a::f::<u32", 0), 0u) << out;
  // Slices of the symbol and long identifiers arrive terminated too.
  out.clear();
  std::string long_name(1000, 'x');
  std::string sym = "_RNvC1a" + std::to_string(long_name.size()) + long_name;
  EXPECT_EQ(demangle_rust_with_callback(sym.c_str(), 0, collect, &out), 1);
  EXPECT_EQ(out, "a::" + long_name);
}

} // namespace
