// The tool against whatever the plugin registers: list, help, every entry
// run as the host runs it, the gallery, and the README's reference.
#include <cmath>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "cli/commands/chart.h"
#include "cli/session/method_notes.h"
#include "cli/session/session.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::Obj;
using xkvhost::ParamType;
using xkvhost::Ref;
using xkvhost::Value;

// An empty plugin name leaves the arguments as they are, so the tool runs with no --plugin option.
// The comma joins both push_backs into the one statement that the if guards.
std::vector<std::string> WithPlugin(std::vector<std::string> args, const std::string& plugin) {
  if (!plugin.empty()) args.push_back("--plugin"), args.push_back(plugin);
  return args;
}

using Catalogue = CliTest;

TEST_F(Catalogue, ListPrintsTheCatalogueInRegistrationOrder) {
  for (const std::string& plugin : {std::string(), FakePlugin()}) {
    std::vector<std::string> expected;
    {
      // The host lives only inside this block. The expected lines are copied out as strings, so
      // they outlast it, and the host is gone before the tool starts.
      InProcess ip(plugin);
      for (const CatalogueEntry& e : ip.H().Catalogue()) expected.push_back(e.Line());
      EXPECT_TRUE(ip.H().GetBooks().errors.empty()) << ip.H().GetBooks().Report();
    }
    // Without this, an empty catalogue and an empty listing would compare equal and the test would
    // pass on nothing.
    ASSERT_FALSE(expected.empty());
    const ToolResult r = Tool(WithPlugin({"list"}, plugin));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), expected) << plugin;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Catalogue, HelpGivesDeclarationsAndDescriptions) {
  ToolResult r = Tool({"help", "InvertXKV"});
  EXPECT_EQ(r.status, 0);
  const std::string whole = "Picture InvertXKV as picture";
  ASSERT_NE(r.out.find(whole + "\n"), std::string::npos) << r.out;
  // Notes are looked up by the full declaration line, not by the bare name, so overloads of one
  // method can carry different descriptions.
  EXPECT_NE(r.out.find(xkvcli::NoteForLine(whole)->description), std::string::npos);
  EXPECT_NE(r.out.find("Picture InvertXKV(left as integer"), std::string::npos);
  EXPECT_NE(r.out.find("REALbasic:  p2 = p.InvertXKV"), std::string::npos);

  // The name is given in lower case on purpose: help must still find FakeLevelsXKV and print both
  // of its overloads.
  r = Tool({"help", "fakelevelsxkv", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Picture FakeLevelsXKV(add as integer) as picture\n  (no description"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Picture FakeLevelsXKV(add as integer, scale"), std::string::npos);

  r = Tool({"help", "FakeFilterXKV", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 0);
  for (const char* member : {"class FakeFilterXKV", "property FakeFilterXKV.Gain as Double",
                             "method FakeFilterXKV.Table(r as integer"})
    EXPECT_NE(r.out.find(member), std::string::npos) << member;

  // The fake plugin does not register this method, yet help is expected to succeed and to say so
  // instead of failing.
  r = Tool({"help", "ChangeContrastXKV", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("(not registered in this plugin)"), std::string::npos) << r.out;
}

// ------------------------------------------------------------------ every entry
// The steps the gallery shows for an entry, run by the tool and, independently,
// by calls into an in-process host with the same pictures and files.
struct Call {
  std::string name;
  std::vector<std::string> args;
  // Empty when the step has no "=" after its argument list. Step calls the setter when it is set
  // and the method otherwise.
  std::optional<std::string> assigned;
};

using xkv::base::Trim;

// Cuts a step into name, raw argument texts and assigned value, without knowing any types; ValueOf
// converts the texts later. "Table(5, 5, 5, 1)=0.0" gives the name Table, the arguments 5, 5, 5
// and 1, and the assigned text 0.0. "Gain = 2" gives Gain, no arguments and 2.
Call Split(const std::string& step) {
  Call c;
  const std::size_t open = step.find('(');
  // The name ends at whichever of "(" and "=" comes first. A missing one is npos, the largest
  // value, so min ignores it, and with neither present substr takes the whole step.
  c.name = Trim(step.substr(0, std::min(open, step.find('='))), " ");
  if (open != std::string::npos) {
    const std::size_t close = step.rfind(')');
    std::string inner = step.substr(open + 1, close - open - 1), cur;
    bool quoted = false;
    for (char ch : inner) {
      // Quotes are kept in the piece because ValueOf uses them to tell literal text from a file
      // name. A comma between quotes does not split, so "a,b", 3 gives two arguments and not
      // three.
      if (ch == '"') quoted = !quoted;
      if (ch == ',' && !quoted)
        c.args.push_back(Trim(cur, " ")), cur.clear();
      else
        cur += ch;
    }
    // The last argument has no comma after it, so it is added here. The emptiness check makes
    // "Name()" yield no arguments instead of one empty one, which would upset the overload choice
    // by count in Step.
    if (!Trim(cur, " ").empty()) c.args.push_back(Trim(cur, " "));
    // The search starts at the closing parenthesis, so an "=" inside the arguments, as in
    // "PictureSepiaXKV(SepiaRed=40)", is not taken for an assignment.
    if (step.find('=', close) != std::string::npos)
      c.assigned = Trim(step.substr(step.find('=', close) + 1), " ");
  } else if (step.find('=') != std::string::npos) {
    c.assigned = Trim(step.substr(step.find('=') + 1), " ");
  }
  return c;
}

class EveryEntry : public CliTest {
 protected:
  InProcess* ip = nullptr;
  // The picture that "@" stands for in an argument. Step sets it before it converts arguments, and
  // it does not own the picture; the caller's cur does.
  Ref current = 0;
  // Owns the objects whose bare refs ValueOf puts into Values, so they live through the call. It
  // is a fixture member and outlives the host in the test body, so it must be emptied while that
  // host still exists.
  std::vector<Obj> held;

  Obj LoadImage(const std::string& name) {
    const std::string bytes = ReadBytes(dir / name);
    // A .ppic file is turned into a picture by the plugin's own BinaryStringtoPictureXKV, other
    // files by the PNG decoder. The length check keeps the subtraction in substr from wrapping on
    // short names.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".ppic") {
      Obj s = ip->H().NewString(bytes);
      const CatalogueEntry* e = ip->H().FindByName("BinaryStringtoPictureXKV")[0];
      return Obj(&ip->H(),
                 ip->H().Call(*e, 0, {Value::Object(s.get(), ParamType::String)}).value.ref);
    }
    return ip->Picture(xkvcli::DecodePng(bytes, name, 1u << 30));
  }

  // Reads an argument's text according to the declared type of its parameter, so the same text can
  // mean different things: nil becomes a nil picture, string or memory block. Objects made here go
  // into held, since a Value carries just the ref.
  Value ValueOf(const std::string& text, ParamType type) {
    switch (type) {
      case ParamType::Integer:
        return Value::Int(std::stoi(text));
      case ParamType::Double:
        return Value::Dbl(std::stod(text));
      case ParamType::Boolean:
        return Value::Bool(text == "true");
      case ParamType::Color:
        // The first two characters are a prefix and are skipped; the rest is read as hexadecimal,
        // so FF8000 after the prefix gives 16744448.
        return Value::Col(static_cast<std::uint32_t>(std::stoul(text.substr(2), nullptr, 16)));
      case ParamType::Picture:
        if (text == "@") return Value::Object(current);
        if (text == "nil") return Value::Nil();
        held.push_back(LoadImage(text));
        return Value::Object(held.back().get());
      case ParamType::String:
        if (text == "nil") return Value::Nil(ParamType::String);
        // Text that starts with a quote is a literal, passed without its two quotes. Other text
        // names a file in the test directory, and the file's bytes become the string.
        held.push_back(ip->H().NewString(text[0] == '"' ? text.substr(1, text.size() - 2)
                                                        : ReadBytes(dir / text)));
        return Value::Object(held.back().get(), ParamType::String);
      case ParamType::MemoryBlock: {
        if (text == "nil") return Value::Nil(ParamType::MemoryBlock);
        const std::string bytes = ReadBytes(dir / text);
        held.push_back(ip->H().NewMemoryBlock(static_cast<std::int32_t>(bytes.size())));
        std::memcpy(ip->H().BlockBytes(held.back().get())->data(), bytes.data(), bytes.size());
        return Value::Object(held.back().get(), ParamType::MemoryBlock);
      }
      default:
        return Value::Nil(type);
    }
  }

  // What the tool should print for a value, or nullopt where it is not comparable.
  static std::string Printed(xkvhost::Host& h, const Value& v) {
    switch (v.type) {
      case ParamType::Integer:
        return std::to_string(v.i);
      case ParamType::Boolean:
        // Only the low byte of a boolean counts, so the bits above it must not turn false into
        // true.
        return v.i & 0xFF ? "true" : "false";
      case ParamType::String: {
        if (!v.ref) return "nil";
        const std::string b = h.StringBytes(v.ref);
        // A string is shown in quotes if it has at most 200 bytes and all are printable ASCII.
        // Otherwise its size stands for it: 300 bytes give "300 bytes:", which the test compares
        // as a prefix of the tool's line.
        bool text = b.size() <= 200;
        for (char c : b) text = text && c >= 0x20 && c < 0x7F;
        return text ? "\"" + b + "\"" : std::to_string(b.size()) + " bytes:";
      }
      default:
        // Other types, doubles among them, give an empty text, so for a lone result just the name
        // and colon before the value are compared.
        return "";
    }
  }

  // Runs one step in-process; returns the line the tool should print (a
  // prefix of it for numbers), or "nil" when the picture result is nil.
  std::optional<std::string> Step(const std::string& text, Obj& cur, bool handle) {
    xkvhost::Host& h = ip->H();
    const Call c = Split(text);
    current = cur.get();
    for (const CatalogueEntry& e : h.Catalogue()) {
      // A step that names a class is run as a sequence: make an instance, set SourcePicture, set
      // the properties given as key=value, call Run, then take DestinationPicture as the new
      // current picture. The source must be set before Run is called.
      if (e.kind != EntryKind::Class || e.className != c.name) continue;
      Obj f = h.NewInstance(c.name);
      h.SetProperty(f.get(), "SourcePicture", Value::Object(current));
      for (const std::string& a : c.args) {
        const std::string key = Trim(a.substr(0, a.find('=')), " "),
                          value = Trim(a.substr(a.find('=') + 1), " ");
        // The property's declaration is looked up for its type, which ValueOf needs to convert the
        // text. The class is compared too, since two classes may have properties of the same name.
        for (const CatalogueEntry& p : h.Catalogue())
          if (p.kind == EntryKind::Property && p.cls == e.cls && p.decl.name == key)
            h.SetProperty(f.get(), key, ValueOf(value, p.decl.result));
      }
      EXPECT_EQ(h.CallMethod(c.name, "Run as boolean", f.get()).value.i & 0xFF, 1);
      cur = Obj(&h, h.GetProperty(f.get(), "DestinationPicture").ref);
      return std::string();
    }
    const CatalogueEntry* e = nullptr;
    // Overloads are told apart by argument count alone: "InvertXKV" picks the declaration without
    // parameters, "InvertXKV(2, 1, 3, 2)" the one with four. If several have the same count, the
    // last one found is used.
    for (const CatalogueEntry* m : h.FindByName(c.name))
      if (m->kind != EntryKind::ClassMethod && m->decl.params.size() == c.args.size()) e = m;
    if (!e) {
      ADD_FAILURE() << "no entry for " << text;
      return std::nullopt;
    }
    std::vector<Value> args;
    for (std::size_t i = 0; i < c.args.size(); ++i)
      args.push_back(ValueOf(c.args[i], e->decl.params[i].type));
    Obj graphics;
    Ref self = cur.get();
    // A graphics method is called on a graphics object made for the current picture. cur stays the
    // same, so the next step goes on with the picture that was drawn into.
    if (e->kind == EntryKind::GraphicsMethod)
      graphics = h.NewGraphics(cur.get()), self = graphics.get();
    if (e->kind == EntryKind::Global) self = 0;
    if (c.assigned) {
      h.CallSetter(*e, self, args, ValueOf(*c.assigned, e->decl.result));
      return std::string();
    }
    const xkvhost::CallResult r = h.Call(*e, self, args);
    EXPECT_FALSE(r.raised) << text;
    // After the call a by-reference argument can hold an object the method handed back. Putting it
    // into held gets it released with the rest; otherwise it would show up in the live object
    // count at the end.
    for (std::size_t i = 0; i < args.size(); ++i)
      if (e->decl.params[i].byref && xkvhost::IsObjectType(e->decl.params[i].type) && args[i].ref)
        held.emplace_back(&h, args[i].ref);
    if (e->decl.result == ParamType::Picture) {
      // This text tells the test to stop the tile and to expect the tool to fail. cur keeps the
      // picture from before the step.
      if (!r.value.ref) return std::string("nil");
      cur = Obj(&h, r.value.ref);
      return std::string();
    }
    Obj result;
    // Holds a string or memory block result until Printed has read its bytes, and releases it when
    // Step returns.
    if (xkvhost::IsObjectType(e->decl.result)) result = Obj(&h, r.value.ref);
    std::string line;
    if (e->decl.result != ParamType::None)
      line = e->decl.name + ": " + (handle ? std::string() : Printed(h, r.value));
    for (std::size_t i = 0; i < args.size(); ++i) {
      const xkvhost::Param& p = e->decl.params[i];
      if (!p.byref || xkvhost::IsObjectType(p.type)) continue;
      Value v = args[i];
      // Printed chooses the format by the value's type, so the argument is given its declared type
      // first. A method Name with the result 7 and by-reference x=3 and y=4 gives "Name: 7, x=3,
      // y=4"; without a result the line is "Name: x=3, y=4".
      v.type = p.type;
      line +=
          (line.empty() ? e->decl.name + ": " : std::string(", ")) + p.name + "=" + Printed(h, v);
    }
    return line;
  }
};

TEST_F(EveryEntry, RunsAsTheHostRunsIt) {
  const Image chart = xkvcli::TestChart(), mask = xkvcli::DiscMask(chart.width, chart.height);
  WritePng("chart.png", chart, true);
  WritePng("chart-mask.png", mask);
  xkvcli::WriteGalleryFiles(dir.string(), chart);
  InProcess in;
  ip = &in;
  // The .ppic input is made by the plugin itself, and must be written before the loop, as steps
  // may name it.
  if (!in.H().FindByName("PicturetoBinaryStringXKV").empty()) {
    Obj p = in.Picture(chart);
    const xkvhost::CallResult r =
        in.H().Call(*in.H().FindByName("PicturetoBinaryStringXKV")[0], 0, {Value::Object(p.get())});
    Obj s(&in.H(), r.value.ref);
    Write("chart.ppic", in.H().StringBytes(s.get()));
  }
  int checked = 0;
  for (const CatalogueEntry* e : xkvcli::StepEntries(in.H())) {
    const xkvcli::MethodNote* note = xkvcli::NoteForLine(e->Line());
    // A note can give several tiles, each a list of steps run in order on a fresh chart. An entry
    // without them gets one tile holding its default step.
    std::vector<std::vector<std::string>> tiles =
        note && !note->tiles.empty()
            ? note->tiles
            : std::vector<std::vector<std::string>>{{xkvcli::DefaultStep(in.H(), *e)}};
    for (const std::vector<std::string>& steps : tiles) {
      if (steps.back().find("cube=") != std::string::npos) continue;  // the cube tests cover these
      SCOPED_TRACE(steps.back());
      std::vector<std::string> args = {"run", "chart.png", "--mask", "chart-mask.png"};
      args.insert(args.end(), steps.begin(), steps.end());
      args.push_back("-o");
      args.push_back("out.png");
      // Removes the previous tile's output, so a run that writes nothing cannot pass by comparing
      // an old picture.
      fs::remove(dir / "out.png");
      const ToolResult r = Tool(args);

      std::vector<std::string> expectedLines;
      bool nil = false;
      Image expected;
      {
        // cur and the mask are released at the end of this block, tile by tile, which the object
        // count after the loop relies on. Step replaces cur by reference, so each step works on
        // the result of the one before.
        Obj cur = in.Picture(chart);
        Obj m = in.Picture(mask);
        in.H().SetMask(cur.get(), m.get());
        for (const std::string& s : steps) {
          std::optional<std::string> line = Step(s, cur, note && note->handleResult);
          ASSERT_TRUE(line);
          if (*line == "nil") {
            nil = true;
            break;
          }
          if (!line->empty()) expectedLines.push_back(*line);
        }
        if (!nil) expected = in.ImageOf(cur.get());
        held.clear();
      }
      ++checked;
      if (nil) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("gave nil"), std::string::npos) << r.err;
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SameImage(expected, Read("out.png")));
      const std::vector<std::string> printed = Lines(r.out);
      // The counts must agree before the loop below, which indexes both lists with one counter.
      ASSERT_EQ(printed.size(), expectedLines.size()) << r.out;
      // Compares just the expected length, because Step may return a shortened line, such as a
      // label without its number.
      for (std::size_t i = 0; i < printed.size(); ++i)
        EXPECT_EQ(printed[i].substr(0, expectedLines[i].size()), expectedLines[i]);
    }
  }
  // Guards against a loop that skipped everything and so compared nothing.
  EXPECT_GE(checked, 2);
  // Handles that a method gives the caller (MakeHBITMAPXKV) are the caller's
  // to delete, so only the host's own objects are checked here.
  const xkvhost::Books books = in.H().GetBooks();
  EXPECT_EQ(books.liveObjects, 0u) << books.Report();
  EXPECT_TRUE(books.errors.empty()) << books.Report();
}

