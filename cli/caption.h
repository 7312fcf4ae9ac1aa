// The REALbasic statements that a prepared step stands for, as the gallery
// captions its tiles.
#pragma once
#include <string>

#include "cli/resolve.h"

namespace xkvcli {

// `current` names the current picture and is updated when a step makes a
// new one; `next` numbers the next picture variable.
struct CodeNames {
  std::string current = "p";
  int next = 2;
};
// Assignments to a property whose name does not say what it holds carry a
// comment that says so.
std::string RealbasicCode(const PreparedStep& step, CodeNames& names);

// What a class property really holds when its name says otherwise ("the
// weight of green" for the sepia filter's FactorBlue, "the weight of blue"
// for its FactorGreen: names that programs written against the class rely
// on); empty for every other property.
std::string MisnamedProperty(const std::string& className, const std::string& property);

// A word as the shell reads it back: bare when it is plain, else in single
// quotes; for the `xkvpic run` command shown beside the code.
std::string ShellWord(const std::string& word, bool alwaysQuote = false);

}  // namespace xkvcli
