// Picture files on Windows through the Windows Imaging Component, which every
// Windows since Vista has: its decoders read the file into 32-bit BGRA
// (straight alpha) through its format converter, a band of rows at a time;
// its encoders take rows the same way. The orientation comes from its
// metadata reader, the ICC profile from its colour contexts. An input is
// read whole into memory first; an output is encoded into memory, then
// handed to the sink.
#include "cli/formats/codec_wic.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <new>
#include <vector>

#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

// An interface pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Why a call failed, in words for the usual errors of damaged files.
std::string Why(HRESULT hr) {
  switch (hr) {
    case WINCODEC_ERR_BADHEADER:
      return "bad header";
    case WINCODEC_ERR_BADIMAGE:
    case WINCODEC_ERR_BADSTREAMDATA:
      return "bad picture data";
    case WINCODEC_ERR_STREAMREAD:
    case WINCODEC_ERR_STREAMNOTAVAILABLE:
    case HRESULT_FROM_WIN32(ERROR_HANDLE_EOF):
      return "the file ends early";
    case WINCODEC_ERR_COMPONENTNOTFOUND:
    case WINCODEC_ERR_UNKNOWNIMAGEFORMAT:
      return "not decodable";
    case WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT:
      return "unsupported pixel format";
    default: {
      char code[40];
      std::snprintf(code, sizeof code, "error 0x%08lX", static_cast<unsigned long>(hr));
      return code;
    }
  }
}

// Out of memory is the tool's own failure; anything else is the file's.
void Check(HRESULT hr, const ByteSource& in, const char* format) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) Damaged(in, format, Why(hr));
}
void CheckWrite(HRESULT hr, const char* format) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) Failure(std::string("cannot encode ") + format + ": " + Why(hr));
}

// The factory, made once (null when Windows has none). COM stays
// initialised for the life of the tool.
IWICImagingFactory* FactoryOrNull() {
  static IWICImagingFactory* factory = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* f = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&f))))
      f = nullptr;
    return f;
  }();
  return factory;
}

}  // namespace

void WicReady() { FactoryOrNull(); }

