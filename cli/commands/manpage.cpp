#include "cli/commands/manpage.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/version.h"
#include "cli/commands/readme.h"
#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {

using xkv::base::MarkupEscaped;
namespace {

bool Starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Ends(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string Trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// ------------------------------------------------------------ the reference
// ReadmeMethods() is Markdown of a small, fixed shape: headings, paragraphs,
// fenced code and tables whose cells hold text, `code` and <br>.

struct Block {
  enum Kind { Heading, Paragraph, Code, Table } kind;
  std::string text;                            // heading, paragraph or code lines
  std::vector<std::vector<std::string>> rows;  // a table: the header row first
};

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cur;
  bool code = false;
  for (std::size_t i = 1; i < row.size(); ++i) {  // after the leading '|'
    if (row[i] == '`') code = !code;
    if (row[i] == '|' && !code) {
      cells.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += row[i];
    }
  }
  return cells;
}

std::vector<Block> ReferenceBlocks() {
  std::vector<Block> blocks;
  std::istringstream in(ReadmeMethods());
  std::string line;
  bool code = false, open = false;  // open: the last block takes more lines
  while (std::getline(in, line)) {
    if (Starts(line, "```")) {
      code = !code;
      if (code) blocks.push_back({Block::Code, "", {}});
      open = false;
      continue;
    }
    if (code) {
      blocks.back().text += line + "\n";
    } else if (line.empty() || Starts(line, "<!--")) {
      open = false;
    } else if (Starts(line, "#")) {
      blocks.push_back({Block::Heading, Trim(line.substr(line.find(' '))), {}});
      open = false;
    } else if (Starts(line, "|")) {
      if (!open || blocks.back().kind != Block::Table) blocks.push_back({Block::Table, "", {}});
      if (!Starts(line, "|---")) blocks.back().rows.push_back(Cells(line));
      open = true;
    } else if (open && blocks.back().kind == Block::Paragraph) {
      blocks.back().text += " " + line;
    } else {
      blocks.push_back({Block::Paragraph, line, {}});
      open = true;
    }
  }
  return blocks;
}

// A cell's pieces: text, `code` and line breaks (<br>).
struct Span {
  enum Kind { Text, Code, Break } kind;
  std::string text;
};

std::vector<Span> Spans(const std::string& s) {
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '`') {
      const std::size_t end = s.find('`', i + 1);
      spans.push_back({Span::Code, s.substr(i + 1, end - i - 1)});
      i = end == std::string::npos ? s.size() : end + 1;
    } else if (s.compare(i, 4, "<br>") == 0) {
      spans.push_back({Span::Break, ""});
      i += 4;
    } else {
      std::size_t end = std::min(s.find('`', i), s.find("<br>", i));
      if (end == std::string::npos) end = s.size();
      spans.push_back({Span::Text, s.substr(i, end - i)});
      i = end;
    }
  }
  return spans;
}

// ------------------------------------------------------------ HTML

std::string HtmlSpans(const std::string& s) {
  std::string out;
  for (const Span& p : Spans(s)) {
    if (p.kind == Span::Code) out += "<code>" + MarkupEscaped(p.text) + "</code>";
    if (p.kind == Span::Break) out += "<br>";
    if (p.kind == Span::Text) out += MarkupEscaped(p.text);
  }
  return out;
}

// ------------------------------------------------------------ troff

