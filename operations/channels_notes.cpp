// What the tool tells of the channel methods, and when they give nil.
#include "interface/method_notes.h"
#include "operations/channels.h"

namespace {

using Facts = xkv::CallFacts;

// Compares each picture with the first, so sizes 100x80, 100x80 and 100x79 give true. A nil
// argument gives false, since its size means nothing and the separate nil condition covers that
// case.
bool SizesDiffer(const Facts& f) {
  if (xkv::AnyArgNil(f)) return false;
  for (const Facts::Arg& a : f.args)
    if (a.width != f.args[0].width || a.height != f.args[0].height) return true;
  return false;
}

// True when the channel picture fails to cover the picture in either direction: for a 100x80
// picture, 120x79 is too small and 120x80 is not. A nil channel gives false because that call
// raises an exception instead. Needs at least one argument in the facts.
bool SmallerChannel(const Facts& f) {
  const Facts::Arg& c = f.args[0];
  return !c.nil && (c.width < f.self.width || c.height < f.self.height);
}

const std::vector<xkv::NilCondition> kChannel = {
    {"the channel picture is narrower or lower than the picture", SmallerChannel}};

}  // namespace

// Records follow the order of the declarations in the header, and each line is built from the same
// declaration text that is registered, so the two cannot drift apart. The fields of a record must
// stay in the order of MethodNote's members, as designated initializers require. All are
// pixelwise, since a result pixel depends only on pixels at the same place.
XKV_NOTES(operations_channels) {
  return {
      {.line = xkv::PictureLine(ReplaceRedChannelXKVDeclaration),
       .usage = "p2 = p.ReplaceRedChannelXKV(q)",
       .description =
           "A copy with the red channel taken from another picture at least as large; nil "
           "raises NilObjectException.",
       .tiles = {{"ReplaceRedChannelXKV(other.png)"}},
       .nil = kChannel,
       .pixelwise = true},
      {.line = xkv::PictureLine(ReplaceGreenChannelXKVDeclaration),
       .usage = "p2 = p.ReplaceGreenChannelXKV(q)",
       .description = "A copy with the green channel taken from another picture at least as large; "
                      "nil raises NilObjectException.",
       .tiles = {{"ReplaceGreenChannelXKV(other.png)"}},
       .nil = kChannel,
       .pixelwise = true},
      {.line = xkv::PictureLine(ReplaceBlueChannelXKVDeclaration),
       .usage = "p2 = p.ReplaceBlueChannelXKV(q)",
       .description = "A copy with the blue channel taken from another picture at least as large; "
                      "nil raises NilObjectException.",
       .tiles = {{"ReplaceBlueChannelXKV(other.png)"}},
       .nil = kChannel,
       .pixelwise = true},
      {.line = xkv::GlobalLine(CombinePicturesXKVDeclaration),
       .usage = "p2 = CombinePicturesXKV(r, b, g)",
       .description = "A picture from the red channel of the first, the blue channel of the second "
                      "and the green channel of the third picture, all of one size.",
       .tiles = {{"CombinePicturesXKV(@, other.png, flipped.png)"}},
       .nil = {{"a picture is nil", xkv::AnyArgNil},
               {"the three pictures differ in width or height", SizesDiffer}},
       .pixelwise = true},
      {.line = xkv::GlobalLine(MergePictureXKVDeclaration),
       .usage = "p2 = MergePictureXKV(p, q)",
       .description = "The larger value of two pictures of one size, channel by channel.",
       .tiles = {{"MergePictureXKV(@, other.png)"}},
       .nil = {{"a picture is nil", xkv::AnyArgNil},
               {"the two pictures differ in width or height", SizesDiffer}},
       .pixelwise = true},
  };
}
