// GIF through giflib: a frame on the file's logical screen (the first, or a
// later one as a viewer shows it) read; one frame written, with a palette
// made for the picture.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli/formats/codecs.h"
#include "cli/formats/quantise.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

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

// What a frame's graphic control block says: its transparent index and what
// becomes of its rectangle before the next frame is drawn.
struct Control {
  int transparent = -1;
  int disposal = 0;
};

class GifFrames {
 public:
  explicit GifFrames(ByteSource& in) : in_(in) {
    int error = 0;
    gif_.reset(DGifOpen(&in, GifInput, &error));
    if (!gif_) Damaged(in, "GIF", GifErrorString(error) ? GifErrorString(error) : "unreadable");
  }
  GifFileType* gif() const { return gif_.get(); }
  const GifImageDesc& frame() const { return gif_->Image; }
  const Control& control() const { return control_; }

  [[noreturn]] void TooFew(std::int32_t frames) const {
    Failure(in_.name() + ": has only " + std::to_string(frames) +
            (frames == 1 ? " frame" : " frames"));
  }

  [[noreturn]] void Failed() const {
    const char* why = GifErrorString(gif_->Error);
    Damaged(in_, "GIF", why ? why : "unreadable");
  }

  // Reads the records up to the next frame's descriptor, with the graphic
  // control block before it; false at the end of the file.
  bool Next() {
    // The descriptors that giflib keeps of the frames read are let go, so
    // that a file of countless frames takes no more memory than one.
    GifFreeSavedImages(gif_.get());
    gif_->ImageCount = 0;
    control_ = {};
    for (;;) {
      GifRecordType type;
      if (DGifGetRecordType(gif_.get(), &type) == GIF_ERROR) Failed();
      if (type == TERMINATE_RECORD_TYPE) return false;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) Failed();
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
          if (block[1] & 1) control_.transparent = block[4];
          control_.disposal = (block[1] >> 2) & 7;
        }
        while (block)
          if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) Failed();
        continue;
      }
      if (type == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) Failed();
    return true;
  }

  // The frame's colours as 0xAARRGGBB, its transparent entry 0.
  void Palette(std::uint32_t (&palette)[256]) const {
    const ColorMapObject* map = frame().ColorMap ? frame().ColorMap : gif_->SColorMap;
    if (!map) Damaged(in_, "GIF", "no colour table");
    std::fill_n(palette, 256, 0u);
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
      const GifColorType& c = map->Colors[i];
      palette[i] = 0xFF000000u | (std::uint32_t{c.Red} << 16) | (c.Green << 8) | c.Blue;
    }
    if (control_.transparent >= 0) palette[control_.transparent] &= 0x00FFFFFFu;
  }

  // Hands each row of the frame that lands on the width x height screen to
  // `row` (its y on the screen and the frame's colour indices); with
  // skipRest, the rest of the frame's data is passed over, up to the next
  // record.
  template <class Row>
  void Decode(std::int32_t width, std::int32_t height, PixelTarget& out, bool skipRest,
              const Row& row) {
    const GifImageDesc& f = frame();
    // A frame of more pixels than the screen is decoded all the same, up to
    // its last row on the screen.
    if (std::int64_t{f.Width} * f.Height > std::int64_t{width} * height)
      out.CheckLimit(f.Width, f.Height);
    line_.resize(std::size_t(std::max(f.Width, 1)));
    // The frame's rows that land on the screen: decoding stops after the last
    // of them in the order the frame stores its rows, so the rows of a frame
    // taller than its screen that would come after it are never decoded.
    std::int64_t landing =
        std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t{f.Top} + f.Height, height) -
                                      std::max<std::int64_t>(f.Top, 0));
    const std::int64_t pixels = std::int64_t{f.Width} * f.Height;
    std::int64_t left = pixels;
    // Interlaced frames store every 8th row from 0, every 8th from 4, every
    // 4th from 2, then every 2nd from 1.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = f.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && landing > 0; ++pass)
      for (int r = f.Interlace ? kStart[pass] : 0; r < f.Height && landing > 0;
           r += f.Interlace ? kStep[pass] : 1) {
        if (DGifGetLine(gif_.get(), line_.data(), f.Width) == GIF_ERROR) Failed();
        left -= f.Width;
        const std::int32_t y = f.Top + r;
        if (y < 0 || y >= height) continue;
        row(y, line_.data());
        --landing;
      }
    // Once every pixel is decoded giflib has read the data to its end;
    // otherwise its blocks are read whole (giflib takes a block at a time)
    // up to the empty one that ends them.
    if (!skipRest || (pixels > 0 && left <= 0)) return;
    GifByteType* block = nullptr;
    do
      if (DGifGetCodeNext(gif_.get(), &block) == GIF_ERROR) Failed();
    while (block);
  }

 private:
  ByteSource& in_;
  std::unique_ptr<GifFileType, GifClose> gif_;
  Control control_;
  std::vector<GifPixelType> line_;
};

