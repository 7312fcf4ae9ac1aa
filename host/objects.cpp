// The host's objects: pictures (with their pixels and masks), graphics and
// DrawPicture, strings, memory blocks, instances of plugin classes, and the
// references that keep them alive.
#include <algorithm>
#include <stdexcept>

#include "host/host_impl.h"
#include "host/invoke.h"
#if !defined(_WIN32)
#include "platform/win32/native_books.h"
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xkvhost {

namespace {

// n words of v, from p (4-aligned); from streamBytes on past the caches.
void FillWords(std::uint32_t* p, std::size_t n, std::uint32_t v, std::uint64_t streamBytes) {
#if defined(__SSE2__)
  // The threshold is in bytes and n is in words, hence the division. Streaming stores need a
  // 16-byte aligned address, so ordinary stores go first: a p that ends in 4 takes three words to
  // reach the next multiple of 16.
  if (n >= streamBytes / 4) {
    for (; n && (reinterpret_cast<std::uintptr_t>(p) & 15); --n) *p++ = v;
    const __m128i x = _mm_set1_epi32(static_cast<int>(v));
    // Each turn writes 64 bytes; up to 15 words remain for the plain fill at the end.
    for (; n >= 16; n -= 16, p += 16) {
      auto* q = reinterpret_cast<__m128i*>(p);
      _mm_stream_si128(q, x);
      _mm_stream_si128(q + 1, x);
      _mm_stream_si128(q + 2, x);
      _mm_stream_si128(q + 3, x);
    }
    // Streaming stores are weakly ordered; the fence puts them before whatever is stored after the
    // fill.
    _mm_sfence();
  }
#endif
  // Fills the whole run when nothing was streamed, otherwise just the tail, which may be empty.
  std::fill_n(p, n, v);
}

// Every byte of a new picture's bits written once: each pixel the fill, the
// bytes that pad a row 0. Without a fill the caller writes every pixel, and
// only the padding is written here. Bits that start zeroed skip what would
// write zeros.
void FillBits(std::uint8_t* bits, std::int32_t w, std::int32_t h, std::int32_t depth,
              std::size_t rowBytes, std::optional<std::uint32_t> fill, bool zeroed,
              std::uint64_t streamBytes) {
  // The bytes of a row that hold pixels. Three 24-bit pixels use 9 bytes of a 12-byte row, leaving
  // 3 of padding.
  const std::size_t used = std::size_t(w) * std::size_t(depth / 8);
  // A fill of 0 on memory that did not start zeroed is not caught here; it has to be written out
  // like any other value.
  if (!fill || (*fill == 0 && zeroed)) {
    if (zeroed || used == rowBytes) return;
    for (std::int32_t y = 0; y < h; ++y)
      std::memset(bits + std::size_t(y) * rowBytes + used, 0, rowBytes - used);
    return;
  }
  // 32-bit rows have no padding, so the whole bitmap is a single run of words.
  if (depth == 32)
    return FillWords(reinterpret_cast<std::uint32_t*>(bits), used / 4 * h, *fill, streamBytes);
  // One row pixel by pixel, then copies of it.
  for (std::int32_t x = 0; x < w; ++x) WritePixel(bits, depth, x, *fill);
  // The padding of row 0 is cleared before the copies are made, so they carry it along.
  std::memset(bits + used, 0, rowBytes - used);
  for (std::int32_t y = 1; y < h; ++y)
    std::memcpy(bits + std::size_t(y) * rowBytes, bits, rowBytes);
}

}  // namespace

// Removes the object whatever its count; Release comes here once the count reaches 0. A reference
// the object held is read out first and released only after the erase, since the erase frees the
// object and the release may come back into this function for the other one.
void Host::Impl::Destroy(Ref r) {
  auto it = objects.find(r);
  if (it == objects.end()) return;
  HostObject* o = it->second.get();
  switch (o->kind) {
    case Kind::Picture: {
      auto* p = static_cast<PictureObject*>(o);
      // The misuse is only recorded; the picture still goes, and any packed blocks of outstanding
      // locks are freed with it.
      if (p->descriptionLocks) Error("picture destroyed while its description is locked");
      Ref mask = p->mask;
      p->mask = 0;
      FreePackedDIBs(*p);
      // PictureObject has no destructor that frees the bitmap, so it must be deleted before the
      // erase loses the handle. The pixels belong to the bitmap and go with it.
      if (p->bitmap) DeleteObject(p->bitmap);
      objects.erase(it);
      if (mask) Release(mask, "mask release");
      return;
    }
    case Kind::Graphics: {
      // The DC goes before the picture is released: that release may be the last one and delete
      // the bitmap, which must not be selected into a DC at that time.
      ReleaseGraphicsDC(*static_cast<GraphicsObject*>(o));
      Ref pic = static_cast<GraphicsObject*>(o)->picture;
      objects.erase(it);
      if (pic) Release(pic, "graphics release");
      return;
    }
    case Kind::Exception: {
      Ref msg = static_cast<ExceptionObject*>(o)->message;
      objects.erase(it);
      if (msg) Release(msg, "exception release");
      return;
    }
    case Kind::Instance: {
      auto* inst = static_cast<InstanceObject*>(o);
      // The destructor runs while the instance still exists; it may call back.
      o->refs = 1;
      // With the count back at 1, a balanced lock and unlock inside the destructor goes 1, 2, 1
      // and does not start a second destruction.
      if (inst->cls && inst->cls->destructor) {
        Slot s{false, r, 0};
        InvokeSlots(inst->cls->destructor, ReturnKind::Void, &s, 1);
      }
      // Objects made during the destructor can rehash the map and invalidate the iterator, so the
      // instance is looked up again.
      it = objects.find(r);
      inst = static_cast<InstanceObject*>(it->second.get());
      // With a dataOffset of 8, bytes 0 to 7 are checked. The first changed byte ends the scan, so
      // an instance adds at most one such error.
      for (Word k = 0; inst->cls && k < inst->cls->dataOffset; ++k) {
        if (inst->memory[k] != kCanary) {
          Error("instance bytes before the instance record were written");
          break;
        }
      }
      objects.erase(it);
      return;
    }
    // Strings and memory blocks hold no references and own their storage through members, so the
    // erase frees everything.
    default:
      objects.erase(it);
      return;
  }
}

Ref Host::Impl::MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form,
                            std::optional<std::uint32_t> fill) {
  if (w <= 0 || h <= 0) return 0;
  if (depth != 32 && depth != 24 && depth != 8) return 0;
  // Rows are rounded up to a multiple of 4 bytes: 5 pixels of 24 bits give (120 + 31) / 32 = 4
  // words, or 16 bytes, of which 15 are used. In 64 bits neither this nor the product with h can
  // overflow for any positive w and h.
  const std::uint64_t rowBytes = ((std::uint64_t(w) * depth + 31) / 32) * 4;
  if (rowBytes * std::uint64_t(h) > options.maxPictureBytes) return 0;
  // The header is followed directly by room for 256 colours, because BITMAPINFO itself declares
  // only one.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = w;
  info.header.biHeight = -h;  // top-down: row 0 is the top row
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<WORD>(depth);
  info.header.biCompression = BI_RGB;
  // Index i shows as the grey (i, i, i). The code that turns 8-bit pixels into colours relies on
  // this when it multiplies by 0x010101.
  if (depth == 8) {
    info.header.biClrUsed = 256;
    for (int i = 0; i < 256; ++i) {
      info.colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    }
  }
  void* bits = nullptr;
#if defined(_WIN32)
  // The section's fresh pages read 0.
  const bool zeroed = true;
  HBITMAP bmp = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS,
                                 &bits, nullptr, 0);
