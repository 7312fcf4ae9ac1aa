/*
 * Turns the words of a command line into Step records by scanning the text alone, with no
 * knowledge of which names exist. ParseSteps numbers the words and hands each to ParseStep, which
 * cuts out the name, the parenthesised elements and the assigned value, and passes each single
 * value to ParseLiteral. The scanners for brackets and commas share one rule: inside double
 * quotes, brackets and commas are plain text. Errors leave as usage CliErrors; those from
 * ParseLiteral know no step, so the step parsers catch them and throw them again behind the step's
 * label.
 */
#include "cli/session/step.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/text.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

using xkv::base::IsIdentifierChar;
using xkv::base::IsIdentifierStart;
using xkv::base::Trim;

// Line ends count as blanks when a value or step is trimmed, but the gaps before '(' and '='
// inside a step may hold just spaces and tabs.
constexpr std::string_view kBlanks = " \t\r\n";

// Digits of the given base, at most 32 bits of value (as REALbasic's &h).
bool ParseRadix(const std::string& digits, int base, std::int64_t& out) {
  // 32 digits is what a full binary number needs. The limit counts leading zeros too, so a longer
  // string fails even if its value is small.
  if (digits.empty() || digits.size() > 32) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot overflow.
    if (v > 0xFFFFFFFFu) return false;
  }
  // The top bit becomes the sign: &hFFFFFFFF gives -1, while &h7FFFFFFF gives 2147483647. A colour
  // has six digits and so stays positive.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

// Whether the whole of s has the form of a number: a sign, digits with an optional point, an
// optional exponent. A point or an exponent makes it real, so "5", "5." and "1e3" give integer,
// real, real. isReal means something only when the result is true, as it may be set before the
// scan fails.
bool IsNumber(const std::string& s, bool& isReal) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0, frac = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  isReal = false;
  if (i < s.size() && s[i] == '.') {
    isReal = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." and "-" do not.
  if (digits + frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    isReal = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // "1e" is no number, so ParseLiteral takes it as a word rather than failing.
    if (!exp) return false;
  }
  return i == s.size();
}

[[noreturn]] void Bad(int index, const std::string& text, const std::string& why) {
  UsageError(StepLabel(index, text) + why);
}

// Splits the inside of parentheses at commas outside quotes and nested
// parentheses.
std::vector<std::string> SplitArguments(const std::string& inner, int index,
                                        const std::string& text) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (char c : inner) {
    if (quoted) {
      cur += c;
      if (c == '"') quoted = false;  // "" reopens at the next quote
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) Bad(index, text, "unbalanced ')'");
    } else if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (quoted) Bad(index, text, "unterminated string");
  if (depth != 0) Bad(index, text, "missing ')'");
  // The last part is added even when empty, so "1," gives two parts and the callers can report the
  // empty argument.
  parts.push_back(cur);
  return parts;
}

// The position of the ')' that closes the '(' at open, or npos.
std::size_t Closing(const std::string& s, std::size_t open) {
  // The scan starts on the '(' itself, which brings the depth to 1. A quote that is never closed
  // hides every later ')', so such a step is reported as a missing ')'.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// Reads the arguments of a key, as in Name(args)=value. Blank text is an empty list, but a blank
// between commas is an error.
std::vector<Literal> ParseArgumentList(const std::string& inner, int index,
                                       const std::string& text) {
  std::vector<Literal> out;
  if (Trim(inner, kBlanks).empty()) return out;
  for (const std::string& part : SplitArguments(inner, index, text)) {
    if (Trim(part, kBlanks).empty()) Bad(index, text, "empty argument");
    try {
      out.push_back(ParseLiteral(part));
    } catch (const CliError& e) {
      Bad(index, text, e.what());
    }
  }
  return out;
}

// How many '(' outside quotes the text leaves open.
int OpenParentheses(const std::string& s) {
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    // A doubled quote flips the state twice and so leaves it as it was, which agrees with the
    // other scanners.
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
  }
  return depth;
}

#if defined(_WIN32)
constexpr char kShellQuote = '"';  // cmd.exe knows no single quotes
#else
constexpr char kShellQuote = '\'';
#endif

}  // namespace

