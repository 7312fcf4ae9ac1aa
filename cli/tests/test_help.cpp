// The help: each command's own (`xkvpic COMMAND --help`, `xkvpic help
// COMMAND`), whose examples run as shown, the whole of it, and the short
// usage of a bare `xkvpic`.
#include <sstream>

#include "cli/commands/readme.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using Help = CliTest;

const std::vector<std::string> kCommands = {"list",    "help",  "run",           "batch",
                                            "gallery", "serve", "readme-methods"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The indented lines of the paragraph whose first line starts with `head`
// ("Examples:"), without their indent.
std::vector<std::string> Paragraph(const std::string& text, const std::string& head) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : Lines(text)) {
    if (!in && line.rfind(head, 0) == 0) {
      in = true;
    } else if (in && line.rfind("  ", 0) == 0) {
      out.push_back(line.substr(2));
    } else if (in) {
      break;
    }
  }
  return out;
}

TEST_F(Help, EachCommandHasItsOwn) {
  const ToolResult all = Tool({"--help"});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    // The same through both ways of asking, without loading a plugin.
    const ToolResult r = Tool({command, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const ToolResult asked = Tool({"help", command, "--plugin", "nosuch.so"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, r.out);

    EXPECT_EQ(r.out.rfind("Usage:\n  xkvpic " + command + " ", 0), 0u) << r.out;
    const std::vector<std::string> examples = Paragraph(r.out, "Examples:");
    EXPECT_FALSE(examples.empty()) << r.out;
    for (const std::string& e : examples) EXPECT_EQ(e.rfind("xkvpic " + command, 0), 0u) << e;
    EXPECT_NE(r.out.find("Options of every command:\n  --plugin PATH"), std::string::npos);
    // Its own options, as the whole help gives them, and no other command's.
    const std::string own = "Options of " + command + ":";
    const std::vector<std::string> options = Paragraph(r.out, own);
    const bool hasOptions = command != "list" && command != "help";
    EXPECT_EQ(!options.empty(), hasOptions) << r.out;
    EXPECT_EQ(Paragraph(all.out, own), options);
    for (const std::string& other : kCommands) {
      if (other == command) continue;
      EXPECT_EQ(r.out.find("Options of " + other + ":"), std::string::npos) << other;
    }
  }
  // Asked after other words, and not after "--", which ends the options.
  EXPECT_EQ(Tool({"run", "in.png", "InvertXKV", "--help"}).out, Tool({"run", "--help"}).out);
  const ToolResult afterDashes = Tool({"run", "in.png", "--", "--help"});
  EXPECT_NE(afterDashes.status, 0);
  EXPECT_EQ(afterDashes.out, "");
}

// The examples of run and batch work as shown, on pictures of their names.
TEST_F(Help, ExamplesRun) {
  for (const char* name : {"photo.png", "chart.png", "a.png", "b.png"})
    WritePng(name, Pattern(12, 9));
  Write("photo.jpg", xkvcli::EncodeJpeg(Pattern(12, 9), 90));
  for (const char* command : {"run", "batch"}) {
    const ToolResult r = Tool({command, "--help"});
    ASSERT_EQ(r.status, 0);
    for (const std::string& example : Paragraph(r.out, "Examples:")) {
      SCOPED_TRACE(example);
      std::string output;
      EXPECT_EQ(xkvcli::RunExample(dir.string(), example, ToolPath(), "", &output), 0) << output;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "inverted.bmp"));
  EXPECT_TRUE(fs::exists(dir / "muted" / "a.png"));
}

TEST_F(Help, WholeHelpNamesEveryCommand) {
  const ToolResult r = Tool({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> usage = Paragraph(r.out, "Usage:");
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    // Its usage lines, as the command's own help shows them.
    const std::vector<std::string> own = Paragraph(Tool({command, "--help"}).out, "Usage:");
    ASSERT_FALSE(own.empty());
    const auto at = std::search(usage.begin(), usage.end(), own.begin(), own.end());
    EXPECT_NE(at, usage.end());
  }
  // The steps are quoted for a POSIX shell.
  EXPECT_NE(r.out.find("  'ChangeContrastXKV(0.5)'  'InvertXKV(10, 10, 100, 100)'"),
            std::string::npos);
}

TEST_F(Help, BareCommandGivesShortUsage) {
  const ToolResult r = Tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(r.err);
  EXPECT_LE(lines.size(), 5u) << r.err;
  EXPECT_EQ(r.err.rfind("Usage: xkvpic COMMAND", 0), 0u) << r.err;
  for (const std::string& command : kCommands)
    EXPECT_NE(r.err.find(command), std::string::npos) << command;
  EXPECT_NE(r.err.find("xkvpic --help"), std::string::npos);
  EXPECT_NE(r.err.find("xkvpic COMMAND --help"), std::string::npos);
}

}  // namespace
}  // namespace xkvclitest
