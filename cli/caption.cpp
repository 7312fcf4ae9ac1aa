/*
 * Writes the REALbasic lines that do the same work as a prepared step, and quotes words for a
 * shell. RealbasicCode branches on the step's kind: a class step becomes construction, settings
 * and a guarded run, and any other step becomes one call, with declarations for by-reference
 * arguments ahead of it. Both branches spell values through ArgCode and share the caller's
 * CodeNames. A step that makes a picture takes the next number and becomes the current picture, so
 * a chain of steps has to be rendered in order with one CodeNames.
 */
#include "cli/caption.h"

#include <cctype>
#include <filesystem>
#include <vector>

#include "base/text.h"

namespace xkvcli {

using xkv::base::Join;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::ParamType;

namespace {

// A REALbasic variable name for a file: its name without folder and extension.
std::string VarForPath(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  std::string v;
  for (char c : stem) v += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // The empty test comes first, so v[0] is read only when it exists. A leading digit cannot start
  // a name: "2nd-look.cube" gives "2nd_look", then "f_2nd_look".
  if (v.empty() || std::isdigit(static_cast<unsigned char>(v[0]))) v = "f_" + v;
  return v;
}

// The handle flag matters for integers alone, where it picks "h" over "n".
const char* ResultVar(ParamType t, bool handle) {
  switch (t) {
    case ParamType::Boolean:
      return "ok";
    case ParamType::Integer:
      return handle ? "h" : "n";
    case ParamType::Double:
      return "d";
    case ParamType::String:
      return "s";
    case ParamType::Color:
      return "c";
    case ParamType::MemoryBlock:
      return "m";
    default:
      return "o";
  }
}

std::string ArgCode(const PreparedArg& a, const CodeNames& n, bool asVariable = true) {
  const Literal& l = a.literal;
  // A by-reference argument is passed as the variable declared ahead of the call. The declaring
  // code passes asVariable as false to get the starting value instead.
  if (a.param.byref && asVariable) return a.param.name;
  switch (l.kind) {
    case Literal::Kind::Current:
      return n.current;
    case Literal::Kind::Nil:
      return "nil";
    case Literal::Kind::Boolean:
      return l.integer ? "true" : "false";
    case Literal::Kind::Word:
      return VarForPath(l.text);
    case Literal::Kind::String:
      // Quoted text stays a string only where the parameter is a String; for other types it is
      // taken as a path and shown as a variable named after the file.
      return a.param.type == ParamType::String ? QuoteString(l.text) : VarForPath(l.text);
    default:
      return l.source;
  }
}

struct Misnamed {
  const char* className;
  const char* property;
  const char* holds;
};
constexpr Misnamed kMisnamed[] = {
    {"PictureSepiaXKV", "FactorBlue", "the weight of green"},
    {"PictureSepiaXKV", "FactorGreen", "the weight of blue"},
};

}  // namespace

std::string ShellWord(const std::string& w, bool alwaysQuote) {
  // An empty word counts as not plain, so it comes out as '' and is not lost from the command.
  bool plain = !w.empty();
  for (char c : w)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                      c == '-' || c == '/' || c == '+' || c == ',' || c == ':' || c == '=');
  if (plain && !alwaysQuote) return w;
  std::string o = "'";
  // Single quotes have no escape inside them, so each one closes the string, adds an escaped quote
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : w) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

std::string MisnamedProperty(const std::string& className, const std::string& property) {
  for (const Misnamed& m : kMisnamed)
    if (xkv::base::SameText(className, m.className) && xkv::base::SameText(property, m.property))
      return m.holds;
  return "";
}

std::string RealbasicCode(const PreparedStep& s, CodeNames& n) {
  std::vector<std::string> lines;
  if (s.kind == PreparedStep::Kind::Class) {
    const std::string f = "f";
    lines.push_back(f + " = new " + s.entry->className);
    if (s.source_) lines.push_back(f + "." + s.source_->decl.name + " = " + n.current);
    for (const PreparedStep::Setting& set : s.settings) {
      switch (set.kind) {
        case PreparedStep::Setting::Kind::Property: {
          const std::string caveat = MisnamedProperty(s.entry->className, set.entry->decl.name);
          lines.push_back(f + "." + set.entry->decl.name + " = " + ArgCode(set.value, n) +
                          (caveat.empty() ? "" : "  ' " + caveat + " (swapped by design)"));
          break;
        }
        case PreparedStep::Setting::Kind::Setter: {
          std::vector<std::string> args;
          for (const PreparedArg& a : set.args) args.push_back(ArgCode(a, n));
          // The arguments go in parentheses and the value after the equals sign, as in f.Name(1,
          // 2) = 3.
          lines.push_back(f + "." + set.entry->decl.name + "(" + Join(args, ", ") +
                          ") = " + ArgCode(set.value, n));
          break;
        }
        case PreparedStep::Setting::Kind::Cube:
        case PreparedStep::Setting::Kind::RawTable:
          lines.push_back("' " + f + "." + set.entry->decl.name + "(r, g, b, x) = each node of " +
                          set.path + " (xkvpic reads the file)");
          break;
        case PreparedStep::Setting::Kind::Identity:
          // Multiplying by 17 spreads node indexes 0 to 15 over 0 to 255, since 15 * 17 = 255.
          lines.push_back("' " + f + "." + set.entry->decl.name +
                          "(r, g, b, x) = 17 * r, 17 * g, 17 * b for x = 0, 1, 2: every node");
          break;
      }
    }
    const std::string var = "p" + std::to_string(n.next++);
    lines.push_back("if " + f + "." + s.run->decl.name + " then " + var + " = " + f + "." +
                    s.destination->decl.name);
    // Updated last, because the source line above must still name the input picture.
    n.current = var;
    return Join(lines, "\n");
  }
  const CatalogueEntry& e = *s.entry;
  for (const PreparedArg& a : s.args) {
    if (!a.param.byref) continue;
    lines.push_back("dim " + a.param.name + " as " + xkvhost::CapitalisedTypeName(a.param.type));
    // A fresh variable already holds nil or zero, so such a starting value needs no line of its
    // own.
    const bool empty = a.literal.kind == Literal::Kind::Nil ||
                       (a.literal.kind == Literal::Kind::Integer && a.literal.integer == 0);
    // Without the false this would assign the variable to itself.
    if (!empty) lines.push_back(a.param.name + " = " + ArgCode(a, n, false));
  }
  std::vector<std::string> args;
  for (const PreparedArg& a : s.args) args.push_back(ArgCode(a, n));
  const std::string list = e.decl.params.empty() ? "" : "(" + Join(args, ", ") + ")";
  std::string call = e.kind == EntryKind::PictureMethod ? n.current + "." + e.decl.name + list
                     : e.kind == EntryKind::GraphicsMethod
                         ? n.current + ".Graphics." + e.decl.name + list
                         : e.decl.name + list;
  if (s.kind == PreparedStep::Kind::Assign) {
    lines.push_back(call + " = " + ArgCode(*s.value, n));
  } else if (e.decl.result == ParamType::Picture) {
    // The call text was built with the old current picture, so the first new picture reads p2 =
    // p.Name(...).
    const std::string var = "p" + std::to_string(n.next++);
    lines.push_back(var + " = " + call);
    n.current = var;
  } else if (e.decl.result == ParamType::None) {
    lines.push_back(call);
  } else {
    lines.push_back(std::string(ResultVar(e.decl.result, s.note && s.note->handleResult)) + " = " +
                    call);
  }
  return Join(lines, "\n");
}

}  // namespace xkvcli