// What the notes say of the rectangle and the class regions: inside, the
// pixels of the whole-picture step; outside, the new picture as the host made
// it, which is white here.
TEST_F(Catalogue, OutsideARectangleOrRegionIsTheNewPictureAsMade) {
  const Image in = Pattern(7, 5);
  WritePng("in.png", in);
  struct Case {
    std::string part, whole;
  };
  // The Max bounds are exclusive: columns 2 to 4 and rows 1 to 2. That is the same area as the
  // rectangle (2, 1, 3, 2), with left, top, width and height, so one inside test serves all cases.
  const std::string region = "MinX=2, MaxX=5, MinY=1, MaxY=3";
  const Case cases[] = {
      {"InvertXKV(2, 1, 3, 2)", "InvertXKV"},
      {"PictureSepiaXKV(SepiaRed=40, " + region + ")", "PictureSepiaXKV(SepiaRed=40)"},
      {"PictureLut3DXKV(identity, Table(5, 5, 5, 1)=0.0, " + region + ")",
       "PictureLut3DXKV(identity, Table(5, 5, 5, 1)=0.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    ToolResult r = Tool({"run", "in.png", c.whole, "-o", "whole.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"run", "in.png", c.part, "-o", "part.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image whole = Read("whole.png"), part = Read("part.png");
    ASSERT_EQ(part.pixels.size(), in.pixels.size());
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
        // The top byte is masked off, so only the colour is compared: the whole-picture result
        // inside, white outside.
        EXPECT_EQ(part.At(x, y) & 0xFFFFFF, inside ? whole.At(x, y) & 0xFFFFFF : 0xFFFFFFu)
            << x << ", " << y;
      }
  }
}

