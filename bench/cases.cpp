// Cases of the benchmark: the sources, the baselines, and every registered
// method called through the catalogue as REALbasic calls it.
#include "bench/cases.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"
#include "testsupport/contents.h"
#include "testsupport/pict_writer.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace xkvbench {

using namespace xkvhost;

namespace {

// Keeps the compiler from dropping work whose result nobody reads.
inline void Escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Random words (all four bytes), or a photo-like picture: smooth gradients in
// steps, so that few distinct colours occur, in runs along each row.
std::function<std::uint32_t(int, int)> Pixels(const std::string& content, int size, int seed,
                                              int depth) {
  // A 32-bit picture keeps the top byte of its random words; at another depth it is cleared. Only
  // the random branch uses the mask, and photo words pass through as PhotoWord returns them.
  const std::uint32_t mask = depth == 32 ? 0xFFFFFFFFu : 0x00FFFFFFu;
  // A prefix test: a content name that does not begin with "random" gets the photo-like picture.
  if (content.rfind("random", 0) == 0)
    return [seed, size, mask](int x, int y) {
      // The word depends only on the pixel's position and the seed, so the same picture comes out
      // in each run. With size 256, pixel (3, 2) is word 2 * 256 + 3 = 515. The cast makes the
      // product a std::size_t rather than an int.
      return xkvtest::RandomWord(std::size_t(y) * size + x, seed) & mask;
    };
  return [seed, size](int x, int y) { return xkvtest::PhotoWord(x, y, size, seed); };
}

// A picture with the source's pixels, for methods that change their picture.
Obj CopyOf(Host& h, const Source& s) {
  // One block copy fills the new picture, padding included. This relies on a new picture of the
  // same size and depth having the source's row length.
  Obj p = h.NewPicture(s.size, s.size, s.depth);
  std::memcpy(h.Bits(p.get()), h.Bits(s.picture.get()), s.Bytes(h));
  return p;
}

// What a call holds beyond its arguments: pictures, strings, blocks, worlds.
struct Held {
  // Arguments and self are passed as bare references, so the owners kept here must live as long as
  // the closure that makes the call.
  std::vector<Obj> objects;
  xkv::qt::GWorld world = 0;
  // The objects are let go first and the world is disposed of after them; a world of 0 means that
  // none was made.
  ~Held() {
    objects.clear();
    if (world) xkv::qt::DisposeGWorld(world);
  }
};

// Quickdraw picture data of the source (32-bit direct pixels).
std::string PictData(Host& h, const Source& s) {
  namespace pict = xkvtest::pict;
  // The raster reads its pixels through a callback, straight from the source picture, with the top
  // byte cleared. The source must therefore stay alive until End has returned the data.
  pict::Raster r;
  r.width = r.height = s.size;
  r.pixelSize = 32;
  r.packType = 1;
  const Ref src = s.picture.get();
  r.pixel = [&h, src](int x, int y) { return h.Pixel(src, x, y) & 0x00FFFFFFu; };
  const pict::Rect all{0, 0, s.size, s.size};
  pict::Writer w(all);
  const std::vector<std::uint8_t> data = w.Bits(r, all, all, all).End();
  return std::string(data.begin(), data.end());
}

// Representative arguments: each an ordinary value for what the parameter
// means, picture arguments the source and its companions.
std::vector<Value> Arguments(Host& h, const CatalogueEntry& e, const Source& s, bool wrap,
                             Held& held) {
  const std::string& m = e.decl.name;
  const Ref src = s.picture.get();
  // The colour of the centre pixel, given to colour parameters without a value of their own below.
  // A method that looks for a colour thus finds it in the picture at least once.
  const std::uint32_t present = h.Pixel(src, s.size / 2, s.size / 2) & 0x00FFFFFFu;
  std::vector<Value> args;
  // Count the picture and double parameters met so far, since those get their values by position
  // and not by name.
  int pictures = 0, doubles = 0;
  for (const Param& p : e.decl.params) {
    const std::string& n = p.name;
    switch (p.type) {
      case ParamType::Integer:
        // A byref integer is an output, so it starts at 0. The rectangle stays inside the picture:
        // at size 2048 it starts at 256 and is 1536 wide, ending at 1792.
        if (p.byref)
          args.push_back(Value::Int(0));
        else if (n == "left" || n == "top")
          args.push_back(Value::Int(s.size / 8));
        else if (n == "width" || n == "height")
          args.push_back(Value::Int(s.size * 3 / 4));
        else if (n == "Amount")
          args.push_back(Value::Int(50));
        else if (n == "deltaY")
          args.push_back(Value::Int(-2));
        else if (n == "handle") {
          // The world goes into held, whose destructor disposes of it. There is room for one, so a
          // method may have only one such parameter.
          held.world = xkv::qt::NewGWorld(s.size, s.size);
          args.push_back(Value::Int(static_cast<std::int32_t>(held.world)));
        } else
          args.push_back(Value::Int(3));
        break;
      case ParamType::Double: {
        // Contrast 0.5; brightness and the custom curve a gain and an offset.
        static const double kContrast[] = {0.5, 0.6, 0.7};
        static const double kBrightness[] = {40, -20, 10};
        static const double kCustom[] = {1.2, -10};
        // The tables repeat when a method has more doubles than they have entries: a fourth
        // contrast value is 0.5 again, and the custom curve alternates 1.2 and -10. Methods that
        // match neither name get the brightness values.
        const double v = m.rfind("ChangeContrast", 0) == 0 ? kContrast[doubles % 3]
                         : m == "ChangeCustomXKV"          ? kCustom[doubles % 2]
                                                           : kBrightness[doubles % 3];
        ++doubles;
        args.push_back(Value::Dbl(v));
        break;
      }
      case ParamType::Boolean:
        // The wrap flag comes from the variant being timed; another boolean is true only if it
        // bears the second name tested here.
        args.push_back(Value::Bool(n == "wrap" ? wrap : n == "ByPassOwernerShip"));
        break;
      case ParamType::Color:
        args.push_back(Value::Col(n == "ReplaceWithColor"  ? 0xFFFFFF
                                  : n == "BackGroundColor" ? 0x000000
                                  : n == "GreyBase"        ? 0x4C961D
                                  : n == "SepiaBase"       ? 0xFFE0B0
                                                           : present));
        break;
      case ParamType::Picture: {
        // Globals take the source first; methods' picture arguments are others.
        const int k = pictures++ + (e.kind == EntryKind::PictureMethod ? 1 : 0);
        args.push_back(Value::Object(k == 0 ? src : k == 1 ? s.other.get() : s.third.get()));
        break;
      }
      case ParamType::MemoryBlock:
        // A byref block goes in as nil; a block that the call puts there is given back by Release.
        if (p.byref) {
          args.push_back(Value::Nil(ParamType::MemoryBlock));
        } else {
          held.objects.push_back(h.NewMemoryBlock(256));
          std::vector<std::uint8_t>& t = *h.BlockBytes(held.objects.back().get());
          // Entry 100 becomes 155 in the red table, 100 * 100 / 255 = 39 in the blue one and 150
          // in the others. The last curve reaches 255 at entry 170 and stays there, which keeps
          // the value within a byte.
          for (int i = 0; i < 256; ++i)  // inverse, square and a steep curve
            t[i] = static_cast<std::uint8_t>(n == "red"    ? 255 - i
                                             : n == "blue" ? i * i / 255
                                                           : std::min(255, i * 3 / 2));
          args.push_back(Value::Object(held.objects.back().get(), ParamType::MemoryBlock));
        }
        break;
      case ParamType::String: {
        std::string bytes;
        // This method needs a string in the format its counterpart writes, so the counterpart is
        // called once on the source, while the arguments are built and outside the timed call. If
        // it is not in the catalogue, the string stays empty.
        if (m == "BinaryStringtoPictureXKV") {
          const CatalogueEntry* to =
              h.Find(EntryKind::Global, "PicturetoBinaryStringXKV(p as picture) as string");
          std::vector<Value> a = {Value::Object(src)};
          if (to) {
            Obj str(&h, h.Call(*to, 0, a).value.ref);
            if (str) bytes = h.StringBytes(str.get());
          }
        } else {
          bytes = PictData(h, s);
        }
        // The argument holds only a reference; the entry in held keeps the string alive between
        // calls.
        held.objects.push_back(h.NewString(bytes));
        args.push_back(Value::Object(held.objects.back().get(), ParamType::String));
        break;
      }
      default:
        args.push_back(Value::Nil(p.type));
        break;
    }
  }
  return args;
}

// Gives back whatever the call made: its result, blocks made for byref
// arguments, a screen bitmap.
void Release(Host& h, const CatalogueEntry& e, const CallResult& r, const std::vector<Value>& args,
             const std::vector<Value>& given) {
  // A result object has to be unlocked after each call, or the host's books would not balance at
  // the end of the run.
  if (IsObjectType(e.decl.result) && r.value.ref) h.Unlock(r.value.ref);
  // The bitmap handle comes back as a signed 32-bit integer. Going through uint32_t first widens
  // it with zeros, where a direct cast of a negative value would fill the upper half of a 64-bit
  // handle with ones.
  if (e.decl.name == "MakeHBITMAPXKV" && r.value.i)
    DeleteObject(reinterpret_cast<HGDIOBJ>(
        static_cast<std::uintptr_t>(static_cast<std::uint32_t>(r.value.i))));
  // Only references that the call has replaced are unlocked. One that still equals the value in
  // given was not made by the call, and unlocking it would take away a reference that belongs to
  // held.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (e.decl.params[i].byref && IsObjectType(args[i].type) && args[i].ref &&
        args[i].ref != given[i].ref)
      h.Unlock(args[i].ref);
}

