/*
 * Checks source text in a BASIC dialect line by line and returns the problems found as readable
 * messages. Tokenise cuts a line into tokens, then Checker walks them by recursive descent; its
 * expression methods return the name of a type instead of building a tree. Names are looked up in
 * tables that the constructor fills from a built-in list and the catalogue. An error is thrown as
 * Problem and caught in Check, so a line gives at most one message and checking goes on with the
 * next. Declared variables and open blocks carry over from line to line.
 */
#include "cli/tests/rb_checker.h"

#include <cctype>
#include <set>
#include <stdexcept>

namespace xkvclitest {
namespace {

using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::ParamType;

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A type of its own, so that Check turns just these into messages and lets other exceptions, such
// as a failed allocation, pass through.
struct Problem : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Being noreturn lets functions that return a value end in a call to Fail.
[[noreturn]] void Fail(const std::string& what) { throw Problem(what); }

// Integer and Number stay apart because they become the types Integer and Double. Keywords are
// plain Words, told apart later by their text.
enum class Tok { Word, Number, Integer, Colour, Text, Op, End };
struct Token {
  Tok kind;
  std::string text;
};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Each scanner takes the token that starts at i and returns where it ends.
std::size_t ScanNumber(const std::string& line, std::size_t i, std::vector<Token>& out) {
  std::size_t j = i;
  bool real = false;
  while (j < line.size() && IsDigit(line[j])) ++j;
  if (j < line.size() && line[j] == '.') {
    real = true;
    ++j;
    while (j < line.size() && IsDigit(line[j])) ++j;
  }
  // An exponent counts only if a digit follows the optional sign. For 1.5e3, j stops at the e, k
  // finds the 3 and the token is a Number. For 2e there is no digit, j stays on the e and the word
  // character check below refuses it.
  if (j < line.size() && (line[j] == 'e' || line[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < line.size() && (line[k] == '+' || line[k] == '-')) ++k;
    if (k < line.size() && IsDigit(line[k])) {
      real = true;
      j = k;
      while (j < line.size() && IsDigit(line[j])) ++j;
    }
  }
  if (j < line.size() && IsWordChar(line[j])) Fail("malformed number " + line.substr(i, j - i + 1));
  out.push_back({real ? Tok::Number : Tok::Integer, line.substr(i, j - i)});
  return j;
}

// Takes &h, &o, &b and &c literals; the letter picks the digits allowed. &hFF is an Integer, while
// &b12 stops at the 2 and is malformed.
std::size_t ScanAmpersand(const std::string& line, std::size_t i, std::vector<Token>& out) {
  const char form = i + 1 < line.size() ? static_cast<char>(std::tolower(line[i + 1])) : 0;
  std::string digits = form == 'h' || form == 'c' ? "0123456789abcdef"
                       : form == 'o'              ? "01234567"
                       : form == 'b'              ? "01"
                                                  : "";
  if (digits.empty()) Fail("& without h, o, b or c");
  std::size_t j = i + 2;
  while (j < line.size() &&
         digits.find(static_cast<char>(std::tolower(line[j]))) != std::string::npos)
    ++j;
  // A colour needs exactly six digits: for &cFF0000, j ends at i + 8, and 8 - 2 = 6. The message
  // runs one character past j so that it shows the one that stopped the scan.
  if (j == i + 2 || (j < line.size() && IsWordChar(line[j])) || (form == 'c' && j - i - 2 != 6))
    Fail("malformed literal " + line.substr(i, j - i + 1));
  out.push_back({form == 'c' ? Tok::Colour : Tok::Integer, line.substr(i, j - i)});
  return j;
}

std::size_t ScanString(const std::string& line, std::size_t i, std::vector<Token>& out) {
  std::string text;
  std::size_t j = i + 1;
  for (;; ++j) {
    if (j >= line.size()) Fail("string not closed");
    if (line[j] == '"') {
      // A doubled quote stands for one quote inside the string. The extra step here and the loop's
      // own step together skip both, so "a""b" gives the text a"b without the outer quotes.
      if (j + 1 < line.size() && line[j + 1] == '"') {
        text += '"', ++j;
        continue;
      }
      break;
    }
    text += line[j];
  }
  out.push_back({Tok::Text, text});
  return j + 1;
}

std::size_t ScanOperator(const std::string& line, std::size_t i, std::vector<Token>& out) {
  // The two-character operators come first, since the first match wins; otherwise <= would be read
  // as < and then =.
  static const char* const kOps[] = {"<>", "<=", ">=", "(", ")", ",", ".", "=",
                                     "<",  ">",  "+",  "-", "*", "/", "\\"};
  for (const char* op : kOps) {
    const std::string o = op;
    if (line.compare(i, o.size(), o) == 0) {
      out.push_back({Tok::Op, o});
      return i + o.size();
    }
  }
  Fail(std::string("unexpected character ") + line[i]);
}

// Spaces and tabs separate tokens, and an apostrophe or // ends the line as a comment, so the test
// for // has to come before / can be taken as division. A point directly followed by a digit
// starts a number, not a member access.
std::vector<Token> Tokenise(const std::string& line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\'' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) {
      break;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < line.size() && IsWordChar(line[j])) ++j;
      out.push_back({Tok::Word, line.substr(i, j - i)});
      i = j;
    } else if (IsDigit(c) || (c == '.' && i + 1 < line.size() && IsDigit(line[i + 1]))) {
      i = ScanNumber(line, i, out);
    } else if (c == '&') {
      i = ScanAmpersand(line, i, out);
    } else if (c == '"') {
      i = ScanString(line, i, out);
    } else {
      i = ScanOperator(line, i, out);
    }
  }
  // The list always finishes with End, so it is never empty; Peek depends on that.
  out.push_back({Tok::End, ""});
  return out;
}

