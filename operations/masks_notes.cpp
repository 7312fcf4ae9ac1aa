// What the tool tells of the mask methods.
#include "interface/method_notes.h"
#include "operations/masks.h"

// The assigning form has no declaration of its own, so the EmbeddedMaskXKV entry shows both uses,
// split by a line break. Swap is an XOR with 255, turning 48 into 207. Assigning nil or a smaller
// picture changes nothing.
XKV_NOTES(operations_masks) {
  return {
      {.line = xkv::PictureLine(HasMaskXKVDeclaration),
       .usage = "b = p.HasMaskXKV",
       .description = "True when the host holds a mask for the picture.",
       .tiles = {{"HasMaskXKV"}}},
      {.line = xkv::PictureLine(EmbeddedMaskXKVDeclaration),
       .usage = "m = p.EmbeddedMaskXKV(false)\np.EmbeddedMaskXKV(false) = m",
       .description =
           "Reads the fourth byte of every pixel as a grey picture or, assigned a picture, "
           "writes its red bytes into the fourth bytes of a 32-bit picture; swap inverts "
           "the values.",
       .tiles = {{"EmbeddedMaskXKV(false)"},
                 {"EmbeddedMaskXKV(false)=mask.png", "EmbeddedMaskXKV(true)"}},
       .pixelwise = true},
  };
}
