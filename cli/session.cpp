/*
 * Turns parsed steps into calls on a plugin host and keeps the picture that they work on.
 * PrepareStep matches a step to a catalogue entry and checks its literals without calling the
 * plugin. Execute then makes the argument values, calls the entry and replaces current_ when a
 * picture comes back. Pictures enter through LoadPicture and leave through Encode, by way of Image
 * or, for binary picture strings, the plugin's own converters. RealbasicCode writes the same
 * prepared steps as source text. A prepared step points into the catalogue, so the catalogue must
 * stay in place for as long as the step is used.
 */
#include "cli/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "cli/cli_error.h"
#include "cli/cube.h"

namespace xkvcli {

using xkvhost::CallResult;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::Obj;
using xkvhost::Param;
using xkvhost::ParamType;
using xkvhost::Ref;
using xkvhost::Value;

namespace {

std::string Lower(std::string s) {
  // tolower takes an int that must be EOF or fit an unsigned char, so a plain char above 0x7F,
  // negative on many compilers, has to be cast first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Step names, property names and keywords match in any case, as identifiers do in REALbasic:
// sourcepicture finds SourcePicture.
bool Same(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

std::string Prefix(const Step& s) {
  return "step " + std::to_string(s.index) + " \"" + Excerpt(s.source) + "\": ";
}
// Gives errors met while running the same opening as those met while preparing.
std::string Prefix(const PreparedStep& s) {
  return "step " + std::to_string(s.index) + " \"" + Excerpt(s.source) + "\": ";
}

// The entries that a step can call by name alone. Properties and class methods are reached only
// through the settings of a class step.
bool IsMethod(const CatalogueEntry& e) {
  return e.kind == EntryKind::PictureMethod || e.kind == EntryKind::Global ||
         e.kind == EntryKind::GraphicsMethod;
}

// Each text completes the "must be ..." message in Check, so it needs an article or wording that
// reads on from there.
const char* Expected(ParamType t) {
  switch (t) {
    case ParamType::Integer:
      return "an integer";
    case ParamType::Double:
      return "a number";
    case ParamType::Boolean:
      return "true or false";
    case ParamType::Color:
      return "a colour &cRRGGBB";
    case ParamType::Picture:
      return "a picture (@, nil or a path)";
    case ParamType::String:
      return "a string (\"text\", nil or a path)";
    case ParamType::MemoryBlock:
      return "a memory block (nil or a path)";
    case ParamType::Object:
      return "nil";
    case ParamType::None:
      break;
  }
  return "nothing";
}

// The literal fills the parameter, or a usage error says why not.
PreparedArg Check(const Param& p, const Literal& l, const std::string& where) {
  using K = Literal::Kind;
  bool ok = false;
  switch (p.type) {
    case ParamType::Integer:
      // The literal is wider than the parameter: 3000000000 is an integer literal but exceeds
      // 2147483647. It gets its own message, since "must be an integer" would mislead.
      ok = l.kind == K::Integer && l.integer >= INT32_MIN && l.integer <= INT32_MAX;
      if (l.kind == K::Integer && !ok)
        UsageError(where + ": " + Excerpt(l.source) + " does not fit a 32-bit integer");
      break;
    case ParamType::Double:
      // An integer literal such as 2 also fills a Double; Materialize converts it.
      ok = l.kind == K::Integer || l.kind == K::Double;
      break;
    case ParamType::Boolean:
      ok = l.kind == K::Boolean;
      break;
    case ParamType::Color:
      ok = l.kind == K::Color;
      break;
    case ParamType::Picture:
      ok = l.kind == K::Current || l.kind == K::Nil || l.kind == K::Word || l.kind == K::String;
      break;
    case ParamType::String:
      // Quoted text is the string itself and a bare word is a path to read. For pictures and
      // memory blocks both forms are paths.
      ok = l.kind == K::String || l.kind == K::Nil || l.kind == K::Word;
      break;
    case ParamType::MemoryBlock:
      ok = l.kind == K::Nil || l.kind == K::Word || l.kind == K::String;
      break;
    case ParamType::Object:
      // No literal can describe another object, so nil is the one value that a step can pass.
      ok = l.kind == K::Nil;
      break;
    case ParamType::None:
      break;
  }
  if (!ok) UsageError(where + " must be " + Expected(p.type) + ", not " + Excerpt(l.source));
  return PreparedArg{p, l};
}

std::string ParamText(const Param& p) {
  return (p.byref ? "byref " : "") + p.name + " as " + xkvhost::TypeName(p.type);
}

// Reads params[i] for each literal without a bounds check, so the caller must first have matched
// the argument count, as both uses in PrepareStep do. The first literal that does not fit ends the
// check with an error.
std::vector<PreparedArg> CheckAll(const CatalogueEntry& e, const std::vector<Literal>& args,
                                  const std::string& prefix) {
  std::vector<PreparedArg> out;
  for (std::size_t i = 0; i < args.size(); ++i)
    out.push_back(Check(e.decl.params[i], args[i],
                        prefix + e.decl.name + " argument " + std::to_string(i + 1) + " (" +
                            ParamText(e.decl.params[i]) + ")"));
  return out;
}

// Takes a copy because it sorts and drops repeats: counts 4, 2, 3, 2 become 2, 3, 4 and read "2, 3
// or 4".
std::string Counts(std::vector<std::size_t> counts) {
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::string s;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) s += i + 1 == counts.size() ? " or " : ", ";
    s += std::to_string(counts[i]);
  }
  return s;
}

// Reads four bytes, highest first: 00 00 01 40 gives 320. The caller must make sure that at + 3 is
// inside the string. Without the unsigned casts a byte above 0x7F could be sign-extended and spoil
// the higher bits.
std::uint32_t BE32(const std::string& b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// Turns an exception raised inside the plugin into the tool's own error. References that came back
// with the result need an Obj owner before this is called, because the throw skips whatever
// follows.
[[noreturn]] void Raised(const CallResult& r) {
  throw CliError(kExitFailure,
                 (r.exceptionClass.empty() ? std::string("exception") : r.exceptionClass) + ": " +
                     r.exceptionMessage,
                 true);
}

std::string Shortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

// REALbasic writes a quote inside a literal as two: say "hi" becomes "say ""hi""".
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// A REALbasic variable name for a file: its name without folder and extension.
std::string VarForPath(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  std::string v;
  for (char c : stem) v += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // A variable cannot start with a digit: photos/2nd-cut.png has the stem 2nd-cut, becomes 2nd_cut
  // and ends as f_2nd_cut.
  if (v.empty() || std::isdigit(static_cast<unsigned char>(v[0]))) v = "f_" + v;
  return v;
}

// The type name for the dim line of a byref argument in RealbasicCode.
const char* RBType(ParamType t) {
  switch (t) {
    case ParamType::Integer:
      return "Integer";
    case ParamType::Double:
      return "Double";
    case ParamType::Boolean:
      return "Boolean";
    case ParamType::Color:
      return "Color";
    case ParamType::Picture:
      return "Picture";
    case ParamType::String:
      return "String";
    case ParamType::MemoryBlock:
      return "MemoryBlock";
    default:
      return "Object";
  }
}

// The variable that receives a call's result in RealbasicCode. Pictures do not come through here:
// they get numbered names, because later steps refer to them. The handle flag matters for integers
// alone.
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
  // A byref argument must be a variable, so the call names the one that RealbasicCode declared
  // after the parameter. With asVariable false the literal itself is written, which gives that
  // variable its starting value.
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
      // Quoted text stays a literal for a String parameter; for a picture or memory block it is a
      // path, shown as a variable named after the file.
      return a.param.type == ParamType::String ? Quote(l.text) : VarForPath(l.text);
    default:
      // Integers, doubles and colours are written as the user typed them.
      return l.source;
  }
}

std::string Join(const std::vector<std::string>& parts, const char* sep = ", ") {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

}  // namespace

// A step that is not a class may still lack an entry and then has an empty name. A class step must
// have one, which PrepareStep sets together with the kind.
std::string PreparedStep::Name() const {
  if (kind == Kind::Class) return entry->className;
  return entry ? entry->decl.name : std::string();
}

// The Obj handles made by this session release through the host, so the host must outlive the
// session.
Session::Session(xkvhost::Host& host, SessionOptions options)
    : host_(host), options_(std::move(options)) {}

std::string Session::Resolve(const std::string& path) const {
  // A lone "-" stands for standard input and must not be joined to the folder. With the base
  // folder /work, in.png becomes /work/in.png while /tmp/in.png stays as it is.
  if (path == "-" || options_.baseFolder.empty() || std::filesystem::path(path).is_absolute())
    return path;
  return (std::filesystem::path(options_.baseFolder) / path).string();
}

// Compares names exactly, unlike the lookup of step names: the callers pass fixed spellings. Gives
// null when the plugin does not register the function, which callers must test.
const CatalogueEntry* Session::FindGlobal(const std::string& name) const {
  for (const CatalogueEntry& e : host_.Catalogue())
    if (e.kind == EntryKind::Global && e.decl.name == name) return &e;
  return nullptr;
}

// ------------------------------------------------------------------ pictures
Obj Session::PictureFromImage(const Image& image, int depth) {
  Obj p = host_.NewPicture(image.width, image.height, depth);
  if (!p)
    Failure("the host cannot make a picture of " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " pixels");
  const xkvhost::PictureInfo info = host_.Info(p.get());
  std::uint8_t* bits = host_.Bits(p.get());
  for (int y = 0; y < image.height; ++y) {
    // Rows in the host's picture are rowBytes apart, which may be more than the pixels need, while
    // the rows of Image are packed. The two offsets must be worked out separately.
    std::uint8_t* row = bits + std::size_t(y) * info.rowBytes;
    const std::uint32_t* in = image.pixels.data() + std::size_t(y) * image.width;
    for (int x = 0; x < image.width; ++x) {
      // The top byte is cleared when the image has no alpha, so stray bits there do not end up in
      // a 32-bit picture.
      const std::uint32_t px = image.hasAlpha ? in[x] : in[x] & 0x00FFFFFFu;
      if (depth == 32) {
        std::memcpy(row + 4 * x, &px, 4);
      } else {
        // Three bytes a pixel, lowest first: 0x336699 is stored as 99 66 33. ImageOf reads them
        // back in the same order.
        row[3 * x] = px & 0xFF;
        row[3 * x + 1] = (px >> 8) & 0xFF;
        row[3 * x + 2] = (px >> 16) & 0xFF;
      }
    }
  }
  return p;
}

// The reverse of PictureFromImage, but for more depths: 32 and 24 bits are read from the rows
// directly, and other depths go through the host's pixel call. The image counts as having alpha
// exactly when the picture is 32 bits deep.
Image Session::ImageOf(Ref picture) const {
  const xkvhost::PictureInfo info = host_.Info(picture);
  Image image;
  image.width = info.width;
  image.height = info.height;
  image.hasAlpha = info.depth == 32;
  // Widened before the product: 50000 x 50000 is 2500000000, more than an int holds.
  image.pixels.resize(std::size_t(info.width) * info.height);
  const std::uint8_t* bits = host_.Bits(picture);
  for (int y = 0; y < info.height; ++y) {
    const std::uint8_t* row = bits + std::size_t(y) * info.rowBytes;
    std::uint32_t* out = image.pixels.data() + std::size_t(y) * info.width;
    for (int x = 0; x < info.width; ++x) {
      if (info.depth == 32) {
        std::memcpy(&out[x], row + 4 * x, 4);
      } else if (info.depth == 24) {
        out[x] = row[3 * x] | (row[3 * x + 1] << 8) | (std::uint32_t{row[3 * x + 2]} << 16);
      } else {
        const std::uint32_t v = host_.Pixel(picture, x, y) & 0xFF;  // grey palette
        // Repeats the grey level in all three channels: 0x80 becomes 0x808080.
        out[x] = v | (v << 8) | (v << 16);
      }
    }
  }
  return image;
}

// Wraps LoadPictureFrom so that running out of memory, in reading, decoding or copying, becomes an
// error that names the file. The name is for messages only; the path still goes through Resolve.
Obj Session::LoadPicture(const std::string& path) {
  const std::string name = path == "-" ? std::string("standard input") : path;
  try {
    return LoadPictureFrom(path, name);
  } catch (const std::bad_alloc&) {
    Failure("out of memory reading " + name);
  }
}

Obj Session::LoadPictureFrom(const std::string& path, const std::string& name) {
  // A binary picture string's size is checked on its 40-byte header, before
  // the rest of the file is read.
  const std::string bytes = ReadFileBytes(Resolve(path), 40, [&](const std::string& head) {
    // The size fields are the four bytes at 8 and the four at 12, so a head under 16 bytes cannot
    // be read here. Such a file passes on to the checks after reading.
    if (SniffFormat(head) != Format::Ppic || head.size() < 16) return;
    const auto w = static_cast<std::int32_t>(BE32(head, 8));
    const auto h = static_cast<std::int32_t>(BE32(head, 12));
    // Sizes of zero or less are left for the plugin to judge; the limit concerns only sizes that
    // would take memory.
    if (w > 0 && h > 0) CheckPixelLimit(w, h, options_.maxPixels, name);
  });
  // The format comes from the content, not from the file's extension, which also makes standard
  // input work.
  const std::optional<Format> format = SniffFormat(bytes);
  if (!format) Failure(name + ": not a PNG, JPEG, BMP or binary picture string (.ppic) file");
  if (*format == Format::Ppic) {
    // Looked up only when such a file is read, so a plugin without the function can still work on
    // the other formats. The signature is tested as well as the name, because the call below
    // passes exactly one string and takes a picture back.
    const CatalogueEntry* e = FindGlobal("BinaryStringtoPictureXKV");
    if (!e || e->decl.params.size() != 1 || e->decl.params[0].type != ParamType::String ||
        e->decl.result != ParamType::Picture)
      UsageError(name +
                 ": reading .ppic files needs BinaryStringtoPictureXKV, which is not registered "
                 "in this plugin");
    Obj s = host_.NewString(bytes);
    CallResult r = host_.Call(*e, 0, {Value::Object(s.get(), ParamType::String)});
    // Takes ownership before the test for an exception, so that a picture returned along with one
    // is released.
    Obj picture(&host_, r.value.ref);
    if (r.raised) Raised(r);
    if (!picture)
      Failure(name + ": not a valid binary picture string (BinaryStringtoPictureXKV gave nil)");
    // The conversion has no depth argument, so for a depth other than 32 the picture is copied
    // through Image into a new one.
    if (options_.depth != 32) return PictureFromImage(ImageOf(picture.get()), options_.depth);
    return picture;
  }
  // These decoders are handed the pixel limit themselves; the header check above covers binary
  // picture strings alone.
  const Image image = *format == Format::Png    ? DecodePng(bytes, name, options_.maxPixels)
                      : *format == Format::Jpeg ? DecodeJpeg(bytes, name, options_.maxPixels)
                                                : DecodeBmp(bytes, name, options_.maxPixels);
  return PictureFromImage(image, options_.depth);
}

// alpha reaches the PNG and BMP encoders and quality the JPEG encoder; a binary picture string
// uses neither, as the plugin writes it. The picture is only borrowed.
std::string Session::Encode(Ref picture, Format format, bool alpha, int quality) {
  if (format == Format::Ppic) {
    const CatalogueEntry* e = FindGlobal("PicturetoBinaryStringXKV");
    if (!e || e->decl.params.size() != 1 || e->decl.params[0].type != ParamType::Picture ||
        e->decl.result != ParamType::String)
      UsageError(
          "writing .ppic files needs PicturetoBinaryStringXKV, which is not registered in this "
          "plugin");
    // The owner of the returned string is made before Raised can throw, as in LoadPictureFrom.
    CallResult r = host_.Call(*e, 0, {Value::Object(picture)});
    Obj s(&host_, r.value.ref);
    if (r.raised) Raised(r);
    if (!s) Failure("PicturetoBinaryStringXKV gave nil for the picture");
    return host_.StringBytes(s.get());
  }
  const Image image = ImageOf(picture);
  switch (format) {
    case Format::Png:
      return EncodePng(image, alpha);
    case Format::Jpeg:
      return EncodeJpeg(image, quality);
    default:
      return EncodeBmp(image, alpha);
  }
}

// ------------------------------------------------------------------ preparing
PreparedStep Session::Prepare(const Step& step) const {
  // The check needs nothing but the catalogue, so it is a free function that also works without a
  // session.
  return PrepareStep(host_.Catalogue(), step);
}

PreparedStep PrepareStep(const std::vector<CatalogueEntry>& catalogue, const Step& step) {
  PreparedStep p;
  p.index = step.index;
  p.source = step.source;
  const std::string prefix = Prefix(step);

  const CatalogueEntry* cls = nullptr;
  for (const CatalogueEntry& e : catalogue)
    if (e.kind == EntryKind::Class && Same(e.className, step.name)) cls = &e;
  // Classes are tried first, so a class hides a method of the same name.
  if (cls) {
    p.kind = PreparedStep::Kind::Class;
    p.entry = cls;
    p.note = NoteForLine(cls->Line());
    if (step.assigned) UsageError(prefix + "a class step cannot be assigned to");
    // Members belong to the class when they carry the same cls value as its entry.
    std::vector<const CatalogueEntry*> properties, methods;
    for (const CatalogueEntry& e : catalogue) {
      if (e.cls != cls->cls) continue;
      if (e.kind == EntryKind::Property) properties.push_back(&e);
      if (e.kind == EntryKind::ClassMethod) methods.push_back(&e);
    }
    const CatalogueEntry* table = nullptr;
    for (const CatalogueEntry* m : methods) {
      // ExecuteClass fills the table by passing four integers and a Double to the setter. A Table
      // of another shape must not be picked, since those values would not match its parameters.
      const auto& ps = m->decl.params;
      if (m->decl.name == "Table" && m->setter && ps.size() == 4 &&
          std::all_of(ps.begin(), ps.end(),
                      [](const Param& q) { return q.type == ParamType::Integer && !q.byref; }) &&
          m->decl.result == ParamType::Double)
        table = m;
    }
    auto known = [&] {
      std::vector<std::string> names;
      for (const CatalogueEntry* e : properties) names.push_back(e->decl.name);
      // cube and table are settings of this tool rather than properties, so they are offered only
      // when the class has a table to fill.
      if (table) names.push_back("cube"), names.push_back("table");
      return Join(names);
    };
    auto needTable = [&] {
      if (!table)
        UsageError(prefix + cls->className +
                   " has no assignable Table(r, g, b, x) to fill from a file or with the identity");
    };
    for (const Element& el : step.elements) {
      PreparedStep::Setting s;
      // The bare word identity is the one unnamed element that a class step takes, so it is tested
      // before unnamed elements are refused.
      if (!el.named && el.value.kind == Literal::Kind::Word && Same(el.value.text, "identity")) {
        needTable();
        s.kind = PreparedStep::Setting::Kind::Identity;
        s.entry = table;
      } else if (!el.named) {
        UsageError(prefix + cls->className +
                   " takes Name=value settings (such as SourcePicture=in.png), not " +
                   Excerpt(el.source));
      } else if (el.keyHasArgs) {
        // A setting such as Table(0, 0, 0, 1)=17 picks its method by name and argument count; the
        // literals are checked against it afterwards.
        for (const CatalogueEntry* m : methods)
          if (Same(m->decl.name, el.key) && m->setter && m->decl.params.size() == el.keyArgs.size())
            s.entry = m;
        if (!s.entry)
          UsageError(prefix + cls->className + " has no assignable method " + Excerpt(el.key) +
                     " taking " + std::to_string(el.keyArgs.size()) + " arguments");
        s.kind = PreparedStep::Setting::Kind::Setter;
        s.args = CheckAll(*s.entry, el.keyArgs, prefix);
        // The assigned value has the method's result type: a method declared as Double takes a
        // number. The made-up parameter is not byref, so ArgCode writes the value itself.
        s.value = Check(Param{"value", s.entry->decl.result, false}, el.value,
                        prefix + "the value assigned to " + s.entry->decl.name);
      } else {
        // Properties come first, so a class that really has a property named cube or table keeps
        // the use of it.
        for (const CatalogueEntry* e : properties)
          if (Same(e->decl.name, el.key)) s.entry = e;
        if (s.entry) {
          s.kind = PreparedStep::Setting::Kind::Property;
          s.value = Check(Param{s.entry->decl.name, s.entry->decl.result, false}, el.value,
                          prefix + cls->className + "." + s.entry->decl.name + " (" +
                              xkvhost::TypeName(s.entry->decl.result) + ")");
        } else if (Same(el.key, "cube") || Same(el.key, "table")) {
          needTable();
          // Only the form of the value is tested here. The file is opened when the step runs, so a
          // missing one is reported then.
          if (el.value.kind != Literal::Kind::Word && el.value.kind != Literal::Kind::String)
            UsageError(prefix + el.key + "= needs a path, not " + Excerpt(el.value.source));
          s.kind = Same(el.key, "cube") ? PreparedStep::Setting::Kind::Cube
                                        : PreparedStep::Setting::Kind::RawTable;
          s.entry = table;
          s.path = el.value.text;
        } else {
          UsageError(prefix + cls->className + " has no property " + Excerpt(el.key) + " (it has " +
                     known() + ")");
        }
      }
      // Settings keep the order of the step, and ExecuteClass applies them in it.
      p.settings.push_back(std::move(s));
    }
    for (const CatalogueEntry* m : methods)
      if (m->decl.name == "Run" && m->decl.params.empty()) p.run = m;
    if (!p.run) UsageError(prefix + cls->className + " has no Run method");
    // The source is optional: a class without a SourcePicture is run without being given the
    // current picture. The destination is required, because the step's result is read from it.
    for (const CatalogueEntry* e : properties) {
      if (e->decl.result != ParamType::Picture) continue;
      if (e->decl.name == "SourcePicture") p.source_ = e;
      if (e->decl.name == "DestinationPicture") p.destination = e;
    }
    if (!p.destination)
      UsageError(prefix + cls->className + " has no DestinationPicture to take the result from");
    return p;
  }

  // Overloads share a name, so all of them are collected and then narrowed, first by argument
  // count and then by type.
  std::vector<const CatalogueEntry*> candidates;
  for (const CatalogueEntry& e : catalogue)
    if (IsMethod(e) && Same(e.decl.name, step.name)) candidates.push_back(&e);
  if (candidates.empty()) {
    // The notes also know methods that this plugin does not register, which separates a missing
    // method from a misspelt one.
    if (!NotesNamed(step.name).empty())
      UsageError(prefix + step.name + " is not registered in this plugin (see xkvpic list)");
    UsageError(prefix + "unknown method " + Excerpt(step.name) + " (see xkvpic list)");
  }
  for (const Element& el : step.elements)
    if (el.named)
      UsageError(prefix + step.name + " takes plain arguments; Name=value is for class steps");
  std::vector<Literal> args;
  for (const Element& el : step.elements) args.push_back(el.value);

  std::vector<const CatalogueEntry*> fitting;
  std::vector<std::size_t> counts;
  for (const CatalogueEntry* e : candidates) {
    counts.push_back(e->decl.params.size());
    // An assignment further needs an entry with a setter; without this test it could match an
    // overload that can only be read.
    if (e->decl.params.size() == args.size() && (!step.assigned || e->setter)) fitting.push_back(e);
  }
  if (fitting.empty()) {
    if (step.assigned) {
      bool any = false;
      for (const CatalogueEntry* e : candidates) any = any || e->setter;
      if (!any) UsageError(prefix + step.name + " cannot be assigned to");
    }
    UsageError(prefix + step.name + " takes " + Counts(counts) + " argument" +
               (counts.size() == 1 && counts[0] == 1 ? "" : "s") + ", not " +
               std::to_string(args.size()));
  }
  // The first overload in catalogue order whose types fit is used. The literal 8 fits both Integer
  // and Double, so with one overload of each the earlier entry wins. If none fits, the error of
  // the first one tried is reported.
  std::optional<CliError> first;
  for (const CatalogueEntry* e : fitting) {
    try {
      p.args = CheckAll(*e, args, prefix);
      if (step.assigned) {
        p.kind = PreparedStep::Kind::Assign;
        p.value = Check(Param{"value", e->decl.result, false}, *step.assigned,
                        prefix + "the value assigned to " + e->decl.name);
      }
      p.entry = e;
      p.note = NoteForLine(e->Line());
      return p;
    } catch (const CliError& err) {
      if (!first) first = err;
    }
  }
  // first is set here: fitting is not empty, and each pass that reaches the next one has recorded
  // an error.
  throw *first;
}

// ------------------------------------------------------------------ running
Value Session::Materialize(const PreparedArg& a, std::vector<Obj>& held) {
  // A Value carries a bare reference. Objects made here are therefore put in held, which the
  // caller must keep until the call that uses the value has returned.
  const Literal& l = a.literal;
  using K = Literal::Kind;
  switch (a.param.type) {
    case ParamType::Integer:
      return Value::Int(static_cast<std::int32_t>(l.integer));
    case ParamType::Double:
      return Value::Dbl(l.kind == K::Double ? l.real : static_cast<double>(l.integer));
    case ParamType::Boolean:
      return Value::Bool(l.integer != 0);
    case ParamType::Color:
      return Value::Col(static_cast<std::uint32_t>(l.integer));
    case ParamType::Picture: {
      // The current picture stays owned by current_ and is not added to held, so the method works
      // on it directly and not on a copy.
      if (l.kind == K::Current) return Value::Object(current_.get());
      if (l.kind == K::Nil) return Value::Nil(ParamType::Picture);
      held.push_back(LoadPicture(l.text));
      return Value::Object(held.back().get());
    }
    case ParamType::String: {
      if (l.kind == K::Nil) return Value::Nil(ParamType::String);
      if (l.kind == K::String) {
        held.push_back(host_.NewString(l.text));
      } else {
        try {
          // A picture file's bytes pass as the picture data that they hold.
          std::string bytes = ReadFileBytes(Resolve(l.text));
          StripPictFileHeader(bytes);
          held.push_back(host_.NewString(bytes));
        } catch (const std::bad_alloc&) {
          Failure("out of memory reading " + l.text);
        }
      }
      return Value::Object(held.back().get(), ParamType::String);
    }
    case ParamType::MemoryBlock: {
      if (l.kind == K::Nil) return Value::Nil(ParamType::MemoryBlock);
      // Read straight into the block, which holds at most 1 GiB: a block's
      // size is a signed 32-bit integer.
      Obj block;
      try {
        ReadFileInto(Resolve(l.text), std::uint64_t{1} << 30,
                     "1 GiB, the most that a memory block argument holds", [&](std::size_t size) {
                       // The limit of 2^30 bytes keeps this cast within range: the largest signed
                       // 32-bit integer is 2^31 - 1.
                       block = host_.NewMemoryBlock(static_cast<std::int32_t>(size));
                       if (!block) Failure("the host cannot make a memory block of " + l.text);
                       return host_.BlockBytes(block.get())->data();
                     });
      } catch (const std::bad_alloc&) {
        Failure("out of memory reading " + l.text);
      }
      held.push_back(std::move(block));
      return Value::Object(held.back().get(), ParamType::MemoryBlock);
    }
    default:
      // Check lets only nil through for an object parameter, so there is nothing to make.
      return Value::Nil(a.param.type);
  }
}

// Runs one step and returns the text to show for it, empty when it has none. current_ is replaced
// only after a call that succeeded, so after an error it still refers to the earlier picture.
std::string Session::Execute(const PreparedStep& s) {
  if (s.kind == PreparedStep::Kind::Class) {
    ExecuteClass(s);
    return {};
  }
  const CatalogueEntry& e = *s.entry;
  std::vector<Obj> held;
  std::vector<Value> values;
  // The arguments are made before the method is called, so a file that cannot be read stops the
  // step before its method has touched the picture.
  for (const PreparedArg& a : s.args) values.push_back(Materialize(a, held));
  Obj graphics;
  // Stays 0 for a global function, which has no object to be called on.
  Ref self = 0;
  if (e.kind == EntryKind::PictureMethod) {
    self = current_.get();
  } else if (e.kind == EntryKind::GraphicsMethod) {
    // The method draws through a graphics object made for the current picture. The local owner
    // keeps that object until the step ends.
    graphics = host_.NewGraphics(current_.get());
    if (!graphics) Failure(Prefix(s) + "the host cannot make a graphics object");
    self = graphics.get();
  }
  if (s.kind == PreparedStep::Kind::Assign) {
    const Value v = Materialize(*s.value, held);
    CallResult r = host_.CallSetter(e, self, values, v);
    if (r.raised) Raised(r);
    return {};
  }

  // The call can write new references into byref values. Comparing with these copies shows which
  // were replaced; an unchanged one already has an owner, and taking it again would release it
  // twice.
  std::vector<Ref> before;
  for (const Value& v : values) before.push_back(v.ref);
  CallResult r = host_.Call(e, self, values);
  Obj result;
  // The result gets its owner before Raised or Failure can throw below.
  if (xkvhost::IsObjectType(e.decl.result)) result = Obj(&host_, r.value.ref);
  // What a method stored in a byref object variable now belongs to the caller.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (e.decl.params[i].byref && xkvhost::IsObjectType(e.decl.params[i].type) && values[i].ref &&
        values[i].ref != before[i])
      held.emplace_back(&host_, values[i].ref);
  if (r.raised) Raised(r);
  if (!r.found) Failure(Prefix(s) + "the host could not call " + e.decl.text);