// What one overload of a function, method or property takes and gives. For an assignable method,
// result is also the type of the value that can be assigned.
struct Signature {
  std::vector<std::pair<std::string, bool>> params;  // type, byref
  std::string result;                                // "" for none
  bool property = false;
  bool assignable = false;  // a writable property, or a method with a setter
  // Cleared for catalogue entries that can be set but not read; Postfix then accepts them just as
  // the target of an assignment.
  bool readable = true;
};

// In lower case, as IsObject looks them up. A type name not listed here counts as an object, and
// so can be compared with or set to Nil.
const std::set<std::string> kValueTypes = {"integer", "double", "boolean", "color", "string"};

class Checker {
 public:
  Checker(const std::vector<CatalogueEntry>& catalogue,
          const std::map<std::string, std::string>& given) {
    // Both keys are lower case, so lookups ignore case. Adding a name again appends an overload,
    // and Resolve tries them in the order they were added.
    auto add = [&](const std::string& type, const std::string& name, Signature s) {
      members_[Lower(type)][Lower(name)].push_back(std::move(s));
    };
    auto fn = [](std::vector<std::string> params, std::string result) {
      Signature s;
      for (std::string& p : params) s.params.push_back({p, false});
      s.result = std::move(result);
      return s;
    };
    auto prop = [](std::string type, bool writable) {
      Signature s;
      s.result = std::move(type);
      s.property = true;
      s.assignable = writable;
      return s;
    };
    for (const char* t :
         {"Integer", "Double", "Boolean", "Color", "String", "Picture", "MemoryBlock", "Object",
          "Graphics", "FolderItem", "BinaryStream", "TextInputStream"})
      types_[Lower(t)] = t;
    add("Picture", "Graphics", prop("Graphics", false));
    add("Picture", "Width", prop("Integer", false));
    add("Picture", "Height", prop("Integer", false));
    add("MemoryBlock", "Size", prop("Integer", true));
    add("FolderItem", "OpenAsPicture", fn({}, "Picture"));
    add("FolderItem", "OpenAsBinaryFile", fn({"Boolean"}, "BinaryStream"));
    add("FolderItem", "OpenAsTextFile", fn({}, "TextInputStream"));
    add("BinaryStream", "Read", fn({"Integer"}, "String"));
    add("BinaryStream", "ReadDouble", fn({}, "Double"));
    add("BinaryStream", "Length", prop("Integer", true));
    add("BinaryStream", "LittleEndian", prop("Boolean", true));
    add("BinaryStream", "Close", fn({}, ""));
    add("TextInputStream", "ReadLine", fn({}, "String"));
    add("TextInputStream", "EOF", fn({}, "Boolean"));
    add("TextInputStream", "Close", fn({}, ""));
    add("", "GetFolderItem", fn({"String"}, "FolderItem"));
    add("", "Trim", fn({"String"}, "String"));
    add("", "Left", fn({"String", "Integer"}, "String"));
    add("", "InStr", fn({"String", "String"}, "Integer"));
    add("", "ReplaceAll", fn({"String", "String", "String"}, "String"));
    add("", "NthField", fn({"String", "String", "Integer"}, "String"));
    add("", "Val", fn({"String"}, "Double"));
    add("", "Chr", fn({"Integer"}, "String"));

    for (const CatalogueEntry& e : catalogue) {
      if (e.kind == EntryKind::Class) {
        // Only catalogue classes enter classes_, which is what New is checked against; built-in
        // types such as Picture cannot follow New. Members are stored apart from types, so a class
        // entry may come after the entries of its methods.
        types_[Lower(e.className)] = e.className;
        classes_.insert(Lower(e.className));
        continue;
      }
      Signature s;
      for (const xkvhost::Param& p : e.decl.params)
        s.params.push_back({xkvhost::CapitalisedTypeName(p.type), p.byref});
      s.result =
          e.decl.result == ParamType::None ? "" : xkvhost::CapitalisedTypeName(e.decl.result);
      // Either a setter function or a standard setter makes the entry assignable.
      s.assignable = e.setter != nullptr || e.standardSetter;
      switch (e.kind) {
        case EntryKind::Property:
          s.property = true;
          s.readable = e.function != nullptr || e.standardGetter;
          add(e.className, e.decl.name, s);
          break;
        case EntryKind::ClassMethod:
          s.readable = e.function != nullptr;
          add(e.className, e.decl.name, s);
          break;
        case EntryKind::PictureMethod:
          s.readable = e.function != nullptr;
          add("Picture", e.decl.name, s);
          break;
        case EntryKind::GraphicsMethod:
          add("Graphics", e.decl.name, s);
          break;
        // The remaining kinds become global functions, kept under the empty owner name.
        default:
          add("", e.decl.name, s);
      }
    }
    // The types are stored as given, so they must be spelt as in types_: Numeric and other tests
    // compare with "Integer" or "Double" exactly.
    for (const auto& [name, type] : given) vars_[Lower(name)] = type;
  }

