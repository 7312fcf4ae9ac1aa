// A small checker of the REALbasic that the tool writes: the statement forms
// it emits (Dim, assignments, calls, If, For, While), the types of the
// language that the code uses, and the methods, classes and properties of a
// plugin's catalogue. It finds what a REALbasic compiler would refuse: a name
// used before its Dim, declared twice or with two types, a call with no
// overload of its arguments, a property that the class lacks or of another
// type, a result thrown away, a block left open.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace xkvclitest {

// The problems found, each "line N: what"; empty when the fragment compiles.
// `given` names variables that the program already holds, with their types.
std::vector<std::string> CheckRealbasic(const std::string& code,
                                        const std::vector<xkvhost::CatalogueEntry>& catalogue,
                                        const std::map<std::string, std::string>& given = {});

}  // namespace xkvclitest