#else
  // Memory that an earlier picture may have used, as it is: written once below.
  const bool zeroed = false;
  HBITMAP bmp = XkvNativeCreateUnclearedDIBSection(reinterpret_cast<BITMAPINFO*>(&info),
                                                   DIB_RGB_COLORS, &bits);
#endif
  // A bitmap without an address for its bits is of no use here, so its handle is given back before
  // failing.
  if (!bmp || !bits) {
    if (bmp) DeleteObject(bmp);
    return 0;
  }
  auto p = std::make_unique<PictureObject>();
  p->width = w;
  p->height = h;
  p->depth = depth;
  p->rowBytes = static_cast<std::int32_t>(rowBytes);
  p->form = form;
  p->bitmap = bmp;
  p->bits = static_cast<std::uint8_t*>(bits);
  // Without a fill this settles only the padding, and the pixels may hold leftovers until the
  // caller writes them.
  FillBits(p->bits, w, h, depth, rowBytes, fill, zeroed, options.streamingFillBytes);
  return Add(std::move(p));
}

// The image's pixels into a new picture; the fourth byte of 32-bit pixels
// is kept only when the image has alpha.
Ref Host::Impl::PictureFromImage(const xkv::dib::Image& image, std::int32_t depth) {
  // Ensures that the loop below reads only pixels the image has. Negative sizes count as 0; an
  // empty image passes here and is then refused by MakePicture.
  if (image.pixels.size() != std::size_t(std::max(image.width, 0)) * std::max(image.height, 0))
    return 0;
  const Ref r = MakePicture(image.width, image.height, depth, PictureForm::DIB, std::nullopt);
  // A failed MakePicture gives 0, for which Pic finds nothing, so one test covers it.
  PictureObject* p = Pic(r);
  if (!p) return 0;
  // This matters only at depth 32, since WritePixel drops the top byte at the other depths. At
  // depth 8 it keeps just the low byte: 0x00102030 becomes index 0x30.
  const std::uint32_t keep = image.hasAlpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
  for (std::int32_t y = 0; y < p->height; ++y) {
    std::uint8_t* row = p->bits + std::size_t(y) * p->rowBytes;
    const std::uint32_t* in = image.pixels.data() + std::size_t(y) * image.width;
    for (std::int32_t x = 0; x < p->width; ++x) WritePixel(row, depth, x, in[x] & keep);
  }
  return r;
}

