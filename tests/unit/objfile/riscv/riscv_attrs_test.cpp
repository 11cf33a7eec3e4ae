// Merging inputs' RISC-V attributes and header flags into a link's output,
// through the targets' merge_private_file_data operation: objects described
// exactly with yaml2obj for the attribute rules, objects compiled by clang-19
// with different -march/-mabi for the whole path, and the program header
// that locates the attributes.
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-attrs.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/riscv/elfnn-riscv.h"
#include "objfile/riscv/riscv-attrs.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <optional>

using namespace elf_fixture;

namespace {

// ---------------------------------------------------------------------------
// Attribute sections

std::string uleb(uint64_t v) {
  // Unsigned LEB128: seven bits a byte, lowest first, with the top bit set while more bytes
  // follow. For example 300 (0x12c) gives 0x2c | 0x80 = 0xac and then 0x02. Testing the condition
  // at the end of the loop makes 0 encode as one zero byte instead of as nothing.
  std::string s;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    s += char(v != 0 ? b | 0x80 : b);
  } while (v != 0);
  return s;
}

// Four bytes in the byte order asked for: the shift runs 0, 8, 16, 24 for little-endian and 24,
// 16, 8, 0 for big-endian, so 17 becomes 11 00 00 00 or 00 00 00 11.
std::string u32(uint32_t v, bool big) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += char((v >> (8 * (big ? 3 - i : i))) & 0xff);
  return s;
}

// One attribute: an integer or a string by the parity of its tag.
struct attr {
  // Not checked against the member that is set: attributes_section() looks at text alone, so
  // whoever builds an attr must give even tags a value and odd tags a text for a reader to decode
  // them alike.
  unsigned tag;
  uint64_t value = 0;
  // Non-null selects the string encoding, and value is then ignored. The pointer is borrowed; the
  // tests pass string literals.
  const char *text = nullptr;
};

// The section in the file's byte order.
std::string attributes_section(const std::vector<attr> &attrs, bool big) {
  // Tags and integers are ULEB128 and byte order does not touch them; big affects just the two
  // length words around the body.
  std::string body;
  for (const attr &a : attrs) {
    body += uleb(a.tag);
    // Adding the '\0' as a char keeps the terminator in the std::string; a "\0" literal would add
    // nothing, and the next tag would be read as part of the text.
    if (a.text != nullptr)
      body += std::string(a.text) + '\0';
    else
      body += uleb(a.value);
  }
  // Both lengths count themselves. The inner one is 5 + body: one byte of scope tag, four of
  // length. For the single attribute stack(16), whose tag and value take a byte each, the body is
  // 2 bytes and the inner length is 7.
  std::string file_scope = "\x01" + u32(uint32_t(5 + body.size()), big) + body;
  std::string vendor = "riscv";
  // The outer length covers itself, the vendor name with its terminator and the file scope, but
  // not the leading 'A'. For the same stack(16) that is 4 + 5 + 1 + 7 = 17, in a section of 18
  // bytes.
  return "A" + u32(uint32_t(4 + vendor.size() + 1 + file_scope.size()), big) + vendor +
         std::string(1, '\0') + file_scope;
}

// Two lower-case digits a byte, the form yaml2obj takes for Content. Reading the bytes as unsigned
// char matters: a negative char would give a negative index into digits for bytes from 0x80 up.
std::string to_hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// What an object is made of.
struct object_spec {
  // An engaged but empty vector is different from none: it still yields a section, with nothing in
  // its file scope. The tests initialise this struct by position, so a new member belongs at the
  // end.
  std::optional<std::vector<attr>> attrs; // none: no attributes section
  uint64_t e_flags = 0;
  // Chooses which of the two sections yaml_for() writes. The flag merge treats an object with data
  // alone differently from one with code, and this is how a test asks for either.
  bool code = true; // a .text with contents; otherwise only .data
  int bits = 64;
  // Sets both the header's Data field and the order of the length words in the attributes section,
  // so the two cannot disagree.
  bool big = false;
  bool shared = false; // a shared library rather than an object
};

// The header flags as yaml2obj names them.
std::string flag_names(uint64_t flags) {
  // Indexed by the two-bit float ABI field moved down by one: soft is 0, single 1, double 2, quad
  // 3. Soft has no bit set, so it has no name to list.
  static const char *const float_abis[] = {nullptr, "EF_RISCV_FLOAT_ABI_SINGLE",
                                           "EF_RISCV_FLOAT_ABI_DOUBLE", "EF_RISCV_FLOAT_ABI_QUAD"};
  std::vector<std::string> names;
  if ((flags & EF_RISCV_RVC) != 0) names.push_back("EF_RISCV_RVC");
  // The masked field is 0, 2, 4 or 6, so the index stays within the four entries; the null entry
  // for soft adds nothing to the list.
  if (const char *abi = float_abis[(flags & EF_RISCV_FLOAT_ABI) >> 1]) names.push_back(abi);
  if ((flags & EF_RISCV_RVE) != 0) names.push_back("EF_RISCV_RVE");
  if ((flags & EF_RISCV_TSO) != 0) names.push_back("EF_RISCV_TSO");
  // With no flags this becomes "[  ]", an empty YAML list, so the Flags key can be written
  // unconditionally.
  std::string list = "[ ";
  for (size_t i = 0; i < names.size(); ++i)
    list += (i != 0 ? ", " : "") + names[i];
  return list + " ]";
}