std::vector<Step> ParseSteps(const std::vector<std::string>& words, int firstIndex) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const int index = firstIndex + static_cast<int>(i);
    // The last word is left to ParseStep, which reports its missing ')' itself: with no words
    // after it, there is nothing to join.
    if (i + 1 < words.size() && OpenParentheses(words[i]) > 0) {
      std::string whole = words[i];
      // Joins words until the brackets balance or the words run out: "Foo(1," and "2)" are shown
      // as "Foo(1, 2)".
      for (std::size_t j = i + 1; j < words.size() && OpenParentheses(whole) > 0; ++j)
        whole += " " + words[j];
      Bad(index, words[i],
          "missing ')': the shell split the step at its spaces; quote it whole, as " +
              std::string(1, kShellQuote) + Excerpt(whole) + kShellQuote);
    }
    steps.push_back(ParseStep(words[i], index));
  }
  return steps;
}

std::string StepLabel(int index, const std::string& source) {
  return "step " + std::to_string(index) + " \"" + Excerpt(source) + "\": ";
}

std::string QuoteString(const std::string& text) {
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

namespace {

// A quoted string, "" standing for one quote inside.
void ParseQuoted(const std::string& s, Literal& l) {
  std::string text;
  std::size_t i = 1;
  bool closed = false;
  while (i < s.size()) {
    if (s[i] == '"') {
      // The pair must be tested before the closing quote, or "a""b" would end after the a. A lone
      // "" reaches the end of the text here and is the empty string.
      if (i + 1 < s.size() && s[i + 1] == '"') {
        text += '"';
        i += 2;
        continue;
      }
      closed = true;
      ++i;
      break;
    }
    text += s[i++];
  }
  if (!closed) UsageError("unterminated string " + Excerpt(s));
  if (i != s.size()) UsageError("text after the closing quote of " + Excerpt(s));
  l.kind = Literal::Kind::String;
  l.text = text;
}

// &cRRGGBB, &hFF, &o17, &b101; false for another word that starts with &.
bool ParseAmpersand(const std::string& s, Literal& l) {
  const char k = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
  const std::string digits = s.substr(2);
  if (k == 'c') {
    std::int64_t v = 0;
    // Exactly six digits are needed, since ParseRadix alone would also take a shorter or longer
    // run.
    if (digits.size() != 6 || !ParseRadix(digits, 16, v))
      UsageError("bad colour " + Excerpt(s) + " (write &cRRGGBB)");
    l.kind = Literal::Kind::Color;
    l.integer = v;
    return true;
  }
  const int base = k == 'h' ? 16 : k == 'o' ? 8 : k == 'b' ? 2 : 0;
  // An unknown letter after & is no error: the caller goes on and ends up with a word. A known
  // letter with bad digits does fail.
  if (!base) return false;
  if (!ParseRadix(digits, base, l.integer))
    UsageError("bad " +
               std::string(base == 16  ? "hex"
                           : base == 8 ? "octal"
                                       : "binary") +
               " number " + Excerpt(s) + " (at most 32 bits)");
  l.kind = Literal::Kind::Integer;
  l.hexForm = true;
  return true;
}

// A decimal integer or real number (IsNumber says it has the form of one).
void ParseDecimal(const std::string& s, bool isReal, Literal& l) {
  // std::from_chars takes a leading '-' but not a '+', so the '+' is stepped over.
  const char* b = s.c_str() + (s[0] == '+');
  if (isReal) {
    l.kind = Literal::Kind::Double;
    auto [end, ec] = std::from_chars(b, s.c_str() + s.size(), l.real);
    if (ec != std::errc() || end != s.c_str() + s.size() || !std::isfinite(l.real))
      UsageError("number out of range: " + Excerpt(s));
    return;
  }
  l.kind = Literal::Kind::Integer;
  // Decimal integers may use the full 64-bit range; the 32-bit wrap applies to the & forms alone.
  auto [end, ec] = std::from_chars(b, s.c_str() + s.size(), l.integer);
  if (ec != std::errc() || end != s.c_str() + s.size())
    UsageError("integer out of range: " + Excerpt(s));
}

}  // namespace

// The order of the tests decides the kind: quotes first, then @, the keywords in any letter case,
// & forms, numbers, and a word for what is left. A file named true must therefore be written in
// quotes or with a folder to be taken as text.
Literal ParseLiteral(const std::string& raw) {
  Literal l;
  const std::string s = Trim(raw, kBlanks);
  l.source = s;
  if (s.empty()) UsageError("empty value");
  if (s[0] == '"') {
    ParseQuoted(s, l);
    return l;
  }
  if (s == "@") {
    l.kind = Literal::Kind::Current;
    return l;
  }
  const std::string low = xkv::base::Lower(s);
  if (low == "nil") {
    l.kind = Literal::Kind::Nil;
    return l;
  }
  if (low == "true" || low == "false") {
    l.kind = Literal::Kind::Boolean;
    l.integer = low == "true";
    return l;
  }
  if (s[0] == '&' && s.size() >= 2 && ParseAmpersand(s, l)) return l;
  bool isReal = false;
  if (IsNumber(s, isReal)) {
    ParseDecimal(s, isReal, l);
    return l;
  }
  l.kind = Literal::Kind::Word;
  l.text = s;
  return l;
}

Step ParseStep(const std::string& raw, int index) {
  Step step;
  step.index = index;
  const std::string text = Trim(raw, kBlanks);
  step.source = text;
  std::size_t i = 0;
  while (i < text.size() && IsIdentifierChar(text[i])) ++i;
  step.name = text.substr(0, i);
  // The scan accepts any run of identifier characters, so whether that run is a proper name is
  // checked afterwards.
  if (!xkv::base::IsIdentifier(step.name))
    Bad(index, text, "a step starts with a method or class name");
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '(') {
    const std::size_t close = Closing(text, i);
    if (close == std::string::npos) Bad(index, text, "missing ')'");
    // Keeps Name() apart from Name, as both have no elements.
    step.hasParens = true;
    const std::string inner = text.substr(i + 1, close - i - 1);
    if (!Trim(inner, kBlanks).empty()) {
      for (const std::string& part : SplitArguments(inner, index, text)) {
        Element e;
        e.source = Trim(part, kBlanks);
        if (e.source.empty()) Bad(index, text, "empty argument");
        // Name=value or Name(args)=value, where Name is an identifier.
        std::size_t j = 0;
        while (j < e.source.size() && IsIdentifierChar(e.source[j])) ++j;
        std::size_t k = j;
        while (k < e.source.size() && (e.source[k] == ' ' || e.source[k] == '\t')) ++k;
        // Where an '=' would have to stand: straight after the name, or after the ')' when the key
        // has arguments. In "Foo(1, 2)=3" it moves from 3 to 9, leaving "1, 2" as the key's
        // arguments and "3" as the value.
        std::size_t keyEnd = k;
        if (j > 0 && IsIdentifierStart(e.source[0]) && k < e.source.size() && e.source[k] == '(') {
          const std::size_t c = Closing(e.source, k);
          if (c != std::string::npos) {
            std::size_t m = c + 1;
            while (m < e.source.size() && (e.source[m] == ' ' || e.source[m] == '\t')) ++m;
            // Without an '=' here, as in "a(1).png", keyEnd stays on the '(' and the element is
            // read as one plain value.
            if (m < e.source.size() && e.source[m] == '=') {
              e.keyHasArgs = true;
              e.keyArgs = ParseArgumentList(e.source.substr(k + 1, c - k - 1), index, text);
              keyEnd = m;
            }
          }
        }
        // An unquoted path such as a=b.png is split at its '='. Quoted, it starts with no
        // identifier character and stays whole.
        if (j > 0 && IsIdentifierStart(e.source[0]) && keyEnd < e.source.size() &&
            e.source[keyEnd] == '=') {
          e.named = true;
          e.key = e.source.substr(0, j);
          try {
            e.value = ParseLiteral(e.source.substr(keyEnd + 1));
          } catch (const CliError& err) {
            Bad(index, text, err.what());
          }
        } else {
          e.keyHasArgs = false;
          e.keyArgs.clear();
          try {
            e.value = ParseLiteral(e.source);
          } catch (const CliError& err) {
            Bad(index, text, err.what());
          }
        }
        step.elements.push_back(std::move(e));
      }
    }
    i = close + 1;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size()) {
    // After the name or the ')' an assignment is the one thing allowed, so "Foo(1) 2" fails here.
    if (text[i] != '=') Bad(index, text, "unexpected \"" + Excerpt(text.substr(i)) + "\"");
    const std::string value = Trim(text.substr(i + 1), kBlanks);
    if (value.empty()) Bad(index, text, "nothing after '='");
    try {
      // The rest is one value, not a list: commas and spaces in it are not split, and an unquoted
      // "a, b" becomes a single word.
      step.assigned = ParseLiteral(value);
    } catch (const CliError& e) {
      Bad(index, text, e.what());
    }
  }
  return step;
}

}  // namespace xkvcli
