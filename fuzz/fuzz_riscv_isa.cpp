// Reads arbitrary bytes as RISC-V ISA strings, as they come from the
// attributes of input files. Input: one byte of settings (the ISA version
// class for default versions, and whether unknown prefixed extensions are
// refused), then up to three NUL-separated texts: an ISA string, a change
// list applied to what it parsed, and a second ISA string merged with the
// first as the link merges an input's string into the output's. Whatever the
// texts, the parser must answer true or false with its list kept sorted and
// free of duplicates, and nothing may crash, hang, leak or overflow.
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/riscv/riscv-attrs.h"
#include "objfile/riscv/riscv-isa.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void quiet_report(const char *, ...) {}

int discard(void *, const char *, ...) {
  return 0;
}

// Formats every message, %pB included, and drops it.
void formatting_handler(const char *fmt, va_list ap) {
  _zorv_vprint(discard, nullptr, fmt, ap);
}

// The descriptor messages name; made once, for the whole run.
zorv *message_file() {
  static zorv *zfile = [] {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/fuzz-riscv-isa-" + std::to_string(getpid());
    zorv *f = zorv_openw(path.c_str(), "elf64-littleriscv");
    unlink(path.c_str());
    return f;
  }();
  return zfile;
}

void check_sorted(const riscv_isa_list &list) {
  const riscv_isa_extension *last = nullptr;
  for (const riscv_isa_extension *n = list.head; n != nullptr; last = n, n = n->next)
    if (last != nullptr && riscv_isa_compare_names(last->name, n->name) >= 0) __builtin_trap();
  if (last != list.tail) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  zorv_set_error_handler(formatting_handler);
  auto version_class = riscv_spec_class(data[0] % 5);
  bool reject = (data[0] & 0x80) != 0;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string texts[3];
  for (int i = 0, from = 0; i < 3 && size_t(from) <= rest.size(); ++i) {
    size_t end = rest.find('\0', size_t(from));
    if (end == std::string::npos) end = rest.size();
    texts[i] = rest.substr(size_t(from), end - size_t(from));
    from = int(end) + 1;
  }

  riscv_isa_list list{};
  unsigned xlen = 0;
  riscv_isa_parser parser{&list, quiet_report, &xlen, &version_class, reject};
  riscv_isa_parse(&parser, texts[0].c_str());
  check_sorted(list);
  free(riscv_isa_to_string(xlen, &list));
  if (!texts[1].empty()) {
    riscv_isa_apply_option(&parser, texts[1].c_str());
    check_sorted(list);
    free(riscv_isa_to_string(xlen, &list));
  }
  riscv_isa_list_free(&list);

  if (zorv *zfile = message_file(); zfile != nullptr && !texts[2].empty()) {
    char *merged = riscv_merge_isa_strings(zfile, texts[2].c_str(), texts[0].c_str(),
                                           data[0] & 0x40 ? 32 : 64);
    free(merged);
  }
  return 0;
}