std::string yaml_for(const object_spec &o) {
  // bits is pasted onto ELFCLASS, so it has to be 32 or 64. The machine is fixed as RISC-V; a test
  // that needs another one writes its own YAML.
  std::string y = "--- !ELF\nFileHeader:\n  Class: ELFCLASS" + std::to_string(o.bits) +
                  "\n  Data: " + (o.big ? "ELFDATA2MSB" : "ELFDATA2LSB") +
                  "\n  Type: " + (o.shared ? "ET_DYN" : "ET_REL") +
                  "\n  Machine: EM_RISCV\n  Flags: " + flag_names(o.e_flags) + "\nSections:\n";
  // One of the two sections is written, not both: an object described as having no code must have
  // no executable section at all.
  if (o.code)
    y += "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    Content: \"13000000\"\n";
  else
    y += "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
         "    Content: \"01000000\"\n";
  // The section type is given as a number and the contents as raw hex, so yaml2obj copies the
  // bytes as they are and the test controls every one of them.
  if (o.attrs)
    y += "  - Name: .riscv.attributes\n    Type: 0x70000003\n    Content: \"" +
         to_hex(attributes_section(*o.attrs, o.big)) + "\"\n";
  return y;
}

// ---------------------------------------------------------------------------
// A link reduced to what the merge needs: an output and its inputs.

struct output_closer {
  // Lets unique_ptr release the output through the library's own close function in place of
  // delete.
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};

// Owns the temporary directory, the output and every input opened through it. A test adds inputs,
// merges them in the order it wants to examine and reads the result from output(); nothing is
// merged until merge() is called.
class merge_link {
public:
  // The target name fixes the output's word size and byte order, which inputs must match. A
  // constructor cannot use ASSERT_*, so a failure is recorded and construction stops early with
  // info_.output_zorv still null.
  explicit merge_link(const char *target = "elf64-littleriscv") {
    output_.reset(zorv_openw(dir_.path("out").c_str(), target));
    if (output_ == nullptr || !zorv_set_format(output_.get(), zorv_object)) {
      ADD_FAILURE() << "cannot make the output";
      return;
    }
    info_.output_zorv = output_.get();
  }
  // The output is closed before the inputs. Left to themselves the members would go in reverse
  // order of declaration, inputs_ first, so the order is spelled out here. dir_ goes last, after
  // the files in it are closed.
  ~merge_link() {
    output_.reset();
    inputs_.clear();
  }
  // info_ holds a raw pointer to the zorv that output_ owns, so a copy would point into another
  // link's output.
  merge_link(const merge_link &) = delete;
  merge_link &operator=(const merge_link &) = delete;

  zorv *output() const { return output_.get(); }
  zorv_link_info *info() { return &info_; }

  // The pointer returned is borrowed and lives as long as the link. It is null when the object
  // cannot be opened, with a failure already recorded, so callers ASSERT on it before merging.
  zorv *add(const std::string &name, const object_spec &o) {
    return open(dir_.write(name, from_yaml(dir_, yaml_for(o))));
  }
  // Compiles a small function with the given -march/-mabi.
  zorv *compile(const std::string &name, const std::string &target, const std::string &march,
                const std::string &mabi) {
    // The suffix is added to the whole object name, so "imac.o" is compiled from "imac.o.c" and
    // the two files never collide.
    std::string src = dir_.write(name + ".c", "int twice(int x) { return 2 * x; }\n");
    std::string obj = dir_.path(name);
    // Standard error is folded into the captured output so that a compiler diagnostic appears in
    // the test failure.
    command_result r = run("clang-19 --target=" + target + " -march=" + march + " -mabi=" + mabi +
                           " -c " + src + " -o " + obj + " 2>&1");
    if (r.status != 0) {
      ADD_FAILURE() << r.output;
      return nullptr;
    }
    // From here a compiled object is handled like a described one: owned by inputs_ and null if it
    // cannot be opened.
    return open(obj);
  }

  // The target's own merge operation, as the front end calls it.
  bool merge(zorv *input) { return input->target->merge_private_file_data(input, &info_); }

  // Messages with the directory taken out of file names.
  std::vector<std::string> said(const message_capture &capture) const {
    // Messages carry the full path of a file, which changes from run to run. Cutting out the
    // directory turns "error: <directory>b.o: ..." into "error: b.o: ...", which a test can
    // compare exactly.
    std::vector<std::string> v;
    std::string prefix = dir_.path("");
    for (std::string m : capture.messages()) {
      // Searches again after each cut, since a message may name more than one file. The prefix
      // must not be empty, because an empty one is found every time and the loop would not end.
      for (size_t at; (at = m.find(prefix)) != std::string::npos;)
        m.erase(at, prefix.size());
      v.push_back(m);
    }
    return v;
  }

  const temp_dir &dir() const { return dir_; }

private:
  // Shared by add() and compile(). Failure is reported here once, with the path, and passed on as
  // null.
  zorv *open(const std::string &path) {
    file_handle f = open_object(path);
    if (f == nullptr) {
      ADD_FAILURE() << "cannot open " << path;
      return nullptr;
    }
    // Growing the vector moves the handles but not the objects they own, so pointers returned for
    // earlier inputs stay good while more are added.
    inputs_.push_back(std::move(f));
    return inputs_.back().get();
  }

  // Declared first so that it is destroyed last: the output and the inputs are files inside it.
  temp_dir dir_;
  std::unique_ptr<zorv, output_closer> output_;
  std::vector<file_handle> inputs_;
  // Value-initialised, so that what the constructor does not set has a defined value; it sets
  // output_zorv and nothing else.
  zorv_link_info info_{};
};

