// WebP through libwebp: read whole (the container keeps its EXIF block after
// the image data); still pictures decoded straight into the target, a frame
// of an animation through libwebp's animation decoder;
// written lossy at --quality or lossless, with the ICC profile.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <memory>

#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

const char* StatusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file ends early";
    default:
      return "error";
  }
}

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

std::string Chunk(WebPDemuxer* d, const char* fourcc) {
  WebPChunkIterator it;
  std::string out;
  if (WebPDemuxGetChunk(d, fourcc, 1, &it))
    out.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return out;
}

struct AnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Frame `page` of an animation as a viewer shows it: libwebp's animation
// decoder draws the frames in turn on the canvas, blending and disposing
// each as the file says.
void ReadAnimationFrame(ByteSource& in, const WebPData& whole, WebPDemuxer* demux,
                        PixelTarget& out) {
  const std::uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  if (std::uint32_t(out.page) >= frames)
    Failure(in.name() + ": has only " + std::to_string(frames) +
            (frames == 1 ? " frame" : " frames"));
  const std::int32_t width = static_cast<std::int32_t>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  const std::int32_t height =
      static_cast<std::int32_t>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  // The decoder holds canvases of its own, checked before it makes them.
  out.CheckLimit(width, height);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) Failure("cannot read WebP: wrong libwebp version");
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimFree> decoder(WebPAnimDecoderNew(&whole, &options));
  if (!decoder) Damaged(in, "WebP", "the animation cannot be decoded");
  std::uint8_t* canvas = nullptr;
  for (std::int32_t i = 0; i <= out.page; ++i) {
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
      Damaged(in, "WebP", "frame " + std::to_string(i) + " cannot be decoded");
  }
  const std::size_t rowBytes = std::size_t(width) * 4;
  bool alpha = false;
  for (std::size_t i = 3; i < rowBytes * std::size_t(height) && !alpha; i += 4)
    alpha = canvas[i] != 0xFF;
  out.Start(width, height, alpha);
  for (std::int32_t y = 0; y < height; ++y) {
    std::memcpy(out.Row(y), canvas + std::size_t(y) * rowBytes, rowBytes);
    out.Done(y);
  }
}

void ReadWebp(ByteSource& in, PixelTarget& out) {
  const std::string bytes = in.ReadRest(std::uint64_t{1} << 30, "1 GiB");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) Failure("cannot read WebP: wrong libwebp version");
  const VP8StatusCode header = WebPGetFeatures(data, bytes.size(), &config.input);
  if (header != VP8_STATUS_OK) Damaged(in, "WebP", StatusText(header));
  const WebPData whole{data, bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&whole));
  if (demux) {
    out.meta.icc = Chunk(demux.get(), "ICCP");
    out.meta.exif = Chunk(demux.get(), "EXIF");
    // Some writers keep the JPEG marker's header in front of the block.
    if (out.meta.exif.compare(0, 6, "Exif\0\0", 6) == 0) out.meta.exif.erase(0, 6);
  }
  if (config.input.has_animation) {
    if (!demux) Damaged(in, "WebP", "the animation's chunks cannot be read");
    ReadAnimationFrame(in, whole, demux.get(), out);
    return;
  }
  if (out.page > 0) Failure(in.name() + ": has only 1 picture");
  const std::int32_t width = config.input.width, height = config.input.height;
  out.Start(width, height, config.input.has_alpha != 0);
  config.output.colorspace = MODE_BGRA;
  std::size_t stride = 0;
  std::uint8_t* direct = out.Direct(&stride);
  if (direct) {
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = direct;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = stride * std::size_t(height);
  }
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  struct Free {
    WebPDecBuffer* b;
    ~Free() { WebPFreeDecBuffer(b); }
  } free{&config.output};
  if (status != VP8_STATUS_OK) Damaged(in, "WebP", StatusText(status));
  for (std::int32_t y = 0; y < height; ++y) {
    std::uint32_t* row = out.Row(y);
    if (!direct)
      std::memcpy(row, config.output.u.RGBA.rgba + std::size_t(y) * config.output.u.RGBA.stride,
                  std::size_t(width) * 4);
    out.Done(y);
  }
}