namespace {

IWICImagingFactory* Factory() {
  IWICImagingFactory* factory = FactoryOrNull();
  if (!factory) Failure("the Windows Imaging Component is not available");
  return factory;
}

const GUID& Container(Format f) {
  switch (f) {
    case Format::Png:
      return GUID_ContainerFormatPng;
    case Format::Jpeg:
      return GUID_ContainerFormatJpeg;
    case Format::Tiff:
      return GUID_ContainerFormatTiff;
    case Format::Gif:
      return GUID_ContainerFormatGif;
    default:
      return GUID_ContainerFormatWebp;
  }
}

// Whether a decoder for the container is installed.
bool HasDecoder(const GUID& container) {
  Com<IEnumUnknown> all;
  if (!FactoryOrNull() || FAILED(FactoryOrNull()->CreateComponentEnumerator(
                              WICDecoder, WICComponentEnumerateDefault, all.put())))
    return false;
  for (;;) {
    Com<IUnknown> item;
    ULONG got = 0;
    if (all->Next(1, item.put(), &got) != S_OK || got != 1) return false;
    Com<IWICBitmapDecoderInfo> info;
    GUID c;
    if (SUCCEEDED(item->QueryInterface(IID_IWICBitmapDecoderInfo,
                                       reinterpret_cast<void**>(info.put()))) &&
        SUCCEEDED(info->GetContainerFormat(&c)) && IsEqualGUID(c, container))
      return true;
  }
}

// ------------------------------------------------------------------ reading
struct Decoding {
  ByteSource& in;
  PixelTarget& out;
  Format format;
  const char* name;
  std::string bytes;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  std::string decoderName;  // what `name` points at for the other formats' decoders
};

// A metadata value of up to 16 bits; -1 when the reader has none.
int MetadataNumber(IWICMetadataQueryReader* reader, const wchar_t* query) {
  if (!reader) return -1;
  PROPVARIANT v;
  PropVariantInit(&v);
  int n = -1;
  if (SUCCEEDED(reader->GetMetadataByName(query, &v))) {
    if (v.vt == VT_UI2) n = v.uiVal;
    if (v.vt == VT_UI1) n = v.bVal;
  }
  PropVariantClear(&v);
  return n;
}

// The EXIF orientation (1 to 8), 0 when the frame gives none.
int Orientation(Format format, IWICBitmapFrameDecode* frame) {
  Com<IWICMetadataQueryReader> reader;
  if (FAILED(frame->GetMetadataQueryReader(reader.put()))) return 0;
  const wchar_t* query = format == Format::Jpeg   ? L"/app1/ifd/{ushort=274}"
                         : format == Format::Tiff ? L"/ifd/{ushort=274}"
                                                  : nullptr;
  if (!query) return 0;
  const int v = MetadataNumber(reader.get(), query);
  return v >= 1 && v <= 8 ? v : 0;
}

// A PNG's orientation from its eXIf chunk, which WIC's PNG decoder does not
// interpret: the chunks are walked in the file's bytes, every length checked.
int PngExifOrientation(const std::string& b) {
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const auto u32 = [&](std::size_t i) {
      return std::uint32_t(std::uint8_t(b[i])) << 24 | std::uint32_t(std::uint8_t(b[i + 1])) << 16 |
             std::uint32_t(std::uint8_t(b[i + 2])) << 8 | std::uint8_t(b[i + 3]);
    };
    const std::uint32_t length = u32(at);
    if (length > b.size() - at - 12) return 0;
    const std::string type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") return 0;
    if (type == "eXIf") {
      const std::string exif = b.substr(at + 8, length);
      const bool little = exif.compare(0, 4, "II*\0", 4) == 0;
      if (!little && exif.compare(0, 4, "MM\0*", 4) != 0) return 0;
      const auto get = [&](std::size_t i, int n) -> std::uint32_t {
        if (i > exif.size() || std::size_t(n) > exif.size() - i) return 0;
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k)
          v |= std::uint32_t(std::uint8_t(exif[i + k])) << (8 * (little ? k : n - 1 - k));
        return v;
      };
      const std::uint32_t ifd = get(4, 4);
      const std::uint32_t count = get(ifd, 2);
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t e = std::size_t(ifd) + 2 + 12 * std::size_t(k);
        if (e + 12 > exif.size()) return 0;
        if (get(e, 2) == 274 && get(e + 2, 2) == 3) {
          const std::uint32_t v = get(e + 8, 2);
          return v >= 1 && v <= 8 ? int(v) : 0;
        }
      }
      return 0;
    }
    at += 12 + length;
  }
  return 0;
}

// The frame's first ICC profile; empty when it has none.
std::string Profile(IWICBitmapFrameDecode* frame) {
  UINT count = 0;
  if (FAILED(frame->GetColorContexts(0, nullptr, &count)) || count == 0 || count > 16) return {};
  std::vector<IWICColorContext*> contexts(count, nullptr);
  std::string icc;
  for (UINT k = 0; k < count; ++k)
    if (FAILED(Factory()->CreateColorContext(&contexts[k]))) contexts[k] = nullptr;
  if (std::find(contexts.begin(), contexts.end(), nullptr) == contexts.end() &&
      SUCCEEDED(frame->GetColorContexts(count, contexts.data(), &count))) {
    for (IWICColorContext* c : contexts) {
      WICColorContextType type;
      UINT size = 0;
      if (FAILED(c->GetType(&type)) || type != WICColorContextProfile) continue;
      if (FAILED(c->GetProfileBytes(0, nullptr, &size)) || size == 0) continue;
      std::string bytes(size, '\0');
      if (SUCCEEDED(c->GetProfileBytes(size, reinterpret_cast<BYTE*>(bytes.data()), &size))) {
        bytes.resize(size);
        icc = std::move(bytes);
        break;
      }
    }
  }
  for (IWICColorContext* c : contexts)
    if (c) c->Release();
  return icc;
}