// A live view of the output's processor-specific attributes: after another merge it shows the new
// value. The tag is used directly as an index, so this is for tags of the known table, not for
// arbitrary numbers.
const elf_obj_attr &out_attr(zorv *out, unsigned tag) {
  return elf_known_obj_attributes_of(out, elf_attr_vendor_proc)[tag];
}

std::string out_arch(zorv *out) {
  const char *s = out_attr(out, Tag_RISCV_arch).string;
  return s != nullptr ? s : "<none>";
}

using strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Attributes

struct merge_case {
  // Shown through SCOPED_TRACE when a check of this case fails.
  const char *what;
  std::vector<object_spec> inputs;
  // Parallel to inputs and indexed with the same counter, so the two must have the same length.
  std::vector<bool> results; // of each input's merge
  const char *arch;          // the output's ISA string at the end
  // Everything reported over the whole case, in order, not per input. An input that fails silently
  // therefore shows in results but not here.
  strings said;
  // This and the members below default to 0, the value an integer attribute has when no input set
  // it, so a case lists just what it expects to change.
  unsigned stack_align = 0;
  unsigned unaligned = 0;
  unsigned priv[3] = {0, 0, 0};
};

// The 0 is a placeholder for value, which is not encoded when a text is given.
attr arch(const char *s) {
  return {Tag_RISCV_arch, 0, s};
}
// text stays null, which makes this an integer attribute.
attr stack(unsigned v) {
  return {Tag_RISCV_stack_align, v};
}
// A privileged version is spread over three separate tags, yet the merge compares it as one
// number: 1.12.0 is newer than 1.9.1 although 12 and 9 sit in a tag of their own.
std::vector<attr> priv(unsigned major, unsigned minor, unsigned revision) {
  return {{Tag_RISCV_priv_spec, major},
          {Tag_RISCV_priv_spec_minor, minor},
          {Tag_RISCV_priv_spec_revision, revision}};
}
// Takes its first list by value and appends to that copy, so base lists can be shared between
// cases.
std::vector<attr> with(std::vector<attr> a, const std::vector<attr> &more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Each case gets a fresh output, merges its inputs in order and then checks the final attributes
// together with the messages.
TEST(RiscvAttributeMerge, TagByTag) {
  const std::vector<attr> base = {arch("rv64i2p1")};
  // Inputs are named by position, a.o, b.o and c.o, which is why the messages speak of b.o.
  // Versions are compared extension by extension: i2p1_m2p0 with i2p0_m2p0_zba1p0 keeps i2p1 from
  // the output, m2p0 from both and takes zba1p0 from the input. An extension without a version is
  // reported and dropped, so "rv64i_zba1p0" is left starting with zba. Once a merge has emptied
  // the output's string, a later input fails too, but without a second message.
  const merge_case cases[] = {
      {"the first input with attributes is taken whole",
       {{std::nullopt},
        {with({arch("rv64i2p1_m2p0"), stack(16), {Tag_RISCV_unaligned_access, 1}}, priv(1, 11, 0))},
        {std::nullopt}},
       {true, true, true},
       "rv64i2p1_m2p0",
       {},
       16,
       1,
       {1, 11, 0}},
      {"ISA strings merge to the greater version of every extension",
       {{std::vector<attr>{arch("rv64i2p1_m2p0")}},
        {std::vector<attr>{arch("rv64i2p0_m2p0_zba1p0")}}},
       {true, true},
       "rv64i2p1_m2p0_zba1p0",
       {}},
      {"single letters, z, s and x extensions of both sides in canonical order",
       {{std::vector<attr>{arch("rv64i2p0_m2p0_c2p0_zicsr2p0_xfoo1p0")}},
        {std::vector<attr>{arch("rv64i2p1_a2p1_m2p1_zba1p0_sstc1p0_zicsr2p0")}}},
       {true, true},
       "rv64i2p1_m2p1_a2p1_c2p0_zicsr2p0_zba1p0_sstc1p0_xfoo1p0",
       {}},
      {"an output without an ISA string takes the input's",
       {{std::vector<attr>{stack(16)}}, {std::vector<attr>{arch("rv64e2p0_c2p0")}}},
       {true, true},
       "rv64e2p0_c2p0",
       {},
       16},
      {"word sizes must agree",
       {{base}, {std::vector<attr>{arch("rv32i2p1")}}},
       {true, false},
       "",
       {"error: b.o: ISA string of input (rv32i2p1) doesn't match output (rv64i2p1)"}},
      {"base extensions must agree",
       {{base}, {std::vector<attr>{arch("rv64e1p9")}}},
       {true, false},
       "",
       {"error: b.o: mis-matched ISA string to merge 'e' and 'i'"}},
      {"the base must come first",
       {{base}, {std::vector<attr>{arch("rv64i_zba1p0")}}},
       {true, false},
       "",
       {"cannot find default versions of the ISA extension `i'",
        "error: b.o: corrupted ISA string 'rv64i_zba1p0'.  First letter should be 'i' or 'e' but "
        "got 'zba'"}},
      {"a string left without any extension has no base either",
       {{base}, {std::vector<attr>{arch("rv64i")}}},
       {true, false},
       "",
       {"cannot find default versions of the ISA extension `i'",
        "error: b.o: corrupted ISA string 'rv64i'.  First letter should be 'i' or 'e' but got ''"}},
      {"a string that does not parse fails with the parser's message",
       {{base}, {std::vector<attr>{arch("RV64I")}}},
       {true, false},
       "",
       {"RV64I: ISA string cannot contain uppercase letters"}},
      {"after a failed merge the output's string stays empty",
       {{base}, {std::vector<attr>{arch("rv32i2p1")}}, {base}},
       {true, false, false},
       "",
       {"error: b.o: ISA string of input (rv32i2p1) doesn't match output (rv64i2p1)"}},
      {"stack alignments: 0 takes the other",
       {{std::vector<attr>{stack(0)}},
        {std::vector<attr>{stack(16)}},
        {std::vector<attr>{stack(0)}}},
       {true, true, true},
       "<none>",
       {},
       16},
      {"stack alignments that differ fail",
       {{std::vector<attr>{stack(16)}}, {std::vector<attr>{stack(8)}}},
       {true, false},
       "<none>",
       {"error: b.o use 8-byte stack aligned but the output use 16-byte stack aligned"},
       16},
      {"unaligned access is or'ed",
       {{std::vector<attr>{{Tag_RISCV_unaligned_access, 0}}},
        {std::vector<attr>{{Tag_RISCV_unaligned_access, 1}}},
        {std::vector<attr>{{Tag_RISCV_unaligned_access, 0}}}},
       {true, true, true},
       "<none>",
       {},
       0,
       1},
      {"a newer privileged version replaces an older one",
       {{priv(1, 11, 0)}, {priv(1, 12, 0)}},
       {true, true},
       "<none>",
       {},
       0,
       0,
       {1, 12, 0}},
      {"an older privileged version is ignored",
       {{priv(1, 12, 0)}, {priv(1, 10, 0)}},
       {true, true},
       "<none>",
       {},
       0,
       0,
       {1, 12, 0}},
      {"1.9.1 cannot meet another version: warned, the newer kept",
       {{priv(1, 11, 0)}, {priv(1, 9, 1)}},
       {true, true},
       "<none>",
       {"warning: privileged spec version 1.9.1 can not be linked with other spec versions"},
       0,
       0,
       {1, 11, 0}},
      {"1.9.1 in the output gives way to a newer input",
       {{priv(1, 9, 1)}, {priv(1, 11, 0)}},
       {true, true},
       "<none>",
       {"warning: privileged spec version 1.9.1 can not be linked with other spec versions"},
       0,
       0,
       {1, 11, 0}},
      {"an output of no known version takes the input's numbers",
       {{priv(2, 0, 0)}, {priv(1, 10, 0)}},
       {true, true},
       "<none>",
       {},
       0,
       0,
       {1, 10, 0}},
      {"an input of no known version changes nothing",
       {{priv(1, 10, 0)}, {priv(3, 1, 0)}},
       {true, true},
       "<none>",
       {},
       0,
       0,
       {1, 10, 0}},
      {"a tag without a rule is warned about and accepted",
       {{base}, {std::vector<attr>{arch("rv64i2p1"), {14, 3}}}},
       {true, true},
       "rv64i2p1",
       {"warning: b.o: unknown RISCV ABI object attribute 14"}},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    merge_link link;
    // Opened before the inputs are added, so a message given while opening one would also show up
    // in the comparison.
    message_capture capture;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // Gives a.o for index 0, b.o for 1 and so on, matching the names in the expected messages.
      std::string name = std::string(1, char('a' + i)) + ".o";
      zorv *in = link.add(name, c.inputs[i]);
      // Ends the whole test, not just this case, since there is nothing to merge without the
      // input; the EXPECT checks below let the remaining cases run.
      ASSERT_NE(in, nullptr);
      // The conversion turns the proxy object of vector<bool> into a plain bool for the comparison
      // and its failure text.
      EXPECT_EQ(link.merge(in), bool(c.results[i])) << name;
    }
    zorv *out = link.output();
    EXPECT_EQ(link.said(capture), c.said);
    EXPECT_EQ(out_arch(out), c.arch);
    EXPECT_EQ(out_attr(out, Tag_RISCV_stack_align).value, c.stack_align);
    EXPECT_EQ(out_attr(out, Tag_RISCV_unaligned_access).value, c.unaligned);
    EXPECT_EQ(out_attr(out, Tag_RISCV_priv_spec).value, c.priv[0]);
    EXPECT_EQ(out_attr(out, Tag_RISCV_priv_spec_minor).value, c.priv[1]);
    EXPECT_EQ(out_attr(out, Tag_RISCV_priv_spec_revision).value, c.priv[2]);
  }
}

