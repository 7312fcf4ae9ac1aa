/*
 * Finds which names in a list a mistyped word probably meant and phrases them as a question to
 * append to a message. Closest scores each distinct name with Distance, keeps those within a limit
 * that grows with the word or that begin with it, and sorts them. DidYouMean only joins that
 * result into text. Nothing is kept between calls.
 */
#include "cli/session/suggest.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace xkvcli {
namespace {

// Levenshtein distance of the lower-case forms.
std::size_t Distance(const std::string& a, const std::string& b) {
  // One row of the table is enough: row[j] is the cost for j characters of b, and diagonal saves
  // the value the previous column overwrote.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> Closest(const std::string& word, const std::vector<std::string>& names) {
  // Words of hundreds of characters are not typing slips; nor worth the work.
  if (word.empty() || word.size() > 100) return {};
  // A 3-letter word allows 2 edits, a 12-letter word 4.
  const std::size_t near = std::max<std::size_t>(2, word.size() / 3);
  const std::string lowWord = xkv::base::Lower(word);
  struct Candidate {
    std::size_t distance, order;
    std::string name;
  };
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return c.name == n; }))
      continue;
    const std::size_t d = Distance(word, n);
    const bool prefix = word.size() >= 3 && xkv::base::Lower(n).rfind(lowWord, 0) == 0;
    // A prefix match counts as near at most, so "pic" still finds a 20-letter name, ranked with
    // the farthest slips.
    if (d <= near || prefix) found.push_back({prefix ? std::min(d, near) : d, i, n});
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.order < b.order;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) out.push_back(found[i].name);
  return out;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& names) {
  const std::vector<std::string> close = Closest(word, names);
  if (close.empty()) return "";
  std::string s = "; did you mean ";
  for (std::size_t i = 0; i < close.size(); ++i) {
    if (i) s += i + 1 == close.size() ? " or " : ", ";
    s += close[i];
  }
  return s + "?";
}

}  // namespace xkvcli
