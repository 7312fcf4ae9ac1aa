// The progress line: on a terminal only, for run's work of over a second
// and for every batch, and never with --quiet.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

class Progress : public CliTest {
 protected:
  // Runs the tool with standard error on a pseudo-terminal: what the
  // terminal showed, and the exit status.
  ToolResult OnTerminal(std::vector<std::string> args) {
    args.insert(std::find(args.begin(), args.end(), "--"), {"--plugin", FakePlugin()});
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int out = open(Path(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = Start(args, out, slave);
    close(slave);
    close(out);
    ToolResult r;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) r.err.append(buffer, n);
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadBytes(dir / ".stdout");
    return r;
  }
};

TEST_F(Progress, ShowsOnATerminalOnly) {
  WritePng("in.png", Pattern(9, 6));
  WritePng("b.png", Pattern(7, 5, 1));
  WritePng("c.png", Pattern(5, 3, 2));
  const std::string erase = "\033[K";
  struct Case {
    std::vector<std::string> args;
    std::string shown;    // part of the progress line; "" for none at all
    std::string summary;  // of a batch, shown whatever the terminal
  };
  const std::vector<Case> cases = {
      {{"run", "in.png", "FakeWaitXKV(1800)", "-o", "out.png"},
       "\rxkvpic: step 1 FakeWaitXKV(1800) (",
       ""},
      {{"run", "in.png", "FakeWaitXKV(1800)", "-o", "out.png", "--quiet"}, "", ""},
      {{"run", "in.png", "FakeWaitXKV(10)", "-o", "out.png"}, "", ""},
      {{"batch", "FakeLevelsXKV(2)", "-o", "out", "-j", "2", "--", "in.png", "b.png", "c.png"},
       "\rxkvpic batch: ",
       "xkvpic batch: 3 files, 3 done, 0 failed"},
      {{"batch", "FakeLevelsXKV(2)", "-o", "quiet", "--quiet", "--", "in.png", "b.png"},
       "",
       "xkvpic batch: 2 files, 2 done, 0 failed"},
  };
  for (const Case& c : cases) {
    const ToolResult r = OnTerminal(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.shown.empty()) {
      EXPECT_EQ(r.err.find(erase), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("\r"), r.err.find("\r\n"))
          << r.err;  // the terminal's own line ends only
    } else {
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
      // The line is cleared at the end.
      const std::size_t last = r.err.rfind(erase);
      ASSERT_NE(last, std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(last - 1, 4), "\r" + erase) << r.err;
    }
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
  }
  // Not on a terminal: nothing but the tool's real messages.
  const ToolResult r =
      Tool({"run", "in.png", "FakeWaitXKV(1200)", "-o", "out.png", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace xkvclitest