  // Meant for one call per Checker, as vars_ and blocks_ are not reset. Empty code counts as one
  // blank line, because the loop also runs when start equals the size. A Dim that fails leaves its
  // name undeclared, so later lines using it are reported too.
  std::vector<std::string> Check(const std::string& code) {
    std::vector<std::string> problems;
    std::size_t start = 0;
    int number = 0;
    while (start <= code.size()) {
      std::size_t end = code.find('\n', start);
      if (end == std::string::npos) end = code.size();
      ++number;
      try {
        toks_ = Tokenise(code.substr(start, end - start));
        at_ = 0;
        if (Peek().kind != Tok::End) Statement(true);
      } catch (const Problem& p) {
        problems.push_back("line " + std::to_string(number) + ": " + p.what() + ": " +
                           code.substr(start, end - start));
      }
      start = end + 1;
    }
    // Whatever is still open follows the line messages, outermost block first.
    for (const std::string& b : blocks_) problems.push_back("the " + b + " block is not closed");
    return problems;
  }

 private:
  const Token& Peek(std::size_t ahead = 0) const {
    // Looking past the end gives the End token, so callers can look ahead or step beyond the last
    // token without a bounds check.
    return toks_[std::min(at_ + ahead, toks_.size() - 1)];
  }
  bool IsWord(const std::string& w, std::size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::Word && Lower(Peek(ahead).text) == Lower(w);
  }
  bool IsOp(const std::string& o) const { return Peek().kind == Tok::Op && Peek().text == o; }
  // The first character decides the kind: a letter means a word, matched without regard to case,
  // anything else an operator. The position moves only on a match, and what must not be empty.
  void Expect(const std::string& what) {
    const bool word = std::isalpha(static_cast<unsigned char>(what[0]));
    if (word ? !IsWord(what) : !IsOp(what))
      Fail("expected " + what + " at " + (Peek().text.empty() ? "the end" : Peek().text));
    ++at_;
  }
  void ExpectEnd() {
    if (Peek().kind != Tok::End) Fail("unexpected " + Peek().text);
  }
  std::string Name() {
    if (Peek().kind != Tok::Word) Fail("expected a name at " + Peek().text);
    return toks_[at_++].text;
  }
  // Returns the spelling from types_, not the one in the code, so INTEGER becomes Integer and
  // exact comparisons elsewhere hold.
  std::string Type() {
    const std::string t = Name();
    const auto it = types_.find(Lower(t));
    if (it == types_.end()) Fail("unknown type " + t);
    return it->second;
  }
  bool IsObject(const std::string& t) const { return !kValueTypes.count(Lower(t)); }
  static bool Numeric(const std::string& t) { return t == "Integer" || t == "Double"; }