// Whether the frame's pixels have alpha: a palette's transparent entry, or
// a format with an alpha channel.
bool HasAlpha(IWICBitmapFrameDecode* frame) {
  WICPixelFormatGUID pf;
  if (FAILED(frame->GetPixelFormat(&pf))) return false;
  if (IsEqualGUID(pf, GUID_WICPixelFormat1bppIndexed) ||
      IsEqualGUID(pf, GUID_WICPixelFormat2bppIndexed) ||
      IsEqualGUID(pf, GUID_WICPixelFormat4bppIndexed) ||
      IsEqualGUID(pf, GUID_WICPixelFormat8bppIndexed)) {
    Com<IWICPalette> palette;
    BOOL alpha = FALSE;
    return SUCCEEDED(Factory()->CreatePalette(palette.put())) &&
           SUCCEEDED(frame->CopyPalette(palette.get())) && SUCCEEDED(palette->HasAlpha(&alpha)) &&
           alpha;
  }
  Com<IWICComponentInfo> info;
  Com<IWICPixelFormatInfo2> format;
  BOOL alpha = FALSE;
  return SUCCEEDED(Factory()->CreateComponentInfo(pf, info.put())) &&
         SUCCEEDED(info->QueryInterface(IID_IWICPixelFormatInfo2,
                                        reinterpret_cast<void**>(format.put()))) &&
         SUCCEEDED(format->SupportsTransparency(&alpha)) && alpha;
}

// The channels of the frame's pixels when they are 16-bit samples that are
// read as they are (grey, RGB, RGBA with straight alpha); 0 for others.
int WideChannels(IWICBitmapFrameDecode* frame) {
  WICPixelFormatGUID pf;
  if (FAILED(frame->GetPixelFormat(&pf))) return 0;
  if (IsEqualGUID(pf, GUID_WICPixelFormat16bppGray)) return 1;
  if (IsEqualGUID(pf, GUID_WICPixelFormat48bppRGB)) return 3;
  if (IsEqualGUID(pf, GUID_WICPixelFormat64bppRGBA)) return 4;
  return 0;
}

// The frame as BGRA with straight alpha, which is the target's 0xAARRGGBB
// words.
void Converted(Decoding& d, IWICBitmapFrameDecode* frame, Com<IWICFormatConverter>& converter) {
  Check(Factory()->CreateFormatConverter(converter.put()), d.in, d.name);
  const HRESULT hr =
      converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                            0.0, WICBitmapPaletteTypeCustom);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) Unsupported(d.in.name(), std::string(d.name) + " pixel format");
}

// Rows a CopyPixels or WritePixels call: up to 32, in at most 4 MiB; 0 when
// one row is more than a call's byte count can say.
UINT BandRows(std::uint64_t stride, std::uint64_t height) {
  if (stride == 0 || stride > UINT32_MAX) return 0;
  return UINT(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({32, height, (4u << 20) / stride})));
}

// One frame's rows straight into the target. Samples of 16 bits are rounded
// to 8 here, as the native readers round them (converters cut them).
void ReadFrame(Decoding& d, IWICBitmapFrameDecode* frame) {
  UINT w = 0, h = 0;
  Check(frame->GetSize(&w, &h), d.in, d.name);
  if (w > INT32_MAX || h > INT32_MAX) d.out.CheckLimit(w, h);
  const bool alpha = HasAlpha(frame);
  d.out.meta.icc = Profile(frame);
  d.out.meta.orientation =
      d.format == Format::Png ? PngExifOrientation(d.bytes) : Orientation(d.format, frame);
  d.out.rowsInOrder = true;
  d.out.Start(std::int32_t(w), std::int32_t(h), alpha);
  const int wide = WideChannels(frame);
  Com<IWICFormatConverter> converter;
  if (!wide) Converted(d, frame, converter);
  IWICBitmapSource* pixels = wide ? static_cast<IWICBitmapSource*>(frame) : converter.get();
  const std::uint64_t rowBytes = std::uint64_t{w} * (wide ? 2 * wide : 4);
  const UINT band = BandRows(rowBytes, h);
  if (band == 0) Unsupported(d.in.name(), std::string(d.name) + " rows this long");
  const UINT stride = UINT(rowBytes);
  std::vector<BYTE> buffer(std::size_t(stride) * band);
  for (UINT y = 0; y < h; y += band) {
    const UINT rows = std::min(band, h - y);
    const WICRect rect = {0, INT(y), INT(w), INT(rows)};
    Check(pixels->CopyPixels(&rect, stride, stride * rows, buffer.data()), d.in, d.name);
    for (UINT k = 0; k < rows; ++k) {
      std::uint32_t* row = d.out.Row(std::int32_t(y + k));
      const BYTE* from = buffer.data() + std::size_t(k) * stride;
      if (!wide) {
        std::memcpy(row, from, stride);
      } else {
        for (UINT x = 0; x < w; ++x) {
          std::uint16_t s[4] = {0, 0, 0, 0xFFFF};
          std::memcpy(s, from + std::size_t(x) * 2 * wide, std::size_t(2 * wide));
          if (wide == 1) s[1] = s[2] = s[0];
          row[x] = To8(s[3]) << 24 | To8(s[0]) << 16 | To8(s[1]) << 8 | To8(s[2]);
        }
      }
      d.out.Done(std::int32_t(y + k));
    }
  }
}