// The methods that also run on 24-bit sources.
const std::set<std::string> k24 = {
    "InvertXKV",           "ChangeContrastXKV",        "ChangeSaturationXKV",
    "ReplaceColorXKV",     "PicturetoBinaryStringXKV", "TintPictureXKV",
    "PictureSepiaXKV.Run", "PictureLut3DXKV.Run"};

// Serves as the look-up key for Find, so it must match the registered declaration.
const char* const kTableDeclaration =
    "Table(r as integer, g as integer, b as integer, x as integer) as double";

// The look-up table of 16 nodes a side: a gentle curve with some crosstalk
// between the channels, so that no node is the identity's.
double TableValue(int r, int g, int b, int x) {
  // Each output channel x mixes 85% of its own input with 15% of the next one in the cycle r, g,
  // b, r. For r = 15, g = b = 0 and x = 0 the mix is 12.75, and 255 * 0.85^0.8 is about 223.9.
  const int own = x == 0 ? r : x == 1 ? g : b, next = x == 0 ? g : x == 1 ? b : r;
  return 255.0 * std::pow((0.85 * own + 0.15 * next) / 15.0, 0.8);
}

void AddClassRun(Host& h, const Source& s, const std::string& cls, bool region,
                 std::vector<Case>& out) {
  // For a region at size 2048 the bounds are 512 and 1536, so side is 1024. Without one the upper
  // bound of 1 << 20 lies far beyond the picture, and the pixel count takes the picture's own
  // side, which supposes that Run stops at the edges.
  const int lo = region ? s.size / 4 : 0, hi = region ? s.size * 3 / 4 : 1 << 20;
  const int side = region ? hi - lo : s.size;
  Case c;
  c.name = cls + ".Run" + (region ? ":region" : "") + s.Suffix();
  c.pixels = std::int64_t(side) * side;
  c.size = s.size;
  c.newResult = true;  // the destination picture
  // The closure keeps a plain pointer, so the Source must outlive the case.
  const Source* sp = &s;
  // Building the instance, its table and its properties happens here, once; only the returned
  // closure is timed. An empty function tells the caller that the class is not available. The
  // instance is held by a shared_ptr because std::function needs a closure that can be copied.
  c.prepare = [&h, sp, cls, lo, hi]() -> std::function<void()> {
    auto inst = std::make_shared<Obj>(h.NewInstance(cls));
    if (!*inst) return {};
    // Only a class that has the Table property gets one; filling it takes 16 * 16 * 16 * 3 = 12288
    // setter calls, which stay out of the timing.
    if (const CatalogueEntry* table = h.Find(EntryKind::ClassMethod, kTableDeclaration, cls))
      for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
          for (int b = 0; b < 16; ++b)
            for (int x = 0; x < 3; ++x)
              h.CallSetter(*table, inst->get(),
                           {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)},
                           Value::Dbl(TableValue(r, g, b, x)));
    h.SetProperty(inst->get(), "SourcePicture", Value::Object(sp->picture.get()));
    h.SetProperty(inst->get(), "MinX", Value::Int(lo));
    h.SetProperty(inst->get(), "MinY", Value::Int(lo));
    h.SetProperty(inst->get(), "MaxX", Value::Int(hi));
    h.SetProperty(inst->get(), "MaxY", Value::Int(hi));
    return [&h, inst, cls] { h.CallMethod(cls, "Run as boolean", inst->get()); };
  };
  out.push_back(std::move(c));
}

