// Helpers shared by the demangler tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Takes ownership of a demangler's malloc'd result.
inline std::optional<std::string> take(char *s) {
  if (!s) return std::nullopt;
  std::string r(s);
  std::free(s);
  return r;
}

// Shown in failure messages: the expected text, or that none was expected.
inline std::string describe(const char *s) {
  return s ? std::string("\"") + s + "\"" : "(null)";
}
