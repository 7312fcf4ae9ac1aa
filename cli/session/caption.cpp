/*
 * Turns prepared steps into REALbasic source text for display. RealbasicFragment passes one
 * CodeNames through RealbasicCode for each step in chain order, so names, loaded files and the
 * current picture carry over from one step to the next. Within a step, a Writer picks the variable
 * names and appends statements to a shared list of lines. Many of its methods both append and
 * return a name, so they have to be called before the statement that uses that name is added.
 */
#include "cli/session/caption.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "base/text.h"

namespace xkvcli {

using xkv::base::Join;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::ParamType;

namespace {

// Words that REALbasic reserves or that the code uses for its own types and
// functions: a file's name never becomes one of them.
constexpr const char* kReserved =
    " and as binarystream boolean byref byval call case chr class color const dim do "
    " double downto each else elseif end exit false folderitem for function "
    " getfolderitem graphics if in instr integer is isa left loop me memoryblock mod "
    " new next nil not nthfield object or picture redim rem replaceall return select "
    " self step string sub super textinputstream then to trim true until val wend "
    " while xor ";

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
  // 128 up would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A string literal in REALbasic, which has no escapes: a control character
// (a line end, a tab) is written as Chr(n) joined to the quoted parts.
std::string TextCode(const std::string& text) {
  // A text of a, line feed, b becomes three parts: "a" + Chr(10) + "b".
  std::vector<std::string> parts;
  std::string plain;
  bool any = false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 128 up count as printable, so a multi-byte character stays whole inside its
    // quoted part.
    if (c >= 32 && c != 127) {
      plain += ch;
      continue;
    }
    if (!plain.empty()) parts.push_back(QuoteString(plain));
    plain.clear();
    parts.push_back("Chr(" + std::to_string(c) + ")");
    any = true;
  }
  // An empty text still has to give one quoted literal, or the statement would lack its value.
  // After a trailing control character nothing is added, since Chr(n) already stands as a part.
  if (!plain.empty() || !any) parts.push_back(QuoteString(plain));
  return Join(parts, " + ");
}

bool Reserved(const std::string& name) {
  // The spaces around the name make it match whole words only: "pict" is not found inside
  // "picture". Words added to the list must be in lower case with a space on both sides.
  return std::string(kReserved).find(" " + Lower(name) + " ") != std::string::npos;
}

// A file's name as REALbasic's GetFolderItem takes it: without a page suffix [N].
std::string FileName(const std::string& path) {
  // "scan.tif[2]" gives "scan.tif". A path that starts with its last opening bracket is left
  // alone, as cutting there would leave no name.
  if (!path.empty() && path.back() == ']') {
    const std::size_t open = path.rfind('[');
    if (open != std::string::npos && open > 0) return path.substr(0, open);
  }
  return path;
}

// A REALbasic variable name for a file: its name without folder and extension.
std::string VarForPath(const std::string& path) {
  std::string stem = std::filesystem::path(FileName(path)).stem().string();
  std::string v;
  for (char c : stem) v += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // "my photo.png" gives my_photo, while "2.png" gives f_2 and "color.png" gives f_color, because
  // a variable must start with a letter and must not be a reserved word.
  if (v.empty() || !std::isalpha(static_cast<unsigned char>(v[0])) || Reserved(v)) v = "f_" + v;
  return v;
}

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

std::string TypeOf(ParamType t) { return xkvhost::CapitalisedTypeName(t); }

// Writes the statements of one step, declaring what they use on first use.
class Writer {
 public:
  // Both references must outlive the writer. The names last for the whole chain; the lines and the
  // byref names belong to a single step.
  Writer(CodeNames& n, std::vector<std::string>& lines) : n_(n), lines_(lines) {}

