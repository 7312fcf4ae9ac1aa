/*
 * Runs picture steps through a host that calls a plugin's registered methods and classes. An input
 * is sniffed by content, decoded, perhaps converted to sRGB and turned upright, and becomes the
 * current picture, while its metadata stays in input_ for the writers. Execute then turns the
 * checked literals of a step into host values, makes the call and replaces the current picture
 * with a picture result. Writing goes through the plugin for binary picture strings and through
 * the format table for the rest. Host objects travel as bare Refs, so the Obj holders must stay
 * alive for as long as a call uses them.
 */
#include "cli/session/session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/byte_order.h"
#include "base/text.h"
#include "cli/formats/colour.h"
#include "cli/formats/cube.h"
#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"
#include "cli/session/picture_rows.h"
#include "formats/binary_picture.h"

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

std::string Prefix(const PreparedStep& s) { return StepLabel(s.index, s.source); }

}  // namespace

// Turns an exception of the called method into the tool's own failure. It throws, so callers first
// wrap the references that the call returned in Obj holders, or those would leak. An empty class
// name prints as "exception".
[[noreturn]] void Raised(const CallResult& r) {
  throw CliError(kExitFailure,
                 (r.exceptionClass.empty() ? std::string("exception") : r.exceptionClass) + ": " +
                     r.exceptionMessage,
                 true);
}