// Close, on an instance given a source picture before each call (what Close
// then lets go of).
void AddClassClose(Host& h, const Source& s, const std::string& cls, std::vector<Case>& out) {
  Case c;
  c.name = cls + ".Close" + s.Suffix();
  c.pixels = std::int64_t(s.size) * s.size;
  c.size = s.size;
  const Source* sp = &s;
  c.prepare = [&h, sp, cls]() -> std::function<void()> {
    auto inst = std::make_shared<Obj>(h.NewInstance(cls));
    if (!*inst || !h.Find(EntryKind::ClassMethod, "Close", cls)) return {};
    // The source picture is set again inside the timed call, because otherwise only the first
    // Close would have a picture to let go of. The time therefore includes one property
    // assignment.
    return [&h, inst, sp, cls] {
      h.SetProperty(inst->get(), "SourcePicture", Value::Object(sp->picture.get()));
      h.CallMethod(cls, "Close", inst->get());
    };
  };
  out.push_back(std::move(c));
}

// Every node of the look-up table read, or assigned: 16 × 16 × 16 × 3 calls of
// the Table property (pixels counts the calls).
void AddTableCalls(Host& h, const Source& s, bool assign, std::vector<Case>& out) {
  const std::string cls = "PictureLut3DXKV";
  Case c;
  c.name = cls + ".Table" + (assign ? ":assign" : "") + s.Suffix();
  // With 12288 calls counted as pixels, the reported Mpix_per_s means millions of Table calls per
  // second. The source picture itself is not used; it only gives the row its name and size.
  c.pixels = 16 * 16 * 16 * 3;
  c.size = s.size;
  c.prepare = [&h, cls, assign]() -> std::function<void()> {
    auto inst = std::make_shared<Obj>(h.NewInstance(cls));
    const CatalogueEntry* table = h.Find(EntryKind::ClassMethod, kTableDeclaration, cls);
    if (!*inst || !table) return {};
    return [&h, inst, table, assign] {
      for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
          for (int b = 0; b < 16; ++b)
            for (int x = 0; x < 3; ++x) {
              // The arguments are built anew for each node in both directions, so reading and
              // assigning carry the same overhead here; assigning also pays for computing
              // TableValue.
              std::vector<Value> at = {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)};
              if (assign)
                h.CallSetter(*table, inst->get(), std::move(at),
                             Value::Dbl(TableValue(r, g, b, x)));
              else
                h.Call(*table, inst->get(), at);
            }
    };
  };
  out.push_back(std::move(c));
}

}  // namespace