// The first frame goes straight into the target, what it leaves out of the
// screen transparent.
void ReadFirstFrame(GifFrames& frames, std::int32_t width, std::int32_t height, PixelTarget& out) {
  const GifImageDesc& frame = frames.frame();
  std::uint32_t palette[256];
  frames.Palette(palette);
  const bool covers =
      frame.Left == 0 && frame.Top == 0 && frame.Width >= width && frame.Height >= height;
  if (std::int64_t{frame.Width} * frame.Height > std::int64_t{width} * height)
    out.CheckLimit(frame.Width, frame.Height);
  out.Start(width, height, frames.control().transparent >= 0 || !covers);
  if (!covers)
    for (std::int32_t y = 0; y < height; ++y) {
      std::fill_n(out.Row(y), width, 0u);
      out.Done(y);
    }
  frames.Decode(width, height, out, false, [&](std::int32_t y, const GifPixelType* line) {
    std::uint32_t* o = out.Row(y);
    for (int x = 0; x < frame.Width; ++x)
      if (frame.Left + x >= 0 && frame.Left + x < width) o[frame.Left + x] = palette[line[x]];
    out.Done(y);
  });
}

// Frame `page` as a viewer shows it: every frame before it drawn on the
// screen in turn (transparent pixels leaving what is under them), each then
// left, cleared to transparent or put back as it was, as its control block
// says.
void ReadLaterFrame(GifFrames& frames, std::int32_t width, std::int32_t height, PixelTarget& out) {
  out.CheckLimit(width, height);
  const std::size_t w = std::size_t(width);
  std::vector<std::uint32_t> screen(w * std::size_t(height), 0u), saved;
  for (std::int32_t index = 0;; ++index) {
    const GifImageDesc& frame = frames.frame();
    const Control control = frames.control();
    std::uint32_t palette[256];
    frames.Palette(palette);
    const std::int32_t x0 = std::clamp<std::int64_t>(frame.Left, 0, width),
                       x1 = std::clamp<std::int64_t>(std::int64_t{frame.Left} + frame.Width, 0,
                                                     width),
                       y0 = std::clamp<std::int64_t>(frame.Top, 0, height),
                       y1 = std::clamp<std::int64_t>(std::int64_t{frame.Top} + frame.Height, 0,
                                                     height);
    const bool restore = index < out.page && control.disposal == DISPOSE_PREVIOUS;
    if (restore) {
      saved.clear();
      for (std::int32_t y = y0; y < y1; ++y)
        saved.insert(saved.end(), screen.begin() + y * w + x0, screen.begin() + y * w + x1);
    }
    frames.Decode(width, height, out, true, [&](std::int32_t y, const GifPixelType* line) {
      std::uint32_t* o = screen.data() + std::size_t(y) * w;
      for (std::int32_t x = x0; x < x1; ++x) {
        const GifPixelType i = line[x - frame.Left];
        if (i != control.transparent) o[x] = palette[i];
      }
    });
    if (index == out.page) break;
    if (control.disposal == DISPOSE_BACKGROUND)
      for (std::int32_t y = y0; y < y1; ++y)
        std::fill(screen.begin() + y * w + x0, screen.begin() + y * w + x1, 0u);
    if (restore)
      for (std::int32_t y = y0, k = 0; y < y1; ++y, k += x1 - x0)
        std::copy_n(saved.begin() + k, x1 - x0, screen.begin() + y * w + x0);
    if (!frames.Next()) frames.TooFew(index + 1);
  }
  const bool alpha =
      std::any_of(screen.begin(), screen.end(), [](std::uint32_t p) { return p >> 24 != 0xFF; });
  out.Start(width, height, alpha);
  for (std::int32_t y = 0; y < height; ++y) {
    std::copy_n(screen.begin() + y * w, w, out.Row(y));
    out.Done(y);
  }
}