namespace {

std::string Shortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

// A picture file by its content. A BMP counts only with a bitmap header of
// a known size, as two bytes "BM" alone may well start a table.
std::optional<Format> PictureFileFormat(const std::string& bytes) {
  const std::optional<Format> f = SniffFormat(bytes);
  if (f != Format::Bmp) return f;
  // The info header follows the 14-byte file header and begins with its own size as four
  // little-endian bytes, so the test needs 14 + 4 = 18 bytes.
  if (bytes.size() < 18) return std::nullopt;
  const std::uint32_t header = xkv::base::LoadLE32(bytes.data() + 14);
  for (std::uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (header == known) return f;
  return std::nullopt;
}

}  // namespace

Session::Session(xkvhost::Host& host, SessionOptions options)
    : host_(host), options_(std::move(options)) {}

// Relative paths are taken from the base folder. Standard input ("-") and absolute paths pass
// unchanged, as does every path when no base folder is set.
std::string Session::Resolve(const std::string& path) const {
  if (path == "-" || options_.baseFolder.empty() || std::filesystem::path(path).is_absolute())
    return path;
  return (std::filesystem::path(options_.baseFolder) / path).string();
}

// Matches the exact name among global methods only, and the first one registered wins. The result
// points at the catalogue's entry and is null when there is none, which callers must test.
const CatalogueEntry* Session::FindGlobal(const std::string& name) const {
  for (const CatalogueEntry& e : host_.Catalogue())
    if (e.kind == EntryKind::Global && e.decl.name == name) return &e;
  return nullptr;
}

// A picture that the host cannot make becomes an error here, so callers get a usable object and
// need no test of their own.
Obj Session::PictureFromImage(const Image& image, int depth) {
  Obj p = host_.NewPicture(image, depth);
  if (!p)
    Failure("the host cannot make a picture of " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " pixels");
  return p;
}

Image Session::ImageOf(Ref picture) const { return host_.ReadImage(picture); }

std::unique_ptr<ColourTransform> Session::SrgbTransform(const PictureMeta& meta, int depth,
                                                        const std::string& name) const {
  // Null tells the caller to leave the pixels alone: there is no RGB profile, the depth is neither
  // 24 nor 32, or the profile could not be used. Only the last case warns. The transform is made
  // for depth / 8 bytes a pixel, 3 or 4, and must be run on pictures of that same depth.
  const std::string profile = RgbProfile(meta.icc);
  if (profile.empty() || (depth != 32 && depth != 24)) return nullptr;
  std::string why;
  std::unique_ptr<ColourTransform> transform = ColourTransform::RgbToSrgb(profile, depth / 8, &why);
  if (!transform) {
    // The values stay as stored, and so the profile that says what they are.
    const std::string warning =
        name + ": colour profile not used (" + why + "): the colours stay as stored";
    if (options_.warn)
      options_.warn(warning);
    else
      std::cerr << "xkvpic: warning: " << warning << std::endl;
  }
  return transform;
}

void Session::RunTransform(const ColourTransform& transform, Ref picture) {
  // Each row through a copy of itself, in place.
  const xkvhost::PictureInfo info = host_.Info(picture);
  // The pixel bytes of a row, which may be fewer than rowBytes: 5 pixels at 24 bits are 15 bytes.
  // Rows are stepped by rowBytes, and what lies beyond the pixels is not touched.
  const std::size_t bytes = std::size_t(info.width) * std::size_t(info.depth / 8);
  std::vector<std::uint8_t> row(bytes);
  std::uint8_t* bits = host_.Bits(picture);
  for (std::int32_t y = 0; y < info.height; ++y) {
    std::uint8_t* at = bits + std::size_t(y) * std::size_t(info.rowBytes);
    std::memcpy(row.data(), at, bytes);
    transform.Run(row.data(), at, std::size_t(info.width));
  }
}

// Pixels and profile have to change together. When there is no transform both stay as they were,
// so that the profile still describes the values.
void Session::ToSrgb(Ref picture, PictureMeta& meta, const std::string& name) {
  const std::unique_ptr<ColourTransform> transform =
      SrgbTransform(meta, host_.Info(picture).depth, name);
  if (!transform) return;
  RunTransform(*transform, picture);
  // The values are sRGB now, which an output says by carrying no profile.
  meta.icc.clear();
}

// Unlike LoadPicture, this keeps the metadata in input_, where Write later finds the profile, the
// EXIF data and the alpha for the outputs.
Obj Session::LoadInput(const std::string& path) {
  const std::string name = path == "-" ? std::string("standard input") : path;
  try {
    return LoadPictureFrom(path, name, &input_);
  } catch (const std::bad_alloc&) {
    Failure("out of memory reading " + name);
  }
}

Obj Session::LoadPicture(const std::string& path) {
  const std::string name = path == "-" ? std::string("standard input") : path;
  try {
    // With no place to keep metadata, a mask or a picture argument leaves input_ as the main input
    // set it. Its colours are not converted to sRGB either, though it is still turned upright
    // under autorotate.
    return LoadPictureFrom(path, name, nullptr);
  } catch (const std::bad_alloc&) {
    Failure("out of memory reading " + name);
  }
}

std::string Session::ReadBytes(const std::string& path) const {
  // A readFile callback gets the path as it was given; the base folder applies only to real files.
  return options_.readFile ? options_.readFile(path) : ReadFileBytes(Resolve(path));
}

std::unique_ptr<OpenedPicture> Session::OpenPicture(const std::string& path, std::string name) {
  // From the bytes that the options hold, or else from the file, or one of
  // its pages ("FILE[N]").
  auto o = std::make_unique<OpenedPicture>();
  // Long enough both for sniffing the format and for ReadBinaryPicture, which checks the size in
  // the header from these same bytes.
  const std::size_t headSize = std::max<std::size_t>(kSniffBytes, xkv::kBinaryPictureHeaderBytes);
  // Names are not split for a page here: the callback gets "FILE[N]" whole, and the page stays at
  // its initial value.
  if (options_.readFile) {
    o->bytes = options_.readFile(path);
    o->memory = std::make_unique<MemorySource>(o->bytes, name);
    o->head = o->bytes.substr(0, headSize);
  } else {
    // SplitPage can ask whether a name exists, under the same base folder that opening uses. The
    // error_code form makes a failed lookup count as "no" instead of throwing.
    const PagedName paged = SplitPage(path, [this](const std::string& p) {
      std::error_code ec;
      return std::filesystem::exists(Resolve(p), ec);
    });
    if (paged.page) {
      o->page = *paged.page;
      name = paged.file == "-" ? std::string("standard input") : paged.file;
    }
    o->file = std::make_unique<FileSource>(Resolve(paged.file));
    o->head = o->file->Head(headSize);
  }
  o->name = name;
  // The content decides, not the file name's extension. A format that is recognised but not read
  // is named in the error, which says more than "not a picture file".
  const std::optional<Format> format = SniffFormat(o->head);
  if (!format) {
    const std::string other = UnreadFormatName(o->head);
    if (!other.empty())
      Failure(name + ": " + other + " pictures are not supported (xkvpic reads " + ReadableList() +
              ")");
    Failure(name + ": not a " + ReadableList() + " file");
  }
  o->format = *format;
  // Pages count from 0, and page 0 is the picture that a file of any format has, so only a later
  // page needs a format with pages.
  if (o->page > 0 && !HasPages(*format)) Failure(name + ": has only 1 picture");
  // Binary pictures are exempt because the plugin decodes them. Past this line every other format
  // has a reader, which LoadPictureFrom calls without a test.
  if (*format != Format::Ppic && !Find(*format)->read)
    Failure(name + ": " + Find(*format)->name + " files are not read by xkvpic");
  return o;
}

Obj Session::LoadPictureFrom(const std::string& path, std::string name, PictureMeta* keep) {
  const std::unique_ptr<OpenedPicture> o = OpenPicture(path, std::move(name));
  // This path skips FinishRead: keep is not written, and neither the sRGB conversion nor
  // autorotation applies.
  if (o->format == Format::Ppic) return ReadBinaryPicture(*o);
  PictureTarget target(host_, options_.depth, options_.maxPixels, o->name, keep != nullptr);
  target.page = o->page;
  Find(o->format)->read(o->In(), target);
  return FinishRead(target, o->name, keep);
}

Obj Session::ReadBinaryPicture(OpenedPicture& o) {
  // A binary picture string's size is checked on its header, before the
  // rest of the file is read.
  const std::string& name = o.name;
  // A header that gives no positive size is let through here, and the plugin's method then judges
  // the string.
  const auto size = xkv::ReadBinaryPictureSize(o.head.data(), o.head.size());
  if (size && size->width > 0 && size->height > 0)
    CheckPixelLimit(size->width, size->height, options_.maxPixels, name);
  const std::string ppic = o.In().ReadRest(std::uint64_t{1} << 30, "1 GiB");
  const CatalogueEntry* e = FindGlobal("BinaryStringtoPictureXKV");
  // The signature is checked as well as the name, since the call below passes exactly one string
  // and takes the result's reference for a picture.
  if (!e || e->decl.params.size() != 1 || e->decl.params[0].type != ParamType::String ||
      e->decl.result != ParamType::Picture)
    UsageError(name +
               ": reading .ppic files needs BinaryStringtoPictureXKV, which is not registered "
               "in this plugin");
  Obj s = host_.NewString(ppic);
  CallResult r = host_.Call(*e, 0, {Value::Object(s.get(), ParamType::String)});
  // The result gets its holder before the test for an exception, so that it is released if Raised
  // throws.
  Obj picture(&host_, r.value.ref);
  if (r.raised) Raised(r);
  if (!picture)
    Failure(name + ": not a valid binary picture string (BinaryStringtoPictureXKV gave nil)");
  // The plugin's picture is used as it is when 32 bits are asked for. For other depths its pixels
  // are read out and put into a new picture.
  if (options_.depth != 32) return PictureFromImage(ImageOf(picture.get()), options_.depth);
  return picture;
}

Obj Session::FinishRead(PictureTarget& target, const std::string& name, PictureMeta* keep) {
  Obj picture = target.Take();
  PictureMeta& meta = target.meta;
  // The order matters. The conversion may clear the profile and Upright may replace the alpha and
  // set rotated, so meta moves to the caller only after both. Only a picture whose metadata is
  // kept is converted.
  if (keep && options_.colourToSrgb) ToSrgb(picture.get(), meta, name);
  // An orientation of 0 means that the reader set none, and the EXIF data is asked instead. 1 is
  // already upright, so only larger values need a turn.
  if (meta.orientation == 0) meta.orientation = ExifOrientation(meta.exif);
  if (options_.autorotate && meta.orientation > 1) picture = Upright(std::move(picture), meta);
  if (keep) *keep = std::move(meta);
  return picture;
}

// The picture as a viewer shows it: a new picture with every pixel (and the
// alpha kept beside it) moved to where the orientation puts it.
Obj Session::Upright(Obj stored, PictureMeta& meta) {
  const xkvhost::PictureInfo in = host_.Info(stored.get());
  // Orientations 5 to 8 swap the sides: a stored picture of 4000 x 3000 becomes 3000 x 4000. Below
  // 5 the size stays.
  const bool turned = meta.orientation >= 5;
  const std::int32_t w = turned ? in.height : in.width, h = turned ? in.width : in.height;
  Obj upright = host_.NewPicture(w, h, in.depth);
  // LoadInput and LoadPicture catch this and report it as running out of memory, with the name of
  // the file.
  if (!upright) throw std::bad_alloc();
  const std::size_t bytes = std::size_t(in.depth / 8);
  const std::uint8_t* from = host_.Bits(stored.get());
  std::uint8_t* to = host_.Bits(upright.get());
  const std::size_t toRow = std::size_t(host_.Info(upright.get()).rowBytes);
  std::vector<std::uint8_t> alpha(meta.alpha.empty() ? 0 : meta.alpha.size());
  // The loop walks the new picture and asks where each pixel was stored, so each target pixel is
  // written exactly once. Both pictures have the same depth, so whole pixels are copied by their
  // byte count.
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      std::int32_t sx, sy;
      StoredPosition(meta.orientation, in.width, in.height, x, y, sx, sy);
      std::memcpy(to + std::size_t(y) * toRow + std::size_t(x) * bytes,
                  from + std::size_t(sy) * std::size_t(in.rowBytes) + std::size_t(sx) * bytes,
                  bytes);
      // Alpha is one byte a pixel with no padding between rows, so its index uses the width alone:
      // the new width on the left, the stored width on the right.
      if (!alpha.empty())
        alpha[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
            meta.alpha[std::size_t(sy) * std::size_t(in.width) + std::size_t(sx)];
    }
  if (!alpha.empty()) {
    meta.alpha = std::move(alpha);
    meta.alphaWidth = w;
    meta.alphaHeight = h;
  }
  // OutputMeta reads this and passes the EXIF data through ExifUpright, as the pixels no longer
  // lie the way that the stored orientation says.
  meta.rotated = true;
  return upright;
}

void Session::Write(ByteSink& out, Ref picture, Format format, const OutputChoice& choice) {
  // Binary picture strings are made by the plugin's own method, after the same check of name and
  // signature as for reading. They carry no metadata from input_, and the output choice does not
  // affect them.
  if (format == Format::Ppic) {
    const CatalogueEntry* e = FindGlobal("PicturetoBinaryStringXKV");
    if (!e || e->decl.params.size() != 1 || e->decl.params[0].type != ParamType::Picture ||
        e->decl.result != ParamType::String)
      UsageError(
          "writing .ppic files needs PicturetoBinaryStringXKV, which is not registered in this "
          "plugin");
    CallResult r = host_.Call(*e, 0, {Value::Object(picture)});
    Obj s(&host_, r.value.ref);
    if (r.raised) Raised(r);
    if (!s) Failure("PicturetoBinaryStringXKV gave nil for the picture");
    const std::string bytes = host_.StringBytes(s.get());
    out.Write(bytes.data(), bytes.size());
    return;
  }
  const FormatInfo* info = Find(format);
  if (!info || !info->write) Failure(std::string("cannot write ") + FormatName(format) + " files");
  const xkvhost::PictureInfo p = host_.Info(picture);
  // The input's alpha goes out again only while the picture still has its size. If a step turns
  // 800 x 600 into 400 x 300, the stored alpha no longer fits the pixels and is left out.
  const bool inputAlpha = choice.alpha == AlphaOut::Input && !input_.alpha.empty() &&
                          input_.alphaWidth == p.width && input_.alphaHeight == p.height;
  PictureSource source(host_, picture, choice.alpha == AlphaOut::Picture || inputAlpha,
                       inputAlpha ? &input_.alpha : nullptr);
  // With strip, the writer gets empty metadata instead of what OutputMeta selects from the input.
  info->write(source, choice.strip ? PictureMeta{} : OutputMeta(input_, format), choice.write, out);
}

PictureMeta OutputMeta(const PictureMeta& input, Format format) {
  // Starts empty, so only what is copied below reaches an output: the profile for any format, the
  // EXIF data for JPEG alone. Alpha takes another way, through the PictureSource in Write.
  PictureMeta meta;
  // Every writer writes RGB: a profile of other colours (a CMYK or grey
  // JPEG's) would have the output's readers take its colours for those.
  meta.icc = RgbProfile(input.icc);
  // The thumbnail shows the picture as it was before the steps.
  if (format == Format::Jpeg)
    meta.exif = ExifWithoutThumbnail(input.rotated ? ExifUpright(input.exif) : input.exif);
  return meta;
}

// Stops at the first fourth byte that is not 0. A picture that is not 32 bits deep has no such
// bytes and gives true, and so does a 32-bit one without pixels, which is why Write tests the size
// before it warns.
bool FourthBytesAllZero(const xkvhost::Host& host, Ref picture) {
  const xkvhost::PictureInfo info = host.Info(picture);
  if (info.depth != 32) return true;
  const std::uint8_t* bits = host.Bits(picture);
  for (std::int32_t y = 0; y < info.height; ++y) {
    const std::uint8_t* row = bits + std::size_t(y) * std::size_t(info.rowBytes);
    for (std::int32_t x = 0; x < info.width; ++x)
      if (row[std::size_t(x) * 4 + 3] != 0) return false;
  }
  return true;
}

void Session::Write(OutputFiles& files, const std::string& path, Ref picture, Format format,
                    const OutputChoice& choice) {
  // The lambda holds references to this call's parameters, so it is valid only until this function
  // returns.
  files.Add(path, [&](ByteSink& out) { Write(out, picture, format, choice); });
  if (!WarnsIfTransparent(format, choice)) return;
  const xkvhost::PictureInfo p = host_.Info(picture);
  if (p.width > 0 && p.height > 0 && FourthBytesAllZero(host_, picture)) WarnTransparent(path);
}

// Only an explicit --alpha takes the fourth bytes as alpha, and the warning makes sense only if
// the format can store them.
bool Session::WarnsIfTransparent(Format format, const OutputChoice& choice) {
  const FormatInfo* info = Find(format);
  return choice.alpha == AlphaOut::Picture && info && info->alpha;
}

void Session::WarnTransparent(const std::string& path) const {
  const std::string warning = "--alpha writes the fourth bytes as alpha, and they are all 0: " +
                              (path == "-" ? std::string("standard output") : path) +
                              " is fully transparent";
  if (options_.warn)
    options_.warn(warning);
  else
    std::cerr << "xkvpic: warning: " << warning << std::endl;
}

namespace {

// The settings that a format's writer follows, with or without --lossless.
unsigned Takes(const FormatInfo& f, bool lossless) {
  // In lossless mode the lossless settings replace the others instead of adding to them. A format
  // with quality for lossy files and compression for lossless ones then takes compression, and
  // quality counts as not applying. A format without a lossless mode keeps its usual settings.
  if (lossless && (f.settings & kLosslessSetting)) return kLosslessSetting | f.losslessSettings;
  return f.settings;
}

// Expects a single bit, as any value other than the first two is named "--lossless".
std::string SettingOption(unsigned setting) {
  return setting == kQualitySetting       ? "--quality"
         : setting == kCompressionSetting ? "--compression"
                                          : "--lossless";
}

// "--quality and --compression", of the settings among `bits` (--lossless
// left out: it names the mode).
std::string SettingOptions(unsigned bits) {
  std::vector<std::string> names;
  for (unsigned s : {kQualitySetting, kCompressionSetting})
    if (bits & s) names.push_back(SettingOption(s));
  std::string out;
  // Commas between the names and "and" before the last one: two give "A and B", three give "A, B
  // and C".
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// Why `setting` does not apply to files of f: "--quality does not apply to
// PNG files (they take --compression)".
std::string NotForFormat(unsigned setting, const FormatInfo& f, bool lossless) {
  // "lossless" or "lossy" is put before the format's name only when it has both modes. The reason
  // can then add that the option belongs to the other mode, which helps more than a bare refusal.
  const bool modes = (f.settings & kLosslessSetting) != 0;
  const std::string what =
      std::string(modes ? (lossless ? "lossless " : "lossy ") : "") + f.name + " files";
  const std::string takes = SettingOptions(Takes(f, lossless));
  std::string why = takes.empty() ? "they take no settings" : "they take " + takes;
  const std::string option = SettingOption(setting);
  if (modes && !lossless && (f.losslessSettings & setting))
    why += "; " + option + " goes with --lossless";
  if (modes && lossless && (f.settings & setting)) why += "; " + option + " is for lossy ones";
  return option + " does not apply to " + what + " (" + why + ")";
}

}  // namespace

// Refuses an option only when none of the outputs can use it, so one that fits a single format out
// of several is accepted. Repeated formats count once, and formats without a table entry are
// passed over. If nothing is left there is nothing to check.
void CheckOutputChoice(const OutputChoice& choice, const std::vector<Format>& formats) {
  std::vector<const FormatInfo*> infos;
  for (Format f : formats)
    if (const FormatInfo* i = Find(f); i && std::find(infos.begin(), infos.end(), i) == infos.end())
      infos.push_back(i);
  if (infos.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < infos.size(); ++i)
    names += (i == 0 ? "" : i + 1 == infos.size() ? " and " : ", ") + std::string(infos[i]->name);
  // AlphaOut::Input passes without a test. The other two choices need at least one format that
  // holds alpha.
  if (choice.alpha != AlphaOut::Input &&
      std::none_of(infos.begin(), infos.end(), [](const FormatInfo* i) { return i->alpha; })) {
    const std::string option = choice.alpha == AlphaOut::Picture ? "--alpha" : "--no-alpha";
    UsageError(option + ": " + names + " files hold no alpha");
  }
  const bool lossless = (choice.given & kLosslessSetting) != 0;
  for (unsigned s : {kLosslessSetting, kQualitySetting, kCompressionSetting}) {
    if (!(choice.given & s) || std::any_of(infos.begin(), infos.end(), [&](const FormatInfo* i) {
          return (Takes(*i, lossless) & s) != 0;
        }))
      continue;
    // A single format gets the exact reason and the settings that it does take. With several the
    // reasons may differ, so the message only lists the formats.
    if (infos.size() == 1) UsageError(NotForFormat(s, *infos[0], lossless));
    UsageError(SettingOption(s) + " applies to none of the outputs' formats (" + names + ")");
  }
}

std::string Session::Encode(Ref picture, Format format, bool alpha, int quality) {
  OutputChoice choice;
  // Without alpha the choice is None and not Input, and strip is set below, so nothing of input_
  // gets into these bytes.
  choice.alpha = alpha ? AlphaOut::Picture : AlphaOut::None;
  choice.strip = true;
  choice.write.quality = quality;
  StringSink out;
  Write(out, picture, format, choice);
  return std::move(out.bytes);
}

// Makes the host value for one checked literal. New objects go into held, as the Value carries
// only a reference: the caller must keep held until the host call is over. Nil and the current
// picture add nothing to it.
Value Session::Materialize(const PreparedArg& a, std::vector<Obj>& held) {
  const Literal& l = a.literal;
  using K = Literal::Kind;
  switch (a.param.type) {
    case ParamType::Integer:
      return Value::Int(static_cast<std::int32_t>(l.integer));
    case ParamType::Double:
      // An integer literal is accepted for a double parameter, so 3 becomes 3.0.
      return Value::Dbl(l.kind == K::Double ? l.real : static_cast<double>(l.integer));
    case ParamType::Boolean:
      return Value::Bool(l.integer != 0);
    case ParamType::Color:
      return Value::Col(static_cast<std::uint32_t>(l.integer));
    case ParamType::Picture: {
      if (l.kind == K::Current) return Value::Object(current_.get());
      if (l.kind == K::Nil) return Value::Nil(ParamType::Picture);
      // Loaded without touching input_, so a picture argument cannot replace the metadata meant
      // for the outputs.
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
          std::string bytes = ReadBytes(l.text);
          // The check needs the file's bytes as they were read, so it comes before the header is
          // stripped.
          RefusePictureFile(a, bytes);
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
        if (options_.readFile) {
          const std::string bytes = options_.readFile(l.text);
          // Tested before the cast below: 1 GiB is 1073741824, which fits a signed 32-bit size
          // with its maximum of 2147483647.
          if (bytes.size() > std::uint64_t{1} << 30)
            Failure("cannot read " + l.text +
                    ": larger than 1 GiB, the most that a memory block argument holds");
          block = host_.NewMemoryBlock(static_cast<std::int32_t>(bytes.size()));
          if (!block) Failure("the host cannot make a memory block of " + l.text);
          std::copy(bytes.begin(), bytes.end(), host_.BlockBytes(block.get())->begin());
        } else {
          // The callback runs once the size is known. It makes the block and returns where its
          // bytes begin, so the file needs no second buffer.
          ReadFileInto(Resolve(l.text), std::uint64_t{1} << 30,
                       "1 GiB, the most that a memory block argument holds", [&](std::size_t size) {
                         block = host_.NewMemoryBlock(static_cast<std::int32_t>(size));
                         if (!block) Failure("the host cannot make a memory block of " + l.text);
                         return host_.BlockBytes(block.get())->data();
                       });
        }
      } catch (const std::bad_alloc&) {
        Failure("out of memory reading " + l.text);
      }
      held.push_back(std::move(block));
      const std::vector<std::uint8_t>* bytes = host_.BlockBytes(held.back().get());
      // The start of the block is enough to recognise a picture file, as the bitmap test itself
      // looks at 18 bytes. Copying 64 bytes avoids a second copy of up to 1 GiB.
      if (bytes)
        RefusePictureFile(a, std::string(bytes->begin(), bytes->begin() + std::min<std::size_t>(
                                                                              bytes->size(), 64)));
      return Value::Object(held.back().get(), ParamType::MemoryBlock);
    }
    default:
      return Value::Nil(a.param.type);
  }
}

// Catches a picture file given where raw data is wanted, unless --raw asks for that. A binary
// picture file is let through for a string parameter but refused for a memory block.
void Session::RefusePictureFile(const PreparedArg& a, const std::string& bytes) const {
  if (options_.raw) return;
  const std::optional<Format> f = PictureFileFormat(bytes);
  // A binary picture string is the very string that its readers take.
  if (!f || (*f == Format::Ppic && a.param.type == ParamType::String)) return;
  UsageError(a.where + ": " + Excerpt(a.literal.text) + " is a " + FormatName(*f) +
             " file, not the bytes of a " +
             (a.param.type == ParamType::String ? "string" : "memory block") +
             " (give --raw to pass its bytes as they are)");
}

// Gathers what ExplainNil needs about the receiver and the arguments. It reads sizes and bytes
// from the host, so the objects must still be alive.
CallFacts Session::Facts(Ref self, const std::vector<Value>& values) const {
  auto fact = [&](const Value& v) {
    CallFacts::Arg a;
    a.integer = v.i;
    // Plain values count as nil too, but their integer has already been stored. Only live objects
    // go on to sizes and bytes.
    a.nil = !xkvhost::IsObjectType(v.type) || !v.ref;
    if (a.nil) return a;
    if (v.type == ParamType::Picture) {
      const xkvhost::PictureInfo info = host_.Info(v.ref);
      a.width = info.width, a.height = info.height;
    } else if (v.type == ParamType::String) {
      const std::string bytes = host_.StringBytes(v.ref);
      a.size = bytes.size(), a.head = bytes.substr(0, 24);
      // The head is always 24 bytes long, padded with zeros, so it can be read at fixed offsets. A
      // string of 5 bytes still reports its size as 5.
      a.head.resize(24, '\0');
    } else if (v.type == ParamType::MemoryBlock) {
      const std::vector<std::uint8_t>* b = host_.BlockBytes(v.ref);
      a.size = b ? b->size() : 0;
    }
    return a;
  };
  CallFacts f;
  if (self) f.self = fact(Value::Object(self));
  for (const Value& v : values) f.args.push_back(fact(v));
  return f;
}

void Session::RunSteps(const std::string& input, const std::string& maskPath,
                       const std::vector<PreparedStep>& steps,
                       const std::function<void(const PreparedStep&, const StepResult&)>& done,
                       const Working& working) {
  if (working) working("reading " + (input == "-" ? std::string("standard input") : input));
  // The input comes first because the mask is attached to the current picture.
  SetCurrent(LoadInput(input));
  if (!maskPath.empty()) {
    if (working) working("reading " + maskPath);
    xkvhost::Obj mask = LoadPicture(maskPath);
    host_.SetMask(Current(), mask.get());
  }
  RunOnCurrent(steps, done, working);
}

void Session::RunOnCurrent(const std::vector<PreparedStep>& steps, const Done& done,
                           const Working& working) {
  for (const PreparedStep& p : steps) {
    if (working) working("step " + std::to_string(p.index) + " " + Excerpt(p.source));
    // The result is a temporary, and the memory blocks that it holds last only until done returns.
    // The next step starts after that.
    done(p, Execute(p));
  }
}

void Session::WriteCurrent(OutputFiles& files, const std::string& path, Format format,
                           const OutputChoice& choice, const Working& working,
                           const std::function<void()>& beforeWrite) {
  if (beforeWrite) beforeWrite();
  if (working) working("writing " + (path == "-" ? std::string("standard output") : path));
  Write(files, path, Current(), format, choice);
}

void Session::GaveNil(const PreparedStep& s, Ref self, const std::vector<Value>& values) const {
  // Throws before Execute unwinds, so the arguments are still held while Facts describes them.
  throw NilResult(Prefix(s) + s.entry->decl.name + " gave nil (no picture)" +
                  ExplainNil(s.entry->Line(), Facts(self, values)));
}

// Runs one step on the current picture. That picture is replaced only after a call that succeeded
// and gave a picture, so a step that throws before then leaves the session's picture object in
// place.
StepResult Session::Execute(const PreparedStep& s) {
  if (s.kind == PreparedStep::Kind::Class) {
    ExecuteClass(s);
    return {};
  }
  const CatalogueEntry& e = *s.entry;
  std::vector<Obj> held;
  std::vector<Value> values;
  for (const PreparedArg& a : s.args) values.push_back(Materialize(a, held));
  Obj graphics;
  Ref self = 0;
  if (e.kind == EntryKind::PictureMethod) {
    self = current_.get();
  } else if (e.kind == EntryKind::GraphicsMethod) {
    // Drawing goes through a graphics object made for the current picture, whose holder must last
    // until the call is over. A global method gets no receiver at all, and self stays 0.
    graphics = host_.NewGraphics(current_.get());
    if (!graphics) Failure(Prefix(s) + "the host cannot make a graphics object");
    self = graphics.get();
  }
  // An assignment has no result and sets no new current picture. Its value is made after the
  // arguments and shares their holder list.
  if (s.kind == PreparedStep::Kind::Assign) {
    const Value v = Materialize(*s.value, held);
    CallResult r = host_.CallSetter(e, self, values, v);
    if (r.raised) Raised(r);
    return {};
  }

  // The call may store new references in values for byref parameters. The old ones are kept to
  // tell a replaced object, which needs a holder now, from one that held already owns.
  std::vector<Ref> before;
  for (const Value& v : values) before.push_back(v.ref);
  CallResult r = host_.Call(e, self, values);
  Obj result;
  // Owned at once, so that the throws below release it.
  if (xkvhost::IsObjectType(e.decl.result)) result = Obj(&host_, r.value.ref);
  // What a method stored in a byref object variable now belongs to the caller.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (e.decl.params[i].byref && xkvhost::IsObjectType(e.decl.params[i].type) && values[i].ref &&
        values[i].ref != before[i])
      held.emplace_back(&host_, values[i].ref);
  if (r.raised) Raised(r);
  if (!r.found) Failure(Prefix(s) + "the host could not call " + e.decl.text);