// Merges repeated, interleaved and of either word size: each gives the
// result and the messages it gives on its own, however often it comes.
TEST(RiscvAttributeMerge, RepeatedMergesGiveTheSameResultsAndMessages) {
  // Calls riscv_merge_isa_strings() directly with chosen strings, without going through the
  // attributes of an output. The second and third rows differ in xlen alone and must still give
  // different answers, so a result may not be reused on the strings alone.
  struct row {
    const char *in, *out;
    unsigned xlen;
    // A merged string and a message can come together: zba without a version is reported and left
    // out, and the merge still succeeds.
    const char *merged; // null: refused
    strings said;
  } rows[] = {
      {"rv64i2p1_m2p0_zicsr2p0", "rv64i2p1_m2p0_zicsr2p0", 64, "rv64i2p1_m2p0_zicsr2p0", {}},
      {"rv64i2p0_c2p0", "rv64i2p1_m2p0_zicsr2p0", 64, "rv64i2p1_m2p0_c2p0_zicsr2p0", {}},
      {"rv64i2p0_c2p0", "rv64i2p1_m2p0_zicsr2p0", 32, nullptr,
       {"error: x.o: unsupported XLEN (64), you might be using wrong emulation"}},
      {"rv64i2p1_zba", "rv64i2p1", 64, "rv64i2p1",
       {"cannot find default versions of the ISA extension `zba'"}},
      {"rv32i2p1", "rv64i2p1", 64, nullptr,
       {"error: x.o: ISA string of input (rv32i2p1) doesn't match output (rv64i2p1)"}},
      {"rv64i2p1_Zba", "rv64i2p1", 64, nullptr,
       {"rv64i2p1_Zba: ISA string cannot contain uppercase letters"}},
  };
  // One link serves all rows, so anything kept from one call to the next would show as a
  // difference.
  merge_link link;
  // Never merged itself; it is the input that the messages name, hence "x.o" in the expected
  // texts.
  zorv *x = link.add("x.o", {std::vector<attr>{arch("rv64i2p1")}});
  ASSERT_NE(x, nullptr);
  // Every row three times in a row, then all rows again in turn.
  std::vector<const row *> order;
  // Six rows three times each and then once more in turn make 24 calls. The first part repeats a
  // call directly, the second returns to it after others have come between. The pointers refer to
  // rows, which outlives the list.
  for (const row &r : rows)
    order.insert(order.end(), 3, &r);
  for (const row &r : rows)
    order.push_back(&r);
  for (const row *r : order) {
    SCOPED_TRACE(std::string(r->in) + " into " + r->out + " for " + std::to_string(r->xlen));
    // A new capture for each call, so a message missing from a repeated call is noticed and not
    // hidden by the one given before.
    message_capture capture;
    // The result is allocated for the caller, who frees it, and is null on refusal; std::free
    // accepts null, so both outcomes share the code below.
    char *merged = riscv_merge_isa_strings(x, r->in, r->out, r->xlen);
    // A std::string must not be built from a null pointer, so refusal is turned into a marker on
    // both sides first.
    EXPECT_EQ(merged != nullptr ? std::string(merged) : "<refused>",
              r->merged != nullptr ? std::string(r->merged) : "<refused>");
    std::free(merged);
    EXPECT_EQ(link.said(capture), r->said);
  }
}