  // A name of that type not declared before, from `base`: base, base2, base3, ...
  std::string Fresh(const std::string& base, const std::string& type) {
    // Unlike Reuse, this never returns an existing variable, even one of the same type: two files
    // named photo in different folders become photo and photo2, so neither overwrites the other.
    std::string name = base;
    for (int i = 2; n_.declared.count(Lower(name)); ++i) name = base + std::to_string(i);
    n_.declared[Lower(name)] = type;
    return name;
  }
  // `base` itself if it already holds that type, else a fresh name; declared
  // is set when the name is new, so that the caller writes its Dim.
  std::string Reuse(const std::string& name0, const std::string& type, bool& declared) {
    const std::string base = Reserved(name0) ? "f_" + name0 : name0;
    // If n is already an Integer and a Double named n is wanted, the loop moves on to n2, and a
    // later Double request finds n2 again. It ends because only finitely many names are declared.
    for (int i = 1;; ++i) {
      const std::string name = i == 1 ? base : base + std::to_string(i);
      const auto it = n_.declared.find(Lower(name));
      if (it == n_.declared.end()) {
        n_.declared[Lower(name)] = type;
        declared = true;
        return name;
      }
      if (it->second == type) {
        declared = false;
        return name;
      }
    }
  }
  // `Dim name As Type = value` the first time, `name = value` after.
  std::string Set(const std::string& base, const std::string& type, const std::string& value) {
    bool dim = false;
    const std::string name = Reuse(base, type, dim);
    lines_.push_back((dim ? "Dim " + name + " As " + type + " = " : name + " = ") + value);
    return name;
  }
  // Declares a variable that a loop or byref argument fills.
  std::string Declare(const std::string& base, const std::string& type) {
    // A reused variable gets no statement here and keeps its earlier value. Code that needs a
    // known starting value has to use Set.
    bool dim = false;
    const std::string name = Reuse(base, type, dim);
    if (dim) lines_.push_back("Dim " + name + " As " + type);
    return name;
  }

  // The variable for the next picture that a step makes: p2, p3, ...
  std::string NextPicture() {
    std::string name;
    // The counter advances past names already taken, so a file variable called p2 makes the next
    // picture p3.
    do name = "p" + std::to_string(n_.next++);
    while (n_.declared.count(Lower(name)));
    n_.declared[Lower(name)] = "Picture";
    return name;
  }

  void Start() {
    // Each step calls this, but only the first call has an effect.
    if (n_.started) return;
    n_.started = true;
    // The current picture's name is recorded before other names are chosen, so a file called p.png
    // becomes p2 and does not clash with it. This holds even when no loading statement is written.
    n_.declared[Lower(n_.current)] = "Picture";
    if (!n_.input.empty()) {
      lines_.push_back("' GetFolderItem finds each file in the program's folder");
      lines_.push_back("Dim " + n_.current + " As Picture = " + Open(n_.input) + ".OpenAsPicture");
    }
  }

  std::string Open(const std::string& path) {
    return "GetFolderItem(" + TextCode(FileName(path)) + ")";
  }

  // The variable holding the file's contents as the type, loading it on first use.
  std::string File(const std::string& path, ParamType t) {
    const std::string type = TypeOf(t);
    // The key keeps the page suffix and the type: two pages of one file need two variables, and so
    // does one file used both as a String and as a Picture.
    const std::string key = type + " " + path;
    const auto it = n_.files.find(key);
    if (it != n_.files.end()) return it->second;
    std::string var;
    if (t == ParamType::Picture) {
      var = Fresh(VarForPath(path), type);
      lines_.push_back(
          "Dim " + var + " As Picture = " + Open(path) + ".OpenAsPicture" +
          (FileName(path) != path
               ? "  ' xkvpic reads page " + path.substr(FileName(path).size()) + " of the file"
               : ""));
    } else {
      // A string's or memory block's bytes: the whole file, read as a string,
      // which converts to a memory block by assignment.
      const std::string bs = Stream(path);
      // The stream is opened first because its statement must come before the Read that uses it.
      var = Fresh(VarForPath(path), type);
      lines_.push_back("Dim " + var + " As " + type + " = " + bs + ".Read(" + bs + ".Length)");
      // Closing here frees the stream variable, which the next file read this way assigns again.
      lines_.push_back(bs + ".Close");
    }
    n_.files[key] = var;
    return var;
  }

  std::string Stream(const std::string& path) {
    // The caller writes the matching Close once it has finished reading.
    return Set("bs", "BinaryStream", Open(path) + ".OpenAsBinaryFile(False)");
  }

