// iostreams and the standard containers: formatted output through cout,
// string streams, maps, sorting and string handling.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Sorts and counts a word list through a map, then parses numbers in mixed bases from a string and
// prints them with fixed precision and padding.
int main() {
  std::vector<std::string> words{"pear", "apple", "fig", "apple", "kiwi"};
  std::sort(words.begin(), words.end());
  std::map<std::string, int> counts;
  for (const auto &w : words) ++counts[w];
  std::ostringstream joined;
  for (const auto &[w, n] : counts) joined << w << '=' << n << ' ';
  std::cout << joined.str() << '\n';
  std::istringstream in("12 0x1f 2.5");
  int a = 0, b = 0;
  double c = 0;
  in >> a >> std::hex >> b >> std::dec >> c;
  // 12 + 31 gives 43, 2.5 * 2 prints as 5.00, and 42 is padded to ****42.
  std::cout << a + b << ' ' << std::fixed << std::setprecision(2) << c * 2 << ' '
            << std::setw(6) << std::setfill('*') << 42 << std::endl;
  std::cerr << "to cerr" << std::endl;
  return 0;
}