// Text for a troff line: backslashes and non-ASCII characters escaped, minus
// signs marked in code, and no control character at the start of the line.
std::string Troff(const std::string& s, bool code) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      out += "\\-";
    } else if (c >= 0x80) {  // one UTF-8 sequence, as \[uXXXX]
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      unsigned value = c & (0x3F >> extra);
      for (int k = 0; k < extra && i + 1 < s.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\[u%04X]", value);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Line(const std::string& troff) {
  return (Starts(troff, ".") || Starts(troff, "'") ? "\\&" : "") + troff + "\n";
}

std::string TroffSpans(const std::string& s) {
  std::string out;
  for (const Span& p : Spans(s)) {
    if (p.kind == Span::Code) out += "\\fB" + Troff(p.text, true) + "\\fR";
    if (p.kind == Span::Break) out += "\n.br\n";
    if (p.kind == Span::Text) out += Troff(p.text, false);
  }
  return out;
}

// A command or option synopsis: option names and literal words in bold,
// placeholders (upper-case words) in italics, brackets and bars as they are.
std::string Synopsis(const std::string& s) {
  std::string out;
  std::istringstream in(s);
  std::string word;
  while (in >> word) {
    if (!out.empty()) out += " ";
    std::size_t b = 0, e = word.size();
    while (b < e && (word[b] == '[' || word[b] == '|')) ++b;
    while (e > b && (word[e - 1] == ']' || word[e - 1] == ',' || word[e - 1] == '.')) --e;
    const std::string core = word.substr(b, e - b);
    bool upper = !core.empty();
    for (char c : core) upper = upper && ((c >= 'A' && c <= 'Z') || c == '_');
    out += Troff(word.substr(0, b), false);
    if (!core.empty()) out += (upper ? "\\fI" : "\\fB") + Troff(core, true) + "\\fR";
    out += Troff(word.substr(e), false);
  }
  return out;
}

// The help text in paragraphs: a line at the margin and the indented lines
// after it.
struct HelpParagraph {
  std::string head;
  std::vector<std::string> lines;
};

std::vector<HelpParagraph> HelpParagraphs(const std::string& help) {
  std::vector<HelpParagraph> out;
  std::istringstream in(help);
  std::string line, prev;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      prev = line;
      continue;
    }
    // A line at the margin goes on with a paragraph that has no indented
    // lines yet and whose head line does not announce them with a colon.
    const bool more = !out.empty() && out.back().lines.empty() && !Ends(out.back().head, ":");
    if (line[0] == ' ' && !out.empty())
      out.back().lines.push_back(line);
    else if (more && !Trim(prev).empty())
      out.back().head += " " + Trim(line);
    else
      out.push_back({Trim(line), {}});
    prev = line;
  }
  return out;
}

// Command and option lines: "  NAME  what it does", with the text going on
// in more deeply indented lines.
struct Entry {
  std::string tag, text;
};

bool IsEntry(const std::string& line) {
  const std::string t = Trim(line);
  return !Starts(line, "   ") && (Starts(t, "-") || Starts(t, "xkvpic "));
}

std::vector<Entry> Entries(const HelpParagraph& p) {
  std::vector<Entry> out;
  for (const std::string& line : p.lines) {
    if (!IsEntry(line) && !out.empty()) {
      out.back().text += (out.back().text.empty() ? "" : " ") + Trim(line);
      continue;
    }
    const std::string t = Trim(line);
    const std::size_t gap = t.find("  ");
    out.push_back({t.substr(0, gap), gap == std::string::npos ? "" : Trim(t.substr(gap))});
  }
  return out;
}

std::string Joined(const HelpParagraph& p) {
  std::string s = p.head;
  for (const std::string& l : p.lines) s += " " + Trim(l);
  return s;
}

// One block of the method reference, in the page's METHODS section.
void WriteBlock(std::ostream& o, const Block& b) {
  switch (b.kind) {
    case Block::Heading:
      o << ".SS " << Troff(b.text, false) << "\n";
      break;
    case Block::Paragraph:
      o << ".PP\n" << Line(TroffSpans(b.text));
      break;
    case Block::Code: {
      o << ".PP\n.RS\n.nf\n";
      std::istringstream in(b.text);
      std::string l;
      while (std::getline(in, l)) o << Line(Troff(l, true));
      o << ".fi\n.RE\n";
      break;
    }
    case Block::Table: {
      const std::vector<std::string>& head = b.rows.front();
      for (std::size_t r = 1; r < b.rows.size(); ++r) {
        std::string member, declaration, usage, what;
        for (std::size_t c = 0; c < head.size() && c < b.rows[r].size(); ++c) {
          const std::string& cell = b.rows[r][c];
          if (head[c] == "Member") member = "\\fI" + Troff(cell, false) + "\\fR ";
          if (head[c] == "Declaration") declaration = TroffSpans(cell);
          if (head[c] == "REALbasic") usage = TroffSpans(cell);
          if (head[c] == "What it does") what = TroffSpans(cell);
        }
        o << ".TP\n"
          << Line(member + declaration) << Line(what) << ".br\n"
          << Line("REALbasic: " + usage);
      }
      break;
    }
  }
}

}  // namespace

