/*
 * Turns the text of a registered method into a Declaration and maps type words to ParamType and
 * back. ParseDeclaration cuts the text at its parentheses, splits the inside at commas, and passes
 * the "as Type" ending of parameters and result alike to ParseAsType, which looks the word up in
 * one constant table. The first problem found ends the parse with a reason and no Declaration.
 */
#include "host/declaration.h"

#include <string_view>

#include "base/text.h"

namespace xkvhost {
namespace {

using xkv::base::IsIdentifier;
using xkv::base::SameText;
using xkv::base::Trim;
using Words = std::vector<std::string_view>;

constexpr std::string_view kBlanks = " \t";  // a declaration's blanks: spaces and tabs

// The words of a part of a declaration (views into `text`).
Words WordsOf(std::string_view text) {
  // The views point into the caller's text, which must outlive them; callers therefore keep each
  // part in a named string.
  Words w;
  xkv::base::SplitWords(text, w);
  return w;
}

// Returns false so that a step can report and give up in one statement; a null error drops the
// reason.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// "as Type" at the end of a word list, starting at index i.
bool ParseAsType(const Words& w, std::size_t i, ParamType& t, std::string* error) {
  // The size must match exactly, so missing and surplus words both fail: in "byref a as Integer" i
  // is 2 and the list has 4 words.
  if (w.size() != i + 2 || !SameText(w[i], "as")) return Fail(error, "expected 'as Type'");
  const std::string word(w[i + 1]);
  auto type = ParseType(word);
  if (!type) return Fail(error, "unknown type '" + word + "'");
  t = *type;
  return true;
}

}  // namespace

namespace {

// Each type's name as declarations write it in lower case, and as REALbasic
// code spells it.
struct TypeNames {
  ParamType type;
  const char* lower;
  const char* capitalised;
};
// None must stay first: NamesOf falls back to the first row for a type that has none.
constexpr TypeNames kTypeNames[] = {
    {ParamType::None, "", ""},
    {ParamType::Integer, "integer", "Integer"},
    {ParamType::Double, "double", "Double"},
    {ParamType::Boolean, "boolean", "Boolean"},
    {ParamType::Color, "color", "Color"},
    {ParamType::Picture, "picture", "Picture"},
    {ParamType::String, "string", "String"},
    {ParamType::MemoryBlock, "memoryblock", "MemoryBlock"},
    {ParamType::Object, "object", "Object"},
};

const TypeNames& NamesOf(ParamType t) {
  for (const TypeNames& n : kTypeNames)
    if (n.type == t) return n;
  return kTypeNames[0];
}

}  // namespace

std::optional<ParamType> ParseType(const std::string& word) {
  // None is skipped so that an empty word cannot match its empty name.
  for (const TypeNames& n : kTypeNames)
    if (n.type != ParamType::None && SameText(word, n.lower)) return n.type;
  return std::nullopt;
}

const char* TypeName(ParamType t) { return NamesOf(t).lower; }
const char* CapitalisedTypeName(ParamType t) { return NamesOf(t).capitalised; }

bool IsObjectType(ParamType t) {
  return t == ParamType::Picture || t == ParamType::String || t == ParamType::MemoryBlock ||
         t == ParamType::Object;
}

std::optional<Declaration> ParseDeclaration(const std::string& text, std::string* error) {
  Declaration d;
  d.text = text;
  const std::size_t open = text.find('(');
  std::string head = Trim(open == std::string::npos ? text : text.substr(0, open), kBlanks);
  std::string tail;
  if (open != std::string::npos) {
    const std::size_t close = text.find(')', open);
    // A second '(' before the first ')' means nesting. With no second one, find gives npos, the
    // largest value, and the test passes.
    if (close == std::string::npos || text.find('(', open + 1) < close) {
      Fail(error, "unbalanced parentheses");
      return std::nullopt;
    }
    std::string inner = text.substr(open + 1, close - open - 1);
    tail = Trim(text.substr(close + 1), kBlanks);
    // "Name()" has no parameters, but a trailing comma leaves an empty last part, which fails
    // below.
    if (!Trim(inner, kBlanks).empty()) {
      std::size_t start = 0;
      while (true) {
        std::size_t comma = inner.find(',', start);
        // At the last parameter comma is npos; the huge count is cut to the end of the string by
        // substr.
        const std::string part = inner.substr(start, comma - start);
        const Words w = WordsOf(part);
        Param p;
        std::size_t i = 0;
        if (!w.empty() && SameText(w[0], "byref"))
          p.byref = true, i = 1;
        else if (!w.empty() && SameText(w[0], "byval"))
          i = 1;
        // Also catches an empty part and a lone "byref", where no word is left at i.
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
    const Words w = WordsOf(head);
    if (w.empty()) {
      Fail(error, "empty declaration");
      return std::nullopt;
    }
    d.name = w[0];
    // head is trimmed, so the name is its start; the rest is "as Type". (A
    // search for the second word would find "as" inside "HasMaskXKV".)
    if (w.size() > 1) tail = head.substr(w[0].size());
  }
  // Both forms meet here; an empty name before '(' passes the space test and is left to this one.
  if (!IsIdentifier(d.name)) {
    Fail(error, "bad method name '" + d.name + "'");
    return std::nullopt;
  }
  // Without a tail the result stays None, which call.cpp treats as a function returning nothing.
  if (!tail.empty()) {
    const Words w = WordsOf(tail);
    if (!ParseAsType(w, 0, d.result, error)) return std::nullopt;
  }
  return d;
}

}  // namespace xkvhost
