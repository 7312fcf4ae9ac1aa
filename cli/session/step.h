// Steps as written on the command line, in REALbasic call syntax:
//   Name                      Name(arg, ...)            Name(arg, ...)=value
//   ClassName(Prop=value, ..., Method(arg, ...)=value)
// Parsing knows nothing of the catalogue; resolving a step against what the
// plugin registered happens in the session.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xkvcli {

struct Literal {
  enum class Kind {
    Integer,  // decimal, &h hex, &o octal, &b binary
    Double,
    Boolean,
    Color,  // &cRRGGBB
    Nil,
    String,   // "text" with "" for a quote; text holds the contents
    Current,  // @
    Word,     // anything else: a path
  };
  Kind kind = Kind::Word;
  std::int64_t integer = 0;  // Integer (hex forms already wrapped to 32 bits), Color, Boolean
  double real = 0;           // Double
  bool hexForm = false;      // written with &h, &o or &b
  std::string text;          // String contents, Word text
  std::string source;        // as written, trimmed
};

// One element inside the parentheses: a plain argument, or Name=value, or
// Name(args)=value (only class steps use the named forms).
struct Element {
  bool named = false;
  std::string key;          // Name
  bool keyHasArgs = false;  // Name(args)=value
  std::vector<Literal> keyArgs;
  Literal value;
  std::string source;  // the element as written
};

struct Step {
  int index = 0;       // position on the command line, from 1
  std::string source;  // as written
  std::string name;
  bool hasParens = false;
  std::vector<Element> elements;
  std::optional<Literal> assigned;  // Name(args)=value
};

// Throws a usage CliError naming the step (index counts from 1) on bad syntax.
Step ParseStep(const std::string& text, int index);
// Words of the command line as steps, numbered from firstIndex. A step with
// a '(' left open and more words after it was split by the shell at its
// spaces: the error shows it quoted whole.
std::vector<Step> ParseSteps(const std::vector<std::string>& words, int firstIndex);
// One value on its own (also used for the right side of assignments).
Literal ParseLiteral(const std::string& text);

// "step 2 \"Name(...)\": ", which starts every message about a step.
std::string StepLabel(int index, const std::string& source);
// A string literal for the text, as ParseLiteral reads it back: in quotes,
// with "" for a quote.
std::string QuoteString(const std::string& text);

}  // namespace xkvcli