// Counts whole rows, with any padding at their ends, so it can exceed width times bytes per pixel.
// The cast makes the product a std::size_t.
std::size_t Source::Bytes(Host& h) const {
  const PictureInfo info = h.Info(picture.get());
  return std::size_t(info.rowBytes) * info.height;
}

std::vector<std::unique_ptr<Source>> MakeSources(Host& h, const std::vector<int>& sizes,
                                                 bool with24, const std::string& level) {
  // Cases keep raw pointers to their Source. With unique_ptr the sources stay at their addresses
  // while the vector grows or is moved.
  std::vector<std::unique_ptr<Source>> out;
  auto add = [&](int size, int depth, const std::string& content) {
    auto s = std::make_unique<Source>();
    s->size = size;
    s->depth = depth;
    // The depth is marked in the stored name only; the pixel generator below still gets the plain
    // one.
    s->content = content + (depth == 24 ? "24" : "");
    s->level = level;
    // The three pictures differ only in their seeds, so methods that combine pictures do not work
    // on identical data.
    s->picture = h.MakePicture(size, size, depth, Pixels(content, size, 0, depth));
    s->other = h.MakePicture(size, size, depth, Pixels(content, size, 1, depth));
    s->third = h.MakePicture(size, size, depth, Pixels(content, size, 2, depth));
    out.push_back(std::move(s));
  };
  for (int size : sizes) {
    for (const char* content : {"random", "photo"}) add(size, 32, content);
    // 24-bit sources are made at size 2048 alone. The sizes 256, 2048 and 4096 thus give six
    // 32-bit sources and two 24-bit ones.
    if (with24 && size == 2048)
      for (const char* content : {"random", "photo"}) add(size, 24, content);
  }
  return out;
}