  std::string Arg(const PreparedArg& a, bool asVariable = true) {
    const Literal& l = a.literal;
    // In a call, a byref argument must be a variable, whatever its literal. With asVariable false
    // the literal itself is written, for the assignment that gives the variable its starting
    // value.
    if (a.param.byref && asVariable) return ByrefName(a.param);
    switch (l.kind) {
      case Literal::Kind::Current:
        return n_.current;
      case Literal::Kind::Nil:
        // An empty string is the host's nil string; REALbasic has no nil String.
        return a.param.type == ParamType::String ? "\"\"" : "nil";
      case Literal::Kind::Boolean:
        return l.integer ? "True" : "False";
      case Literal::Kind::Word:
        // A bare word names a file to load as the parameter's type. This can append loading
        // statements, so callers ask for the argument before they add their own line.
        return File(l.text, a.param.type);
      case Literal::Kind::String:
        // A quoted string is text only for a String parameter; for other types it is a file's
        // path.
        return a.param.type == ParamType::String ? TextCode(l.text) : File(l.text, a.param.type);
      default:
        // The remaining kinds are written just as the step spelled them, so numbers keep their
        // notation.
        return l.source;
    }
  }

  std::string ByrefName(const xkvhost::Param& p) {
    // The map lets the declaration before the call and the argument inside it agree on one
    // variable, even if Declare had to add a number to the parameter's name.
    const auto it = byref_.find(p.name);
    if (it != byref_.end()) return it->second;
    return byref_[p.name] = Declare(p.name, TypeOf(p.type));
  }