// Rows come out top first and without padding. A 32-bit picture is marked as having alpha even if
// its fourth bytes are all 0, so PictureFromImage keeps those bytes on the way back. An 8-bit
// index 0x7F becomes 0x007F7F7F.
xkv::dib::Image ReadImage(const PictureObject& p) {
  xkv::dib::Image image;
  image.width = p.width;
  image.height = p.height;
  image.hasAlpha = p.depth == 32;
  image.pixels.resize(std::size_t(p.width) * p.height);
  for (std::int32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.bits + std::size_t(y) * p.rowBytes;
    std::uint32_t* out = image.pixels.data() + std::size_t(y) * p.width;
    for (std::int32_t x = 0; x < p.width; ++x) {
      const std::uint32_t v = ReadPixel(row, p.depth, x);
      out[x] = p.depth == 8 ? v * 0x010101u : v;  // the grey palette
    }
  }
  return image;
}

// The graphics object counts as a holder of the picture, which therefore outlives the caller's own
// reference; Destroy gives it back. No DC is made until GraphicsDC is asked for one.
Ref Host::Impl::NewGraphics(Ref picture) {
  if (!Pic(picture)) return 0;
  auto g = std::make_unique<GraphicsObject>();
  g->picture = picture;
  AddRef(picture, "graphics");
  return Add(std::move(g));
}