void AddBaselines(Host& h, const Source& s, std::vector<Case>& out) {
  const Source* sp = &s;
  const std::int64_t pixels = std::int64_t(s.size) * s.size;
  const std::size_t n = s.Bytes(h);
  out.push_back({"memcpy" + s.Suffix(), pixels,
                 [&h, sp, n]() -> std::function<void()> {
                   // Filling the buffer with ones touches its pages before timing starts, so this
                   // baseline measures the copy and not the first use of memory.
                   auto dst = std::make_shared<std::vector<std::uint8_t>>(n, 1);
                   const std::uint8_t* src = h.Bits(sp->picture.get());
                   return [dst, src, n] {
                     std::memcpy(dst->data(), src, n);
                     Escape(dst->data());
                   };
                 },
                 s.size});
  // The least work for a method that returns a new picture: make it, write it once, and give it
  // back when p goes out of scope at the end of the call.
  out.push_back({"floor" + s.Suffix(), pixels,
                 [&h, sp, n]() -> std::function<void()> {
                   return [&h, sp, n] {
                     Obj p = h.NewPicture(sp->size, sp->size, sp->depth);
                     std::memcpy(h.Bits(p.get()), h.Bits(sp->picture.get()), n);
                     Escape(h.Bits(p.get()));
                   };
                 },
                 s.size, true});
  // The floor with two and three sources read, the memory traffic of the
  // methods that combine pictures: each word of the new picture the OR of the
  // words at the same place in the source and its companions.
  for (int sources : {2, 3})
    out.push_back(
        {"floor" + std::to_string(sources) + s.Suffix(), pixels,
         [&h, sp, n, sources]() -> std::function<void()> {
           return [&h, sp, n, sources] {
             Obj p = h.NewPicture(sp->size, sp->size, sp->depth);
             auto* dst = reinterpret_cast<std::uint32_t*>(h.Bits(p.get()));
             const auto* a = reinterpret_cast<const std::uint32_t*>(h.Bits(sp->picture.get()));
             const auto* b = reinterpret_cast<const std::uint32_t*>(h.Bits(sp->other.get()));
             const auto* c = reinterpret_cast<const std::uint32_t*>(h.Bits(sp->third.get()));
             // The choice is made outside the loops, so that no test runs per word. With two
             // sources the third picture's pixels are not read.
             if (sources == 2)
               for (std::size_t i = 0; i < n / 4; ++i) dst[i] = a[i] | b[i];
             else
               for (std::size_t i = 0; i < n / 4; ++i) dst[i] = a[i] | b[i] | c[i];
             Escape(dst);
           };
         },
         s.size, true});
  // Maps and unmaps memory on each call, so the price of touching new pages is part of the time.
  // If the mapping fails, the call returns without copying.
  out.push_back({"floor_fresh" + s.Suffix(), pixels,
                 [&h, sp, n]() -> std::function<void()> {
                   const std::uint8_t* src = h.Bits(sp->picture.get());
                   return [src, n] {
                     void* p = MapFresh(n);
                     if (!p) return;
                     std::memcpy(p, src, n);
                     Escape(p);
                     Unmap(p, n);
                   };
                 },
                 s.size});
  out.push_back({"read" + s.Suffix(), pixels,
                 [&h, sp, n]() -> std::function<void()> {
                   const std::uint32_t* words =
                       reinterpret_cast<const std::uint32_t*>(h.Bits(sp->picture.get()));
                   return [words, n] {
                     std::uint32_t sum = 0;
                     for (std::size_t i = 0; i < n / 4; ++i) sum += words[i];
                     // Hands the sum to an empty asm statement; without a use of it the compiler
                     // could drop the whole loop.
                     asm volatile("" : : "r"(sum));
                   };
                 },
                 s.size});
}