// ------------------------------------------------------------------ gallery
TEST_F(Catalogue, GalleryRendersEveryEntry) {
  for (const std::string& plugin : {std::string(), FakePlugin()}) {
    SCOPED_TRACE(plugin.empty() ? "the plugin" : "the fake plugin");
    // Clears the gallery of the previous pass, so its images cannot satisfy the file checks of
    // this one.
    fs::remove_all(dir / "g");
    const ToolResult r = Tool(WithPlugin({"gallery", "-o", "g"}, plugin));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (dir / "g" / "index.html").lexically_normal().string() + "\n");
    EXPECT_EQ(r.err.rfind("gallery: ", 0), 0u) << "no progress line off a terminal: " << r.err;
    const std::string html = ReadBytes(dir / "g" / "index.html");
    InProcess ip(plugin);
    std::size_t entries = 0;
    for (const CatalogueEntry* e : xkvcli::StepEntries(ip.H())) {
      ++entries;
      EXPECT_NE(html.find("data-entry=\"" + xkv::base::MarkupEscaped(e->Line()) + "\""),
                std::string::npos)
          << e->Line();
    }
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(html.find("class=\"error\""), std::string::npos) << "a tile failed";
    std::size_t images = 0;
    for (std::size_t at = html.find("<img src=\""); at != std::string::npos;
         at = html.find("<img src=\"", at + 1)) {
      // 10 is the length of the searched text up to and including the opening quote, so b is the
      // start of the file name and e its closing quote.
      const std::size_t b = at + 10, e = html.find('"', b);
      const std::string file = "g/" + html.substr(b, e - b);
      EXPECT_TRUE(fs::exists(dir / file)) << file;
      EXPECT_GT(Read(file).width, 0) << file;
      ++images;
    }
    EXPECT_GT(images, entries / 2);
  }
}