// What each frame of a GIF leaves when the next is drawn (its graphic
// control block's disposal: 2 clears it, 3 puts back what was under it), by
// the file's blocks: WIC's metadata reader does not give it for every frame.
std::vector<int> GifDisposals(const std::string& b) {
  std::vector<int> out;
  const auto byte = [&](std::size_t i) { return i < b.size() ? std::uint8_t(b[i]) : 0; };
  // Sub-blocks, each its length then its bytes, up to an empty one.
  const auto skipBlocks = [&](std::size_t at) {
    while (at < b.size() && byte(at) != 0) at += 1 + byte(at);
    return at + 1;
  };
  std::size_t at = 13;
  if (byte(10) & 0x80) at += 3u << ((byte(10) & 7) + 1);
  int disposal = 0;
  while (at < b.size()) {
    const std::uint8_t kind = byte(at);
    if (kind == 0x21) {
      if (byte(at + 1) == 0xF9 && byte(at + 2) >= 1) disposal = (byte(at + 3) >> 2) & 7;
      at = skipBlocks(at + 2);
    } else if (kind == 0x2C) {
      const std::uint8_t flags = byte(at + 9);
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      at = skipBlocks(at + 1);
      out.push_back(disposal);
      disposal = 0;
    } else {
      break;
    }
  }
  return out;
}

