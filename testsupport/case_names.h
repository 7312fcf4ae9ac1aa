// Names of the cases of parameterised suites, for the last argument of
// INSTANTIATE_TEST_SUITE_P. Written here rather than as a lambda in place:
// the macro wraps that argument in a function of its own whose parameter is
// called `info`, which a lambda's `info` would shadow.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace xkvtest {

// Names each case after its parameter's `name` member, with every character
// a test name cannot hold (anything but letters, digits and '_') as '_'.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string n = info.param.name;
    for (char& c : n)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
  }
};

// Names each case by what `name` makes of its parameter.
template <class Name>
auto NamedBy(Name name) {
  return [name](const auto& test) { return std::string(name(test.param)); };
}

}  // namespace xkvtest
