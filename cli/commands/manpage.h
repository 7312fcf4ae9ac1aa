// The pages shipped with the releases, generated from what the tool already
// holds: the manual page from the command's help text and the method
// reference, and the REALbasic reference (HTML) from the method reference.
// The method reference is the README's, ReadmeMethods(), so all three say the
// same about every method.
#pragma once
#include <string>
#include <vector>

namespace xkvcli {

// The manual page xkvpic.1 (troff, man macros).
std::string ManPage(const std::string& help);
// The REALbasic reference: one HTML page.
std::string ReferenceHtml();

// xkvpic manpage [--html] [FILE]: the manual page (or with --html the
// REALbasic reference) on standard output or into FILE.
int ManPageCommand(const std::vector<std::string>& args, const std::string& help);

}  // namespace xkvcli