int WebpWriter(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  return static_cast<ByteSink*>(picture->custom_ptr)->WriteNoThrow(data, size) ? 1 : 0;
}

void WriteWebp(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
               ByteSink& out) {
  if (in.width > WEBP_MAX_DIMENSION || in.height > WEBP_MAX_DIMENSION)
    Failure("cannot encode WebP: it holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " x " +
            std::to_string(WEBP_MAX_DIMENSION) + " pixels");
  WebPConfig config;
  if (!WebPConfigInit(&config)) Failure("cannot encode WebP: wrong libwebp version");
  // Lossless effort follows --compression (0 to 9, fast by default), as zlib's level does.
  if (options.lossless) {
    if (!WebPConfigLosslessPreset(&config, ZlibLevel(options))) Failure("cannot encode WebP");
  } else {
    config.quality = static_cast<float>(options.quality);
  }
  config.exact = 1;  // colours under transparent pixels stay as they are
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.width = in.width;
  picture.height = in.height;
  struct Free {
    WebPPicture* p;
    ~Free() { WebPPictureFree(p); }
  } free{&picture};
  // Lossy pictures go from the rows straight into the encoder's YUV planes
  // when the rows are in memory together; otherwise, and for lossless ones,
  // through its ARGB words.
  std::size_t stride = 0;
  const std::uint8_t* rows = options.lossless ? nullptr : in.Rows(&stride);
  if (rows) {
    const int ok = in.alpha ? WebPPictureImportBGRA(&picture, rows, static_cast<int>(stride))
                            : WebPPictureImportBGRX(&picture, rows, static_cast<int>(stride));
    if (!ok) throw std::bad_alloc();
  } else {
    picture.use_argb = 1;
    if (!WebPPictureAlloc(&picture)) throw std::bad_alloc();
    for (std::int32_t y = 0; y < in.height; ++y) {
      std::uint32_t* o = picture.argb + std::size_t(y) * std::size_t(picture.argb_stride);
      std::memcpy(o, in.Row(y), std::size_t(in.width) * 4);
      if (!in.alpha)
        for (std::int32_t x = 0; x < in.width; ++x) o[x] |= 0xFF000000u;
    }
  }
  // Without a profile the encoded picture is the file; with one, it goes
  // into a container beside the profile.
  StringSink encoded;
  picture.writer = WebpWriter;
  picture.custom_ptr = meta.icc.empty() ? static_cast<ByteSink*>(&out) : &encoded;
  if (!WebPEncode(&config, &picture)) {
    out.Rethrow();
    Failure("cannot encode WebP: error " + std::to_string(picture.error_code));
  }
  if (meta.icc.empty()) return;
  WebPMux* mux = WebPMuxNew();
  if (!mux) throw std::bad_alloc();
  struct MuxFree {
    WebPMux* m;
    ~MuxFree() { WebPMuxDelete(m); }
  } muxFree{mux};
  const WebPData image{reinterpret_cast<const std::uint8_t*>(encoded.bytes.data()),
                       encoded.bytes.size()};
  const WebPData icc{reinterpret_cast<const std::uint8_t*>(meta.icc.data()), meta.icc.size()};
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxSetImage(mux, &image, 0) != WEBP_MUX_OK ||
      WebPMuxSetChunk(mux, "ICCP", &icc, 0) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK)
    Failure("cannot encode WebP: the container cannot be assembled");
  struct DataFree {
    WebPData* d;
    ~DataFree() { WebPDataClear(d); }
  } dataFree{&assembled};
  out.Write(assembled.bytes, assembled.size);
}

bool SniffWebp(const std::string& b) {
  return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
}

}  // namespace

FormatInfo WebpFormat() {
  return {Format::Webp,       "WebP",    {"webp"}, SniffWebp,
          ReadWebp,           WriteWebp, true,     kQualitySetting | kLosslessSetting,
          kCompressionSetting};
}

}  // namespace xkvcli
