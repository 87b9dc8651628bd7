#include "util/closest.hpp"

#include <algorithm>
#include <cctype>

namespace tolvane {

namespace {

// Optimal string alignment distance: Levenshtein with swaps of two neighbours, the slip a
// fast typist makes most ("adderss").
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string closest(std::string_view typed, const std::vector<std::string>& known) {
  // Past this length a typed text is not a slip of a key but something else entirely, and
  // the distance table grows with the square of it.
  constexpr std::size_t LONGEST = 80;
  const std::string a = folded(typed);
  if (a.empty() || a.size() > LONGEST) return "";
  const std::size_t limit = std::clamp<std::size_t>(a.size() / 3, 1, 2);
  std::string best;
  std::size_t best_distance = limit + 1;
  for (const std::string& name : known) {
    if (name == typed) continue;
    const std::string b = folded(name);
    if (b.size() > LONGEST) continue;
    const std::size_t d = b == a ? 0 : distance(a, b);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace tolvane