  // Whether a value of type `from` can go where `to` is wanted.
  bool Fits(const std::string& to, const std::string& from, bool assignment) const {
    // An empty type is a call that returns nothing, which fits nowhere. An Integer widens to
    // Double but not the reverse, Nil goes to any object type, and a String goes to a MemoryBlock
    // in an assignment but not as an argument.
    if (from.empty()) return false;
    if (Lower(to) == Lower(from)) return true;
    if (to == "Double" && from == "Integer") return true;
    if (from == "Nil") return IsObject(to);
    if (to == "Object") return IsObject(from);
    return assignment && to == "MemoryBlock" && from == "String";
  }

  // Dim NAME As [New] TYPE [= VALUE]
  void DimStatement() {
    const std::string name = Name();
    Expect("As");
    const bool made = IsWord("New");
    if (made) ++at_;
    const std::string type = Type();
    if (made && !classes_.count(Lower(type))) Fail("New " + type + ": not a class of the plugin");
    if (types_.count(Lower(name)) || members_[""].count(Lower(name)) || Keyword(name))
      Fail(name + " is a reserved word, type or function");
    // There is one scope for the whole code: a name declared inside a block stays declared after
    // it, and names given by the caller count as declared.
    if (vars_.count(Lower(name)))
      Fail(name + " is declared again (as " + type + ", before as " + vars_[Lower(name)] + ")");
    // After New no value may follow, so an = is left for ExpectEnd to refuse.
    if (!made && IsOp("=")) {
      ++at_;
      const std::string value = Expression();
      if (!Fits(type, value, true)) Fail("a " + value + " assigned to " + name + " As " + type);
    }
    ExpectEnd();
    // Registered last, so the initial value cannot use the new name: Dim n As Integer = n reports
    // n as not declared.
    vars_[Lower(name)] = type;
  }

  // For NAME = START To END
  void ForStatement() {
    const std::string name = Name();
    const auto it = vars_.find(Lower(name));
    if (it == vars_.end()) Fail(name + " is not declared");
    if (it->second != "Integer") Fail("the loop variable " + name + " is a " + it->second);
    Expect("=");
    Number("the start");
    Expect("To");
    Number("the end");
    ExpectEnd();
    // Pushed once the whole line has passed. A For line with an error opens no block, so its Next
    // is reported as well.
    blocks_.push_back("For");
  }

