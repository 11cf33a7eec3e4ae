// Splits arbitrary text into arguments, writes them back in quoted form and
// checks that reading that form again gives the same arguments.
#include "utility/argv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char **args = argv_from_string(text.c_str());
  char **copy = argv_dup(args);
  int count = argv_count(args);
  if (argv_count(copy) != count) abort();

  char *written = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&written, &length);
  if (!stream || argv_write(copy, stream) != 0) abort();
  fclose(stream);

  char **back = argv_from_string(written);
  if (argv_count(back) != count) abort();
  for (int i = 0; i < count; ++i)
    if (strcmp(back[i], args[i]) != 0) abort();

  free(written);
  argv_free(args);
  argv_free(copy);
  argv_free(back);
  return 0;
}
