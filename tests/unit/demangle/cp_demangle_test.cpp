// Tests of the Itanium C++ demangler: parsing and printing of names, types,
// templates, substitutions, expressions and special names, the options, the
// limits, and the refusal of malformed names.
#include "demangle/cp-demangle.h"
#include "tests/unit/demangle/demangle_test_util.h"
#include "tests/unit/utility/memory_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct cxx_case {
  const char *mangled;
  const char *expected; // null: the name is refused
};

void check_table(const std::vector<cxx_case> &cases, int options) {
  for (const cxx_case &c : cases) {
    auto got = take(demangle_itanium(c.mangled, options));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.mangled << " expected " << describe(c.expected);
      EXPECT_EQ(*got, c.expected) << c.mangled;
    } else {
      EXPECT_FALSE(got.has_value()) << c.mangled << " gave \"" << got.value_or("") << "\"";
    }
  }
}

TEST(CxxDemangle, NamesAndNestedNames) {
  check_table(
      {
          {"_ZN3foo3barEi", "foo::bar(int)"},
          {"_ZN3foo3barEv", "foo::bar()"},
          {"_ZL3foov", "foo()"},
          {"_ZN12_GLOBAL__N_13fooEv", "(anonymous namespace)::foo()"},
          {"_ZNK1A1fEv", "A::f() const"},
          {"_ZNKR1A1fEv", "A::f() const &"},
          {"_ZNKO1A1fEv", "A::f() const &&"},
          {"_ZNH1A1fES_", "A::f(this A)"},
          {"_ZZ4mainE1x", "main::x"},
          {"_ZZ4mainEs", "main::string literal"},
          {"_ZZ1fvE1x_0", "f()::x"},
          {"_ZZ1fvE1x__12_", "f()::x"},
          {"_ZZ1fvEN1A1gEv", "f()::A::g()"},
          {"_ZN1A1fB3tagEv", "A::f[abi:tag]()"},
          {"_ZN1AB3tagC1Ev", "A[abi:tag]::A()"},
          {"_Z1fB5cxx11v", "f[abi:cxx11]()"},
          {"_ZN1A1fEDC1a1bE", nullptr},
          {"_ZDC1a1bE", "[a, b]"},
          {"_ZW3mod1fv", "f@mod()"},
          {"_ZGIW3mod", "initializer for module mod"},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, TypesAndDeclarators) {
  check_table(
      {
          {"_Z1fv", "f()"},
          {"_Z1fvv", "f(void, void)"},
          {"_Z1fz", "f(...)"},
          {"_Z1fiz", "f(int, ...)"},
          {"_Z1fPKc", "f(char const*)"},
          {"_Z1fPVKi", "f(int const volatile*)"},
          {"_Z1fRKPi", "f(int* const&)"},
          {"_Z1fOi", "f(int&&)"},
          {"_Z1fCd", "f(double _Complex)"},
          {"_Z1fGd", "f(double _Imaginary)"},
          {"_Z1fPA3_i", "f(int (*) [3])"},
          {"_Z1fRA3_i", "f(int (&) [3])"},
          {"_Z1fA3_A4_i", "f(int [3][4])"},
          {"_Z1fRA3_KPi", "f(int* const (&) [3])"},
          {"_Z1fPKA3_i", "f(int const (*) [3])"},
          {"_Z1fPFviE", "f(void (*)(int))"},
          {"_Z1fPFvvEPFviE", "f(void (*)(), void (*)(int))"},
          {"_Z1fPFPFivEvE", "f(int (*(*)())())"},
          {"_Z1fRFivE", "f(int (&)())"},
          {"_Z1fM1AFivE", "f(int (A::*)())"},
          {"_Z1fM1AKFivE", "f(int (A::*)() const)"},
          {"_Z1fM1AKFvvREM1BFvvOE", "f(void (A::*)() const &, void (B::*)() &&)"},
          {"_Z1fPDxFvvE", "f(void (*)() transaction_safe)"},
          {"_Z1fPDwiEFvvE", "f(void (*)() throw(int))"},
          {"_Z1fPDoFvvE", "f(void (*)() noexcept)"},
          {"_Z1fPDOLb1EEFvvE", "f(void (*)() noexcept(true))"},
          {"_Z1fU3fooi", "f(int foo)"},
          {"_Z1fU8__vectori", "f(int __vector)"},
          {"_Z1fDv4_f", "f(float __vector(4))"},
          {"_Z1fDv_Li4E_f", "f(float __vector(4))"},
          {"_Z1fDn", "f(decltype(nullptr))"},
          {"_Z1fDa", "f(auto)"},
          {"_Z1fDc", "f(decltype(auto))"},
          {"_Z1fDu", "f(char8_t)"},
          {"_Z1fDs", "f(char16_t)"},
          {"_Z1fDi", "f(char32_t)"},
          {"_Z1fDh", "f(half)"},
          {"_Z1fDf", "f(decimal32)"},
          {"_Z1fn", "f(__int128)"},
          {"_Z1fo", "f(unsigned __int128)"},
          {"_Z1fg", "f(__float128)"},
          {"_Z1fe", "f(long double)"},
          {"_Z1fDF16_", "f(_Float16)"},
          {"_Z1fDF32x", "f(_Float32x)"},
          {"_Z1fDF16b", "f(std::bfloat16_t)"},
          {"_Z1fDF8b", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, TemplatesAndArguments) {
  check_table(
      {
          {"_Z1fIiEvT_", "void f<int>(int)"},
          {"_Z1fIiEvPT_", "void f<int>(int*)"},
          {"_Z1fILi1ELi2EEvv", "void f<1, 2>()"},
          {"_Z1fI1AIS0_EEvv", "void f<A<A> >()"},
          {"_Z1fILc97EEvv", "void f<(char)97>()"},
          {"_Z1fILln5EEvv", "void f<-5l>()"},
          {"_Z1fILj5EEvv", "void f<5u>()"},
          {"_Z1fILm5EEvv", "void f<5ul>()"},
          {"_Z1fILx5EEvv", "void f<5ll>()"},
          {"_Z1fILy5EEvv", "void f<5ull>()"},
          {"_Z3fooILi1EEvv", "void foo<1>()"},
          {"_Z3fooILb1EEvv", "void foo<true>()"},
          {"_Z1fILb0EEvv", "void f<false>()"},
          {"_Z1fILd4010000000000000EEvv", "void f<(double)[4010000000000000]>()"},
          {"_Z1fILDnEEvv", "void f<decltype(nullptr)>()"},
          {"_Z1fIXadL_ZN1A1gEvEEEvv", "void f<&A::g>()"},
          {"_Z1fIXadL_Z1gvEEEvv", "void f<&(g())>()"},
          {"_ZNK1A1fIiEEvT_", "void A::f<int>(int) const"},
          {"_ZN1N1CIiE1fIcEEvT_S2_", "void N::C<int>::f<char>(char, N::C<int>::f)"},
          {"_Z1fIN1A1BEEvT_", "void f<A::B>(A::B)"},
          {"_Z1fIRiEvOT_", "void f<int&>(int&)"},
          {"_Z1fIOiEvRT_", "void f<int&&>(int&)"},
          {"_Z1fIiEvPFT_vE", "void f<int>(int (*)())"},
          {"_ZN1AcvT_IiEEv", "A::operator int<int>()"},
          {"_Z1fIT_EvT_", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, SubstitutionsAndAbbreviations) {
  check_table(
      {
          {"_ZNSt6vectorIiSaIiEE9push_backERKi",
           "std::vector<int, std::allocator<int> >::push_back(int const&)"},
          {"_ZNSsC1Ev", "std::basic_string<char, std::char_traits<char>, "
                        "std::allocator<char> >::basic_string()"},
          {"_ZNSdD0Ev", "std::basic_iostream<char, std::char_traits<char> >::~basic_iostream()"},
          {"_ZNSaIcED2Ev", "std::allocator<char>::~allocator()"},
          {"_Z1fRKSs", "f(std::string const&)"},
          {"_Z1fSo", "f(std::ostream)"},
          {"_Z1fSi", "f(std::istream)"},
          {"_Z1fSd", "f(std::iostream)"},
          {"_Z1fSbIcE", "f(std::basic_string<char>)"},
          {"_ZN1AplERKS_", "A::operator+(A const&)"},
          {"_ZN5Outer5InnerC1ERKS0_", "Outer::Inner::Inner(Outer::Inner const&)"},
          {"_ZNSt3__16vectorIiNS_9allocatorIiEEE9push_backEOi",
           "std::__1::vector<int, std::__1::allocator<int> >::push_back(int&&)"},
          {"_ZNKSt8functionIFviEEclEi", "std::function<void (int)>::operator()(int) const"},
          {"_Z1fS0_", nullptr},
          {"_Z1fSq", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
  // Verbose output spells the abbreviations out.
  check_table({{"_Z1fSs", "f(std::basic_string<char, std::char_traits<char>, "
                          "std::allocator<char> >)"}},
              DEMANGLE_SHOW_PARAMS | DEMANGLE_VERBOSE);
}

TEST(CxxDemangle, OperatorsCtorsAndDtors) {
  check_table(
      {
          {"_ZN1AcviEv", "A::operator int()"},
          {"_ZN1AnwEm", "A::operator new(unsigned long)"},
          {"_ZN1AixEi", "A::operator[](int)"},
          {"_ZN1AclEv", "A::operator()()"},
          {"_ZN3FooaSEOS_", "Foo::operator=(Foo&&)"},
          {"_ZN1AC2Ev", "A::A()"},
          {"_ZN1AD1Ev", "A::~A()"},
          {"_ZN1AD0Ev", "A::~A()"},
          {"_ZN1AD3Ev", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, SpecialNames) {
  check_table(
      {
          {"_ZTV1A", "vtable for A"},
          {"_ZTT1A", "VTT for A"},
          {"_ZTI1A", "typeinfo for A"},
          {"_ZTIPKc", "typeinfo for char const*"},
          {"_ZTS1A", "typeinfo name for A"},
          {"_ZTSSt9exception", "typeinfo name for std::exception"},
          {"_ZGVZ4mainE1x", "guard variable for main::x"},
          {"_ZGVN1A1xE", "guard variable for A::x"},
          {"_ZThn8_N1B1fEv", "non-virtual thunk to B::f()"},
          {"_ZTv0_n24_N1B1fEv", "virtual thunk to B::f()"},
          {"_ZTch0_h16_N1B1fEv", "covariant return thunk to B::f()"},
          {"_ZTC1B0_1A", "construction vtable for A-in-B"},
          {"_ZTH1x", "TLS init function for x"},
          {"_ZTW1x", "TLS wrapper function for x"},
          {"_ZGR1x0", "reference temporary #0 for x"},
          {"_ZGA1fv", "hidden alias for f()"},
          {"_ZGTt1fv", "transaction clone for f()"},
          {"_ZGTn1fv", "non-transaction clone for f()"},
          {"_ZTAXtl1ALi1EEE", "template parameter object for A{1}"},
          {"_ZGr5_a$Sb", "java resource a/b"},
          {"_ZGr4_a$x", nullptr},
          {"_GLOBAL__I__Z3foov", "global constructors keyed to foo()"},
          {"_GLOBAL__D_bar", "global destructors keyed to bar"},
          {"_GLOBAL__X_bar", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, LambdasAndUnnamedTypes) {
  check_table(
      {
          {"_ZZ1fvENKUlvE_clEv", "f()::{lambda()#1}::operator()() const"},
          {"_ZZ4mainENKUliE0_clEi", "main::{lambda(int)#2}::operator()(int) const"},
          {"_ZZ4mainENKUlT_E_clIiEEDaS_",
           "auto main::{lambda(auto:1)#1}::operator()<int>(int) const"},
          {"_ZZ1fvENKUlTyT_E_clIiEEDaS_",
           "auto f()::{lambda<typename $T0>($T0)#1}::operator()<int>(int) const"},
          {"_ZZ1fvEd_NKUlvE_clEv", "f()::{default arg#1}::{lambda()#1}::operator()() const"},
          {"_ZN1AUt_E", "A::{unnamed type#1}"},
          {"_Z1fN1AUt0_E", "f(A::{unnamed type#2})"},
          {"_ZN1AUx_E", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, PacksAndExpressions) {
  check_table(
      {
          {"_Z1fIJEEvDpT_", "void f<>()"},
          {"_Z5helloIJEEvDpT_", "void hello<>()"},
          {"_Z1fIJidEEvDpT_", "void f<int, double>(int, double)"},
          {"_Z1fIJidEEvDpRKT_", "void f<int, double>(int const&, double const&)"},
          {"_Z1fIJRiEEvDpOT_", "void f<int&>(int&)"},
          {"_Z1fIJicEEvDTsZT_E", "void f<int, char>(decltype (2))"},
          {"_Z1fIiEvDTcl1gfp_EE", "void f<int>(decltype (g({parm#1})))"},
          {"_Z1fIiEDTplfp_fp_ET_", "decltype ({parm#1}+{parm#1}) f<int>(int)"},
          {"_Z1fIiEvDTgtfp_fp_E", "void f<int>(decltype (({parm#1}>{parm#1})))"},
          {"_Z1fIiEvDTixfp_Li0EE", "void f<int>(decltype ({parm#1}[0]))"},
          {"_Z1fIiEvDTppfp_E", "void f<int>(decltype ({parm#1}++))"},
          {"_Z1fIiEvDTpp_fp_E", "void f<int>(decltype (++{parm#1}))"},
          {"_Z1fIiEvDTcvT_fp_E", "void f<int>(decltype ((int){parm#1}))"},
          {"_Z1fIiEvDTscT_fp_E", "void f<int>(decltype (static_cast<int>({parm#1})))"},
          {"_Z1fIiEvDTstT_E", "void f<int>(decltype (sizeof (int)))"},
          {"_Z1fIiEvDTszfp_E", "void f<int>(decltype (sizeof {parm#1}))"},
          {"_Z1fIiEvDTnxfp_E", "void f<int>(decltype (noexcept({parm#1})))"},
          {"_Z1fIiEvDTtrE", "void f<int>(decltype (throw))"},
          {"_Z1fIiEvDTqufp_fp_fp_E", "void f<int>(decltype ({parm#1}?{parm#1} : {parm#1}))"},
          {"_Z1fIiEvDTnw_T_EE", "void f<int>(decltype (new int))"},
          {"_Z1fIiEvDTgsnw_T_EE", "void f<int>(decltype (::new int))"},
          {"_Z1fIiEvDTtlT_Li1EEE", "void f<int>(decltype (int{1}))"},
          {"_Z1fIiEvDTilLi1ELi2EEE", "void f<int>(decltype ({1, 2}))"},
          {"_Z1fIiEvDTsrT_1xE", "void f<int>(decltype (int::x))"},
          {"_Z1fI1AEvDTdtfp_1xE", "void f<A>(decltype ({parm#1}.x))"},
          {"_Z1fIJiEEvDTflplfp_E", "void f<int>(decltype ((...+{parm#1})))"},
          {"_Z1fIJiEEvDTfrplfp_E", "void f<int>(decltype (({parm#1}+...)))"},
          {"_Z1fIJiEEvDTfLplLi0Efp_E", "void f<int>(decltype (((0)+...+{parm#1})))"},
          {"_Z1fIiEvDTtlT_di1aLi1EEE", "void f<int>(decltype (int{.a=(1)}))"},
          {"_Z1fIiEvDTtlT_dxLi0ELi2EEE", "void f<int>(decltype (int{[0]=(2)}))"},
          {"_Z1fIiEvDTtlT_dXLi0ELi3ELi7EEE", "void f<int>(decltype (int{[0 ... 3]=(7)}))"},
      },
      DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, ClonesNeedParameters) {
  check_table(
      {
          {"_Z3foov.cold", "foo() [clone .cold]"},
          {"_Z3foov.isra.0", "foo() [clone .isra.0]"},
          {"_ZN1A1fEv.cold.12", "A::f() [clone .cold.12]"},
          {"_Z3foov.constprop.0.isra.1", "foo() [clone .constprop.0] [clone .isra.1]"},
          {"_Z3foov.", nullptr},
      },
      DEMANGLE_SHOW_PARAMS);
  // Without parameters only the name is read: the rest is not looked at.
  check_table({{"_Z3fooi", "foo"}, {"_Z3fooiE", "foo"}, {"_ZNK1A1fEv", "A::f"}}, 0);
  check_table({{"_Z3fooi", "foo(int)"}, {"_Z3fooiE", nullptr}}, DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, OptionBits) {
  check_table({{"i", nullptr}}, DEMANGLE_SHOW_PARAMS);
  check_table({{"i", "int"}, {"PKc", "char const*"}}, DEMANGLE_ACCEPT_TYPES);
  check_table({{"_Z1fIiEvT_", "f<int>(int)"}}, DEMANGLE_SHOW_PARAMS | DEMANGLE_OMIT_RETURN_TYPE);
  check_table({{"_Z1fIiEvT_", "f<int>(int)void"}},
              DEMANGLE_SHOW_PARAMS | DEMANGLE_RETURN_TYPE_AFTER);
}

TEST(CxxDemangle, JavaVariant) {
  const cxx_case cases[] = {
      {"_ZN4java4lang6String6lengthEv", "java.lang.String.length()"},
      {"_ZN4java4lang6String6concatEPS1_", "java.lang.String.concat(java.lang.String)"},
      {"_Z1fP6JArrayIiE", "f(int[])"},
      {"_Z8f__U41_xv", "fAx()"},
      {"_ZN1A1fIiEEiv", "A.f<int>()int"},
      {"_Z1fb", "f(boolean)"},
  };
  for (const cxx_case &c : cases) {
    auto got = take(demangle_java(c.mangled));
    ASSERT_TRUE(got.has_value()) << c.mangled;
    EXPECT_EQ(*got, c.expected) << c.mangled;
  }
}

TEST(CxxDemangle, MalformedNamesAreRefused) {
  check_table({{"", nullptr},
               {"_Z", nullptr},
               {"_Z1", nullptr},
               {"_Z3fo", nullptr},
               {"_Z999999999999a", nullptr},
               {"_Z1fTn_", nullptr},
               {"_Z1fDv_", nullptr},
               {"_Z1fLi1E", nullptr},
               {"_Z1fILi1", nullptr},
               {"_ZGIW", nullptr},
               {"_ZGr5_ab", nullptr},
               {"_ZS4_", nullptr},
               {"foo", nullptr}},
              DEMANGLE_SHOW_PARAMS);
}

TEST(CxxDemangle, InputLengthLimit) {
  // "_Z" + "1018" + 1018 letters is exactly 1024 characters.
  std::string ok = "_Z1018" + std::string(1018, 'a');
  std::string over = "_Z1019" + std::string(1019, 'a');
  ASSERT_EQ(ok.size(), 1024u);
  ASSERT_EQ(over.size(), 1025u);
  auto got = take(demangle_itanium(ok.c_str(), DEMANGLE_SHOW_PARAMS));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(1018, 'a'));
  EXPECT_FALSE(take(demangle_itanium(over.c_str(), DEMANGLE_SHOW_PARAMS)).has_value());
  got = take(demangle_itanium(over.c_str(), DEMANGLE_SHOW_PARAMS | DEMANGLE_NO_RECURSION_LIMIT));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(1019, 'a'));
}

TEST(CxxDemangleDeathTest, HeapArraysThatCannotBeHadRefuseTheName) {
  if (sanitized_allocator) GTEST_SKIP() << "memory limits cannot be tested under a sanitizer";
  // Past the length limit the parser's arrays come from the heap. Without
  // memory the name is refused, to be shown as it is, even in a program whose
  // new handler ends the process.
  std::string over = "_Z1019" + std::string(1019, 'a');
  const int options = DEMANGLE_SHOW_PARAMS | DEMANGLE_NO_RECURSION_LIMIT;
  ASSERT_TRUE(take(demangle_itanium(over.c_str(), options)).has_value());
  EXPECT_EXIT(
      {
        end_when_new_fails();
        if (!exhaust_memory()) _exit(4);
        _exit(demangle_itanium(over.c_str(), options) == nullptr ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CxxDemangle, PrintDepthLimit) {
  // 1000 pointer levels print; 1100 (only possible past the length limit)
  // nest deeper than the printer allows and fail instead of overflowing.
  std::string fine = "_Z1f" + std::string(1000, 'P') + "i";
  auto got = take(demangle_itanium(fine.c_str(), DEMANGLE_SHOW_PARAMS));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "f(int" + std::string(1000, '*') + ")");
  std::string deep = "_Z1f" + std::string(1100, 'P') + "i";
  EXPECT_FALSE(
      take(demangle_itanium(deep.c_str(), DEMANGLE_SHOW_PARAMS | DEMANGLE_NO_RECURSION_LIMIT))
          .has_value());
  // Deeply nested function types stay within the parser's limits.
  std::string nested = "_Z1f";
  for (int i = 0; i < 200; i++)
    nested += "PF";
  nested += "v";
  for (int i = 0; i < 200; i++)
    nested += "vE";
  EXPECT_TRUE(take(demangle_itanium(nested.c_str(), DEMANGLE_SHOW_PARAMS)).has_value());
}

// A substitution reference to entry i: "S_", then "S0_", "S1_", ... in base 36.
std::string sub_ref(int i) {
  if (i == 0) return "S_";
  const char *digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string id;
  for (int n = i - 1;; n /= 36) {
    id.insert(id.begin(), digits[n % 36]);
    if (n < 36) break;
  }
  return "S" + id + "_";
}

// f(A, B<A, A>, B<B<A, A>, B<A, A> >, ...) with `levels` templates after A,
// each written as B and two references to the one before: the text doubles
// with every level while the name grows by a few characters.
std::string doubling_name(int levels, std::string *printed) {
  std::string name = "_Z1f1A", arg = "A";
  *printed = "f(A";
  for (int i = 0, previous = 0; i < levels; i++) {
    // B becomes entry 2i + 1 and B<...> entry 2i + 2.
    name += "1BI" + sub_ref(previous) + sub_ref(previous) + "E";
    previous = 2 * i + 2;
    arg = "B<" + arg + ", " + arg + (arg.back() == '>' ? " >" : ">");
    *printed += ", " + arg;
  }
  *printed += ")";
  return name;
}

TEST(CxxDemangle, WorkGrowsOnlyWithTheNameLength) {
  // A conversion operator's type reads template arguments tentatively; nested
  // inside one another each level read its text twice, so these few hundred
  // characters took seconds. They are refused at once now, by every entry.
  std::string nested = "_ZN1A";
  for (int i = 0; i < 14; i++)
    nested += "cvT_IT_I";
  nested += "i";
  for (int i = 0; i < 14; i++)
    nested += "EE";
  nested += "Ev";
  const std::string slow[] = {
      nested,
      // Found by fuzzing: nested local names, conversion operators and
      // template arguments.
      "_ZN1AcvT_IT_I2AdLON1AcvT_IT_I2A_ZN1N1N1AcvT_IT_I1_cvT_IT_I2AdLON1AcvT_IT_I2A_ZN1N1N1AcvT_"
      "IT_Ii1d$1_ZL7A7777D_ZN1N1N1AcvT_IT_Ii1d$1_ZL7A7777DT_2222221N1N1AcvT_IT_I1_cvT_IT_I2AdLON1"
      "AcvT_IT_I2A_ZN1N1N1AcvT_IT_Ii1d$1_ZL7A7777D_ZN1N1N1AcvT_IT_Ii1d$1_ZL7A7777DT_222222222222"
      "2222\xa7"
      "2222222\xff\xff\xff\xff"
      "22dLAcvT_I_222222~22222222222\xa7"
      "2222222\xff\xff\xff\xff"
      "22dLAcvT_I_222222~2E2/22\x08"
      "222\x14",
  };
  auto start = std::chrono::steady_clock::now();
  for (const std::string &name : slow) {
    for (int options : {0, DEMANGLE_SHOW_PARAMS, DEMANGLE_SHOW_PARAMS | DEMANGLE_VERBOSE,
                        DEMANGLE_SHOW_PARAMS | DEMANGLE_NO_RECURSION_LIMIT}) {
      EXPECT_FALSE(take(demangle_itanium(name.c_str(), options)).has_value()) << options;
      std::string ignored;
      EXPECT_EQ(demangle_itanium_with_callback(
                    name.c_str(), options,
                    [](const char *, size_t, void *) {}, &ignored),
                0);
    }
    EXPECT_FALSE(take(demangle_java(name.c_str())).has_value());
    EXPECT_EQ(demangle_itanium_ctor_kind(name.c_str()), 0);
    EXPECT_EQ(demangle_itanium_dtor_kind(name.c_str()), 0);
  }
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  EXPECT_LT(ms, 1000) << "the demangler backs up exponentially";
  // One tentative reading still gives what it always gave.
  EXPECT_EQ(take(demangle_itanium("_ZN1AcvT_IiEEv", DEMANGLE_SHOW_PARAMS)),
            "A::operator int<int>()");

  // Text shared through substitutions prints as often as it is referred to,
  // up to a bound proportional to the tree: ten doublings print, twenty
  // (13 million characters from 206) are refused.
  std::string expected;
  std::string name = doubling_name(10, &expected);
  EXPECT_EQ(take(demangle_itanium(name.c_str(), DEMANGLE_SHOW_PARAMS)), expected);
  name = doubling_name(20, &expected);
  ASSERT_EQ(name.size(), 206u);
  ASSERT_EQ(expected.size(), 13631399u);
  EXPECT_FALSE(take(demangle_itanium(name.c_str(), DEMANGLE_SHOW_PARAMS)).has_value());
  // A long name referred to on every remaining character prints in full.
  name = "_Z1f500" + std::string(500, 'n');
  expected = "f(" + std::string(500, 'n');
  for (int i = 0; i < 250; i++) {
    name += "S_";
    expected += ", " + std::string(500, 'n');
  }
  expected += ")";
  ASSERT_LE(name.size(), 1024u);
  EXPECT_EQ(take(demangle_itanium(name.c_str(), DEMANGLE_SHOW_PARAMS)), expected);
}

struct pieces {
  std::vector<std::string> parts;
};

void collect(const char *text, size_t length, void *opaque) {
  EXPECT_EQ(text[length], '\0');
  static_cast<pieces *>(opaque)->parts.emplace_back(text, length);
}

TEST(CxxDemangle, SinkReceivesPiecesOf255) {
  std::string name = "_Z1018" + std::string(1018, 'b');
  pieces p;
  ASSERT_EQ(demangle_itanium_with_callback(name.c_str(), DEMANGLE_SHOW_PARAMS, collect, &p), 1);
  ASSERT_EQ(p.parts.size(), 4u);
  EXPECT_EQ(p.parts[0].size(), 255u);
  EXPECT_EQ(p.parts[1].size(), 255u);
  EXPECT_EQ(p.parts[2].size(), 255u);
  EXPECT_EQ(p.parts[3].size(), 253u);
  std::string joined;
  for (const std::string &s : p.parts)
    joined += s;
  EXPECT_EQ(joined, std::string(1018, 'b'));

  pieces q;
  EXPECT_EQ(demangle_itanium_with_callback("_ZN1AD3Ev", DEMANGLE_SHOW_PARAMS, collect, &q), 0);
  pieces j;
  ASSERT_EQ(demangle_java_with_callback("_ZN4java4lang6String6lengthEv", collect, &j), 1);
  ASSERT_EQ(j.parts.size(), 1u);
  EXPECT_EQ(j.parts[0], "java.lang.String.length()");
}

TEST(CxxDemangle, CtorAndDtorKinds) {
  const struct {
    const char *mangled;
    int ctor;
    int dtor;
  } cases[] = {
      {"_ZN1AC1Ev", 1, 0}, {"_ZN1AC2Ev", 2, 0},      {"_ZN1AC3Ev", 3, 0}, {"_ZN1AD0Ev", 0, 1},
      {"_ZN1AD1Ev", 0, 2}, {"_ZN1AD2Ev", 0, 3},      {"_ZN1AD5Ev", 0, 5}, {"_ZN1A1fEv", 0, 0},
      {"_ZNSsC1Ev", 1, 0}, {"_ZN1N1AIiEC2Ev", 2, 0}, {"_Z1fv", 0, 0},     {"garbage", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(demangle_itanium_ctor_kind(c.mangled), c.ctor) << c.mangled;
    EXPECT_EQ(demangle_itanium_dtor_kind(c.mangled), c.dtor) << c.mangled;
  }
}

TEST(CxxDemangle, FillFunctionsCheckArguments) {
  cxx_component name{};
  cxx_component p{};
  EXPECT_EQ(cxx_fill_name(&name, "abc", 3), 1);
  EXPECT_EQ(name.kind, CK_NAME);
  EXPECT_EQ(cxx_fill_name(&p, "abc", 0), 0);
  EXPECT_EQ(cxx_fill_name(nullptr, "abc", 3), 0);
  EXPECT_EQ(cxx_fill_name(&p, nullptr, 3), 0);
  EXPECT_EQ(cxx_fill_ctor(&p, 1, &name), 1);
  EXPECT_EQ(p.kind, CK_CTOR);
  EXPECT_EQ(cxx_fill_ctor(&p, 6, &name), 0);
  EXPECT_EQ(cxx_fill_dtor(&p, 0, &name), 0);
  EXPECT_EQ(cxx_fill_dtor(&p, 5, nullptr), 0);
  EXPECT_EQ(cxx_fill_extended_operator(&p, -1, &name), 0);
  EXPECT_EQ(cxx_fill_extended_operator(&p, 2, &name), 1);
  EXPECT_EQ(p.kind, CK_EXTENDED_OPERATOR);

  // A hand-built tree prints through the buffer form.
  cxx_component dtor{};
  ASSERT_EQ(cxx_fill_dtor(&dtor, 2, &name), 1);
  size_t alc = 0;
  char *text = demangle_itanium_print(0, &dtor, 10, &alc);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "~abc");
  EXPECT_EQ(alc, 16u);
  free(text);
  // A kind with no output fails and frees the buffer.
  cxx_component fixed{};
  fixed.kind = CK_FIXED_TYPE;
  alc = 7;
  EXPECT_EQ(demangle_itanium_print(0, &fixed, 10, &alc), nullptr);
  EXPECT_EQ(alc, 0u);
}

TEST(CxxDemangle, EntryChoosesTheCxxDemangler) {
  auto got = take(demangle_symbol("_ZN3foo3barEv", DEMANGLE_SHOW_PARAMS));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "foo::bar()");
}

} // namespace
