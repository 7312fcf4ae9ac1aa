// GIF through giflib: the first frame, on the file's logical screen.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli/cli_error.h"
#include "cli/codecs.h"

namespace xkvcli {
namespace {

// Decodes the first image of a GIF into 32-bit pixels. ReadGif opens giflib with the byte source
// as its user data, which this callback casts back to fetch bytes. It then walks the records up to
// the first image descriptor, noting a transparent index on the way, and decodes line by line
// through a palette onto the logical screen. The order is fixed by the stream, since giflib hands
// out records and lines only in sequence.
int GifInput(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<ByteSource*>(gif->UserData);
  return static_cast<int>(in->ReadNoThrow(out, static_cast<std::size_t>(n)));
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int error = 0;
    DGifCloseFile(g, &error);
  }
};

void ReadGif(ByteSource& in, PixelTarget& out) {
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&in, GifInput, &error));
  if (!gif) Damaged(in, "GIF", GifErrorString(error) ? GifErrorString(error) : "unreadable");
  auto failed = [&] {
    const char* why = GifErrorString(gif->Error);
    Damaged(in, "GIF", why ? why : "unreadable");
  };
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) failed();
    if (type == TERMINATE_RECORD_TYPE) Damaged(in, "GIF", "no picture in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) failed();
      // The graphic control block before the frame: its transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1))
        transparent = block[4];
      while (block)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) failed();
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) failed();
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map) Damaged(in, "GIF", "no colour table");
  std::uint32_t palette[256] = {};
  for (int i = 0; i < map->ColorCount && i < 256; ++i) {
    const GifColorType& c = map->Colors[i];
    palette[i] = 0xFF000000u | (std::uint32_t{c.Red} << 16) | (c.Green << 8) | c.Blue;
  }
  if (transparent >= 0) palette[transparent] &= 0x00FFFFFFu;
  std::int32_t width = gif->SWidth, height = gif->SHeight;
  if (width <= 0 || height <= 0)
    width = frame.Left + frame.Width, height = frame.Top + frame.Height;
  // A frame of more pixels than the screen is decoded all the same, up to
  // its last row on the screen.
  if (std::int64_t{frame.Width} * frame.Height > std::int64_t{width} * height)
    out.CheckLimit(frame.Width, frame.Height);
  const bool covers =
      frame.Left == 0 && frame.Top == 0 && frame.Width >= width && frame.Height >= height;
  out.Start(width, height, transparent >= 0 || !covers);
  if (!covers)  // what the frame leaves out is transparent
    for (std::int32_t y = 0; y < height; ++y) {
      std::fill_n(out.Row(y), width, 0u);
      out.Done(y);
    }
  std::vector<GifPixelType> line(std::size_t(std::max(frame.Width, 1)));
  // The frame's rows that land on the screen: decoding stops after the last
  // of them in the order the frame stores its rows, so the rows of a frame
  // taller than its screen that would come after it are never decoded.
  std::int64_t landing = std::max<std::int64_t>(
      0, std::min<std::int64_t>(std::int64_t{frame.Top} + frame.Height, height) -
             std::max<std::int64_t>(frame.Top, 0));
  // Interlaced frames store every 8th row from 0, every 8th from 4, every
  // 4th from 2, then every 2nd from 1.
  static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes && landing > 0; ++pass)
    for (int r = frame.Interlace ? kStart[pass] : 0; r < frame.Height && landing > 0;
         r += frame.Interlace ? kStep[pass] : 1) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) failed();
      const std::int32_t y = frame.Top + r;
      if (y < 0 || y >= height) continue;
      std::uint32_t* o = out.Row(y);
      for (int x = 0; x < frame.Width; ++x)
        if (frame.Left + x >= 0 && frame.Left + x < width) o[frame.Left + x] = palette[line[x]];
      out.Done(y);
      --landing;
    }
}

bool SniffGif(const std::string& b) {
  return b.size() >= 6 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0);
}

}  // namespace

// The null entry stands where other formats name their writer: GIF is only read.
FormatInfo GifFormat() { return {Format::Gif, "GIF", {"gif"}, SniffGif, ReadGif, nullptr, true}; }

}  // namespace xkvcli