namespace {

// Pixels [0, n) of a row into a 32-bit row, colour only. 24-bit pixels go
// four at a time from three words; the rest one by one.
void ColourRowTo32(std::uint8_t* out, const std::uint8_t* in, std::int32_t depth, std::int32_t n) {
  // Words are read by memcpy because a 24-bit pixel may start at any address.
  const auto word = [](const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  const auto put = [](std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
  std::int32_t x = 0;
  if (depth == 32) {
    for (; x < n; ++x) put(out + 4 * x, word(in + 4 * x) & 0x00FFFFFFu);
  } else if (depth == 24) {
    // Twelve bytes 01 to 0C load as 0x04030201, 0x08070605 and 0x0C0B0A09, and give the pixels
    // 0x030201, 0x060504, 0x090807 and 0x0C0B0A. Exactly the four pixels' bytes are read, so the
    // last group does not run past the row.
    for (; n - x >= 4; x += 4) {
      const std::uint8_t* p = in + 3 * x;
      const std::uint32_t w0 = word(p), w1 = word(p + 4), w2 = word(p + 8);
      std::uint8_t* o = out + 4 * x;
      put(o, w0 & 0x00FFFFFFu);
      put(o + 4, (w0 >> 24 | w1 << 8) & 0x00FFFFFFu);
      put(o + 8, (w1 >> 16 | w2 << 16) & 0x00FFFFFFu);
      put(o + 12, w2 >> 8);
    }
  }
  // Takes the last one to three pixels of a 24-bit row and the whole of an 8-bit one; a 32-bit row
  // is already done.
  for (; x < n; ++x) {
    std::uint32_t v = ReadPixel(in, depth, x);
    if (depth == 8) v *= 0x010101u;  // grey palette
    WritePixel(out, 32, x, v);
  }
}

}  // namespace

// An unscaled drawing: the part of the source rectangle that lands inside the
// target and comes from inside the source, row by row.
void Host::Impl::CopyRows(PictureObject& dst, const PictureObject& src, int x, int y, int w, int h,
                          int sx, int sy) {
  // Offsets tx within [0, w) whose target and source columns are both inside.
  const std::int64_t lo = std::max<std::int64_t>({0, -std::int64_t(x), -std::int64_t(sx)});
  const std::int64_t hi =
      std::min<std::int64_t>({w, std::int64_t(dst.width) - x, std::int64_t(src.width) - sx});
  if (lo >= hi) return;
  const std::int32_t n = static_cast<std::int32_t>(hi - lo);
  for (int ty = 0; ty < h; ++ty) {
    const std::int64_t py = std::int64_t(y) + ty, qy = std::int64_t(sy) + ty;
    // Rows are clipped one at a time, so a row outside either picture is skipped without shifting
    // the others.
    if (py < 0 || py >= dst.height || qy < 0 || qy >= src.height) continue;
    const std::uint8_t* in = src.bits + std::size_t(qy) * src.rowBytes;
    std::uint8_t* out = dst.bits + std::size_t(py) * dst.rowBytes;
    const std::int32_t qx = static_cast<std::int32_t>(sx + lo),
                       px = static_cast<std::int32_t>(x + lo);
    // The target's fourth byte becomes 0 here, as it does in the scaled path of DrawPicture.
    if (dst.depth == 32) {
      const int inBytes = src.depth / 8;
      ColourRowTo32(out + 4 * std::size_t(px), in + std::size_t(inBytes) * qx, src.depth, n);
      continue;
    }
    // For 24-bit and 8-bit targets. An 8-bit target receives the low byte of the colour, which is
    // its blue.
    for (std::int32_t k = 0; k < n; ++k) {
      std::uint32_t v = ReadPixel(in, src.depth, qx + k);
      if (src.depth == 8) v *= 0x010101u;  // grey palette
      WritePixel(out, dst.depth, px + k, v & 0x00FFFFFFu);
    }
  }
}

void Host::Impl::DrawPicture(Ref graphics, Ref source, int x, int y, int dw, int dh, int sx, int sy,
                             int sw, int sh) {
  auto* g = As<GraphicsObject>(graphics, Kind::Graphics);
  PictureObject* src = Pic(source);
  PictureObject* dst = g ? Pic(g->picture) : nullptr;
  // References of the wrong kind and empty rectangles draw nothing and record no error. The test
  // also keeps dh and dw from being 0 in the divisions below.
  if (!src || !dst || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  if (dw == sw && dh == sh) return CopyRows(*dst, *src, x, y, dw, dh, sx, sy);
  // Nearest-neighbour scaling of the source rectangle onto the target one.
  for (int ty = 0; ty < dh; ++ty) {
    const int py = y + ty;
    if (py < 0 || py >= dst->height) continue;
    // Rounds down to the source row: 2 rows drawn onto 4 take rows 0, 0, 1, 1. The product is
    // formed in 64 bits, as two large heights would overflow an int.
    const int qy = sy + int(std::int64_t(ty) * sh / dh);
    if (qy < 0 || qy >= src->height) continue;
    const std::uint8_t* in = src->bits + std::size_t(qy) * src->rowBytes;
    std::uint8_t* out = dst->bits + std::size_t(py) * dst->rowBytes;
    for (int tx = 0; tx < dw; ++tx) {
      const int px = x + tx;
      if (px < 0 || px >= dst->width) continue;
      // The same mapping for columns: 6 drawn onto 3 take columns 0, 2 and 4. Clipped columns are
      // skipped after the mapping, so clipping does not change the scale.
      const int qx = sx + int(std::int64_t(tx) * sw / dw);
      if (qx < 0 || qx >= src->width) continue;
      std::uint32_t v = ReadPixel(in, src->depth, qx);
      if (src->depth == 8) v *= 0x010101u;  // grey palette
      // Drawing carries colour, not the fourth byte.
      WritePixel(out, dst->depth, px, v & 0x00FFFFFFu);
    }
  }
}

// As the plugin reads a string: word 2 is the address of the byte before the
// first, word 4 the length.
Ref Host::Impl::NewString(const void* bytes, std::size_t length, std::uint32_t encoding) {
  auto s = std::make_unique<StringObject>();
  // One allocation and one copy, as a real host makes a string.
  s->storage.reset(new std::uint8_t[length + 1]);
  // Only the leading byte is set here; the copy fills the rest. No terminator is added, so the end
  // is known from the length alone.
  s->storage[0] = 0;
  s->length = length;
  if (length) std::memcpy(s->storage.get() + 1, bytes, length);
  s->words[1] = reinterpret_cast<Word>(s->storage.get());
  s->words[3] = static_cast<Word>(length);
  s->encoding = encoding;
  // The reference is the address of the words, not of the object, so the plugin can read them
  // through it. It stays valid after the move, which passes on the pointer and leaves the object
  // in place.
  Ref r = reinterpret_cast<Ref>(s->words);
  return Add(std::move(s), r);
}

// Returns a copy that keeps embedded zero bytes. A reference that is not a string gives an empty
// result, just as an empty string does.
std::string Host::Impl::StringBytes(Ref string) const {
  auto* s = As<StringObject>(string, Kind::String);
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(s->storage.get() + 1), s->length);
}

Ref Host::Impl::NewMemoryBlock(std::int32_t size) {
  // A size of 0 is allowed and gives a block with no bytes.
  if (size < 0) return 0;
  auto b = std::make_unique<MemoryBlockObject>();
  b->bytes.assign(std::size_t(size), 0);
  return Add(std::move(b));
}

// The instance record starts dataOffset bytes in; the bytes before it hold a
// canary that the host checks when the instance goes.
Ref Host::Impl::NewInstance(const std::string& className) {
  PluginClass* cls = Class(className);
  if (!cls) return 0;
  auto inst = std::make_unique<InstanceObject>();
  inst->cls = cls;
  inst->size = cls->dataOffset + cls->dataSize;
  // The parentheses zero the memory, so the instance record starts as zeros; the canary then
  // covers only the bytes before it.
  inst->memory.reset(new std::uint8_t[inst->size]());
  std::memset(inst->memory.get(), kCanary, cls->dataOffset);
  Ref r = reinterpret_cast<Ref>(inst->memory.get());
  // The instance is entered before its constructor runs, so that calls back into the host can
  // already find it by its reference.
  Add(std::move(inst), r);
  if (cls->constructor) {
    Slot s{false, r, 0};
    InvokeSlots(cls->constructor, ReturnKind::Void, &s, 1);
  }
  return r;
}

// Drops the reference held so far, then takes over the other's without counting it again. Without
// the self test, reset would give up the very reference that is to be kept.
Obj& Obj::operator=(Obj&& o) noexcept {
  if (this != &o) {
    reset();
    host_ = o.host_;
    ref_ = o.release();
  }
  return *this;
}

void Obj::reset() {
  if (ref_ && host_) host_->Unlock(ref_);
  // Clearing the reference makes a second reset do nothing.
  ref_ = 0;
}

Obj Host::NewPicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form) {
  return Obj(this, impl_->MakePicture(w, h, depth, form, impl_->options.newPictureFill));
}

Obj Host::NewPicture(const xkv::dib::Image& image, std::int32_t depth) {
  return Obj(this, impl_->PictureFromImage(image, depth));
}

Obj Host::MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth,
                      const std::function<std::uint32_t(int, int)>& pixel, PictureForm form) {
  // The picture gets the ordinary new-picture fill first, then pixel is called for each position,
  // row by row from the top. Its values are in the form that WritePixel takes for the depth.
  Obj p = NewPicture(w, h, depth, form);
  if (p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) SetPixel(p.get(), x, y, pixel(x, y));
  return p;
}

