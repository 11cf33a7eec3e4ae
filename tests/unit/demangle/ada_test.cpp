// Ada demangling: one table of external names and their readable forms,
// over every rule, the names returned in angle brackets, and output longer
// than the name by any amount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "tests/unit/demangle/demangle_test_util.h"

namespace {

struct ada_case {
  std::string mangled;
  std::string expected;
};

// "aSO__aSO__...aSO" n times, and what it decodes to.
ada_case stream_chain(int n) {
  ada_case c;
  for (int i = 0; i < n; ++i) {
    c.mangled += i ? "__aSO" : "aSO";
    c.expected += i ? ".a'Output" : "a'Output";
  }
  return c;
}

TEST(AdaDemangle, Table) {
  const std::vector<ada_case> cases = {
      // Identifiers joined by "__"; single '_' before a letter or digit is
      // part of the identifier.
      {"pkg__proc", "pkg.proc"},
      {"_ada_main", "main"},
      {"a_b__c1_2__x9", "a_b.c1_2.x9"},
      {"p", "p"},
      // Operators, first match of the table by prefix.
      {"pkg__Oabs", "pkg.\"abs\""},
      {"pkg__Oand", "pkg.\"and\""},
      {"pkg__Omod", "pkg.\"mod\""},
      {"pkg__Onot", "pkg.\"not\""},
      {"pkg__Oor", "pkg.\"or\""},
      {"pkg__Orem", "pkg.\"rem\""},
      {"pkg__Oxor", "pkg.\"xor\""},
      {"pkg__Oeq", "pkg.\"=\""},
      {"pkg__One", "pkg.\"/=\""},
      {"pkg__Olt", "pkg.\"<\""},
      {"pkg__Ole", "pkg.\"<=\""},
      {"pkg__Ogt", "pkg.\">\""},
      {"pkg__Oge", "pkg.\">=\""},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Osubtract", "pkg.\"-\""},
      {"pkg__Oconcat", "pkg.\"&\""},
      {"pkg__Omultiply", "pkg.\"*\""},
      {"pkg__Odivide", "pkg.\"/\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oadd__2", "pkg.\"+\""},
      {"pkg__Oeq__inner", "pkg.\"=\".inner"},
      {"pkg__Ofoo", "<pkg__Ofoo>"},
      {"pkg__Oandx", "<pkg__Oandx>"}, // the operator must end the entity
      {"pkg__O", "<pkg__O>"},
      {"Oadd", "<Oadd>"}, // a name starts with a lower-case letter
      // Tasks.
      {"pkg__taskTKB", "pkg.task"},
      {"pkg__taskTK__sub", "pkg.task.sub"},
      {"pkg__taskTKBx", "<pkg__taskTKBx>"},
      {"pkg__taskTK", "<pkg__taskTK>"},
      {"pkg__taskTK_", "<pkg__taskTK_>"},
      {"pkg__taskTKx", "<pkg__taskTKx>"},
      // Exceptions are not decoded; protected subprograms end in P or N.
      {"pkg__objE", "<pkg__objE>"},
      {"pkg__protP", "pkg.prot"},
      {"pkg__protN", "pkg.prot"},
      {"pkg__protPx", "<pkg__protPx>"},
      {"pkg__typS", "<pkg__typS>"},
      // Nested bodies.
      {"pkg__procX", "pkg.proc"},
      {"pkg__procXnbn", "pkg.proc"},
      {"pkg__procXb__inner", "pkg.proc.inner"},
      {"pkg__procXb__2", "pkg.proc"},
      {"pkg__procXa", "<pkg__procXa>"},
      // Stream attributes, before '_' or the end.
      {"pkg__typSR", "pkg.typ'Read"},
      {"pkg__typSW", "pkg.typ'Write"},
      {"pkg__typSI", "pkg.typ'Input"},
      {"pkg__typSO", "pkg.typ'Output"},
      {"pkg__typSR__2", "pkg.typ'Read"},
      {"pkg__typSR__more", "pkg.typ'Read.more"},
      {"pkg__typSR_", "<pkg__typSR_>"},
      {"pkg__typSRx", "<pkg__typSRx>"},
      {"pkg__typSZ", "<pkg__typSZ>"},
      {"pkg__typS1", "<pkg__typS1>"},
      // Controlled types: what follows is ignored.
      {"pkg__typDF", "pkg.typ.Finalize"},
      {"pkg__typDA", "pkg.typ.Adjust"},
      {"pkg__typDF__2junk!", "pkg.typ.Finalize"},
      {"pkg__typDX", "<pkg__typDX>"},
      {"pkg__typD", "<pkg__typD>"},
      // Overloading numbers, in parts and with nested bodies.
      {"pkg__proc__2", "pkg.proc"},
      {"pkg__proc__12_3_4", "pkg.proc"},
      {"pkg__proc__2Xnb", "pkg.proc"},
      {"pkg__proc__2.5", "pkg.proc"},
      {"pkg__proc__2_", "<pkg__proc__2_>"},
      {"pkg__proc__2__x", "<pkg__proc__2__x>"}, // nothing continues after the number
      // Special names after "___": the rest is ignored.
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg___size", "pkg'Size"},
      {"pkg___alignment", "pkg'Alignment"},
      {"pkg___assign", "pkg.\":=\""},
      {"pkg___elabbXYZ", "pkg'Elab_Body"},
      {"pkg__typ___size", "pkg.typ'Size"},
      {"pkg___other", "<pkg___other>"},
      {"pkg___", "<pkg___>"},
      {"pkg____x", "<pkg____x>"},
      // Entry bodies and barrier functions.
      {"pkg__obj_B12s", "pkg.obj"},
      {"pkg__obj_E3s", "pkg.obj"},
      {"pkg__obj_Bs", "pkg.obj"},
      {"pkg__obj_B12", "<pkg__obj_B12>"},
      {"pkg__obj_E3sx", "<pkg__obj_E3sx>"},
      {"pkg__obj_X", "<pkg__obj_X>"},
      // Nested subprogram numbers.
      {"pkg__proc.12", "pkg.proc"},
      {"pkg__proc.", "<pkg__proc.>"},
      {"pkg__proc.x", "<pkg__proc.x>"},
      {"pkg__proc.1.2", "<pkg__proc.1.2>"},
      // Look-aheads at the very end of the name.
      {"pkg_", "<pkg_>"},
      {"pkg__", "<pkg__>"},
      {"pkg__taskT", "<pkg__taskT>"},
      {"aS", "<aS>"},
      {"a_B", "<a_B>"},
      {"a__1", "a"},
      // Names that are not Ada encodings come back in angle brackets,
      // without the "_ada_" prefix; a name in brackets comes back as it is.
      {"Main", "<Main>"},
      {"_ada_Main", "<Main>"},
      {"_start", "<_start>"},
      {"<already>", "<already>"},
      {"_ada_<x>", "<x>"},
      {"", "<>"},
      {"_ada_", "<>"},
      {"pkg__Proc", "<pkg__Proc>"},
      {"_ZN3foo3barEv", "<_ZN3foo3barEv>"},
      // Output longer than the name + 8: each "SO" adds five characters and
      // "DF" seven.
      {"aSO__bSO", "a'Output.b'Output"},
      {"aSR__bSR__cSR__dSR", "a'Read.b'Read.c'Read.d'Read"},
      {"aSO__bSO__cDF", "a'Output.b'Output.c.Finalize"},
      stream_chain(1000),
  };
  for (const ada_case &c : cases) {
    SCOPED_TRACE(c.mangled.substr(0, 80));
    std::optional<std::string> got = take(demangle_ada(c.mangled.c_str()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

} // namespace