// A GIF frame as a viewer shows it: the logical screen, every frame up to it
// drawn in turn at its place (transparent pixels leaving what is under
// them), each then left, cleared or put back as its control block says.
void ReadGifFrame(Decoding& d, UINT frames) {
  Com<IWICMetadataQueryReader> top;
  d.decoder->GetMetadataQueryReader(top.put());
  std::int32_t width = MetadataNumber(top.get(), L"/logscrdesc/Width");
  std::int32_t height = MetadataNumber(top.get(), L"/logscrdesc/Height");
  const std::vector<int> disposals = GifDisposals(d.bytes);
  std::vector<std::uint32_t> screen, saved;
  bool alpha = false;
  for (UINT index = 0;; ++index) {
    if (index == frames)
      Failure(d.in.name() + ": has only " + std::to_string(frames) +
              (frames == 1 ? " frame" : " frames"));
    Com<IWICBitmapFrameDecode> frame;
    Check(d.decoder->GetFrame(index, frame.put()), d.in, d.name);
    Com<IWICMetadataQueryReader> meta;
    frame->GetMetadataQueryReader(meta.put());
    const std::int32_t left = std::max(0, MetadataNumber(meta.get(), L"/imgdesc/Left"));
    const std::int32_t topY = std::max(0, MetadataNumber(meta.get(), L"/imgdesc/Top"));
    const int disposal = index < disposals.size() ? disposals[index] : 0;
    UINT fw = 0, fh = 0;
    Check(frame->GetSize(&fw, &fh), d.in, d.name);
    if (index == 0) {
      if (width <= 0 || height <= 0)
        width = left + std::int32_t(fw), height = topY + std::int32_t(fh);
      d.out.CheckLimit(width, height);
      screen.assign(std::size_t(width) * std::size_t(height), 0u);
      alpha = HasAlpha(frame.get()) || left != 0 || topY != 0 || std::int32_t(fw) < width ||
              std::int32_t(fh) < height;
    }
    // A frame larger than the screen is decoded whole before it is cut.
    if (std::uint64_t{fw} * fh > std::uint64_t(width) * std::uint64_t(height))
      d.out.CheckLimit(fw, fh);
    if (std::uint64_t{fw} * fh * 4 > UINT32_MAX) Unsupported(d.in.name(), "GIF frames this large");
    Com<IWICFormatConverter> converter;
    Converted(d, frame.get(), converter);
    std::vector<std::uint32_t> pixels(std::size_t(fw) * fh);
    Check(converter->CopyPixels(nullptr, fw * 4, UINT(pixels.size() * 4),
                                reinterpret_cast<BYTE*>(pixels.data())),
          d.in, d.name);
    // Only a frame's transparent colour is transparent (some converters
    // give a palette without one no alpha at all).
    if (!HasAlpha(frame.get()))
      for (std::uint32_t& p : pixels) p |= 0xFF000000u;
    const std::int32_t x0 = std::min(left, width), y0 = std::min(topY, height);
    const std::int32_t x1 = std::int32_t(std::min<std::int64_t>(std::int64_t{left} + fw, width));
    const std::int32_t y1 = std::int32_t(std::min<std::int64_t>(std::int64_t{topY} + fh, height));
    const std::size_t w = std::size_t(width);
    const bool restore = index < UINT(d.out.page) && disposal == 3;
    if (restore) {
      saved.clear();
      for (std::int32_t y = y0; y < y1; ++y)
        saved.insert(saved.end(), screen.begin() + y * w + x0, screen.begin() + y * w + x1);
    }
    // The first frame is drawn whole, transparent pixels too, as it is stored.
    for (std::int32_t y = y0; y < y1; ++y)
      for (std::int32_t x = x0; x < x1; ++x) {
        const std::uint32_t p = pixels[std::size_t(y - topY) * fw + std::size_t(x - left)];
        if (index == 0 || p >> 24) screen[y * w + x] = p;
      }
    if (index == UINT(d.out.page)) break;
    if (disposal == 2)
      for (std::int32_t y = y0; y < y1; ++y)
        std::fill(screen.begin() + y * w + x0, screen.begin() + y * w + x1, 0u);
    if (restore)
      for (std::int32_t y = y0, k = 0; y < y1; ++y, k += x1 - x0)
        std::copy_n(saved.begin() + k, x1 - x0, screen.begin() + y * w + x0);
  }
  if (d.out.page > 0)
    alpha =
        std::any_of(screen.begin(), screen.end(), [](std::uint32_t p) { return p >> 24 != 0xFF; });
  d.out.rowsInOrder = true;
  d.out.Start(width, height, alpha);
  for (std::int32_t y = 0; y < height; ++y) {
    std::copy_n(screen.begin() + std::size_t(y) * std::size_t(width), width, d.out.Row(y));
    d.out.Done(y);
  }
}

// ------------------------------------------------------------ other formats
// An installed decoder of a format that no row of the table takes.
struct OtherDecoder {
  IWICBitmapDecoderInfo* info;  // held for the life of the tool
  std::string name;             // its friendly name without " Decoder": "DDS"
};

std::vector<OtherDecoder>& OtherDecoders() {
  static std::vector<OtherDecoder> decoders;
  return decoders;
}