xkv::dib::Image Host::ReadImage(Ref picture) const {
  const PictureObject* p = impl_->Pic(picture);
  return p ? xkvhost::ReadImage(*p) : xkv::dib::Image{};
}

PictureInfo Host::Info(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  if (!p) return {};
  return {p->width, p->height, p->depth, p->rowBytes, p->form};
}

std::uint32_t Host::Pixel(Ref picture, int x, int y) const {
  // Unlike Info or Bits, this throws for an unknown picture as well as for a position outside it.
  PictureObject* p = impl_->Pic(picture);
  if (!p || x < 0 || y < 0 || x >= p->width || y >= p->height)
    throw std::out_of_range("pixel outside the picture");
  return ReadPixel(p->bits + std::size_t(y) * p->rowBytes, p->depth, x);
}

void Host::SetPixel(Ref picture, int x, int y, std::uint32_t v) {
  PictureObject* p = impl_->Pic(picture);
  if (!p || x < 0 || y < 0 || x >= p->width || y >= p->height)
    throw std::out_of_range("pixel outside the picture");
  WritePixel(p->bits + std::size_t(y) * p->rowBytes, p->depth, x, v);
}

// Points at the picture's own pixels, top row first and rowBytes apart, and is valid only while
// the picture lives.
std::uint8_t* Host::Bits(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  return p ? p->bits : nullptr;
}