  std::string out;
  if (e.decl.result == ParamType::Picture) {
    if (!result) GaveNil(s, current_.get(), values);
    // Gives up the previous current picture, so references to it taken earlier in this call must
    // not be used from here on.
    current_ = std::move(result);
  } else if (e.decl.result != ParamType::None) {
    out = e.decl.name + ": " + FormatValue(host_, r.value);
  }
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Param& p = e.decl.params[i];
    if (!p.byref || xkvhost::IsObjectType(p.type)) continue;
    Value v = values[i];
    // FormatValue chooses by the value's type, so the declared type of the parameter is put in
    // first.
    v.type = p.type;
    plain.push_back(p.name + "=" + FormatValue(host_, v));
  }
  // The name is put in front only if the result has not done so: a result of 5 with a byref x of 3
  // reads "Name: 5, x=3", and a picture result with the same x reads "Name: x=3".
  if (!plain.empty())
    out += (out.empty() ? e.decl.name + ": " : std::string(", ")) + xkv::base::Join(plain, ", ");

  StepResult done{std::move(out), {}, {}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Param& p = e.decl.params[i];
    if (!p.byref || p.type != ParamType::MemoryBlock) continue;
    // A block is listed even when it is nil, with reference 0 and no holder. For the others the
    // holder moves out of held, as the block would otherwise be released on return, before done
    // could read it.
    done.blocks.push_back({p.name, values[i].ref});
    for (Obj& o : held)
      if (o && o.get() == values[i].ref) done.held.push_back(std::move(o));
  }
  return done;
}

