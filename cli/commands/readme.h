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
// A command line of the README: a line of a ```sh block that starts with
// `xkvpic`. Its comment may give the exit status it ends with, as
// `# exit 1: ...`; without one it is 0.
struct ReadmeExample {
  int line = 0;                    // from 1
  std::string text;                // the line as written
  std::vector<std::string> words;  // as the shell splits it, without the comment
  int status = 0;
};
std::vector<ReadmeExample> ReadmeExamples(const std::string& readme);

// Runs a command line with /bin/sh in `folder`, `xkvpic` standing for the
// program `tool` (with --plugin PLUGIN after the command word, unless plugin
// is empty). Returns the exit status, or -1 when the shell could not be run
// or the line was ended by a signal; `output` gets what it wrote.
int RunExample(const std::string& folder, const std::string& text, const std::string& tool,
               const std::string& plugin, std::string* output = nullptr);

// Everything wrong: registered entries that the notes (and so the README)
// do not document, steps that do not fit the declarations, a README whose
// reference differs from ReadmeMethods(), and examples that end with another
// exit status than their comment gives. The examples run in order, as
// written, in a fresh gallery folder (which holds every file they use),
// with this program as xkvpic and `plugin` (empty: the default) as its plugin.
std::vector<std::string> CheckReadme(xkvhost::Host& host, const std::string& readme,
                                     const std::string& readmeName, const std::string& plugin = "");
// The README text with its reference replaced by ReadmeMethods().
std::string UpdateReadme(const std::string& readme, const std::string& readmeName);

}  // namespace xkvcli
