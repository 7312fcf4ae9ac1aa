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
std::string RealbasicCode(const PreparedStep& step, CodeNames& names);

}  // namespace xkvcli
