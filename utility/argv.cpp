// Argument vectors and response-file expansion; see argv.h.
#include "utility/argv.h"

#include "utility/chartab.h"
#include "utility/checked_alloc.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// How many arguments beginning with '@' one expansion accepts; a response file
// that names itself stops here instead of recursing without end.
constexpr int at_file_budget = 2000;

// Stops at the terminator as well, provided the table does not class the null character as a
// space.
const char *skip_space(const char *p) {
  while (char_is_space(*p))
    ++p;
  return p;
}

// Backslash before these, inside double quotes, escapes them; before anything
// else it is an ordinary character there.
bool escapable_in_double_quotes(char c) {
  // The null character counts, so a backslash that ends the text inside double quotes is dropped
  // rather than kept.
  return c == '\0' || c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

} // namespace

// Splits text in one pass with three state flags, building each argument in scratch and then
// copying it. The caller owns the result and can release it with argv_free. Null gives null, while
// blank text gives a vector holding just the terminator. A quote left open runs to the end of the
// text.
char **argv_from_string(const char *text) {
  if (!text) return nullptr;
  // Each input character writes at most one output character, so a buffer the size of the text
  // holds even the longest argument.
  auto *scratch = static_cast<char *>(checked_malloc(strlen(text) + 1));
  size_t capacity = 8, count = 0;
  auto **vector = static_cast<char **>(checked_malloc(capacity * sizeof(char *)));

  const char *p = skip_space(text);
  while (*p) {
    bool backslash = false, single_quote = false, double_quote = false;
    char *out = scratch;
    for (; *p; ++p) {
      char c = *p;
      if (char_is_space(c) && !backslash && !single_quote && !double_quote) break;
      if (backslash) {
        backslash = false;
        if (c != '\n') // backslash-newline joins lines
          *out++ = c;
      } else if (c == '\\' && !single_quote) {
        // Inside double quotes, \" yields a bare quote, but \n written as two characters keeps its
        // backslash, and the n follows on the next round.
        if (!double_quote || escapable_in_double_quotes(p[1]))
          backslash = true;
        else
          *out++ = c;
      } else if (single_quote) {
        if (c == '\'')
          single_quote = false;
        else
          *out++ = c;
      } else if (double_quote) {
        if (c == '"')
          double_quote = false;
        else
          *out++ = c;
      } else if (c == '\'') {
        // Quotes switch state without ending the argument, so a'b c'd gives ab cd, and '' alone
        // gives an empty argument.
        single_quote = true;
      } else if (c == '"') {
        double_quote = true;
      } else {
        *out++ = c;
      }
    }
    *out = '\0';
    // Keeps a slot for the terminator: with capacity 8, the vector grows when count is 7.
    if (count + 1 >= capacity) {
      capacity *= 2;
      vector = static_cast<char **>(checked_realloc(vector, capacity * sizeof(char *)));
    }
    vector[count++] = checked_strdup(scratch);
    p = skip_space(p);
  }
  vector[count] = nullptr;
  free(scratch);
  return vector;
}

// Copies the strings as well as the pointers, so the copy can be edited and freed independently of
// the source.
char **argv_dup(const char *const *vector) {
  if (!vector) return nullptr;
  size_t count = static_cast<size_t>(argv_count(vector));
  auto **copy = static_cast<char **>(checked_malloc((count + 1) * sizeof(char *)));
  for (size_t i = 0; i < count; ++i)
    copy[i] = checked_strdup(vector[i]);
  copy[count] = nullptr;
  return copy;
}

void argv_free(char **vector) {
  if (!vector) return;
  for (char **p = vector; *p; ++p)
    free(*p);
  free(vector);
}

int argv_count(const char *const *vector) {
  int count = 0;
  if (vector)
    while (vector[count])
      ++count;
  return count;
}

// Writes one argument per line, escaped so that argv_from_string reads the same arguments back.
// Returns 1 on a null stream or a failed write, otherwise 0.
int argv_write(const char *const *vector, FILE *stream) {
  if (!stream) return 1;
  if (!vector) return 0;
  for (; *vector; ++vector) {
    const char *arg = *vector;
    // Without the quotes, an empty argument would be a blank line and vanish when read back.
    if (!*arg && fputs("\"\"", stream) == EOF) return 1;
    for (const char *p = arg; *p; ++p) {
      int status;
      if (*p == '\n') {
        // A backslash-newline would vanish when read back; quoted, the line
        // feed stays part of the argument.
        status = fputs("'\n'", stream);
      } else {
        status = 0;
        if (char_is_space(*p) || *p == '"' || *p == '\'' || *p == '\\')
          status = fputc('\\', stream);
        if (status != EOF) status = fputc(*p, stream);
      }
      if (status == EOF) return 1;
    }
    if (fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}

// Replaces each @file argument in place with the file's arguments, starting after the program
// name. An argument whose file cannot be examined, opened or read stays as it is. The caller's
// vector is never modified: the first expansion switches *argv to a heap copy.
void expand_at_files(int *argc, char ***argv) {
  const char *const *original = *argv;
  int budget = at_file_budget;
  for (int i = 1; i < *argc; ++i) {
    const char *arg = (*argv)[i];
    if (arg[0] != '@') continue;
    if (budget == 1) {
      fprintf(stderr, "%s: error: too many @-files encountered\n", (*argv)[0]);
      program_exit(1);
    }
    // Every '@' argument counts, expanded or not.
    --budget;

    const char *name = arg + 1;
    struct stat st;
    if (stat(name, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "%s: error: @-file refers to a directory\n", (*argv)[0]);
      program_exit(1);
    }
    FILE *file = fopen(name, "r");
    if (!file) continue;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
      fclose(file);
      continue;
    }
    auto length = static_cast<size_t>(size);
    if (length == SIZE_MAX) alloc_failed(SIZE_MAX);
    auto *buffer = static_cast<char *>(checked_malloc(length + 1));
    size_t got = fread(buffer, 1, length, file);
    // A short read without an error is accepted; the text then ends at the bytes received.
    if (got < length && ferror(file)) {
      free(buffer);
      fclose(file);
      continue;
    }
    buffer[got] = '\0';
    char **inserted = argv_from_string(buffer);
    free(buffer);

    // Once this has happened *argv differs from original, so later expansions edit the same copy.
    if (*argv == original) *argv = argv_dup(original);
    char **vector = *argv;
    auto count = static_cast<size_t>(*argc);
    auto added = static_cast<size_t>(argv_count(inserted));
    auto at = static_cast<size_t>(i);
    if (added > static_cast<size_t>(INT_MAX) - count) alloc_failed(SIZE_MAX);

    // From the second expansion on, arg and name point into this string, so neither may be used
    // below.
    free(vector[at]);
    vector = static_cast<char **>(checked_realloc(vector, (count + added + 1) * sizeof(char *)));
    // The arguments after the @file, with the terminator, move up behind the
    // inserted ones.
    memmove(vector + at + added, vector + at + 1, (count - at) * sizeof(char *));
    memcpy(vector + at, inserted, added * sizeof(char *));
    // Only the array is freed, since its strings now belong to vector.
    free(inserted);
    *argv = vector;
    *argc = static_cast<int>(count + added - 1);
    // Look at the first inserted argument next: it may name a file too.
    --i;
    fclose(file);
  }
}
