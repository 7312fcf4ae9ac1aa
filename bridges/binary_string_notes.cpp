// What the tool tells of the binary picture string methods, and when the
// reading one gives nil, from the string's first bytes.
#include "base/byte_order.h"
#include "bridges/binary_string.h"
#include "interface/method_notes.h"

namespace {

using Facts = xkv::CallFacts;

// Describes the two methods and pairs each listed cause of a nil picture with a test on the
// argument. HeadWord reads a big-endian word without a bounds check, so the later tests ask
// NotBinaryPicture first, which also makes them false for a string that the first cause already
// covers.
std::int32_t HeadWord(const Facts::Arg& a, std::size_t at) {
  return static_cast<std::int32_t>(xkv::base::LoadBE32(a.head.data() + at));
}
bool NotBinaryPicture(const Facts::Arg& a) {
  // 24 bytes reach the end of the last field read here, the offset at 20 to 23. Searching
  // backwards from position 0 can match only at the very start.
  return a.nil || a.size < 24 || a.head.rfind("PPIC", 0) != 0;
}

}  // namespace

XKV_NOTES(bridges_binary_string) {
  return {
      {.line = xkv::GlobalLine(BinaryStringtoPictureXKVDeclaration),
       .usage = "p = BinaryStringtoPictureXKV(s)",
       .description =
           "A new 32-bit picture from a binary picture string (the \"PPIC\" header, then "
           "red, green and blue bytes); nil for anything malformed.",
       .tiles = {{"BinaryStringtoPictureXKV(chart.ppic)"}},
       .nil =
           {{"the string is nil, shorter than 24 bytes or does not start with \"PPIC\"",
             [](const Facts& f) { return NotBinaryPicture(f.args[0]); }},
            {"its length field (bytes 4 to 7) differs from its length",
             [](const Facts& f) {
               const Facts::Arg& a = f.args[0];
               // Compared unsigned, since a length with its top bit set comes out of HeadWord
               // negative.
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
               // Sizes of 0 or less belong to the cause above.
               if (NotBinaryPicture(a) || HeadWord(a, 8) <= 0 || HeadWord(a, 12) <= 0) return false;
               // For example, 10 x 5 pixels at offset 40 need 40 + 150 = 190 bytes, so a string of
               // 189 is caught.
               const std::int64_t offset = HeadWord(a, 20);
               return offset < 0 || offset + 3 * std::int64_t(HeadWord(a, 8)) * HeadWord(a, 12) >
                                        std::int64_t(a.size);
             }}}},
      {.line = xkv::GlobalLine(PicturetoBinaryStringXKVDeclaration),
       .usage = "s = PicturetoBinaryStringXKV(p)",
       .description = "The picture as a binary picture string: a 40-byte \"PPIC\" header, then the "
                      "red, green and blue bytes of every pixel.",
       .tiles = {{"PicturetoBinaryStringXKV(@)"}}},
  };
}
