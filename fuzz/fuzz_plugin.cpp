// The plugin object format with outside input: the bytes are a file that
// the library offers to a compiler plugin it loads itself (the test plugin,
// which describes the symbols its "intermediate" text names: kinds,
// versions, COMDAT keys, any number of them), or an archive of such files.
// Recognition, the descriptor numbers, the symbol records the plugin hands
// over (copied before the plugin is closed) and the symbol table made of
// them must come back without crashing or reading out of bounds. The first
// byte chooses the plugin's options.
#include "objfile/core/archive.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"
#include "objfile/core/zorv.h"
#include "objfile/formats/plugin.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void quiet(const char *, va_list) {}
void quiet_assert(const char *, const char *, const char *, int) {}

void read_symbols(zorv *zfile) {
  long bound = zfile->target->symtab_upper_bound(zfile);
  if (bound <= 0 || bound > (1l << 24)) return;
  std::vector<asymbol *> table(size_t(bound) / sizeof(asymbol *) + 1);
  long count = zfile->target->canonicalize_symtab(zfile, table.data());
  for (long i = 0; i < count; ++i)
    if (table[size_t(i)]->name != nullptr) (void)strlen(table[size_t(i)]->name);
}

const char *const option_sets[] = {"",          "typed",     "scribble", "view",
                                   "claim=v2",  "badkind",   "nosyms",   "typed,scribble,view",
                                   "fail=claim", "negcount"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    zorv_set_assert_handler(quiet_assert);
    zorv_plugin_set_plugin(QK_FUZZ_PLUGIN);
    // The plugin's messages go to standard output.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    char name[] = "/tmp/fuzz-plugin-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) abort();
    close(fd);
    return std::string(name);
  }();
  if (size == 0) return 0;
  setenv("QK_TP_OPTIONS", option_sets[data[0] % (sizeof option_sets / sizeof *option_sets)], 1);
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, out);
  fclose(out);

  zorv *zfile = zorv_openr(path.c_str(), "plugin");
  if (zfile == nullptr) return 0;
  if (zorv_check_format(zfile, zorv_archive)) {
    int n = 0;
    for (zorv *m = zorv_open_next_member(zfile, nullptr); m != nullptr && n < 16;
         m = zorv_open_next_member(zfile, m), ++n) {
      if (zorv_check_format(m, zorv_object)) read_symbols(m);
      qk_plugin_input_file file{};
      if (zorv_plugin_open_input(m, &file)) zorv_plugin_close_file_descriptor(m, file.fd);
    }
  } else if (zorv_check_format(zfile, zorv_object)) {
    read_symbols(zfile);
  }
  zorv_close(zfile);
  return 0;
}