  // Histogram blocks: 256 little-endian 32-bit counters each.
  std::vector<std::pair<std::string, std::string>> blocks;  // parameter, label
  // The notes can name the histogram parameters and give them labels. Without that, each byref
  // memory block is taken as a histogram and labelled with its own name.
  if (s.note && !s.note->histogram.empty()) {
    blocks = s.note->histogram;
  } else {
    for (const Param& p : e.decl.params)
      if (p.byref && p.type == ParamType::MemoryBlock) blocks.emplace_back(p.name, p.name);
  }
  if (!blocks.empty()) {
    // Cleared only by a step that has histogram blocks itself, so the counters of an earlier step
    // stay available after steps without any.
    histograms_.clear();
    for (const auto& [param, label] : blocks) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!Same(e.decl.params[i].name, param)) continue;
        Histogram h{label, e.decl.params[i].name, {}};
        if (const std::vector<std::uint8_t>* bytes = host_.BlockBytes(values[i].ref)) {
          // Takes whole counters only, and no more than 256: a block of 1024 bytes gives 256, one
          // of 102 bytes gives 25. A value without a block leaves the list empty.
          const std::size_t n = std::min<std::size_t>(bytes->size() / 4, 256);
          for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t* b = bytes->data() + 4 * k;
            // The top byte is widened to unsigned first, since 200 << 24 does not fit an int.
            h.counts.push_back(b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24));
          }
        }
        histograms_.push_back(std::move(h));
      }
    }
  }

  std::string out;
  if (e.decl.result == ParamType::Picture) {
    // A separate error type lets a caller tell a missing picture from other failures.
    if (!result) throw NilResult(Prefix(s) + e.decl.name + " gave nil (no picture)");
    // This releases the previous picture, although values may still hold its reference. The loop
    // below must go on skipping object types.
    current_ = std::move(result);
  } else if (e.decl.result != ParamType::None) {
    out = e.decl.name + ": " + FormatValue(host_, r.value);
  }
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Param& p = e.decl.params[i];
    if (!p.byref || xkvhost::IsObjectType(p.type)) continue;
    Value v = values[i];
    // Formats by the declared type, whatever type the value carries after the call.
    v.type = p.type;
    plain.push_back(p.name + "=" + FormatValue(host_, v));
  }
  // A result and a byref number give "Name: true, n=3"; without a result to print the text is
  // "Name: n=3".
  if (!plain.empty()) out += (out.empty() ? e.decl.name + ": " : std::string(", ")) + Join(plain);
  return out;
}