void Session::ExecuteClass(const PreparedStep& s) {
  // The instance must outlive RunFilter, which reads the destination picture from it. If the run
  // throws, the current picture stays as it was.
  Obj instance = NewFilter(s, current_.get());
  current_ = RunFilter(s, instance.get());
}

Obj Session::NewFilter(const PreparedStep& s, Ref source) {
  const std::string& name = s.entry->className;
  Obj instance = host_.NewInstance(name);
  if (!instance) Failure(Prefix(s) + "the host cannot make a " + name);
  // The source is set only for a class that has such a property, and only if there is a picture to
  // give.
  if (s.source_ && source)
    host_.SetProperty(instance.get(), s.source_->decl.name, Value::Object(source));
  for (const PreparedStep::Setting& set : s.settings) {
    // One list for each setting: objects made for it are let go as soon as it has been applied.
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
        // The whole table is read before the first setter call, so a file that cannot be read
        // fails before any node is set.
        const LutNodes nodes =
            set.kind == PreparedStep::Setting::Kind::Identity ? IdentityNodes()
            : set.kind == PreparedStep::Setting::Kind::Cube
                ? (options_.readFile ? ReadCubeText(options_.readFile(set.path), set.path)
                                     : ReadCubeFile(Resolve(set.path), set.path))
                : ReadRawTable(ReadBytes(set.path), set.path);
        for (int r = 0; r < nodes.size; ++r)
          for (int g = 0; g < nodes.size; ++g)
            for (int b = 0; b < nodes.size; ++b)
              for (int x = 0; x < 3; ++x) {
                // One setter call for each component of each node, with red as the outermost
                // index: a table with 17 nodes a side takes 17 x 17 x 17 x 3 = 14739 calls.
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
  return instance;
}

Obj Session::RunFilter(const PreparedStep& s, Ref instance) {
  const std::string& name = s.entry->className;
  CallResult r = host_.Call(*s.run, instance, {});
  if (r.raised) Raised(r);
  // Only the low byte of a boolean counts, as in FormatValue: 0x100 is false. A Run that returns
  // no boolean passes, and its destination picture decides.
  if (s.run->decl.result == ParamType::Boolean && !(r.value.i & 0xFF))
    Failure(Prefix(s) + name + ".Run gave false");
  Value d = host_.GetProperty(instance, s.destination->decl.name);
  // The reference that the property gave is owned here and passes to the caller. Nil is reported
  // as a NilResult, like a method that gives no picture.
  Obj picture(&host_, d.ref);
  if (!picture) throw NilResult(Prefix(s) + name + ".DestinationPicture is nil after Run");
  return picture;
}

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
      // Keeps the low 24 bits, always as six digits: 255 prints as &c0000FF.
      std::snprintf(buf, sizeof buf, "&c%06X", static_cast<unsigned>(v.i) & 0xFFFFFFu);
      return buf;
    }
    case ParamType::String: {
      if (!v.ref) return "nil";
      const std::string bytes = host.StringBytes(v.ref);
      // Text is quoted only if it is at most 200 bytes of printable ASCII, which includes the
      // empty string. Otherwise the length and up to 16 bytes in hex are shown: the bytes 01 02 FF
      // give "3 bytes: 01 02 FF", and a longer string ends in " ...".
      const bool printable =
          bytes.size() <= 200 &&
          std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
      if (printable) return QuoteString(bytes);
      std::string s = std::to_string(bytes.size()) + " bytes:";
      char hex[4];
      for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(bytes[i]));
        s += hex;
      }
      return bytes.size() > 16 ? s + " ..." : s;
    }
    case ParamType::MemoryBlock: {
      if (!v.ref) return "nil";
      const std::vector<std::uint8_t>* b = host.BlockBytes(v.ref);
      // Only the size is printed; the contents of byref blocks reach the caller through
      // StepResult.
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

}  // namespace xkvcli
