// Every registered entry that reads a source picture or makes a new one,
// called through the catalogue with representative arguments derived from its
// declaration, and the result reduced to a text that two runs can compare.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "testsupport/pict_fixtures.h"

namespace xkvtest {

using namespace xkvhost;

// A call, named as a person would name it, and what it gave.
struct CatalogueCall {
  std::string name;
  std::string outcome;  // the result as text; "nil" for a nil object
};

// The size and pixels of a picture inside the crop (all of it when it is smaller).
inline std::string PictureText(Host& h, Ref p, int cropW, int cropH) {
  if (!p) return "nil";
  const PictureInfo info = h.Info(p);
  std::ostringstream out;
  const int w = std::min(info.width, cropW), hgt = std::min(info.height, cropH);
  out << "picture " << w << "x" << hgt << "x" << info.depth << ":";
  for (int y = 0; y < hgt; ++y)
    for (int x = 0; x < w; ++x) out << ' ' << std::hex << h.Pixel(p, x, y);
  return out.str();
}

// A "PPIC" string of a w x h picture whose pixel (x, y) is (x, y, x + y).
inline std::string BinaryPicture(int w, int h) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string s =
      "PPIC" + be(40 + 3 * w * h) + be(w) + be(h) + be(32) + be(40) + std::string(16, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s += {static_cast<char>(x), static_cast<char>(y), char(x + y)};
  return s;
}

using EntryFilter = std::function<bool(const CatalogueEntry&)>;

// Runs every Picture method and global that reads or makes a picture, and
// both class Runs, on the source (all picture arguments are the source).
// Results are cropped to cropW x cropH pixels, so a host that makes larger
// pictures than asked can be compared with one that does not.
inline std::vector<CatalogueCall> CallEveryPictureEntry(Host& h, Ref source, int cropW = 1 << 30,
                                                        int cropH = 1 << 30,
                                                        const EntryFilter& include = {}) {
  std::vector<CatalogueCall> out;
  const std::vector<std::uint8_t> pict = ReadFixture("ppm8_13x7.pict");
  for (const CatalogueEntry& e : h.Catalogue()) {
    if (e.kind != EntryKind::PictureMethod && e.kind != EntryKind::Global) continue;
    const std::string& name = e.decl.name;
    // These neither read a picture's pixels nor make a picture from data.
    if (name == "MakeHBITMAPXKV" || name == "PicHandleXKV" || name == "PicHandleDataXKV" ||
        name == "HasMaskXKV" || name == "BuildPictureWithGWorldHandleXKV")
      continue;
    if (include && !include(e)) continue;
    std::vector<Obj> held;
    std::vector<Value> args;
    for (const Param& p : e.decl.params) {
      switch (p.type) {
        case ParamType::Integer:
          args.push_back(Value::Int(p.byref ? 0 : 1));
          break;
        case ParamType::Double:
          args.push_back(Value::Dbl(0.75));
          break;
        case ParamType::Boolean:
          args.push_back(Value::Bool(false));
          break;
        case ParamType::Color:
          args.push_back(Value::Col(0x00336699));
          break;
        case ParamType::Picture:
          args.push_back(Value::Object(source));
          break;
        case ParamType::MemoryBlock:
          if (p.byref) {
            args.push_back(Value::Nil(ParamType::MemoryBlock));  // the method makes the block
          } else {
            held.push_back(h.NewMemoryBlock(256));
            std::vector<std::uint8_t>& t = *h.BlockBytes(held.back().get());
            for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(255 - i);
            args.push_back(Value::Object(held.back().get(), ParamType::MemoryBlock));
          }
          break;
        case ParamType::String:
          held.push_back(h.NewString(name == "BinaryStringtoPictureXKV"
                                         ? BinaryPicture(std::min(cropW, 64), std::min(cropH, 64))
                                         : std::string(pict.begin(), pict.end())));
          args.push_back(Value::Object(held.back().get(), ParamType::String));
          break;
        default:
          args.push_back(Value::Nil(p.type));
          break;
      }
    }
    const Ref self = e.kind == EntryKind::PictureMethod ? source : 0;
    CallResult r = h.Call(e, self, args);
    std::string text;
    switch (e.decl.result) {
      case ParamType::Picture:
        text = PictureText(h, h.PictureResult(r).get(), cropW, cropH);
        break;
      case ParamType::String: {
        Obj s(&h, r.value.ref);
        text = s ? "string " + h.StringBytes(s.get()) : "nil";
        break;
      }
      case ParamType::None: {  // byref results
        std::ostringstream o;
        for (const Value& a : args) {
          if (a.type == ParamType::MemoryBlock && a.ref) {
            Obj block(&h, a.ref);
            const std::vector<std::uint8_t>& b = *h.BlockBytes(a.ref);
            o << " block " << std::string(b.begin(), b.end()).size() << ":"
              << std::hash<std::string>{}(std::string(b.begin(), b.end()));
          } else if (a.type == ParamType::Integer) {
            o << " " << a.i;
          }
        }
        text = o.str();
        break;
      }
      default:
        text = std::to_string(r.value.i);
        break;
    }
    out.push_back({e.decl.text, text});
  }
  // The classes: source set, default settings (the LUT's table all zero gives
  // black), Run, and the destination taken.
  for (const char* cls : {"PictureSepiaXKV", "PictureLut3DXKV"}) {
    Obj inst = h.NewInstance(cls);
    h.SetProperty(inst.get(), "SourcePicture", Value::Object(source));
    h.SetProperty(inst.get(), "MaxX", Value::Int(1 << 20));
    h.SetProperty(inst.get(), "MaxY", Value::Int(1 << 20));
    CallResult r = h.CallMethod(cls, "Run as boolean", inst.get());
    Obj dest(&h, h.GetProperty(inst.get(), "DestinationPicture").ref);
    out.push_back({std::string(cls) + ".Run",
                   std::to_string(r.value.i) + " " + PictureText(h, dest.get(), cropW, cropH)});
  }
  return out;
}

}  // namespace xkvtest