void Host::SetMask(Ref picture, Ref mask) {
  PictureObject* p = impl_->Pic(picture);
  if (!p) return;
  // The new mask is counted before the old one is released. Setting the same mask again thus takes
  // its count from 1 to 2 and back, where the other order would destroy it. A mask of 0 just
  // removes the old one.
  if (mask) impl_->AddRef(mask, "SetMask");
  Ref old = p->mask;
  p->mask = mask;
  if (old) impl_->Release(old, "SetMask");
}

// The result is not counted for the caller, who must not release it as its own.
Ref Host::Mask(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  return p ? p->mask : 0;
}

Obj Host::NewGraphics(Ref picture) { return Obj(this, impl_->NewGraphics(picture)); }

void Host::DrawPicture(Ref graphics, Ref source, int x, int y, int dw, int dh, int sx, int sy,
                       int sw, int sh) {
  impl_->DrawPicture(graphics, source, x, y, dw, dh, sx, sy, sw, sh);
}

Obj Host::NewString(const std::string& bytes, std::uint32_t encoding) {
  return Obj(this, impl_->NewString(bytes.data(), bytes.size(), encoding));
}

std::string Host::StringBytes(Ref string) const { return impl_->StringBytes(string); }

std::uint32_t Host::StringEncoding(Ref string) const {
  auto* s = impl_->As<StringObject>(string, Kind::String);
  // A result of 0 can mean either an encoding of 0 or a reference that is not a string.
  return s ? s->encoding : 0;
}

Obj Host::NewMemoryBlock(std::int32_t size) { return Obj(this, impl_->NewMemoryBlock(size)); }

// Gives the block's own vector, not a copy; the pointer ends with the block.
std::vector<std::uint8_t>* Host::BlockBytes(Ref block) const {
  auto* b = impl_->As<MemoryBlockObject>(block, Kind::MemoryBlock);
  return b ? &b->bytes : nullptr;
}

void Host::SetBlockSizeKnown(Ref block, bool known) {
  if (auto* b = impl_->As<MemoryBlockObject>(block, Kind::MemoryBlock)) b->sizeKnown = known;
}

Obj Host::NewInstance(const std::string& className) {
  return Obj(this, impl_->NewInstance(className));
}

// Giving back the last reference destroys the object, which for an instance runs the plugin's
// destructor. A reference of 0 is ignored, an unknown one is recorded as an error.
void Host::Unlock(Ref object) { impl_->Release(object, "Unlock"); }

int Host::RefCount(Ref object) const {
  HostObject* o = impl_->Get(object);
  // The -1 tells an object that is gone from a live one.
  return o ? o->refs : -1;
}

}  // namespace xkvhost
