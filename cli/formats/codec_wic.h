// The Windows build's picture files through the Windows Imaging Component:
// the same table rows as the native codecs give, read and written by the
// codecs that Windows has.
#pragma once
#include <optional>
#include <vector>

#include "cli/formats/image.h"

namespace xkvcli {

// The row of PNG, JPEG, TIFF, GIF or WebP; nullopt for another format, and
// for one that this Windows has no decoder for (WebP without its codec).
std::optional<FormatInfo> WicFormat(Format f);

// The row of every other format that an installed decoder takes (DDS,
// HEIF...), for the end of the table: it claims no file of a decoder whose
// extensions are among `table`'s; nullopt when no such decoder is installed.
std::optional<FormatInfo> WicOtherFormats(const std::vector<FormatInfo>& table);

// COM and the imaging factory made on this thread for the life of the tool,
// so that threads started later run the codecs in its apartment.
void WicReady();

}  // namespace xkvcli