void AddMethods(Host& h, const Source& s, std::vector<Case>& out) {
  const Source* sp = &s;
  const std::int64_t pixels = std::int64_t(s.size) * s.size;
  // Every label is wanted at 32 bits. At 24 bits the part before the first '#' or ':' must be in
  // k24 and the label must have no '#': "InvertXKV:assign" would pass, "InvertXKV#3" would not.
  auto wanted = [&](const std::string& label) {
    if (s.depth == 32) return true;
    const std::string base = label.substr(0, label.find_first_of("#:"));
    return k24.count(base) > 0 && label.find('#') == std::string::npos;
  };
  for (const CatalogueEntry& entry : h.Catalogue()) {
    if (entry.kind != EntryKind::PictureMethod && entry.kind != EntryKind::Global &&
        entry.kind != EntryKind::GraphicsMethod)
      continue;
    // The closures keep this pointer, so the catalogue must not change until the cases have run.
    const CatalogueEntry* e = &entry;
    std::string label = e->decl.name;
    // Overloads by their argument count; the one with the fewest keeps the name.
    std::size_t fewest = e->decl.params.size();
    // Only overloads of the same kind are compared. Given one with 1 parameter and one with 3, the
    // first keeps the plain name and the second gets "#3".
    for (const CatalogueEntry* o : h.FindByName(label))
      if (o->kind == e->kind) fewest = std::min(fewest, o->decl.params.size());
    if (e->decl.params.size() > fewest) {
      label += '#';  // appended apart: GCC 12 sees an overlap in "#" + a temporary string
      label += std::to_string(e->decl.params.size());
    }
    const bool scroll = label.rfind("Scroll", 0) == 0;
    struct Variant {
      std::string label;
      bool wrap, assign;
    };
    std::vector<Variant> variants;
    // Scrolling is timed with and without wrapping. Other methods get one case, and a second for
    // assignment if they have a setter.
    if (scroll) {
      variants = {{label + ":wrap", true, false}, {label + ":nowrap", false, false}};
    } else {
      variants = {{label, false, false}};
      if (e->setter) variants.push_back({label + ":assign", false, true});
    }
    for (const Variant& v : variants) {
      if (!wanted(v.label)) continue;
      // These calls change their own picture, so they work on a copy; otherwise later cases would
      // measure an altered source. The copy is made once in prepare, so each call goes on from
      // what the last one left.
      const bool inPlace = scroll || v.assign;
      const bool wrap = v.wrap, assign = v.assign;
      const bool newResult =
          !inPlace && (e->decl.result == ParamType::Picture || e->decl.result == ParamType::String);
      out.push_back({v.label + s.Suffix(), pixels,
                     [&h, sp, e, inPlace, wrap, assign]() -> std::function<void()> {
                       auto held = std::make_shared<Held>();
                       Ref self = 0;
                       if (e->kind == EntryKind::PictureMethod) {
                         self = sp->picture.get();
                         if (inPlace) {
                           held->objects.push_back(CopyOf(h, *sp));
                           self = held->objects.back().get();
                         }
                       } else if (e->kind == EntryKind::GraphicsMethod) {
                         // The graphics object draws into a copy, again to spare the source. The
                         // picture is pushed first, so that back() is then the graphics object
                         // that becomes self.
                         held->objects.push_back(CopyOf(h, *sp));
                         held->objects.push_back(h.NewGraphics(held->objects.back().get()));
                         self = held->objects.back().get();
                       }
                       auto args =
                           std::make_shared<std::vector<Value>>(Arguments(h, *e, *sp, wrap, *held));
                       if (assign) {
                         const Value assigned = Value::Object(sp->other.get());
                         return [&h, e, self, args, held, assigned] {
                           h.CallSetter(*e, self, *args, assigned);
                         };
                       }
                       // The call may overwrite byref arguments, so it gets a fresh copy of the
                       // list each time, and Release compares that copy with the untouched
                       // original. Copying and releasing are part of the measured time. Capturing
                       // held keeps self and the arguments alive.
                       return [&h, e, self, args, held] {
                         std::vector<Value> a = *args;
                         const CallResult r = h.Call(*e, self, a);
                         Release(h, *e, r, a, *args);
                       };
                     },
                     s.size, newResult});
    }
  }
  // The loop above skips class methods, so the two classes are added here by name. The region case
  // is limited to the 32-bit source of size 2048, and Close and the Table calls to 32-bit sources.
  for (const char* cls : {"PictureSepiaXKV", "PictureLut3DXKV"}) {
    if (!wanted(std::string(cls) + ".Run")) continue;
    AddClassRun(h, s, cls, false, out);
    if (s.size == 2048 && s.depth == 32) AddClassRun(h, s, cls, true, out);
    if (s.depth == 32) AddClassClose(h, s, cls, out);
  }
  if (s.depth == 32)
    for (bool assign : {false, true}) AddTableCalls(h, s, assign, out);
}

