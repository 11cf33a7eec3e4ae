// Fuzzes util::fnmatch. Input: one byte of flags, then the pattern, a NUL,
// and the string. Short inputs are also checked against the recursive
// matcher of the unit tests, which must give the same answer.
#include "utility/fnmatch.h"

#include "tests/unit/utility/fnmatch_reference.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t split = rest.find('\0');
  std::string pattern = rest.substr(0, split);
  std::string string = split == std::string::npos ? std::string() : rest.substr(split + 1);

  int result = util::fnmatch(pattern.c_str(), string.c_str(), flags);
  if (result != 0 && result != util::FNM_NOMATCH) __builtin_trap();

  // The recursive matcher is exponential in the number of stars.
  size_t stars = 0;
  for (char c : pattern)
    stars += c == '*';
  if (stars <= 4 && string.size() <= 48 &&
      fnmatch_reference::fnmatch(pattern.c_str(), string.c_str(), flags) != result)
    __builtin_trap();
  return 0;
}
