#include "host/declaration.h"

#include <cctype>

namespace xkvhost {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// "as Type" at the end of a word list, starting at index i.
bool ParseAsType(const std::vector<std::string>& w, std::size_t i, ParamType& t,
                 std::string* error) {
  if (w.size() != i + 2 || Lower(w[i]) != "as") return Fail(error, "expected 'as Type'");
  auto type = ParseType(w[i + 1]);
  if (!type) return Fail(error, "unknown type '" + w[i + 1] + "'");
  t = *type;
  return true;
}

}  // namespace

std::optional<ParamType> ParseType(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "integer") return ParamType::Integer;
  if (w == "double") return ParamType::Double;
  if (w == "boolean") return ParamType::Boolean;
  if (w == "color") return ParamType::Color;
  if (w == "picture") return ParamType::Picture;
  if (w == "string") return ParamType::String;
  if (w == "memoryblock") return ParamType::MemoryBlock;
  if (w == "object") return ParamType::Object;
  return std::nullopt;
}

const char* TypeName(ParamType t) {
  switch (t) {
    case ParamType::None:
      return "";
    case ParamType::Integer:
      return "integer";
    case ParamType::Double:
      return "double";
    case ParamType::Boolean:
      return "boolean";
    case ParamType::Color:
      return "color";
    case ParamType::Picture:
      return "picture";
    case ParamType::String:
      return "string";
    case ParamType::MemoryBlock:
      return "memoryblock";
    case ParamType::Object:
      return "object";
  }
  return "";
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool IsObjectType(ParamType t) {
  return t == ParamType::Picture || t == ParamType::String || t == ParamType::MemoryBlock ||
         t == ParamType::Object;
}

std::optional<Declaration> ParseDeclaration(const std::string& text, std::string* error) {
  Declaration d;
  d.text = text;
  const std::size_t open = text.find('(');
  std::string head = Trim(open == std::string::npos ? text : text.substr(0, open));
  std::string tail;
  if (open != std::string::npos) {
    const std::size_t close = text.find(')', open);
    if (close == std::string::npos || text.find('(', open + 1) < close) {
      Fail(error, "unbalanced parentheses");
      return std::nullopt;
    }
    std::string inner = text.substr(open + 1, close - open - 1);
    tail = Trim(text.substr(close + 1));
    if (!Trim(inner).empty()) {
      std::size_t start = 0;
      while (true) {
        std::size_t comma = inner.find(',', start);
        std::vector<std::string> w = SplitWords(inner.substr(start, comma - start));
        Param p;
        std::size_t i = 0;
        if (!w.empty() && Lower(w[0]) == "byref")
          p.byref = true, i = 1;
        else if (!w.empty() && Lower(w[0]) == "byval")
          i = 1;
        if (w.size() <= i || !IsIdentifier(w[i])) {
          Fail(error, "parameter without a name");
          return std::nullopt;
        }
        p.name = w[i];
        if (!ParseAsType(w, i + 1, p.type, error)) return std::nullopt;
        d.params.push_back(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    if (!head.empty() && head.find(' ') != std::string::npos) {
      Fail(error, "space in the method name");
      return std::nullopt;
    }
    d.name = head;
  } else {
    std::vector<std::string> w = SplitWords(head);
    if (w.empty()) {
      Fail(error, "empty declaration");
      return std::nullopt;
    }
    d.name = w[0];
    // head is trimmed, so the name is its start; the rest is "as Type". (A
    // search for the second word would find "as" inside "HasMaskXKV".)
    if (w.size() > 1) tail = head.substr(w[0].size());
  }
  if (!IsIdentifier(d.name)) {
    Fail(error, "bad method name '" + d.name + "'");
    return std::nullopt;
  }
  if (!tail.empty()) {
    std::vector<std::string> w = SplitWords(tail);
    if (!ParseAsType(w, 0, d.result, error)) return std::nullopt;
  }
  return d;
}

}  // namespace xkvhost