  std::string Instance(const std::string& className) {
    // PictureSepiaXKV: sepia1, sepia2, ...; PictureLut3DXKV: lut1, ...
    std::string stem = className;
    // The length checks here and for the prefix keep the stem from becoming empty when a class
    // name consists of the affix alone.
    if (stem.size() > 3 && Lower(stem.substr(stem.size() - 3)) == "xkv")
      stem.resize(stem.size() - 3);
    if (stem.size() > 7 && Lower(stem.substr(0, 7)) == "picture") stem = stem.substr(7);
    std::string base;
    for (char c : stem) {
      // Stopping at the first character that is not a letter turns Lut3D into lut, so the instance
      // number is not run together with digits of the class name.
      if (!std::isalpha(static_cast<unsigned char>(c))) break;
      base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (base.empty()) base = "filter";
    for (;;) {
      // The count goes up even when the name is taken: if a file variable is already sepia1, the
      // first sepia filter becomes sepia2.
      const std::string name = base + std::to_string(++n_.instances[base]);
      if (!n_.declared.count(Lower(name))) {
        n_.declared[Lower(name)] = className;
        return name;
      }
    }
  }

  // The statements that fill an instance's Table(r, g, b, x) from a .cube
  // file: a 16-point 3D cube over the domain 0 to 1 maps node for node, red
  // fastest, outputs 0 to 1 becoming 0 to 255.
  void CubeLoop(const std::string& f, const std::string& table, const std::string& path) {
    lines_.push_back("' " + f + "." + table + " from " + path +
                     ": its 16 x 16 x 16 entries, red fastest, node for node (xkvpic fits");
    lines_.push_back("' other sizes, domains and 1D curves to the 16 nodes)");
    bool dim = false;
    const std::string in = Reuse("cube", "TextInputStream", dim);
    lines_.push_back((dim ? "Dim " + in + " As TextInputStream = " : in + " = ") + Open(path) +
                     ".OpenAsTextFile");
    const std::string line = Declare("cubeLine", "String");
    // Set writes an assignment even when node exists already, so a second cube in the same chain
    // starts from 0 again.
    const std::string node = Set("node", "Integer", "0");
    const std::string k = Declare("k", "Integer");
    lines_.push_back("While Not " + in + ".EOF");
    // Tabs become spaces here and runs of spaces shrink to one below, because NthField splits at
    // every single space and would otherwise return empty fields.
    lines_.push_back("  " + line + " = ReplaceAll(Trim(" + in + ".ReadLine), Chr(9), \" \")");
    // Testing the first character picks out the rows of numbers and passes over keywords and #
    // comments. The limit of 4096 keeps surplus rows from indexing past node (15, 15, 15).
    lines_.push_back("  If " + line + " <> \"\" And InStr(\"0123456789-+.\", Left(" + line +
                     ", 1)) > 0 And " + node + " < 4096 Then");
    lines_.push_back("    While InStr(" + line + ", \"  \") > 0");
    lines_.push_back("      " + line + " = ReplaceAll(" + line + ", \"  \", \" \")");
    lines_.push_back("    Wend");
    lines_.push_back("    For " + k + " = 0 To 2");
    // The node number is split with red fastest: 273 = 1 + 16 + 256 gives (1, 1, 1), and 4095
    // gives (15, 15, 15). NthField counts from 1, hence k + 1.
    lines_.push_back("      " + f + "." + table + "(" + node + " Mod 16, (" + node +
                     " \\ 16) Mod 16, " + node + " \\ 256, " + k + ") = 255 * Val(NthField(" +
                     line + ", \" \", " + k + " + 1))");
    lines_.push_back("    Next");
    lines_.push_back("    " + node + " = " + node + " + 1");
    lines_.push_back("  End If");
    lines_.push_back("Wend");
    lines_.push_back(in + ".Close");
  }

  // Every node (r, g, b) of 16 x 16 x 16 (or 18 x 18 x 18) from a raw table
  // of little-endian doubles in Table order, or the identity.
  void NodeLoop(const std::string& f, const std::string& table, const std::string& path) {
    // size is the text of the loops' upper bound: the literal 15, or the name of a variable when
    // the generated code must choose the bound from the file's length. An empty path selects the
    // identity.
    std::string in, size = "15";
    if (!path.empty()) {
      in = Stream(path);
      lines_.push_back(in + ".LittleEndian = True");
      size = Set("last", "Integer", "15");
      // 18 nodes a side with 3 doubles each make 139968 bytes, and the loops then run to 17.
      // Otherwise they run to 15, which reads 98304 bytes.
      lines_.push_back("If " + in + ".Length = 18 * 18 * 18 * 3 * 8 Then " + size + " = 17");
    }
    const std::string r = Declare("r", "Integer"), g = Declare("g", "Integer"),
                      b = Declare("b", "Integer");
    const std::string k = path.empty() ? "" : Declare("k", "Integer");
    lines_.push_back("For " + r + " = 0 To " + size);
    lines_.push_back("  For " + g + " = 0 To " + size);
    lines_.push_back("    For " + b + " = 0 To " + size);
    // The factor 17 spreads the 16 nodes over the full range: node 0 gives 0 and node 15 gives
    // 255.
    if (path.empty()) {
      lines_.push_back("      " + f + "." + table + "(" + r + ", " + g + ", " + b + ", 0) = 17 * " +
                       r);
      lines_.push_back("      " + f + "." + table + "(" + r + ", " + g + ", " + b + ", 1) = 17 * " +
                       g);
      lines_.push_back("      " + f + "." + table + "(" + r + ", " + g + ", " + b + ", 2) = 17 * " +
                       b);
    } else {
      lines_.push_back("      For " + k + " = 0 To 2");
      // ReadDouble takes the values in sequence, so the nesting fixes the file's order: k changes
      // fastest, then blue, green and red. Swapping loops would put values in the wrong nodes.
      lines_.push_back("        " + f + "." + table + "(" + r + ", " + g + ", " + b + ", " + k +
                       ") = " + in + ".ReadDouble");
      lines_.push_back("      Next");
    }
    lines_.push_back("    Next");
    lines_.push_back("  Next");
    lines_.push_back("Next");
    if (!path.empty()) lines_.push_back(in + ".Close");
  }

 private:
  CodeNames& n_;
  std::vector<std::string>& lines_;
  std::map<std::string, std::string> byref_;
};

struct Misnamed {
  const char* className;
  const char* property;
  const char* holds;
};
// An entry only adds a remark beside the assignment; the property name and value are still written
// as the step gave them.
constexpr Misnamed kMisnamed[] = {
    {"PictureSepiaXKV", "FactorBlue", "the weight of green"},
    {"PictureSepiaXKV", "FactorGreen", "the weight of blue"},
};

}  // namespace

std::string ShellWord(const std::string& w, bool alwaysQuote) {
  // An empty word is not plain: written bare it would vanish from the command, so it becomes a
  // pair of quotes.
  bool plain = !w.empty();
  for (char c : w)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                      c == '-' || c == '/' || c == '+' || c == ',' || c == ':' || c == '=');
  if (plain && !alwaysQuote) return w;
  std::string o = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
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
  Writer w(n, lines);
  // This must come before any other use of the writer, since it reserves the current picture's
  // name and loads the input file.
  w.Start();
  if (s.kind == PreparedStep::Kind::Class) {
    const std::string f = w.Instance(s.entry->className);
    lines.push_back("Dim " + f + " As New " + s.entry->className);
    // The class reads the picture as it stood before this step; n.current moves to the result only
    // at the end. A class without a source property gets no such line.
    if (s.source_) lines.push_back(f + "." + s.source_->decl.name + " = " + n.current);
    for (const PreparedStep::Setting& set : s.settings) {
      switch (set.kind) {
        case PreparedStep::Setting::Kind::Property: {
          const std::string caveat = MisnamedProperty(s.entry->className, set.entry->decl.name);
          // Arg may append the lines that load a file, so the value is built before the assignment
          // is added.
          const std::string value = w.Arg(set.value);
          lines.push_back(f + "." + set.entry->decl.name + " = " + value +
                          (caveat.empty() ? "" : "  ' " + caveat + " (swapped by design)"));
          break;
        }
        case PreparedStep::Setting::Kind::Setter: {
          std::vector<std::string> args;
          for (const PreparedArg& a : set.args) args.push_back(w.Arg(a));
          const std::string value = w.Arg(set.value);
          lines.push_back(f + "." + set.entry->decl.name + "(" + Join(args, ", ") + ") = " + value);
          break;
        }
        case PreparedStep::Setting::Kind::Cube:
          w.CubeLoop(f, set.entry->decl.name, set.path);
          break;
        case PreparedStep::Setting::Kind::RawTable:
          w.NodeLoop(f, set.entry->decl.name, set.path);
          break;
        case PreparedStep::Setting::Kind::Identity:
          lines.push_back("' the identity: node (r, g, b) holds 17 * r, 17 * g, 17 * b");
          w.NodeLoop(f, set.entry->decl.name, "");
          break;
      }
    }
    // A Class step must have its run and destination entries set, as both are used from here on
    // without a check.
    const std::string var = w.NextPicture();
    lines.push_back("Dim " + var + " As Picture");
    // The Dim stands apart from the assignment so that the variable exists, as nil, even when the
    // run returns False.
    lines.push_back("If " + f + "." + s.run->decl.name + " Then " + var + " = " + f + "." +
                    s.destination->decl.name);
    n.current = var;
    return Join(lines, "\n");
  }
  const CatalogueEntry& e = *s.entry;
  // Byref variables are declared before the call is built. A starting value of 5 gives a Dim, then
  // name = 5, then the call with the name.
  for (const PreparedArg& a : s.args) {
    if (!a.param.byref) continue;
    const std::string name = w.ByrefName(a.param);
    const bool empty = a.literal.kind == Literal::Kind::Nil ||
                       (a.literal.kind == Literal::Kind::Integer && a.literal.integer == 0);
    // Passing false asks for the literal; otherwise the line would assign the variable to itself.
    if (!empty) lines.push_back(name + " = " + w.Arg(a, false));
  }
  std::vector<std::string> args;
  // By now the byref names are in the writer's map, so Arg returns them without a second
  // declaration. File arguments still add their loading lines here, ahead of the call.
  for (const PreparedArg& a : s.args) args.push_back(w.Arg(a));
  const std::string value = s.kind == PreparedStep::Kind::Assign ? w.Arg(*s.value) : "";
  const std::string list = e.decl.params.empty() ? "" : "(" + Join(args, ", ") + ")";
  // The call text takes the current picture's name now, before a Picture result replaces it below.
  std::string call = e.kind == EntryKind::PictureMethod ? n.current + "." + e.decl.name + list
                     : e.kind == EntryKind::GraphicsMethod
                         ? n.current + ".Graphics." + e.decl.name + list
                         : e.decl.name + list;
  if (s.kind == PreparedStep::Kind::Assign) {
    lines.push_back(call + " = " + value);
  } else if (e.decl.result == ParamType::Picture) {
    const std::string var = w.NextPicture();
    lines.push_back("Dim " + var + " As Picture = " + call);
    n.current = var;
  } else if (e.decl.result == ParamType::None) {
    lines.push_back(call);
  } else {
    // Results share one variable per type, so a second Integer result in the chain is assigned to
    // n again without a Dim. An Integer that the note marks as a handle goes to h instead.
    w.Set(ResultVar(e.decl.result, s.note && s.note->handleResult), TypeOf(e.decl.result), call);
  }
  return Join(lines, "\n");
}

std::string RealbasicFragment(const std::vector<PreparedStep>& steps, const std::string& input) {
  CodeNames names;
  names.input = input;
  std::vector<std::string> code;
  // The steps must be handled in order with the same names object, since each one starts from the
  // picture the previous one left as current.
  for (const PreparedStep& s : steps) code.push_back(RealbasicCode(s, names));
  return Join(code, "\n");
}

}  // namespace xkvcli