std::string ManPage(const std::string& help) {
  std::vector<HelpParagraph> paragraphs = HelpParagraphs(help);
  std::ostringstream synopsis, commands, description, options, status;
  std::string name = paragraphs.empty() ? "" : paragraphs.front().head;
  if (Starts(name, "xkvpic: ")) name = name.substr(8);
  if (Ends(name, ".")) name.pop_back();
  for (std::size_t i = 1; i < paragraphs.size(); ++i) {
    const HelpParagraph& p = paragraphs[i];
    const bool entries = !p.lines.empty() && IsEntry(p.lines.front());
    if (p.head == "Usage:" && entries) {
      for (const Entry& e : Entries(p)) {
        synopsis << Line(Synopsis(e.tag)) << ".br\n";
        if (!e.text.empty())
          commands << ".TP\n" << Line(Synopsis(e.tag)) << Line(Troff(e.text, false));
      }
    } else if (entries) {
      options << ".SS " << Troff(p.head.substr(0, p.head.size() - 1), false) << "\n";
      for (const Entry& e : Entries(p))
        options << ".TP\n" << Line(Synopsis(e.tag)) << Line(Troff(e.text, false));
    } else if (Starts(p.head, "Exit status:")) {
      status << Line(Troff(Trim(Joined(p).substr(12)), false));
    } else if (Ends(p.head, ":") && !p.lines.empty()) {
      description << ".PP\n" << Line(Troff(p.head, false)) << ".RS\n.nf\n";
      for (const std::string& l : p.lines) description << Line(Troff(Trim(l), true));
      description << ".fi\n.RE\n";
    } else {
      description << ".PP\n" << Line(Troff(Joined(p), false));
    }
  }

  std::ostringstream o;
  o << ".TH XKVPIC 1 \"\" \"xkvpic " << XKV_VERSION << "\" \"User Commands\"\n"
    << ".SH NAME\nxkvpic \\- " << Troff(name, false) << "\n"
    << ".SH SYNOPSIS\n"
    << synopsis.str() << ".SH DESCRIPTION\n"
    << description.str() << ".SH COMMANDS\n"
    << commands.str() << ".SH OPTIONS\n"
    << options.str();
  if (!status.str().empty()) o << ".SH EXIT STATUS\n" << status.str();
  o << ".SH METHODS\n"
    << "The methods and classes that the plugin registers, as REALbasic code calls them; "
       "a step of\n.B xkvpic run\ncalls them by the same names.\n";
  for (const Block& b : ReferenceBlocks()) WriteBlock(o, b);
  o << ".SH SEE ALSO\n"
    << "The README, installed as\n.IR /usr/share/doc/xkvpic/README.md ,\n"
    << "with examples of every family of methods.\n";
  return o.str();
}

std::string ReferenceHtml() {
  std::ostringstream o;
  const std::string title = std::string("xkvpic ") + XKV_VERSION + ": the REALbasic reference";
  o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
    << "</title>\n<style>\n"
    << "body { font-family: sans-serif; margin: 2em; max-width: 80em; }\n"
    << "table { border-collapse: collapse; margin-bottom: 1em; }\n"
    << "th, td { border: 1px solid #bbb; padding: 0.3em 0.5em; text-align: left; "
       "vertical-align: top; }\n"
    << "code, pre { font-family: monospace; }\n"
    << "pre { background: #f4f4f4; padding: 0.5em; }\n"
    << "</style>\n</head>\n<body>\n<h1>" << title << "</h1>\n"
    << "<p>The methods and classes that <code>xkvpic.dll</code> adds to REALbasic on 32-bit "
       "Windows: each with its declaration, a line of REALbasic that uses it and what it "
       "does.</p>\n";
  for (const Block& b : ReferenceBlocks()) {
    switch (b.kind) {
      case Block::Heading:
        o << "<h2>" << MarkupEscaped(b.text) << "</h2>\n";
        break;
      case Block::Paragraph:
        o << "<p>" << HtmlSpans(b.text) << "</p>\n";
        break;
      case Block::Code:
        o << "<pre>" << MarkupEscaped(b.text) << "</pre>\n";
        break;
      case Block::Table:
        o << "<table>\n";
        for (std::size_t r = 0; r < b.rows.size(); ++r) {
          const char* cell = r == 0 ? "th" : "td";
          o << "<tr>";
          for (const std::string& c : b.rows[r])
            o << "<" << cell << ">" << HtmlSpans(c) << "</" << cell << ">";
          o << "</tr>\n";
        }
        o << "</table>\n";
        break;
    }
  }
  o << "</body>\n</html>\n";
  return o.str();
}

int ManPageCommand(const std::vector<std::string>& args, const std::string& help) {
  bool html = false;
  std::string file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--html")
      html = true;
    else if (file.empty() && !Starts(args[i], "-"))
      file = args[i];
    else
      UsageError("manpage takes --html and one output file at most, not \"" + args[i] + "\"");
  }
  const std::string page = html ? ReferenceHtml() : ManPage(help);
  if (file.empty())
    std::cout << page;
  else
    WriteFileAtomically(file, page);
  return 0;
}

}  // namespace xkvcli