std::string Narrow(const std::wstring& w) {
  const int n = w.empty() ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0,
                                                nullptr, nullptr);
  std::string s(std::size_t(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A text of a component's info, which is got as (size, buffer, &length).
template <class Get>
std::string InfoText(Get get) {
  UINT size = 0;
  if (FAILED(get(0, nullptr, &size)) || size == 0 || size > 4096) return {};
  std::wstring w(size, L'\0');
  if (FAILED(get(size, w.data(), &size))) return {};
  w.resize(std::wcslen(w.c_str()));
  return Narrow(w);
}

// ".jxr;.hdp" or ".bmp,.dib" as {"jxr", "hdp"}, in lower case.
std::vector<std::string> ExtensionList(const std::string& text) {
  std::vector<std::string> out;
  std::string e;
  for (std::size_t k = 0; k <= text.size(); ++k) {
    const char c = k < text.size() ? text[k] : ',';
    if (c == ',' || c == ';') {
      if (!e.empty()) out.push_back(e);
      e.clear();
    } else if (c != '.' && c != ' ') {
      e += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

// The first of the other decoders whose patterns match the stream's first
// bytes; -1 for none. The stream is left at its start.
int MatchingDecoder(IStream* stream) {
  const std::vector<OtherDecoder>& decoders = OtherDecoders();
  for (std::size_t k = 0; k < decoders.size(); ++k) {
    const LARGE_INTEGER start = {};
    BOOL match = FALSE;
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return -1;
    const HRESULT hr = decoders[k].info->MatchesPattern(stream, &match);
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr) && match) return int(k);
  }
  return -1;
}

bool SniffOther(const std::string& head) {
  IWICImagingFactory* factory = FactoryOrNull();
  if (!factory || head.empty() || head.size() > UINT32_MAX) return false;
  std::string bytes = head;  // the stream takes writable memory
  Com<IWICStream> stream;
  return SUCCEEDED(factory->CreateStream(stream.put())) &&
         SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(bytes.data()),
                                                DWORD(bytes.size()))) &&
         MatchingDecoder(stream.get()) >= 0;
}

template <Format F>
void ReadWic(ByteSource& in, PixelTarget& out) {
  const FormatInfo* info = Find(F);
  Decoding d{in, out, F, info ? info->name : "picture", {}, {}, {}, {}};
  d.bytes = in.ReadRest(std::uint64_t{1} << 30, "1 GiB");
  if (d.bytes.size() > UINT32_MAX) Failure(in.name() + ": larger than 1 GiB");
  IWICImagingFactory* factory = Factory();
  Check(factory->CreateStream(d.stream.put()), in, d.name);
  Check(d.stream->InitializeFromMemory(reinterpret_cast<BYTE*>(d.bytes.data()),
                                       DWORD(d.bytes.size())),
        in, d.name);
  // The format's own decoder, which the table chose by the file's first bytes;
  // for the other formats, the first decoder that takes them.
  HRESULT made;
  if constexpr (F == Format::Wic) {
    const int k = MatchingDecoder(d.stream.get());
    if (k < 0) Unsupported(in.name(), "picture format (no Windows codec takes it)");
    d.decoderName = OtherDecoders()[std::size_t(k)].name;
    d.name = d.decoderName.c_str();
    made = OtherDecoders()[std::size_t(k)].info->CreateInstance(d.decoder.put());
  } else {
    made = factory->CreateDecoder(Container(F), nullptr, d.decoder.put());
  }
  if (made == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(made)) Unsupported(in.name(), std::string(d.name) + " files (no Windows codec)");
  Check(d.decoder->Initialize(d.stream.get(), WICDecodeMetadataCacheOnDemand), in, d.name);
  UINT frames = 0;
  Check(d.decoder->GetFrameCount(&frames), in, d.name);
  if (frames == 0) Damaged(in, d.name, "no picture in the file");
  if (F == Format::Gif) return ReadGifFrame(d, frames);
  if (out.page < 0 || UINT(out.page) >= frames) {
    const char* unit = F == Format::Tiff ? " page" : " frame";
    Failure(in.name() + ": has only " + std::to_string(frames) + unit + (frames == 1 ? "" : "s"));
  }
  Com<IWICBitmapFrameDecode> frame;
  Check(d.decoder->GetFrame(UINT(out.page), frame.put()), in, d.name);
  ReadFrame(d, frame.get());
}

// ------------------------------------------------------------------ writing
// Sets one encoder option; an encoder without it keeps its own.
void SetOption(IPropertyBag2* options, const wchar_t* name, VARTYPE type, float real,
               unsigned char byte) {
  PROPBAG2 option = {};
  option.pstrName = const_cast<LPOLESTR>(name);
  VARIANT value;
  std::memset(&value, 0, sizeof value);
  value.vt = type;
  if (type == VT_R4)
    value.fltVal = real;
  else
    value.bVal = byte;
  options->Write(1, &option, &value);
}

template <Format F>
void WriteWic(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
              ByteSink& out) {
  const char* name = F == Format::Png ? "PNG" : F == Format::Jpeg ? "JPEG" : "TIFF";
  IWICImagingFactory* factory = Factory();
  Com<IStream> stream;
  CheckWrite(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), name);
  Com<IWICBitmapEncoder> encoder;
  CheckWrite(factory->CreateEncoder(Container(F), nullptr, encoder.put()), name);
  CheckWrite(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), name);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> settings;
  CheckWrite(encoder->CreateNewFrame(frame.put(), settings.put()), name);
  if (settings && F == Format::Jpeg)
    SetOption(settings.get(), L"ImageQuality", VT_R4, std::clamp(options.quality, 0, 100) / 100.0f,
              0);
  if (settings && F == Format::Tiff)
    SetOption(settings.get(), L"TiffCompressionMethod", VT_UI1, 0, WICTiffCompressionZIP);
  CheckWrite(frame->Initialize(settings.get()), name);
  CheckWrite(frame->SetSize(UINT(in.width), UINT(in.height)), name);
  const bool alpha = in.alpha && F != Format::Jpeg;
  const WICPixelFormatGUID wanted =
      alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
  WICPixelFormatGUID pf = wanted;
  CheckWrite(frame->SetPixelFormat(&pf), name);
  if (!IsEqualGUID(pf, wanted)) Failure(std::string("cannot encode ") + name + ": no BGR pixels");
  // The profile goes with the picture; an encoder that takes none (Wine's)
  // leaves the output without it, which is said.
  if (!meta.icc.empty()) {
    Com<IWICColorContext> profile;
    HRESULT hr = factory->CreateColorContext(profile.put());
    if (SUCCEEDED(hr))
      hr = profile->InitializeFromMemory(reinterpret_cast<const BYTE*>(meta.icc.data()),
                                         UINT(meta.icc.size()));
    IWICColorContext* contexts[] = {profile.get()};
    if (SUCCEEDED(hr)) hr = frame->SetColorContexts(1, contexts);
    if (FAILED(hr))
      std::cerr << "xkvpic: warning: the " << name
                << " encoder of this Windows writes no colour profile (" << Why(hr)
                << "): the output carries none" << std::endl;
  }
  const std::size_t bytes = alpha ? 4 : 3;
  const std::uint64_t rowBytes = std::uint64_t(in.width) * bytes;
  const UINT band = BandRows(rowBytes, std::uint64_t(in.height));
  if (band == 0) Failure(std::string("cannot encode ") + name + ": the rows are too long");
  const UINT stride = UINT(rowBytes);
  std::vector<BYTE> rows(std::size_t(stride) * band);
  for (std::int32_t y = 0; y < in.height; y += std::int32_t(band)) {
    const UINT n = UINT(std::min<std::int32_t>(std::int32_t(band), in.height - y));
    for (UINT k = 0; k < n; ++k) {
      const std::uint32_t* row = in.Row(y + std::int32_t(k));
      BYTE* o = rows.data() + std::size_t(k) * stride;
      if (alpha) {
        std::memcpy(o, row, stride);
      } else {
        for (std::int32_t x = 0; x < in.width; ++x, o += 3) {
          o[0] = BYTE(row[x]), o[1] = BYTE(row[x] >> 8), o[2] = BYTE(row[x] >> 16);
        }
      }
    }
    CheckWrite(frame->WritePixels(n, stride, stride * n, rows.data()), name);
  }
  CheckWrite(frame->Commit(), name);
  CheckWrite(encoder->Commit(), name);
  // The encoded file, from the memory stream to the sink.
  HGLOBAL memory = nullptr;
  STATSTG stat = {};
  CheckWrite(GetHGlobalFromStream(stream.get(), &memory), name);
  CheckWrite(stream->Stat(&stat, STATFLAG_NONAME), name);
  const void* data = GlobalLock(memory);
  if (!data) throw std::bad_alloc();
  struct Unlock {
    HGLOBAL m;
    ~Unlock() { GlobalUnlock(m); }
  } unlock{memory};
  out.Write(data, std::size_t(stat.cbSize.QuadPart));
}