TEST(RiscvAttributeMerge, InitialisedOnlyByAnInputWithAttributes) {
  merge_link link;
  zorv *out = link.output();
  zorv *none = link.add("none.o", {std::nullopt});
  ASSERT_TRUE(link.merge(none));
  // Slot 0 of the table holds no real attribute but marks whether the output has been initialised:
  // still 0 after an input without attributes, 1 after the first one that has them.
  EXPECT_EQ(out_attr(out, 0).value, 0u);
  zorv *first = link.add("first.o", {std::vector<attr>{stack(8)}});
  ASSERT_TRUE(link.merge(first));
  EXPECT_EQ(out_attr(out, 0).value, 1u);
  EXPECT_EQ(out_attr(out, Tag_RISCV_stack_align).value, 8u);
  // The type comes over with the value; an entry without one would not be a proper attribute.
  EXPECT_NE(out_attr(out, Tag_RISCV_stack_align).type, 0);

  // Attributes of an input made by the linker itself are not merged.
  zorv *made = link.add("made.o", {std::vector<attr>{stack(16)}});
  // Set by hand after opening, since no file can describe this state.
  made->flags |= FILE_LINKER_CREATED;
  message_capture capture;
  // Stack alignment 16 against 8 would normally be refused with a message, so success, silence and
  // an unchanged 8 together show that the attributes were skipped.
  EXPECT_TRUE(riscv_merge_attributes(made, link.info()));
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(out_attr(out, Tag_RISCV_stack_align).value, 8u);
}

// The word size in an ISA string and the ELF class are separate facts. Here 32-bit objects carry
// rv64 strings, so they pass the target check and reach the string merge.
TEST(RiscvAttributeMerge, OutputOfTheOtherWordSizeRefusesTheMergedString) {
  merge_link link("elf32-littleriscv");
  message_capture capture;
  object_spec first{std::vector<attr>{arch("rv64i2p1")}};
  // Without this the object would be refused for its target, before its attributes were looked at.
  first.bits = 32;
  object_spec second{std::vector<attr>{arch("rv64i2p1_m2p0")}};
  second.bits = 32;
  zorv *a = link.add("a.o", first);
  zorv *b = link.add("b.o", second);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_TRUE(link.merge(a)); // taken whole
  // The first input was copied without its string being examined; this second one needs a real
  // merge, and that is where the 64 of the strings meets the 32-bit output.
  EXPECT_FALSE(link.merge(b));
  EXPECT_EQ(link.said(capture),
            strings{"error: b.o: unsupported XLEN (64), you might be using wrong emulation"});
  // A refused merge of strings leaves the string empty instead of keeping the earlier one.
  EXPECT_EQ(out_arch(link.output()), "");
}