void Session::ExecuteClass(const PreparedStep& s) {
  const std::string& name = s.entry->className;
  Obj instance = host_.NewInstance(name);
  if (!instance) Failure(Prefix(s) + "the host cannot make a " + name);
  // The current picture is set before the settings, so an explicit SourcePicture= in the step
  // replaces it.
  if (s.source_)
    host_.SetProperty(instance.get(), s.source_->decl.name, Value::Object(current_.get()));
  for (const PreparedStep::Setting& set : s.settings) {
    // Declared inside the loop, so that the objects made for one setting are released before the
    // next one.
    std::vector<Obj> held;
    switch (set.kind) {
      case PreparedStep::Setting::Kind::Property:
        host_.SetProperty(instance.get(), set.entry->decl.name, Materialize(set.value, held));
        break;
      case PreparedStep::Setting::Kind::Setter: {
        std::vector<Value> args;
        for (const PreparedArg& a : set.args) args.push_back(Materialize(a, held));
        CallResult r =
            host_.CallSetter(*set.entry, instance.get(), args, Materialize(set.value, held));
        if (r.raised) Raised(r);
        break;
      }
      case PreparedStep::Setting::Kind::Cube:
      case PreparedStep::Setting::Kind::RawTable:
      case PreparedStep::Setting::Kind::Identity: {
        const LutNodes nodes = set.kind == PreparedStep::Setting::Kind::Identity ? IdentityNodes()
                               : set.kind == PreparedStep::Setting::Kind::Cube
                                   ? ReadCubeFile(Resolve(set.path), set.path)
                                   : ReadRawTable(ReadFileBytes(Resolve(set.path)), set.path);
        // Sends the table one number at a time, with x choosing the channel of a node: a size of
        // 16 takes 16 * 16 * 16 * 3 = 12288 calls. An exception in any of them ends the step.
        for (int r = 0; r < nodes.size; ++r)
          for (int g = 0; g < nodes.size; ++g)
            for (int b = 0; b < nodes.size; ++b)
              for (int x = 0; x < 3; ++x) {
                CallResult cr =
                    host_.CallSetter(*set.entry, instance.get(),
                                     {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)},
                                     Value::Dbl(nodes.At(r, g, b, x)));
                if (cr.raised) Raised(cr);
              }
        break;
      }
    }
  }
  CallResult r = host_.Call(*s.run, instance.get(), {});
  if (r.raised) Raised(r);
  // A Boolean is judged by its low byte, as in FormatValue; the higher bits of the value are
  // ignored. A Run with another result type is not tested.
  if (s.run->decl.result == ParamType::Boolean && !(r.value.i & 0xFF))
    Failure(Prefix(s) + name + ".Run gave false");
  // The reference that comes back is handed to picture, which owns it until it moves into
  // current_.
  Value d = host_.GetProperty(instance.get(), s.destination->decl.name);
  Obj picture(&host_, d.ref);
  if (!picture) throw NilResult(Prefix(s) + name + ".DestinationPicture is nil after Run");
  current_ = std::move(picture);
}

