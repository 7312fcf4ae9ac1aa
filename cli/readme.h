// The README's method reference, generated from the notes table, and the
// check that keeps it and the notes in step with what the plugin registers.
#pragma once
#include <string>
#include <vector>

#include "host/host.h"

namespace xkvcli {

extern const char* const kReadmeBegin;
extern const char* const kReadmeEnd;

// The reference for the whole catalogue, between the two marker lines.
std::string ReadmeMethods();
// Everything wrong: registered entries that the notes (and so the README)
// do not document, and a README whose reference differs from ReadmeMethods().
std::vector<std::string> CheckReadme(const xkvhost::Host& host, const std::string& readme,
                                     const std::string& readmeName);
// The README text with its reference replaced by ReadmeMethods().
std::string UpdateReadme(const std::string& readme, const std::string& readmeName);

}  // namespace xkvcli
