// The REALbasic statements that prepared steps stand for: the gallery's
// captions and the playground's code.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "cli/session/resolve.h"

namespace xkvcli {

// What the code has named so far, so that the statements of a chain, one
// step after another, make one REALbasic fragment that compiles: each
// variable declared once with its type, a new name for each class instance,
// each file loaded once. `current` names the current picture and is updated
// when a step makes a new one; `next` numbers the next picture variable.
struct CodeNames {
  std::string current = "p";
  int next = 2;
  // The picture file that `p` is loaded from, by the first step's code; when
  // empty, the code takes `p` as a picture that the program already holds.
  std::string input;

  // Used by RealbasicCode. Declared variables by their name in lower case
  // (REALbasic names are case-insensitive), with their type.
  std::map<std::string, std::string> declared;
  std::map<std::string, std::string> files;  // "Type path": the variable loaded from the file
  std::map<std::string, int> instances;      // the last number of each instance name
  bool started = false;
};
// Assignments to a property whose name does not say what it holds carry a
// comment that says so.
std::string RealbasicCode(const PreparedStep& step, CodeNames& names);

// The whole chain as one fragment, starting from `p` loaded from `input`
// (or taken as given when `input` is empty).
std::string RealbasicFragment(const std::vector<PreparedStep>& steps, const std::string& input);

// What a class property really holds when its name says otherwise ("the
// weight of green" for the sepia filter's FactorBlue, "the weight of blue"
// for its FactorGreen: names that programs written against the class rely
// on); empty for every other property.
std::string MisnamedProperty(const std::string& className, const std::string& property);

// A word as the shell reads it back: bare when it is plain, else in single
// quotes; for the `xkvpic run` command shown beside the code.
std::string ShellWord(const std::string& word, bool alwaysQuote = false);

}  // namespace xkvcli
