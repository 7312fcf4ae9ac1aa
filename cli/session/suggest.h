// "Did you mean": the registered names closest to a word that matched none.
#pragma once
#include <string>
#include <vector>

namespace xkvcli {

// Up to three of names (duplicates counted once) closest to word by edit
// distance, ignoring case, nearest first and in the given order among equals.
// Only names near enough to be a slip of the keyboard are offered, or names
// that begin with the word.
std::vector<std::string> Closest(const std::string& word, const std::vector<std::string>& names);

// "; did you mean A, B or C?" for the closest names, or "" when none is close.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& names);

}  // namespace xkvcli