TEST_F(Catalogue, GalleryOfALargePictureScalesItDown) {
  WritePng("big.png", Pattern(1000, 500));
  const ToolResult r = Tool({"gallery", "big.png", "-o", "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image chart = Read("g/chart.png");
  // The longer side is brought to 480 and the ratio kept: 1000 by 500 times 0.48 is 480 by 240.
  EXPECT_EQ(chart.width, 480);
  EXPECT_EQ(chart.height, 240);
}

// ------------------------------------------------------------------ README
TEST_F(Catalogue, ReadmeCheckCatchesDrift) {
  const std::string readme = ReadBytes(ReadmePath());
  // The edit further down replaces this sentence. If it were missing, find would return npos and
  // replace would throw.
  ASSERT_NE(readme.find("A colour-inverted copy of the picture."), std::string::npos);
  ToolResult r = Tool({"readme-methods", "--check", ReadmePath(), "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"Picture FakeLevelsXKV(add as integer) as picture\" is registered but not "
                       "documented"),
            std::string::npos)
      << r.err;

  // An example that does not fit the declarations.
  std::string edited =
      readme + "\n```sh\nxkvpic run a.png 'InvertXKV' 'ChangeContrastXKV(1, 2)' -o b.png\n```\n";
  Write("README.md", edited);
  r = Tool({"readme-methods", "--check", "README.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("README.md:" + std::to_string(Lines(readme).size() + 3) +
                       ": step 2 \"ChangeContrastXKV(1, 2)\": ChangeContrastXKV takes 1 or 3 "
                       "arguments, not 2"),
            std::string::npos)
      << r.err;

  edited = readme;
  // Six characters are overwritten, turning "A colour-inverted" into "Anur-inverted". The text
  // need not make sense, just differ from the generated reference.
  edited.replace(edited.find("A colour-inverted copy"), 6, "An");
  Write("README.md", edited);
  r = Tool({"readme-methods", "--check", "README.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("README.md: the method reference differs"), std::string::npos) << r.err;
  ASSERT_EQ(Tool({"readme-methods", "--update", "README.md"}).status, 0);
  // The update must restore the file byte for byte, which also shows that it leaves the text
  // around the reference alone.
  EXPECT_EQ(ReadBytes(dir / "README.md"), readme);
  EXPECT_EQ(Tool({"readme-methods", "--check", "README.md"}).status, 0);
}

}  // namespace
}  // namespace xkvclitest
