// Feeds arbitrary text to the scanner and grammar of the linker command
// language, in each of its forms (script, MRI script, version script,
// section-ordering file, dynamic list, --defsym), read from a string or from
// a stream. The first byte picks the form and the kind of input; the rest is
// the text.
//
// Syntax errors and the other fatal messages end in program_exit, whose hook
// jumps back here; the scanner, the grammar and the statement tree are then
// reset for the next input. INCLUDE reads files: while the input names
// INCLUDE, '/' is replaced, so that only names in a private directory of a
// few small scripts can be found (an included script that includes itself
// is among them). Nothing closes included files in a run (they stay open to
// its end), so they are closed here after each input.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "linker/mri.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcref.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "utility/checked_alloc.h"

// Statements, names and version patterns of the command language live for
// the whole run by design, so every input leaves some memory behind: leak
// detection would report the design, not a fault.
extern "C" const char *__lsan_default_options() {
  return "detect_leaks=0";
}

namespace {

std::jmp_buf fatal_exit;
std::string include_dir;
int include_dir_fd = -1;
int start_dir_fd = -1;
FILE *stream_input; // survives the jump: closed after it

void jump_back() {
  std::longjmp(fatal_exit, 1);
}

void remove_include_dir() {
  for (const char *name : {"inc", "mem", "sec", "stmt", "self", "vers"})
    unlink((include_dir + "/" + name).c_str());
  rmdir(include_dir.c_str());
}

void write_file(const char *name, const char *text) {
  FILE *f = std::fopen((include_dir + "/" + name).c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs(text, f);
  std::fclose(f);
}

// Closes what the parse opened in the include directory.
void close_included_files() {
  std::string prefix = include_dir + "/";
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) std::abort();
  std::vector<int> opened;
  while (dirent *entry = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
      opened.push_back(std::atoi(entry->d_name));
  }
  closedir(fds);
  for (int fd : opened)
    close(fd);
}

void start_link_state() {
  qk_settings_init(nullptr);
  memory_region_list = {nullptr, &memory_region_list.head};
  lang_list_init(&constructor_list);
  lang_init(false);
  qkexp_init(false);
  qkbuild_init();
  nocrossref_list = nullptr;
  entry_symbol_chain = {};
  entry_from_cmdline = false;
  output_target_name = nullptr;
  mri_reset_state(); // every MRI input builds its own sections
}

void end_link_state() {
  qklex_reset();
  qkgram_reset();
  qkexp_finish(false);
  lang_finish();
  object_stack_free(&stat_obstack, nullptr);
  object_stack_free(&trie_obstack, nullptr);
  memory_region_list = {nullptr, &memory_region_list.head};
  lang_list_init(&constructor_list);
  nocrossref_list = nullptr;
  qkfile_free_lists();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/qk-fuzz-script-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  include_dir = dir;
  write_file("inc", "x = 1;\nSECTIONS { .a : { *(.a) } }\n");
  write_file("mem", "ram (rw) : ORIGIN = 0x1000, LENGTH = 4K\n");
  write_file("sec", ".s : { *(.s) } > ram\n");
  write_file("stmt", "*(.t) BYTE(1)\n");
  write_file("self", "INCLUDE self\n");
  write_file("vers", "/* open");
  std::atexit(remove_include_dir);
  include_dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
  start_dir_fd = open(".", O_RDONLY | O_DIRECTORY);
  if (include_dir_fd < 0 || start_dir_fd < 0) std::abort();

  program_name = "qk";
  qkemul_choose_mode("elf64lriscv");
  program_exit_hook = jump_back;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  auto form = static_cast<parser_input_type>(data[0] % 6 + 1);
  bool from_stream = (data[0] & 0x80) != 0 && size > 1;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  bool includes = text.find("INCLUDE") != std::string::npos;
  if (includes)
    for (char &c : text)
      if (c == '/') c = '_';

  start_link_state();
  command_line.section_ordering_parsing = form == input_section_ordering_script;
  if (form == input_section_ordering_script) lang_output_section_statement_lookup(".text", 0, 1);
  if (fchdir(include_dir_fd) != 0) std::abort();
  if (setjmp(fatal_exit) == 0) {
    if (from_stream) {
      // A stream keeps NUL bytes, which a string would end at.
      stream_input = fmemopen(text.data(), text.size(), "r");
      if (stream_input == nullptr) std::abort();
      qklex_push_include_file(stream_input, "fuzz.ld", false);
    } else {
      qklex_redirect_to_string(text.c_str(), "fuzz.ld", 1);
    }
    parser_input = form;
    if (yyparse() != 0) std::abort();
    // A parse that ends normally has ended its inputs and states.
    if (qklex_current_state() != qklex_initial_state) std::abort();
  }
  if (fchdir(start_dir_fd) != 0) std::abort();
  if (stream_input != nullptr) {
    std::fclose(stream_input);
    stream_input = nullptr;
  }
  end_link_state();
  if (includes) close_included_files();
  return 0;
}
