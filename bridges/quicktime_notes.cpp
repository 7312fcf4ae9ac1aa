// What the tool tells of the QuickTime picture methods, and when the two
// that build pictures give nil.
#include "base/byte_order.h"
#include "bridges/quicktime.h"
#include "interface/method_notes.h"
#include "platform/quicktime/pict_decoder.h"

namespace {

using Facts = xkv::CallFacts;

// The frame in the data's header (top, left, bottom, right) holds more
// pixels than the decoder reads.
bool FrameTooLarge(const Facts& f) {
  // The test belongs to BuildPictureWithPicHandleDataXKV, whose single argument is the data
  // string.
  const Facts::Arg& a = f.args[0];
  // The last coordinate read, at(8), takes bytes 8 and 9, so ten bytes are needed; with fewer, the
  // frame is unknown and this reason is not claimed.
  if (a.head.size() < 10) return false;
  // Coordinates are signed: the bytes FF F6 load as 65526 and become -10 through int16_t, so a
  // frame from -10 to 90 measures 100. Widening to 64 bits matters for the product below, which
  // can reach 65535 * 65535, past 32 bits.
  auto at = [&](std::size_t i) {
    return std::int64_t(std::int16_t(xkv::base::LoadBE16(a.head.data() + i)));
  };
  const std::int64_t height = at(6) - at(2), width = at(8) - at(4);
  // Both sides must be positive before multiplying: two negative ones would give a positive
  // product, and a single negative one would turn huge as unsigned. A frame exactly at the limit
  // passes; with 536,870,901, 23170 by 23170 (536,848,900) fits and 23171 by 23171 (536,895,241)
  // does not.
  return width > 0 && height > 0 && std::uint64_t(width * height) > xkv::qt::kMaxPicturePixels;
}

}  // namespace

// The pixel limit is spelled out as text in the description and the nil reason, while
// FrameTooLarge compares with kMaxPicturePixels, so a change to the constant must be carried into
// both strings. A nil reason with {} in place of a function has no test on the call's facts.
XKV_NOTES(bridges_quicktime) {
  return {
      {.line = xkv::PictureLine(PicHandleXKVDeclaration),
       .usage = "p2 = p.PicHandleXKV",
       .description = "Kept for compatibility: always nil.",
       .tiles = {{"PicHandleXKV"}},
       .nil = {{"always: the method is kept for compatibility only",
                [](const Facts&) { return true; }}}},
      {.line = xkv::PictureLine(PicHandleDataXKVDeclaration),
       .usage = "s = p.PicHandleDataXKV",
       .description = "Kept for compatibility: always nil.",
       .tiles = {{"PicHandleDataXKV"}}},
      {.line = xkv::GlobalLine(BuildPictureWithPicHandleDataXKVDeclaration),
       .usage = "p = BuildPictureWithPicHandleDataXKV(data)",
       .description =
           "A picture from QuickDraw picture data (version 1 or 2) held in a string, decoded by "
           "the "
           "plugin's own QuickTime layer: its bit maps and pixel maps of 1 to 32 bits are drawn on "
           "white and any other drawing is skipped; nil for data it cannot read. Frames of up to "
           "536,870,901 pixels (23170 by 23170, say) are read: their bitmap of 4 bytes a pixel "
           "stays "
           "within the 2 GiB a 32-bit host can hold; a larger frame gives nil, as does one the "
           "host "
           "has no memory for. In xkvpic run a .pict file may be given as it is, its 512-byte "
           "header "
           "skipped.",
       .tiles = {{"BuildPictureWithPicHandleDataXKV(chart.pict)"}},
       .nil = {{"the data is nil or empty", [](const Facts& f) { return f.args[0].size == 0; }},
               {"the data is not QuickDraw picture data that the plugin reads", {}},
               {"the picture's frame is larger than 536,870,901 pixels", FrameTooLarge}}},
      {.line = xkv::GlobalLine(BuildPictureWithGWorldHandleXKVDeclaration),
       .usage = "p = BuildPictureWithGWorldHandleXKV(gw, false)",
       .description =
           "A picture from a QuickTime offscreen graphics world handle, built by the host; "
           "nil for 0.",
       .tiles = {{"BuildPictureWithGWorldHandleXKV(0, false)"}},
       .ranges = {{"handle", {0, 1000, 1}}},
       .nil = {{"the handle is 0", [](const Facts& f) { return f.args[0].integer == 0; }},
               {"the host cannot build a picture from the handle", {}}}},
  };
}