void ReadGif(ByteSource& in, PixelTarget& out) {
  GifFrames frames(in);
  if (!frames.Next()) Damaged(in, "GIF", "no picture in the file");
  const GifFileType* gif = frames.gif();
  std::int32_t width = gif->SWidth, height = gif->SHeight;
  if (width <= 0 || height <= 0)
    width = frames.frame().Left + frames.frame().Width,
    height = frames.frame().Top + frames.frame().Height;
  if (out.page == 0)
    ReadFirstFrame(frames, width, height, out);
  else
    ReadLaterFrame(frames, width, height, out);
}

int GifOutput(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<ByteSink*>(gif->UserData);
  return out->WriteNoThrow(data, static_cast<std::size_t>(n)) ? n : 0;
}

struct GifCloseWriting {
  void operator()(GifFileType* g) const {
    int error = 0;
    EGifCloseFile(g, &error);
  }
};

// Two passes over the rows: the first gives the quantiser every colour, the
// second each pixel's entry, a row at a time. With alpha, a pixel whose alpha
// is under 128 takes the transparent entry, which a graphic control block
// names; GIF has no partial alpha.
void WriteGif(PixelSource& in, const PictureMeta&, const WriteOptions&, ByteSink& out) {
  if (in.width > 65535 || in.height > 65535)
    Failure("cannot encode GIF: the picture is too large (GIF holds at most 65535 x 65535 pixels)");
  Quantiser quantiser;
  for (std::int32_t y = 0; y < in.height; ++y)
    quantiser.Add(in.Row(y), std::size_t(in.width), in.alpha);
  quantiser.Finish();
  const std::vector<std::uint32_t>& palette = quantiser.Palette();

  auto failed = [&](int error) {
    out.Rethrow();
    const char* why = GifErrorString(error);
    Failure(std::string("cannot encode GIF: ") + (why ? why : "giflib failed"));
  };
  int error = 0;
  std::unique_ptr<GifFileType, GifCloseWriting> gif(EGifOpen(&out, GifOutput, &error));
  if (!gif) failed(error);
  // The colour table holds a power of two entries, at least two.
  const int bits = std::max(1, GifBitSize(int(palette.size())));
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
      GifMakeMapObject(1 << bits, nullptr), GifFreeMapObject);
  if (!map) throw std::bad_alloc();
  for (std::size_t i = 0; i < palette.size(); ++i)
    map->Colors[i] = {GifByteType(palette[i] >> 16), GifByteType(palette[i] >> 8),
                      GifByteType(palette[i])};
  const int transparent = quantiser.TransparentIndex();
  EGifSetGifVersion(gif.get(), transparent >= 0);
  if (EGifPutScreenDesc(gif.get(), in.width, in.height, 8, 0, map.get()) == GIF_ERROR)
    failed(gif->Error);
  if (transparent >= 0) {
    GraphicsControlBlock control = {};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.DelayTime = 0;
    control.TransparentColor = transparent;
    GifByteType block[4];
    const std::size_t size = EGifGCBToExtension(&control, block);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(size), block) == GIF_ERROR)
      failed(gif->Error);
  }
  if (EGifPutImageDesc(gif.get(), 0, 0, in.width, in.height, false, nullptr) == GIF_ERROR)
    failed(gif->Error);
  std::vector<GifPixelType> line(std::size_t(in.width));
  for (std::int32_t y = 0; y < in.height; ++y) {
    quantiser.Map(in.Row(y), line.size(), in.alpha, line.data());
    if (EGifPutLine(gif.get(), line.data(), in.width) == GIF_ERROR) failed(gif->Error);
  }
  // Closing writes the trailer, and giflib does not say when that fails.
  EGifCloseFile(gif.release(), &error);
  out.Rethrow();
  if (error != E_GIF_SUCCEEDED) failed(error);
}

bool SniffGif(const std::string& b) {
  return b.size() >= 6 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0);
}

}  // namespace

FormatInfo GifFormat() { return {Format::Gif, "GIF", {"gif"}, SniffGif, ReadGif, WriteGif, true}; }

}  // namespace xkvcli