std::vector<Case> AllCases(Host& h, const std::vector<std::unique_ptr<Source>>& sources,
                           bool peers) {
  std::vector<Case> out;
  for (const auto& s : sources) {
    // Baselines must come before the methods of the same source: the ratios are worked out as
    // results are reported and need these medians by then.
    AddBaselines(h, *s, out);
    AddMethods(h, *s, out);
    if (peers) AddPeers(h, *s, out);
  }
  return out;
}

void Baselines::Note(const std::string& name, double time) {
  // The part before the first slash must match exactly, so the rows floor2 and floor3 are not
  // recorded. The full name is the key, which keeps the baselines of different sources apart.
  const std::string kind = name.substr(0, name.find('/'));
  if (kind == "memcpy" || kind == "floor" || kind == "floor_fresh" || kind == "read")
    medians_[name] = time;
}

std::map<std::string, double> Baselines::Ratios(const std::string& name, double time) const {
  std::map<std::string, double> out;
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return out;
  // The rest of the name, slash included, is shared by a method and the baselines of its source,
  // so putting a baseline's kind before it gives the key to look up.
  const std::string where = name.substr(slash);
  static const std::pair<const char*, const char*> kinds[] = {
      {"memcpy", "x_memcpy"}, {"floor", "x_floor"}, {"floor_fresh", "x_fresh"}, {"read", "x_read"}};
  for (const auto& [kind, counter] : kinds) {
    const auto it = medians_.find(kind + where);
    // A missing or zero median leaves its counter out, which avoids a division by zero. A time of
    // 6 against a floor of 4 gives x_floor = 1.5.
    if (it != medians_.end() && it->second > 0) out[counter] = time / it->second;
  }
  return out;
}

#if defined(_WIN32)
void* MapFresh(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
// MEM_RELEASE frees the whole reservation and requires a size of 0, so the byte count is ignored
// here.
void Unmap(void* p, std::size_t) { VirtualFree(p, 0, MEM_RELEASE); }
#else
void* MapFresh(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null; it is translated so that callers can
  // test for null on either platform.
  return p == MAP_FAILED ? nullptr : p;
}
void Unmap(void* p, std::size_t bytes) { munmap(p, bytes); }
#endif

// "256,2048" gives 256 and 2048, and an empty list gives no sizes. An item that does not start
// with a number becomes 0, as atoi returns.
std::vector<int> ParseSizes(const char* list) {
  std::vector<int> sizes;
  for (const char* p = list; *p;) {
    sizes.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    // Steps over a comma but not over the terminating zero, so the loop ends at the end of the
    // string.
    if (*p) ++p;
  }
  return sizes;
}

}  // namespace xkvbench