TEST(RiscvAttributeMerge, BigEndianInputsMergeAndMustMatchTheOutputsOrder) {
  merge_link link("elf64-bigriscv");
  message_capture capture;
  object_spec a{std::vector<attr>{arch("rv64i2p1_m2p0"), stack(16)}};
  object_spec b{std::vector<attr>{arch("rv64i2p1_c2p0"), stack(16)}, EF_RISCV_RVC};
  object_spec little{std::vector<attr>{arch("rv64i2p1")}};
  // Must come before add(), which writes the object from the spec at once. It changes the header
  // and the attribute lengths together.
  a.big = b.big = true;
  zorv *in_a = link.add("a.o", a);
  zorv *in_b = link.add("b.o", b);
  zorv *in_little = link.add("little.o", little);
  ASSERT_TRUE(in_a != nullptr && in_b != nullptr && in_little != nullptr);
  EXPECT_TRUE(link.merge(in_a));
  EXPECT_TRUE(link.merge(in_b));
  // m comes from the first input and c from the second, which shows that the lengths of both
  // sections were read in the right order.
  EXPECT_EQ(out_arch(link.output()), "rv64i2p1_m2p0_c2p0");
  EXPECT_EQ(out_attr(link.output(), Tag_RISCV_stack_align).value, 16u);
  // The first object has no flags and the second has RVC, so the bit got here by being or'ed in.
  EXPECT_EQ(elf_elfheader(link.output())->e_flags, EF_RISCV_RVC);
  EXPECT_FALSE(link.merge(in_little));
  // The sole message of the test, so the two merges before it were silent.
  EXPECT_EQ(link.said(capture),
            strings{"little.o: ABI is incompatible with that of the selected emulation:\n"
                    "  target emulation `elf64-littleriscv' does not match `elf64-bigriscv'"});
}

// The merged attributes as the writer encodes them, read back by llvm-readelf.
TEST(RiscvAttributeMerge, WrittenSectionReadsBackWithTheMergedString) {
  // The reader is an outside tool; without it the test is skipped, not failed.
  if (!have_tool("llvm-readelf-19")) GTEST_SKIP();
  merge_link link;
  zorv *a = link.add("a.o", {with({arch("rv64i2p1_m2p0"), stack(16)}, priv(1, 11, 0))});
  zorv *b = link.add("b.o", {with({arch("rv64i2p0_m2p0_zba1p0"), stack(16)}, priv(1, 12, 0))});
  ASSERT_TRUE(link.merge(a));
  ASSERT_TRUE(link.merge(b));
  // Size first, then contents into a buffer of just that size: the writer is told the length and
  // does not allocate.
  zorv_size_type size = zorv_elf_obj_attr_size(link.output());
  ASSERT_GT(size, 0u);
  std::string bytes(size, '\0');
  zorv_elf_set_obj_attr_contents(link.output(), reinterpret_cast<zorv_byte *>(bytes.data()), size);
  // The output itself is not written out. Its encoded attributes are wrapped in a small ELF file
  // of their own so that llvm-readelf can parse them.
  std::string yaml = "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                     "  Type: ET_EXEC\n  Machine: EM_RISCV\nSections:\n"
                     "  - Name: .riscv.attributes\n    Type: 0x70000003\n    Content: \"" +
                     to_hex(bytes) + "\"\n";
  std::string path = link.dir().write("merged.o", from_yaml(link.dir(), yaml));
  command_result r = run("llvm-readelf-19 -A " + path + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  // b.o has the older i2p0, so i2p1 stays, and zba is added. Likewise its 1.12.0 replaces the
  // 1.11.0 of a.o, which is why the minor number below is 12.
  EXPECT_NE(r.output.find("Value: rv64i2p1_m2p0_zba1p0"), std::string::npos) << r.output;
  // These match the tool's layout, line breaks and indentation included. The line break after
  // priv_spec keeps that text from matching the priv_spec_minor entry.
  for (const char *expected :
       {"TagName: priv_spec\n        Value: 1\n", "TagName: priv_spec_minor\n        Value: 12\n",
        "Description: Stack alignment is 16-bytes"})
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
}

// ---------------------------------------------------------------------------
// Header flags

struct flags_case {
  const char *what;
  std::vector<object_spec> inputs;
  // One per input, by index, as in merge_case.
  std::vector<bool> results;
  // The output's e_flags after the last merge. In the refused cases they are still those of the
  // first input.
  uint64_t out_flags;
  strings said;
};

TEST(RiscvFlagMerge, FloatAbiRveRvcAndTso) {
  // Soft is 0, so or'ing it in changes nothing; it is written out in the cases to say which ABI is
  // meant.
  constexpr uint64_t soft = EF_RISCV_FLOAT_ABI_SOFT, single = EF_RISCV_FLOAT_ABI_SINGLE,
                     dbl = EF_RISCV_FLOAT_ABI_DOUBLE, quad = EF_RISCV_FLOAT_ABI_QUAD;
  // Neither helper gives its objects an attributes section, so a refusal can come from the header
  // flags alone.
  auto code = [](uint64_t flags) { return object_spec{std::nullopt, flags, true}; };
  auto data = [](uint64_t flags) { return object_spec{std::nullopt, flags, false}; };
  // Messages name the input's kind first and the output's second, so swapping two inputs swaps the
  // words. In the first case quad flags on data alone neither reach the output nor conflict with
  // the double that follows. The shared library has no code, like the accepted data object in the
  // last case, but is refused all the same.
  const flags_case cases[] = {
      {"the first input with code gives its flags",
       {data(quad), code(dbl | EF_RISCV_RVC)},
       {true, true},
       dbl | EF_RISCV_RVC,
       {}},
      {"RVC and TSO are or'ed in",
       {code(soft), code(soft | EF_RISCV_RVC), code(soft | EF_RISCV_TSO)},
       {true, true, true},
       EF_RISCV_RVC | EF_RISCV_TSO,
       {}},
      {"double against soft",
       {code(soft), code(dbl)},
       {true, false},
       soft,
       {"b.o: can't link double-float modules with soft-float modules"}},
      {"soft against single",
       {code(single), code(soft)},
       {true, false},
       single,
       {"b.o: can't link soft-float modules with single-float modules"}},
      {"quad against double",
       {code(dbl), code(quad)},
       {true, false},
       dbl,
       {"b.o: can't link quad-float modules with double-float modules"}},
      {"RVE against RVI",
       {code(soft), code(EF_RISCV_RVE)},
       {true, false},
       soft,
       {"b.o: can't link RVE with other target"}},
      {"a shared library is checked even without code",
       {code(soft), object_spec{std::nullopt, dbl, false, 64, false, true}},
       {true, false},
       soft,
       {"b.o: can't link double-float modules with soft-float modules"}},
      {"an input of data alone is accepted whatever its flags",
       {code(soft), data(dbl | EF_RISCV_RVE | EF_RISCV_RVC)},
       {true, true},
       soft,
       {}},
  };
  for (const flags_case &c : cases) {
    SCOPED_TRACE(c.what);
    merge_link link;
    message_capture capture;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      zorv *in = link.add(std::string(1, char('a' + i)) + ".o", c.inputs[i]);
      ASSERT_NE(in, nullptr);
      // Clears what an earlier call may have left, so that the error checked below was set by this
      // merge.
      zorv_clear_error();
      bool ok = link.merge(in);
      EXPECT_EQ(ok, bool(c.results[i])) << i;
      // A refusal must also set the error code, since a caller of the library may look at that and
      // not at the message.
      if (!ok) EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    }
    // Read after every input has been merged, so it also shows that a refused input left no bits
    // behind.
    EXPECT_EQ(elf_elfheader(link.output())->e_flags, c.out_flags);
    EXPECT_EQ(link.said(capture), c.said);
  }
}