  // Handles one statement from the current token to the end of the line. The keywords are tried
  // first; what is left must be an assignment or a call.
  void Statement(bool top) {
    if (IsWord("Dim")) {
      ++at_;
      DimStatement();
      return;
    }
    if (IsWord("If")) {
      ++at_;
      Condition("If");
      Expect("Then");
      // With nothing after Then, a block opens that needs End If. Otherwise the rest of the line
      // is the body, checked by a nested call, and no block is opened.
      if (Peek().kind == Tok::End) {
        blocks_.push_back("If");
      } else {
        Statement(false);
      }
      return;
    }
    if (IsWord("End") && IsWord("If", 1)) {
      at_ += 2;
      // The block is closed before the rest of the line is checked, so stray text after End If
      // gives one message and does not leave the block open as well.
      Close("If");
      ExpectEnd();
      return;
    }
    if (IsWord("For")) {
      ++at_;
      ForStatement();
      return;
    }
    if (IsWord("Next") || IsWord("Wend")) {
      // The word picks the block, so it has to be read before the position moves on.
      Close(IsWord("Next") ? "For" : "While");
      ++at_;
      ExpectEnd();
      return;
    }
    if (IsWord("While")) {
      ++at_;
      Condition("While");
      ExpectEnd();
      blocks_.push_back("While");
      return;
    }
    (void)top;
    // An assignment or a call.
    const Value target = Postfix(true);
    // The first = at this level assigns; a later one is read by Expression as a comparison. In b =
    // x = y, b receives the Boolean result of x = y.
    if (IsOp("=")) {
      ++at_;
      if (!target.assignable) Fail(target.what + " cannot be assigned to");
      const std::string value = Expression();
      ExpectEnd();
      if (!Fits(target.type, value, true))
        Fail("a " + value + " assigned to " + target.what + " (" + target.type + ")");
      return;
    }
    // A statement without = must be a call that returns nothing. Reading a property is refused,
    // and so is a call whose result would be lost.
    ExpectEnd();
    if (!target.call) Fail(target.what + " is not a statement");
    if (!target.type.empty())
      Fail("the " + target.type + " that " + target.what + " returns is thrown away");
  }

  static bool Keyword(const std::string& w) {
    static const std::set<std::string> k = {"dim", "as",  "new",  "if",    "then",  "else", "end",
                                            "for", "to",  "next", "while", "wend",  "and",  "or",
                                            "not", "mod", "nil",  "true",  "false", "me",   "self"};
    return k.count(Lower(w)) != 0;
  }
  // Only the innermost block can be closed: Next inside an open If fails and leaves both blocks
  // open.
  void Close(const std::string& block) {
    if (blocks_.empty() || blocks_.back() != block) Fail("no " + block + " to close");
    blocks_.pop_back();
  }
  void Condition(const std::string& what) {
    const std::string t = Expression();
    if (t != "Boolean") Fail(what + " takes a Boolean, not a " + t);
  }
  void Number(const std::string& what) {
    const std::string t = Expression();
    if (t != "Integer") Fail(what + " of the loop is a " + t);
  }

  // What Postfix found: its type, how to name it in messages and how it may be used.
  struct Value {
    std::string type;  // "" for a call that returns nothing
    std::string what;
    bool assignable = false;
    bool call = false;
    bool variable = false;
  };