// ------------------------------------------------------------------ text
std::string FormatValue(xkvhost::Host& host, const Value& v) {
  switch (v.type) {
    case ParamType::Integer:
      return std::to_string(v.i);
    case ParamType::Double:
      return Shortest(v.d);
    case ParamType::Boolean:
      return (v.i & 0xFF) ? "true" : "false";
    case ParamType::Color: {
      char buf[16];
      // The mask keeps the text at six digits: a value of 0xFF3366CC prints as &c3366CC.
      std::snprintf(buf, sizeof buf, "&c%06X", static_cast<unsigned>(v.i) & 0xFFFFFFu);
      return buf;
    }
    case ParamType::String: {
      if (!v.ref) return "nil";
      const std::string bytes = host.StringBytes(v.ref);
      // Short plain ASCII is shown quoted. Bytes from 0x80 up fail the test whether char is signed
      // or not, and an empty string passes it and shows as "".
      const bool printable =
          bytes.size() <= 200 &&
          std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
      if (printable) return Quote(bytes);
      std::string s = std::to_string(bytes.size()) + " bytes:";
      char hex[4];
      // Other strings show their length and up to 16 bytes in hex, with dots when there are more,
      // so binary data cannot flood the output.
      for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(bytes[i]));
        s += hex;
      }
      return bytes.size() > 16 ? s + " ..." : s;
    }
    case ParamType::MemoryBlock: {
      if (!v.ref) return "nil";
      const std::vector<std::uint8_t>* b = host.BlockBytes(v.ref);
      return std::to_string(b ? b->size() : 0) + " bytes";
    }
    case ParamType::Picture: {
      if (!v.ref) return "nil";
      const xkvhost::PictureInfo info = host.Info(v.ref);
      return "picture " + std::to_string(info.width) + " x " + std::to_string(info.height);
    }
    case ParamType::Object:
      return v.ref ? "object" : "nil";
    case ParamType::None:
      break;
  }
  return "";
}

