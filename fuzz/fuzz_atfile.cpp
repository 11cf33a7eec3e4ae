// Expands a command line naming a response file that holds the fuzz input.
//
// '/' in the input is replaced, so that @ arguments inside the file can only
// name entries of the current directory: the expansion then never wanders
// into device files or huge system files. The fatal cases (a directory, too
// many @ arguments) end in program_exit, whose hook jumps back here instead
// of ending the run.
#include "utility/argv.h"
#include "utility/checked_alloc.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string response_file;
std::jmp_buf fatal_exit;

// Reached through program_exit; expand_at_files holds no resources then.
void jump_back() {
  std::longjmp(fatal_exit, 1);
}

void remove_response_file() {
  unlink(response_file.c_str());
  rmdir(response_file.substr(0, response_file.rfind('/')).c_str());
}

// Survive the jump: they are updated in place by the expansion.
int arg_count;
char **args;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/qk-fuzz-atfile-XXXXXX";
  if (!mkdtemp(dir)) abort();
  response_file = std::string(dir) + "/input";
  atexit(remove_response_file);
  program_exit_hook = jump_back;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (char &c : text)
    if (c == '/') c = '_';
  FILE *f = fopen(response_file.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);

  std::string at = "@" + response_file;
  char program[] = "fuzz", tail[] = "tail";
  char *original[] = {program, at.data(), tail, nullptr};
  arg_count = 3;
  args = original;
  if (setjmp(fatal_exit) == 0) {
    expand_at_files(&arg_count, &args);
    if (args[arg_count] != nullptr || strcmp(args[0], "fuzz") != 0 ||
        strcmp(args[arg_count - 1], "tail") != 0)
      abort();
  }
  if (args != original) argv_free(args);
  return 0;
}