  // Loosest binding first: Or, And, Not, Compare, Sum, Product, Unary, Postfix. Each level reads
  // its operands through the next, so Not a = b means Not (a = b).
  std::string Expression() { return Or(); }
  std::string Or() {
    std::string l = And();
    while (IsWord("Or")) {
      ++at_;
      const std::string r = And();
      if (l != "Boolean" || r != "Boolean") Fail("Or of " + l + " and " + r);
    }
    return l;
  }
  std::string And() {
    std::string l = Not();
    while (IsWord("And")) {
      ++at_;
      const std::string r = Not();
      if (l != "Boolean" || r != "Boolean") Fail("And of " + l + " and " + r);
    }
    return l;
  }
  std::string Not() {
    if (IsWord("Not")) {
      ++at_;
      const std::string t = Not();
      if (t != "Boolean") Fail("Not of a " + t);
      return t;
    }
    return Compare();
  }
  std::string Compare() {
    std::string l = Sum();
    for (const char* op : {"=", "<>", "<", ">", "<=", ">="}) {
      if (!IsOp(op)) continue;
      ++at_;
      const std::string r = Sum();
      // Allowed are two numbers of either type, two values of the same type, or an object with Nil
      // on its right. One comparison is taken per call, so in a < b < c the second < is left over
      // and refused by the caller.
      if (!(Numeric(l) && Numeric(r)) && !(l == r && !l.empty()) && !(r == "Nil" && IsObject(l)))
        Fail(std::string("comparing a ") + l + " with a " + r);
      return "Boolean";
    }
    return l;
  }
  std::string Sum() {
    std::string l = Product();
    while (IsOp("+") || IsOp("-")) {
      const bool plus = IsOp("+");
      ++at_;
      const std::string r = Product();
      // Joining two strings leaves l as String, so a chain of + goes on. A String and a number
      // cannot be added.
      if (plus && l == "String" && r == "String") continue;
      if (!Numeric(l) || !Numeric(r)) Fail("arithmetic on a " + l + " and a " + r);
      l = l == "Double" || r == "Double" ? "Double" : "Integer";
    }
    return l;
  }
  std::string Product() {
    std::string l = Unary();
    while (IsOp("*") || IsOp("/") || IsOp("\\") || IsWord("Mod")) {
      const std::string op = Peek().text;
      ++at_;
      const std::string r = Unary();
      if (!Numeric(l) || !Numeric(r)) Fail(op + " on a " + l + " and a " + r);
      if (op == "/")
        l = "Double";
      else if (op == "*")
        l = l == "Double" || r == "Double" ? "Double" : "Integer";
      else if (l != "Integer" || r != "Integer")
        Fail(op + " takes integers");
    }
    return l;
  }
  std::string Unary() {
    if (IsOp("-")) {
      ++at_;
      const std::string t = Unary();
      if (!Numeric(t)) Fail("minus a " + t);
      return t;
    }
    const Value v = Postfix(false);
    // Stops calls without a result here, so the levels above never see an empty type.
    if (v.type.empty()) Fail(v.what + " returns nothing");
    return v.type;
  }

  // Arguments in parentheses, the opening one already taken.
  std::vector<Value> Arguments() {
    std::vector<Value> args;
    if (IsOp(")")) {
      ++at_;
      return args;
    }
    for (;;) {
      // Kept to tell whether the argument was a single token. For n, at_ ends at first + 1 and n
      // may go byref; (n) takes three tokens and may not.
      const std::size_t first = at_;
      Value a;
      a.type = Expression();
      // A plain variable can be passed byref.
      a.variable = at_ == first + 1 && toks_[first].kind == Tok::Word &&
                   vars_.count(Lower(toks_[first].text));
      a.what = toks_[first].text;
      args.push_back(a);
      if (IsOp(")")) {
        ++at_;
        return args;
      }
      Expect(",");
    }
  }

  // The overload of `name` on `owner` ("" for a global) that takes the arguments.
  const Signature& Resolve(const std::string& owner, const std::string& name,
                           const std::vector<Value>* args, const std::string& what) {
    const auto type = members_.find(Lower(owner));
    if (type == members_.end()) Fail(owner + " has no members");
    const auto it = type->second.find(Lower(name));
    if (it == type->second.end())
      Fail(owner.empty() ? name + " is not declared" : owner + " has no " + name);
    // The first overload that fits wins, not the closest: an Integer argument takes a Double
    // overload if that was added earlier.
    for (const Signature& s : it->second) {
      const std::size_t count = args ? args->size() : 0;
      // A property matches only without parentheses, signalled by a null args. A method without
      // parentheses counts as having no arguments, so f.Close and f.Close() find the same
      // overload.
      if (s.property) {
        if (!args) return s;
        continue;
      }
      if (s.params.size() != count) continue;
      bool fits = true;
      for (std::size_t i = 0; i < count && fits; ++i) {
        const Value& a = (*args)[i];
        const auto& [ptype, byref] = s.params[i];
        // A byref parameter needs a plain variable of the very same type; an Integer variable is
        // not widened to Double here, as it is for a parameter passed by value.
        fits = byref ? a.variable && Lower(a.type) == Lower(ptype) : Fits(ptype, a.type, false);
      }
      if (fits) return s;
    }
    std::string given;
    if (args)
      for (const Value& a : *args) given += (given.empty() ? "" : ", ") + a.type;
    Fail("no overload of " + what + " takes (" + given + ")");
  }