// Writes the step as code without calling anything. n.current names the variable that holds the
// picture so far, and n.next numbers the next one; both must be carried from step to step in order
// for the lines to fit together.
std::string RealbasicCode(const PreparedStep& s, CodeNames& n) {
  std::vector<std::string> lines;
  if (s.kind == PreparedStep::Kind::Class) {
    const std::string f = "f";
    lines.push_back(f + " = new " + s.entry->className);
    // Follows the order of ExecuteClass, with the source before the settings, so the code has the
    // same effect when a setting replaces the source.
    if (s.source_) lines.push_back(f + "." + s.source_->decl.name + " = " + n.current);
    for (const PreparedStep::Setting& set : s.settings) {
      switch (set.kind) {
        case PreparedStep::Setting::Kind::Property:
          lines.push_back(f + "." + set.entry->decl.name + " = " + ArgCode(set.value, n));
          break;
        case PreparedStep::Setting::Kind::Setter: {
          std::vector<std::string> args;
          for (const PreparedArg& a : set.args) args.push_back(ArgCode(a, n));
          lines.push_back(f + "." + set.entry->decl.name + "(" + Join(args) +
                          ") = " + ArgCode(set.value, n));
          break;
        }
        case PreparedStep::Setting::Kind::Cube:
        case PreparedStep::Setting::Kind::RawTable:
          // Written as a comment line, because the nodes live in a file that the tool reads and
          // the code could not state briefly.
          lines.push_back("' " + f + "." + set.entry->decl.name + "(r, g, b, x) = each node of " +
                          set.path + " (xkvpic reads the file)");
          break;
        case PreparedStep::Setting::Kind::Identity:
          // The factor 17 spreads the indexes 0 to 15 over 0 to 255, as 17 * 15 = 255.
          lines.push_back("' " + f + "." + set.entry->decl.name +
                          "(r, g, b, x) = 17 * r, 17 * g, 17 * b for x = 0, 1, 2: every node");
          break;
      }
    }
    // With next at 2 the result goes to p2, and the following step then reads from p2.
    const std::string var = "p" + std::to_string(n.next++);
    lines.push_back("if " + f + "." + s.run->decl.name + " then " + var + " = " + f + "." +
                    s.destination->decl.name);
    n.current = var;
    return Join(lines, "\n");
  }
  const CatalogueEntry& e = *s.entry;
  for (const PreparedArg& a : s.args) {
    if (!a.param.byref) continue;
    lines.push_back("dim " + a.param.name + " as " + RBType(a.param.type));
    // REALbasic variables start out as 0 or nil, so those values need no line of their own.
    const bool empty = a.literal.kind == Literal::Kind::Nil ||
                       (a.literal.kind == Literal::Kind::Integer && a.literal.integer == 0);
    // Passes false to get the literal; otherwise ArgCode would return the variable's name and
    // assign it to itself.
    if (!empty) lines.push_back(a.param.name + " = " + ArgCode(a, n, false));
  }
  std::vector<std::string> args;
  for (const PreparedArg& a : s.args) args.push_back(ArgCode(a, n));
  // Left empty for a method without parameters, as REALbasic needs no parentheses there.
  const std::string list = e.decl.params.empty() ? "" : "(" + Join(args) + ")";
  std::string call = e.kind == EntryKind::PictureMethod ? n.current + "." + e.decl.name + list
                     : e.kind == EntryKind::GraphicsMethod
                         ? n.current + ".Graphics." + e.decl.name + list
                         : e.decl.name + list;
  if (s.kind == PreparedStep::Kind::Assign) {
    lines.push_back(call + " = " + ArgCode(*s.value, n));
  } else if (e.decl.result == ParamType::Picture) {
    const std::string var = "p" + std::to_string(n.next++);
    lines.push_back(var + " = " + call);
    // Only a new picture moves the name on. A method that draws on the picture in place leaves the
    // next step on the same variable.
    n.current = var;
  } else if (e.decl.result == ParamType::None) {
    lines.push_back(call);
  } else {
    lines.push_back(std::string(ResultVar(e.decl.result, s.note && s.note->handleResult)) + " = " +
                    call);
  }
  return Join(lines, "\n");
}