TEST(RiscvFlagMerge, InputsOfAnotherTargetAreRefusedOrIgnored) {
  merge_link link;
  message_capture capture;
  // The defaults give an object with code and no attributes; the word size is the single
  // difference from the output.
  object_spec rv32;
  rv32.bits = 32;
  zorv *in = link.add("rv32.o", rv32);
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(link.merge(in));
  EXPECT_EQ(link.said(capture),
            strings{"rv32.o: ABI is incompatible with that of the selected emulation:\n"
                    "  target emulation `elf32-littleriscv' does not match `elf64-littleriscv'"});

  // Not RISC-V at all: nothing to say about it here.
  capture.clear();
  // Written out here because yaml_for() makes nothing but RISC-V objects.
  std::string yaml = "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                     "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n"
                     "  - Name: .text\n    Type: SHT_PROGBITS\n"
                     "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Content: \"90\"\n";
  // Held by the test itself, as it does not come through add(); it is closed before the link,
  // being declared after it.
  file_handle other = open_object(link.dir().write("x86.o", from_yaml(link.dir(), yaml)));
  ASSERT_NE(other, nullptr);
  // Called by name, because link.merge() would go through the x86 object's own target and might
  // never reach this function.
  EXPECT_TRUE(riscv_elf_merge_private_file_data(other.get(), link.info()));
  EXPECT_TRUE(capture.messages().empty());
}

// The whole path on what the compiler makes.
TEST(RiscvFlagMerge, CompiledObjectsOfDifferentMarchAndMabi) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  {
    // rv64gc includes f and d, but with -mabi=lp64 the object is still marked soft-float, so it
    // links with rv64imac. The float ABI flag follows -mabi, not the extensions. The versions in
    // the expected string are those clang-19 writes.
    merge_link link;
    message_capture capture;
    zorv *a = link.compile("imac.o", "riscv64-unknown-elf", "rv64imac", "lp64");
    zorv *b = link.compile("gc_zba.o", "riscv64-unknown-elf", "rv64gc_zba", "lp64");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_TRUE(link.merge(a));
    EXPECT_TRUE(link.merge(b));
    EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(out_arch(link.output()),
              "rv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_zicsr2p0_zifencei2p0_zmmul1p0_zba1p0");
    EXPECT_EQ(elf_elfheader(link.output())->e_flags, EF_RISCV_RVC);
  }
  {
    // The same kind of pair with lp64d on the second object: the ISA strings would merge, but the
    // float ABI flags differ and the link is refused for that.
    merge_link link;
    message_capture capture;
    zorv *a = link.compile("soft.o", "riscv64-unknown-elf", "rv64imac", "lp64");
    zorv *b = link.compile("double.o", "riscv64-unknown-elf", "rv64gc", "lp64d");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_TRUE(link.merge(a));
    EXPECT_FALSE(link.merge(b));
    EXPECT_EQ(link.said(capture),
              strings{"double.o: can't link double-float modules with soft-float modules"});
  }
  {
    // An e base and an i base, each compiled with its own ABI. Both messages come from the one
    // merge of i.o, so a mismatch in one tag does not keep the others from being examined.
    merge_link link("elf32-littleriscv");
    message_capture capture;
    zorv *a = link.compile("e.o", "riscv32-unknown-elf", "rv32e", "ilp32e");
    zorv *b = link.compile("i.o", "riscv32-unknown-elf", "rv32i", "ilp32");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_TRUE(link.merge(a));
    EXPECT_FALSE(link.merge(b));
    // RVE code keeps the stack 4-byte aligned, and its ISA string has another
    // base: both are reported before the flags are looked at.
    EXPECT_EQ(
        link.said(capture),
        (strings{"error: i.o use 16-byte stack aligned but the output use 4-byte stack aligned",
                 "error: i.o: mis-matched ISA string to merge 'i' and 'e'"}));
  }
}

// ---------------------------------------------------------------------------
// Value types, unknown tags and the program header