  // Reads a literal, name, call or parenthesised expression and then any chain of members. The
  // flag statement is true only at the start of a statement, where a following = assigns instead
  // of comparing.
  Value Postfix(bool statement) {
    Value v;
    const Token t = Peek();
    ++at_;
    switch (t.kind) {
      case Tok::Integer:
        v.type = "Integer";
        break;
      case Tok::Number:
        v.type = "Double";
        break;
      case Tok::Colour:
        v.type = "Color";
        break;
      case Tok::Text:
        v.type = "String";
        break;
      case Tok::Op:
        if (t.text != "(") Fail("unexpected " + t.text);
        v.type = Expression();
        Expect(")");
        break;
      case Tok::End:
        Fail("an expression is missing");
      case Tok::Word: {
        const std::string w = Lower(t.text);
        v.what = t.text;
        if (w == "true" || w == "false") {
          v.type = "Boolean";
        } else if (w == "nil") {
          v.type = "Nil";
        } else if (vars_.count(w)) {
          v.type = vars_[w];
          v.assignable = true;
          v.variable = true;
        } else {
          std::vector<Value> args;
          const bool parens = IsOp("(");
          if (parens) ++at_, args = Arguments();
          // Globals always pass a list, empty when there are no parentheses.
          const Signature& s = Resolve("", t.text, &args, t.text);
          v.type = s.result;
          v.call = true;
          v.assignable = s.assignable;
          if (!s.readable && !(statement && IsOp("="))) Fail(t.text + " cannot be read");
          (void)parens;
        }
        break;
      }
    }
    while (IsOp(".")) {
      ++at_;
      const std::string member = Name();
      // Nil needs its own test because IsObject accepts any name that is not a value type.
      if (v.type.empty() || v.type == "Nil" || !IsObject(v.type) || v.type == "String")
        Fail("." + member + " on a " + (v.type.empty() ? "call that returns nothing" : v.type));
      std::vector<Value> args;
      const bool parens = IsOp("(");
      if (parens) ++at_, args = Arguments();
      const std::string what = v.what + "." + member;
      const Signature& s = Resolve(v.type, member, parens ? &args : nullptr, what);
      // Only the last member of a chain is the target. In a.b.c = 1, b is followed by a point and
      // must be readable, while c is followed by = and must be assignable.
      const bool assigned = statement && IsOp("=");
      if (assigned && !s.assignable) Fail(what + " cannot be assigned to");
      if (!assigned && !s.readable) Fail(what + " cannot be read");
      v.type = s.result;
      v.what = what;
      v.assignable = s.assignable;
      v.call = !s.property;
      // A member of a variable is no longer a plain variable, so the check after the loop must not
      // catch it.
      v.variable = false;
    }
    if (v.variable && statement && !IsOp("=")) Fail(v.what + " is not a statement");
    return v;
  }

  std::map<std::string, std::string> types_;  // lower case: as spelt
  // Lower-case names of the catalogue classes, the ones New accepts.
  std::set<std::string> classes_;
  std::map<std::string, std::map<std::string, std::vector<Signature>>> members_;  // "" globals
  // Lower-case name to type as spelt in types_.
  std::map<std::string, std::string> vars_;
  // Open blocks as "If", "For" or "While", innermost last.
  std::vector<std::string> blocks_;
  // The tokens of the current line, replaced for each line together with at_, the index of the
  // next one to read.
  std::vector<Token> toks_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::string> CheckRealbasic(const std::string& code,
                                        const std::vector<CatalogueEntry>& catalogue,
                                        const std::map<std::string, std::string>& given) {
  // A new Checker for each call, so no variables or open blocks pass from one piece of code to
  // another.
  return Checker(catalogue, given).Check(code);
}

}  // namespace xkvclitest
