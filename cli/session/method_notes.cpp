#include "cli/session/method_notes.h"

#include <algorithm>
#include <map>

#include "base/byte_order.h"
#include "base/text.h"
#include "platform/quicktime/pict_decoder.h"

namespace xkvcli {
namespace {

// clang-format off
const std::vector<MethodNote> kNotes = {
    // ------------------------------------------------------------ PictureSepiaXKV
    {"class PictureSepiaXKV",
     "f = new PictureSepiaXKV\n"
     "f.SourcePicture = p\n"
     "f.SepiaRed = 40\n"
     "f.SepiaGreen = 20\n"
     "f.SepiaBlue = -20\n"
     "if f.Run then p2 = f.DestinationPicture",
     "A sepia filter: on Run every pixel of the region becomes a grey level (the weighted sum of its "
     "red, green and blue, in units of 1/1024) plus an offset per channel, in a new picture; outside "
     "the region the new picture stays as the host made it (white in xkvpic).",
     {{"PictureSepiaXKV(SepiaRed=40, SepiaGreen=20, SepiaBlue=-20)"},
      {"PictureSepiaXKV(MinX=96, MaxX=288, MinY=40, MaxY=200, SepiaRed=60, SepiaBlue=-30)"},
      {"PictureSepiaXKV(FactorRed=0, FactorBlue=0, FactorGreen=1)"}}},
    {"property PictureSepiaXKV.SourcePicture as Picture", "f.SourcePicture = p",
     "The picture to filter; Run never changes it."},
    {"property PictureSepiaXKV.DestinationPicture as Picture", "p2 = f.DestinationPicture",
     "The picture made by the last successful Run; nil before."},
    {"property PictureSepiaXKV.MaxX as Integer", "f.MaxX = 100",
     "The column after the last one of the region; 0, or a value not above MinX, reaches the right edge."},
    {"property PictureSepiaXKV.MinX as Integer", "f.MinX = 10", "The first column of the region."},
    {"property PictureSepiaXKV.MaxY as Integer", "f.MaxY = 100",
     "The row after the last one of the region; 0, or a value not above MinY, reaches the bottom edge."},
    {"property PictureSepiaXKV.MinY as Integer", "f.MinY = 10", "The first row of the region."},
    {"property PictureSepiaXKV.SepiaRed as Integer", "f.SepiaRed = 40",
     "Added to the grey level for red (0 at first); the sum is clamped to 0 to 255."},
    {"property PictureSepiaXKV.SepiaGreen as Integer", "f.SepiaGreen = 20",
     "Added to the grey level for green (0 at first)."},
    {"property PictureSepiaXKV.SepiaBlue as Integer", "f.SepiaBlue = -20",
     "Added to the grey level for blue (0 at first)."},
    {"property PictureSepiaXKV.FactorRed as Double", "f.FactorRed = 0.299",
     "The weight of red in the grey level (0.299 at first)."},
    {"property PictureSepiaXKV.FactorBlue as Double", "f.FactorBlue = 0.587",
     "The weight of green in the grey level (0.587 at first), under this name."},
    {"property PictureSepiaXKV.FactorGreen as Double", "f.FactorGreen = 0.114",
     "The weight of blue in the grey level (0.114 at first), under this name."},
    {"method PictureSepiaXKV.Close", "f.Close",
     "Gives back SourcePicture and DestinationPicture; the settings stay and the filter can be used again."},
    {"method PictureSepiaXKV.Run as boolean", "if f.Run then p2 = f.DestinationPicture",
     "Filters the region of SourcePicture into a new DestinationPicture, whose other pixels stay as "
     "the host made them; false without a source or when no picture can be made."},
    // ------------------------------------------------------------ PictureLut3DXKV
    {"class PictureLut3DXKV",
     "lut = new PictureLut3DXKV\n"
     "lut.Table(1, 2, 3, 0) = 17.0\n"
     "lut.SourcePicture = p\n"
     "if lut.Run then p2 = lut.DestinationPicture",
     "A three-dimensional colour look-up table of 16 × 16 × 16 nodes (node i stands for the value "
     "17 × i), applied on Run by tetrahedral interpolation into a new picture; outside the region "
     "the new picture stays as the host made it (white in xkvpic). Every entry starts at 0.0, so a "
     "table with only some nodes set makes the other colours black: set every node, or in xkvpic "
     "run start from the identity, as in PictureLut3DXKV(identity, Table(0, 0, 0, 0)=255.0).",
     {{"PictureLut3DXKV(cube=look.cube)"},
      {"PictureLut3DXKV(cube=look.cube, MinY=128)"}}},
    {"property PictureLut3DXKV.SourcePicture as Picture", "lut.SourcePicture = p",
     "The picture to transform; Run never changes it."},
    {"property PictureLut3DXKV.DestinationPicture as Picture", "p2 = lut.DestinationPicture",
     "The picture made by the last successful Run; nil before and after a failed Run."},
    {"property PictureLut3DXKV.MaxX as Integer", "lut.MaxX = 100",
     "The column after the last one of the region; 0, or a value not above MinX, reaches the right edge."},
    {"property PictureLut3DXKV.MinX as Integer", "lut.MinX = 10", "The first column of the region."},
    {"property PictureLut3DXKV.MaxY as Integer", "lut.MaxY = 100",
     "The row after the last one of the region; 0, or a value not above MinY, reaches the bottom edge."},
    {"property PictureLut3DXKV.MinY as Integer", "lut.MinY = 10", "The first row of the region."},
    {"method PictureLut3DXKV.Close", "lut.Close",
     "Gives back SourcePicture and DestinationPicture; the table and region stay."},
    {"method PictureLut3DXKV.Run as boolean", "if lut.Run then p2 = lut.DestinationPicture",
     "Transforms the region of SourcePicture into a new DestinationPicture, whose other pixels stay "
     "as the host made them; false without a source or when no picture can be made."},
    {"method PictureLut3DXKV.Table(r as integer, g as integer, b as integer, x as integer) as double",
     "lut.Table(1, 2, 3, 0) = 17.0\nv = lut.Table(1, 2, 3, 0)",
     "Reads or assigns output component x (0 red, 1 green, 2 blue) of node (r, g, b), 0.0 in a new "
     "table; indices outside 0 to 17 read 0.0 and are not stored, and Run uses 0 to 15."},
    // ------------------------------------------------------------ graphics
    {"graphics PaintDesktopXKV", "p.Graphics.PaintDesktopXKV",
     "Paints the Windows desktop background into whatever the graphics object draws on.",
     {{"PaintDesktopXKV"}}},
    // ------------------------------------------------------------ Picture
    {"Picture ScrollVerticalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean",
     "ok = p.ScrollVerticalXKV(10, true, false)",
     "Moves the rows of the picture in place by delta (down when positive), wrapping around or "
     "filling the vacated rows with white; with scrollmask its mask moves too.",
     {{"ScrollVerticalXKV(60, true, false)"}, {"ScrollVerticalXKV(-60, false, false)"}}},
    {"Picture ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean",
     "ok = p.ScrollHorizontalXKV(-10, false, false)",
     "Moves the columns of a 32-bit picture in place by delta (right when positive), wrapping "
     "around or filling with white; with scrollmask its mask moves too.",
     {{"ScrollHorizontalXKV(100, true, false)"}, {"ScrollHorizontalXKV(-100, false, false)"}}},
    {"Picture ScrollXKV(deltaX as integer, deltaY as integer, wrap as boolean, scrollmask as boolean) as boolean",
     "ok = p.ScrollXKV(3, -2, true, false)",
     "Scrolls horizontally by deltaX, then vertically by deltaY, as the two methods above; false "
     "as soon as one of them fails.",
     {{"ScrollXKV(80, 50, true, true)"}}},
    {"Picture HasMaskXKV as boolean", "b = p.HasMaskXKV",
     "True when the host holds a mask for the picture.", {{"HasMaskXKV"}}},
    {"Picture ChangeBrightnessAbsoluteXKV(r as double, g as double, b as double) as picture",
     "p2 = p.ChangeBrightnessAbsoluteXKV(30, 0, -30)",
     "Adds r, g and b to the red, green and blue of every pixel, clamped to 0 to 255.",
     {{"ChangeBrightnessAbsoluteXKV(60, 0, -60)"}}},
    {"Picture ChangeBrightnessLinearXKV(r as double, g as double, b as double) as picture",
     "p2 = p.ChangeBrightnessLinearXKV(100, 0, -100)",
     "Maps each channel along a straight line that lifts black to the value (when positive) or "
     "lowers white by it (when negative); not clamped.",
     {{"ChangeBrightnessLinearXKV(120, 0, -120)"}}},
    {"Picture ChangeBrightnessAbsoluteXKV(x as double) as picture",
     "p2 = p.ChangeBrightnessAbsoluteXKV(40)",
     "Adds x to every channel of every pixel, clamped to 0 to 255.",
     {{"ChangeBrightnessAbsoluteXKV(80)"}}},
    {"Picture ChangeBrightnessLinearXKV(x as double) as picture",
     "p2 = p.ChangeBrightnessLinearXKV(-100)",
     "Linear brightness with the same value for all three channels.",
     {{"ChangeBrightnessLinearXKV(-100)"}}},
    {"Picture ChangeCustomXKV(a as double, b as double) as picture",
     "p2 = p.ChangeCustomXKV(1.5, -40)",
     "Maps every channel value v to v × a + b, clamped to 0 to 255 and truncated.",
     {{"ChangeCustomXKV(1.5, -40)"}, {"ChangeCustomXKV(-1, 255)"}}},
    {"Picture ChangeContrastXKV(x as double) as picture", "p2 = p.ChangeContrastXKV(0.5)",
     "Spreads the values away from 127 by the factor x + 1 (x above 0) or pulls them towards it "
     "(x between -1 and 0), clamped.",
     {{"ChangeContrastXKV(0.8)"}, {"ChangeContrastXKV(-0.6)"}}},
    {"Picture ChangeContrastXKV(xr as double, xg as double, xb as double) as picture",
     "p2 = p.ChangeContrastXKV(1, 0, -0.5)", "Contrast with a factor of its own per channel.",
     {{"ChangeContrastXKV(1, 0, -0.5)"}}},
    {"Picture MakeHBITMAPXKV as integer", "h = p.MakeHBITMAPXKV",
     "A Windows device-dependent bitmap made from the picture, as a handle that the program must "
     "delete; 0 on failure.",
     {{"MakeHBITMAPXKV"}}, {}, true},
    {"Picture InvertXKV(left as integer,top as integer,width as integer,height as integer) as picture",
     "p2 = p.InvertXKV(10, 10, 100, 100)",
     "A new picture of the same size in which only the rectangle, clipped to the picture, is "
     "written, inverted; the rest stays as the host made the new picture (white in xkvpic). The "
     "far edges are left + width and top + height without wrapping: a width or height of "
     "2147483647 reaches the picture's edge, a negative one inverts nothing.",
     {{"InvertXKV(40, 30, 160, 120)"}}},
    {"Picture InvertXKV as picture", "p2 = p.InvertXKV", "A colour-inverted copy of the picture.",
     {{"InvertXKV"}}},
    {"Picture EmbeddedMaskXKV(swap as boolean) as picture",
     "m = p.EmbeddedMaskXKV(false)\np.EmbeddedMaskXKV(false) = m",
     "Reads the fourth byte of every pixel as a grey picture or, assigned a picture, writes its red "
     "bytes into the fourth bytes of a 32-bit picture; swap inverts the values.",
     {{"EmbeddedMaskXKV(false)"}, {"EmbeddedMaskXKV(false)=mask.png", "EmbeddedMaskXKV(true)"}}},
    {"Picture PicHandleXKV as picture", "p2 = p.PicHandleXKV",
     "Kept for compatibility: always nil.", {{"PicHandleXKV"}}},
    {"Picture PicHandleDataXKV as string", "s = p.PicHandleDataXKV",
     "Kept for compatibility: always nil.", {{"PicHandleDataXKV"}}},
    {"Picture CountColorXKV(col as color) as integer", "n = p.CountColorXKV(&cFFFFFF)",
     "The number of pixels whose red, green and blue equal the colour.",
     {{"CountColorXKV(&cFFFFFF)"}}},
    {"Picture CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as memoryblock, byref count as integer)",
     "p.CountColorsXKV(r, b, g, n)",
     "Adds the picture's histograms to three blocks of 256 32-bit counters, made when nil: red "
     "counts red, blue counts green, green counts blue; n becomes the pixel count, or -1 on any "
     "failure.",
     {{"CountColorsXKV(nil, nil, nil, 0)"}},
     {{"red", "red"}, {"blue", "green"}, {"green", "blue"}}},
    {"Picture TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as picture",
     "p2 = p.TransformColorsXKV(rt, bt, gt)",
     "Looks every red, blue and green value up in a 256-byte table of its own (parameters in that "
     "order), held in memory blocks.",
     {{"TransformColorsXKV(solarize.tbl, posterize.tbl, identity.tbl)"}}},
    {"Picture ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture",
     "p2 = p.ReplaceColorXKV(&cFF0000, &c00FF00)",
     "Replaces every pixel of exactly one colour with another.",
     {{"ReplaceColorXKV(&cFFFFFF, &cFF00FF)"}}},
    {"Picture ExtractColorXKV(SearchColor as color, ReplaceWithColor as color, BackGroundColor as color) as picture",
     "p2 = p.ExtractColorXKV(&cFF0000, &cFFFFFF, &c000000)",
     "A two-colour picture: ReplaceWithColor where the picture has SearchColor, BackGroundColor "
     "everywhere else.",
     {{"ExtractColorXKV(&cFFFF00, &cFFFFFF, &c202020)"}}},
    {"Picture ChangeSaturationXKV(Amount as integer) as picture",
     "p2 = p.ChangeSaturationXKV(100)",
     "Moves every pixel's channels away from their average (Amount above 0) or towards it (-255 "
     "gives grey), in integer arithmetic.",
     {{"ChangeSaturationXKV(200)"}, {"ChangeSaturationXKV(-200)"}}},
    {"Picture ReplaceRedChannelXKV(RedChannel as picture) as picture",
     "p2 = p.ReplaceRedChannelXKV(q)",
     "A copy with the red channel taken from another picture at least as large; nil raises "
     "NilObjectException.",
     {{"ReplaceRedChannelXKV(other.png)"}}},
    {"Picture ReplaceGreenChannelXKV(GreenChannel as picture) as picture",
     "p2 = p.ReplaceGreenChannelXKV(q)",
     "A copy with the green channel taken from another picture at least as large; nil raises "
     "NilObjectException.",
     {{"ReplaceGreenChannelXKV(other.png)"}}},
    {"Picture ReplaceBlueChannelXKV(BlueChannel as picture) as picture",
     "p2 = p.ReplaceBlueChannelXKV(q)",
     "A copy with the blue channel taken from another picture at least as large; nil raises "
     "NilObjectException.",
     {{"ReplaceBlueChannelXKV(other.png)"}}},
    // ------------------------------------------------------------ globals
    {"global BuildPictureWithPicHandleDataXKV(data as string) as picture",
     "p = BuildPictureWithPicHandleDataXKV(data)",
     "A picture from QuickDraw picture data (version 1 or 2) held in a string, decoded by the "
     "plugin's own QuickTime layer: its bit maps and pixel maps of 1 to 32 bits are drawn on white "
     "and any other drawing is skipped; nil for data it cannot read. Frames of up to 536,870,901 "
     "pixels (23170 by 23170, say) are read: their bitmap of 4 bytes a pixel stays within the 2 GiB "
     "a 32-bit host can hold; a larger frame gives nil, as does one the host has no memory for. In "
     "xkvpic run a .pict file may be given as it is, its 512-byte header skipped.",
     {{"BuildPictureWithPicHandleDataXKV(chart.pict)"}}},
    {"global BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) as picture",
     "p = BuildPictureWithGWorldHandleXKV(gw, false)",
     "A picture from a QuickTime offscreen graphics world handle, built by the host; nil for 0.",
     {{"BuildPictureWithGWorldHandleXKV(0, false)"}}},
    {"global BinaryStringtoPictureXKV(data as String) as Picture",
     "p = BinaryStringtoPictureXKV(s)",
     "A new 32-bit picture from a binary picture string (the \"PPIC\" header, then red, green and "
     "blue bytes); nil for anything malformed.",
     {{"BinaryStringtoPictureXKV(chart.ppic)"}}},
    {"global PicturetoBinaryStringXKV(p as picture) as string", "s = PicturetoBinaryStringXKV(p)",
     "The picture as a binary picture string: a 40-byte \"PPIC\" header, then the red, green and "
     "blue bytes of every pixel.",
     {{"PicturetoBinaryStringXKV(@)"}}},
    {"global CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture",
     "p2 = CombinePicturesXKV(r, b, g)",
     "A picture from the red channel of the first, the blue channel of the second and the green "
     "channel of the third picture, all of one size.",
     {{"CombinePicturesXKV(@, other.png, flipped.png)"}}},
    {"global MergePictureXKV(source1 as picture, source2 as picture) as picture",
     "p2 = MergePictureXKV(p, q)",
     "The larger value of two pictures of one size, channel by channel.",
     {{"MergePictureXKV(@, other.png)"}}},
    {"global TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture",
     "p2 = TintPictureXKV(p, &c4C961D, &cFFE0B0)",
     "A grey level weighted by the colour GreyBase, then coloured by SepiaBase.",
     {{"TintPictureXKV(@, &c4C961D, &cFFE0B0)"}}},
};
// clang-format on

using Facts = CallFacts;

bool AnyNil(const Facts& f) {
  return std::any_of(f.args.begin(), f.args.end(), [](const Facts::Arg& a) { return a.nil; });
}
bool SizesDiffer(const Facts& f) {
  if (AnyNil(f)) return false;
  for (const Facts::Arg& a : f.args)
    if (a.width != f.args[0].width || a.height != f.args[0].height) return true;
  return false;
}
bool SmallerChannel(const Facts& f) {
  const Facts::Arg& c = f.args[0];
  return !c.nil && (c.width < f.self.width || c.height < f.self.height);
}
std::int32_t HeadWord(const Facts::Arg& a, std::size_t at) {
  return static_cast<std::int32_t>(xkv::base::LoadBE32(a.head.data() + at));
}
bool NotBinaryPicture(const Facts::Arg& a) {
  return a.nil || a.size < 24 || a.head.rfind("PPIC", 0) != 0;
}

const std::vector<NilCondition> kChannel = {
    {"the channel picture is narrower or lower than the picture", SmallerChannel}};

// Keyed like the notes; the conditions that a user can meet, as the methods document them.
const std::map<std::string, std::vector<NilCondition>> kNilConditions = {
    {"Picture ReplaceRedChannelXKV(RedChannel as picture) as picture", kChannel},
    {"Picture ReplaceGreenChannelXKV(GreenChannel as picture) as picture", kChannel},
    {"Picture ReplaceBlueChannelXKV(BlueChannel as picture) as picture", kChannel},
    {"global CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture",
     {{"a picture is nil", AnyNil}, {"the three pictures differ in width or height", SizesDiffer}}},
    {"global MergePictureXKV(source1 as picture, source2 as picture) as picture",
     {{"a picture is nil", AnyNil}, {"the two pictures differ in width or height", SizesDiffer}}},
    {"Picture TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as "
     "picture",
     {{"a table is nil", AnyNil},
      {"a table holds fewer than 256 bytes",
       [](const Facts& f) {
         return std::any_of(f.args.begin(), f.args.end(),
                            [](const Facts::Arg& a) { return !a.nil && a.size < 256; });
       }}}},
    {"global TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture",
     {{"the source picture is nil", [](const Facts& f) { return f.args[0].nil; }}}},
    {"global BinaryStringtoPictureXKV(data as String) as Picture",
     {{"the string is nil, shorter than 24 bytes or does not start with \"PPIC\"",
       [](const Facts& f) { return NotBinaryPicture(f.args[0]); }},
      {"its length field (bytes 4 to 7) differs from its length",
       [](const Facts& f) {
         const Facts::Arg& a = f.args[0];
         return !NotBinaryPicture(a) && std::uint32_t(HeadWord(a, 4)) != a.size;
       }},
      {"its width or height is 0 or less",
       [](const Facts& f) {
         const Facts::Arg& a = f.args[0];
         return !NotBinaryPicture(a) && (HeadWord(a, 8) <= 0 || HeadWord(a, 12) <= 0);
       }},
      {"its pixels (3 bytes each, from the data offset in bytes 20 to 23) reach past its end",
       [](const Facts& f) {
         const Facts::Arg& a = f.args[0];
         if (NotBinaryPicture(a) || HeadWord(a, 8) <= 0 || HeadWord(a, 12) <= 0) return false;
         const std::int64_t offset = HeadWord(a, 20);
         return offset < 0 ||
                offset + 3 * std::int64_t(HeadWord(a, 8)) * HeadWord(a, 12) > std::int64_t(a.size);
       }}}},
    {"global BuildPictureWithPicHandleDataXKV(data as string) as picture",
     {{"the data is nil or empty", [](const Facts& f) { return f.args[0].size == 0; }},
      {"the data is not QuickDraw picture data that the plugin reads", {}},
      {"the picture's frame is larger than 536,870,901 pixels",
       [](const Facts& f) {
         const Facts::Arg& a = f.args[0];
         if (a.head.size() < 10) return false;
         auto at = [&](std::size_t i) {  // the frame: top, left, bottom, right
           return std::int64_t(std::int16_t(xkv::base::LoadBE16(a.head.data() + i)));
         };
         const std::int64_t height = at(6) - at(2), width = at(8) - at(4);
         return width > 0 && height > 0 &&
                std::uint64_t(width * height) > xkv::qt::kMaxPicturePixels;
       }}}},
    {"global BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) as "
     "picture",
     {{"the handle is 0", [](const Facts& f) { return f.args[0].integer == 0; }},
      {"the host cannot build a picture from the handle", {}}}},
    {"Picture PicHandleXKV as picture",
     {{"always: the method is kept for compatibility only", [](const Facts&) { return true; }}}},
};

using Of = ParamRange::Of;
struct Ranged {
  const char* name;
  const char* param;
  ParamRange range;
};
// clang-format off
const Ranged kRanges[] = {
    {"ScrollVerticalXKV", "delta", {-1, 1, 1, Of::Height}},
    {"ScrollHorizontalXKV", "delta", {-1, 1, 1, Of::Width}},
    {"ScrollXKV", "deltaX", {-1, 1, 1, Of::Width}},
    {"ScrollXKV", "deltaY", {-1, 1, 1, Of::Height}},
    {"ChangeBrightnessAbsoluteXKV", "r", {-255, 255, 1}},
    {"ChangeBrightnessAbsoluteXKV", "g", {-255, 255, 1}},
    {"ChangeBrightnessAbsoluteXKV", "b", {-255, 255, 1}},
    {"ChangeBrightnessAbsoluteXKV", "x", {-255, 255, 1}},
    {"ChangeBrightnessLinearXKV", "r", {-255, 255, 1}},
    {"ChangeBrightnessLinearXKV", "g", {-255, 255, 1}},
    {"ChangeBrightnessLinearXKV", "b", {-255, 255, 1}},
    {"ChangeBrightnessLinearXKV", "x", {-255, 255, 1}},
    {"ChangeCustomXKV", "a", {-3, 3, 0.01}},
    {"ChangeCustomXKV", "b", {-255, 255, 1}},
    {"ChangeContrastXKV", "x", {-1, 3, 0.01}},
    {"ChangeContrastXKV", "xr", {-1, 3, 0.01}},
    {"ChangeContrastXKV", "xg", {-1, 3, 0.01}},
    {"ChangeContrastXKV", "xb", {-1, 3, 0.01}},
    {"InvertXKV", "left", {0, 1, 1, Of::Width}},
    {"InvertXKV", "top", {0, 1, 1, Of::Height}},
    {"InvertXKV", "width", {0, 1, 1, Of::Width}},
    {"InvertXKV", "height", {0, 1, 1, Of::Height}},
    {"ChangeSaturationXKV", "Amount", {-255, 255, 1}},
    {"BuildPictureWithGWorldHandleXKV", "handle", {0, 1000, 1}},
    {"PictureSepiaXKV", "MinX", {0, 1, 1, Of::Width}},
    {"PictureSepiaXKV", "MaxX", {0, 1, 1, Of::Width}},
    {"PictureSepiaXKV", "MinY", {0, 1, 1, Of::Height}},
    {"PictureSepiaXKV", "MaxY", {0, 1, 1, Of::Height}},
    {"PictureSepiaXKV", "SepiaRed", {-255, 255, 1}},
    {"PictureSepiaXKV", "SepiaGreen", {-255, 255, 1}},
    {"PictureSepiaXKV", "SepiaBlue", {-255, 255, 1}},
    {"PictureSepiaXKV", "FactorRed", {0, 2, 0.001}},
    {"PictureSepiaXKV", "FactorBlue", {0, 2, 0.001}},
    {"PictureSepiaXKV", "FactorGreen", {0, 2, 0.001}},
    {"PictureLut3DXKV", "MinX", {0, 1, 1, Of::Width}},
    {"PictureLut3DXKV", "MaxX", {0, 1, 1, Of::Width}},
    {"PictureLut3DXKV", "MinY", {0, 1, 1, Of::Height}},
    {"PictureLut3DXKV", "MaxY", {0, 1, 1, Of::Height}},
};
// clang-format on

}  // namespace

const ParamRange* RangeOf(const std::string& name, const std::string& param) {
  for (const Ranged& r : kRanges)
    if (xkv::base::SameText(name, r.name) && xkv::base::SameText(param, r.param)) return &r.range;
  return nullptr;
}

const std::vector<NilCondition>& NilConditions(const std::string& line) {
  static const std::vector<NilCondition> none;
  const auto it = kNilConditions.find(line);
  return it == kNilConditions.end() ? none : it->second;
}

std::string ExplainNil(const std::string& line, const CallFacts& facts) {
  const std::vector<NilCondition>& conditions = NilConditions(line);
  std::vector<std::string> met, all;
  for (const NilCondition& c : conditions) {
    all.push_back(c.text);
    if (c.met && c.met(facts)) met.push_back(c.text);
  }
  if (!met.empty()) return ": " + xkv::base::Join(met, "; ");
  if (all.empty()) return "";
  return "; it gives nil when " + xkv::base::Join(all, "; or when ");
}

const std::vector<MethodNote>& MethodNotes() { return kNotes; }

const MethodNote* NoteForLine(const std::string& line) {
  for (const MethodNote& n : kNotes)
    if (n.line == line) return &n;
  return nullptr;
}

std::string NoteName(const MethodNote& note) {
  std::string rest = note.line.substr(note.line.find(' ') + 1);
  if (note.line.rfind("property ", 0) == 0 || note.line.rfind("method ", 0) == 0)
    rest = rest.substr(rest.find('.') + 1);
  return rest.substr(0, rest.find_first_of("( "));
}

std::vector<const MethodNote*> NotesNamed(const std::string& name) {
  std::vector<const MethodNote*> out;
  for (const MethodNote& n : kNotes) {
    if (n.line.rfind("property ", 0) == 0 || n.line.rfind("method ", 0) == 0) continue;
    if (xkv::base::SameText(NoteName(n), name)) out.push_back(&n);
  }
  return out;
}

}  // namespace xkvcli