TEST(RiscvAttributeHooks, ValueTypesAndUnknownTags) {
  // The type follows the parity of the tag: even is an integer, odd a string. The last row is a
  // tag without a named constant here, to show that the rule holds beyond the known ones.
  const struct {
    int tag;
    int type;
  } cases[] = {{Tag_RISCV_stack_align, elf_attr_type_int},
               {Tag_RISCV_arch, elf_attr_type_string},
               {Tag_RISCV_unaligned_access, elf_attr_type_int},
               {Tag_RISCV_priv_spec_revision, elf_attr_type_int},
               {67, elf_attr_type_string}};
  for (const auto &c : cases)
    EXPECT_EQ(riscv_elf_obj_attrs_arg_type(c.tag), c.type) << c.tag;
  // The function is also reached through the back-end records; one hook is checked in the 64-bit
  // record and another in the 32-bit one.
  EXPECT_EQ(riscv_elf64_backend.obj_attrs_arg_type, &riscv_elf_obj_attrs_arg_type);
  EXPECT_EQ(riscv_elf32_backend.obj_attrs_handle_unknown, &riscv_elf_obj_attrs_handle_unknown);

  merge_link link;
  zorv *in = link.add("u.o", {std::nullopt});
  message_capture capture;
  // True means accepted: an unknown tag earns a warning but does not fail the link.
  EXPECT_TRUE(riscv_elf_obj_attrs_handle_unknown(in, 99));
  EXPECT_EQ(link.said(capture), strings{"warning: u.o: unknown RISCV ABI object attribute 99"});
}

// Flattens the output's linked segment map to its types in order, so that whole maps can be
// compared at once.
std::vector<uint64_t> map_types(zorv *out) {
  std::vector<uint64_t> v;
  for (elf_segment_map_entry *m = elf_tdata(out)->output_part->segment_map; m != nullptr;
       m = m->next)
    v.push_back(m->p_type);
  return v;
}

// Gives the output a segment map with these types. ASSERT_NE needs a function returning void, and
// its failure leaves this helper but not the calling test. An empty list leaves the map as it was.
void set_map(zorv *out, const std::vector<uint64_t> &types) {
  // Points at the link to fill next, first the head and then the next member of the last entry, so
  // the first entry needs no special case.
  elf_segment_map_entry **at = &elf_tdata(out)->output_part->segment_map;
  for (uint64_t t : types) {
    // Asks for an entry with room for no sections; the type is all these tests need.
    elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(out, 0);
    ASSERT_NE(m, nullptr);
    m->p_type = t;
    *at = m;
    at = &m->next;
  }
}

TEST(RiscvAttributeHooks, ProgramHeaderFollowsPhdrAndInterp) {
  const struct {
    // Segment types before and after the hook. The new entry goes behind a leading PT_PHDR and
    // PT_INTERP and ahead of everything else, so it comes first when neither is there.
    std::vector<uint64_t> before, after;
  } cases[] = {
      {{PT_PHDR, PT_INTERP, PT_LOAD, PT_LOAD},
       {PT_PHDR, PT_INTERP, PT_RISCV_ATTRIBUTES, PT_LOAD, PT_LOAD}},
      {{PT_LOAD, PT_DYNAMIC}, {PT_RISCV_ATTRIBUTES, PT_LOAD, PT_DYNAMIC}},
      {{PT_PHDR}, {PT_PHDR, PT_RISCV_ATTRIBUTES}},
      {{}, {PT_RISCV_ATTRIBUTES}},
      // One is enough.
      {{PT_LOAD, PT_RISCV_ATTRIBUTES}, {PT_LOAD, PT_RISCV_ATTRIBUTES}},
  };
  for (const auto &c : cases) {
    merge_link link;
    zorv *out = link.output();
    // Has to exist before the hooks run: without this section they add nothing, as the end of the
    // test shows.
    asection *attrs = zorv_make_section_with_flags(out, ".riscv.attributes", SEC_HAS_CONTENTS);
    ASSERT_NE(attrs, nullptr);
    set_map(out, c.before);
    // The number of extra headers to reserve room for. It is 1 in the last case too, where the map
    // already has the entry and nothing is inserted.
    EXPECT_EQ(riscv_elf_additional_program_headers(out, link.info()), 1);
    ASSERT_TRUE(riscv_elf_modify_segment_map(out, link.info()));
    EXPECT_EQ(map_types(out), c.after);
    // Looks for the entry the hook inserted. The one placed by set_map() in the last case has no
    // sections, so the count test passes over it.
    for (elf_segment_map_entry *m = elf_tdata(out)->output_part->segment_map; m != nullptr;
         m = m->next)
      if (m->p_type == PT_RISCV_ATTRIBUTES && m->count != 0) {
        // The segment covers the attributes section and nothing else.
        EXPECT_EQ(m->count, 1u);
        EXPECT_EQ(m->sections[0], attrs);
      }
    // The back-end record reaches the same hooks.
    EXPECT_EQ(get_elf_backend_data(out)->modify_segment_map, &riscv_elf_modify_segment_map);
  }

  // Without the section nothing is added.
  merge_link link;
  // A separate link whose output never gets the section, so the count is 0 and the map must come
  // back unchanged.
  set_map(link.output(), {PT_PHDR, PT_LOAD});
  EXPECT_EQ(riscv_elf_additional_program_headers(link.output(), link.info()), 0);
  ASSERT_TRUE(riscv_elf_modify_segment_map(link.output(), link.info()));
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(map_types(link.output()), (std::vector<uint64_t>{PT_PHDR, PT_LOAD}));
}

} // namespace