bool Starts(const std::string& b, const char* text, std::size_t n) {
  return b.size() >= n && b.compare(0, n, text, n) == 0;
}
bool SniffPng(const std::string& b) { return Starts(b, "\x89PNG\r\n\x1a\n", 8); }
bool SniffJpeg(const std::string& b) { return Starts(b, "\xFF\xD8\xFF", 3); }
bool SniffTiff(const std::string& b) { return Starts(b, "II*\0", 4) || Starts(b, "MM\0*", 4); }
bool SniffGif(const std::string& b) { return Starts(b, "GIF87a", 6) || Starts(b, "GIF89a", 6); }
bool SniffWebp(const std::string& b) {
  return Starts(b, "RIFF", 4) && b.size() >= 12 && b.compare(8, 4, "WEBP") == 0;
}

}  // namespace

std::optional<FormatInfo> WicFormat(Format f) {
  switch (f) {
    case Format::Png:
      // WIC's PNG encoder has no compression level.
      return FormatInfo{f,    "PNG", {"png"}, SniffPng, ReadWic<Format::Png>, WriteWic<Format::Png>,
                        true, 0,     0,       true};
    case Format::Jpeg:
      return FormatInfo{f,
                        "JPEG",
                        {"jpeg", "jpg", "jpe", "jfif"},
                        SniffJpeg,
                        ReadWic<Format::Jpeg>,
                        WriteWic<Format::Jpeg>,
                        false,
                        kQualitySetting,
                        0,
                        true};
    case Format::Tiff:
      return FormatInfo{f,
                        "TIFF",
                        {"tiff", "tif"},
                        SniffTiff,
                        ReadWic<Format::Tiff>,
                        WriteWic<Format::Tiff>,
                        true,
                        0,
                        0,
                        true};
    case Format::Gif:
      return FormatInfo{f, "GIF", {"gif"}, SniffGif, ReadWic<Format::Gif>, nullptr, true};
    case Format::Webp:
      if (!HasDecoder(GUID_ContainerFormatWebp)) return std::nullopt;
      return FormatInfo{f, "WebP", {"webp"}, SniffWebp, ReadWic<Format::Webp>, nullptr, true};
    default:
      return std::nullopt;
  }
}