// The entries that PrepareStep can match by name. The pointers lead into the host's catalogue and
// hold only while it is unchanged.
std::vector<const CatalogueEntry*> StepEntries(const xkvhost::Host& host) {
  std::vector<const CatalogueEntry*> out;
  for (const CatalogueEntry& e : host.Catalogue())
    if (IsMethod(e) || e.kind == EntryKind::Class) out.push_back(&e);
  return out;
}

// Builds a sample step whose literals pass Check for each parameter type: a picture, an integer
// and a byref integer give Name(@, 8, 0). Byref objects start as nil, so that the method can store
// its own.
std::string DefaultStep(const xkvhost::Host&, const CatalogueEntry& e) {
  if (e.kind == EntryKind::Class) return e.className;
  std::vector<std::string> args;
  for (const Param& p : e.decl.params) {
    switch (p.type) {
      case ParamType::Integer:
        args.push_back(p.byref ? "0" : "8");
        break;
      case ParamType::Double:
        args.push_back(p.byref ? "0" : "0.5");
        break;
      case ParamType::Boolean:
        args.push_back("true");
        break;
      case ParamType::Color:
        args.push_back("&c3366CC");
        break;
      case ParamType::Picture:
        args.push_back(p.byref ? "nil" : "@");
        break;
      case ParamType::String:
        // Two quotes are an empty string, which is a string object and not nil.
        args.push_back(p.byref ? "nil" : "\"\"");
        break;
      case ParamType::MemoryBlock:
        // A bare word is read as a path, so running the sample step needs a file of this name.
        args.push_back(p.byref ? "nil" : "identity.tbl");
        break;
      default:
        args.push_back("nil");
        break;
    }
  }
  return e.decl.name + (args.empty() ? "" : "(" + Join(args) + ")");
}

}  // namespace xkvcli