std::optional<FormatInfo> WicOtherFormats(const std::vector<FormatInfo>& table) {
  std::vector<std::string> taken;
  for (const FormatInfo& i : table)
    taken.insert(taken.end(), i.extensions.begin(), i.extensions.end());
  const GUID* tableContainers[] = {&GUID_ContainerFormatPng,  &GUID_ContainerFormatJpeg,
                                   &GUID_ContainerFormatTiff, &GUID_ContainerFormatGif,
                                   &GUID_ContainerFormatWebp, &GUID_ContainerFormatBmp,
                                   &GUID_ContainerFormatIco};
  Com<IEnumUnknown> all;
  if (!FactoryOrNull() || FAILED(FactoryOrNull()->CreateComponentEnumerator(
                              WICDecoder, WICComponentEnumerateDefault, all.put())))
    return std::nullopt;
  std::vector<std::string> names, extensions;
  for (;;) {
    Com<IUnknown> item;
    ULONG got = 0;
    if (all->Next(1, item.put(), &got) != S_OK || got != 1) break;
    IWICBitmapDecoderInfo* info = nullptr;
    if (FAILED(item->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(&info))))
      continue;
    // A decoder that says no extensions, or one of the table's, or that is
    // for one of its containers, could take the table's files: left out.
    const std::vector<std::string> own = ExtensionList(InfoText(
        [info](UINT n, WCHAR* w, UINT* length) { return info->GetFileExtensions(n, w, length); }));
    GUID container = {};
    bool clash = own.empty() || FAILED(info->GetContainerFormat(&container));
    for (const GUID* c : tableContainers) clash = clash || IsEqualGUID(container, *c);
    for (const std::string& e : own)
      clash = clash || std::find(taken.begin(), taken.end(), e) != taken.end();
    if (clash) {
      info->Release();
      continue;
    }
    std::string name = InfoText(
        [info](UINT n, WCHAR* w, UINT* length) { return info->GetFriendlyName(n, w, length); });
    const std::string suffix = " Decoder";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    if (name.empty()) name = own[0];
    OtherDecoders().push_back({info, name});
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const std::string& e : own)
      if (std::find(extensions.begin(), extensions.end(), e) == extensions.end())
        extensions.push_back(e);
  }
  if (OtherDecoders().empty()) return std::nullopt;
  static std::string rowName;
  for (const std::string& n : names) rowName += (rowName.empty() ? "" : "/") + n;
  return FormatInfo{Format::Wic,          rowName.c_str(), extensions, SniffOther,
                    ReadWic<Format::Wic>, nullptr,         true};
}

}  // namespace xkvcli
