// A stand-in plugin for the command-line tool's tests: methods of every
// parameter and result type, overloads, a byref method, an assignable method,
// a graphics method, global methods and a class with standard and own-accessor
// properties and an assignable Table. Each computes something simple whose
// result shows whether every argument arrived.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "base/byte_order.h"
#include "formats/binary_picture.h"
#include "interface/host_services.h"
#include "interface/registration.h"
#include "pixels/frame.h"
#include "pixels/pixel_word.h"
#include "platform/export.h"

using namespace xkv;

namespace {

// Both tests must come before the cast, because converting NaN or a value outside the byte's range
// is undefined. Fractions are dropped: 254.9 gives 254.
std::uint8_t Clamp(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v > 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// The shared worker of several methods below. Each channel is scaled, truncated, raised by add,
// clamped and then XORed with its tint byte: 100 with scale 1.5, add 10 and tint byte 255 gives
// 150, 160, then 95. With add 0, scale 1, no swap and tint 0 the colours come through unchanged,
// which is how FakeWait and FakeCrash get a copy.
PictureRef Levels(PictureRef p, std::int32_t add, double scale, bool swap, Color tint) {
  const ColorBytes t = SplitColor(tint);
  return NewPicturePerRow(p, [=](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) {
      const std::uint8_t* s = src[0] + 4 * x;
      std::uint8_t out[3];
      // In the order of the bytes in a pixel (blue, green, red), so that mask[c] belongs to s[c].
      const std::uint8_t mask[3] = {t.blue, t.green, t.red};
      // Truncating before the addition matters for negative products: byte 1 with scale -0.5 and
      // add 1 gives trunc(-0.5) + 1 = 1, while truncating only at the end would give 0.
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<std::uint8_t>(
            Clamp(std::trunc(std::clamp(s[c] * scale, -1e6, 1e6)) + add) ^ mask[c]);
      // The swap comes after the tint, so a tint of pure red inverts the source's red, and the
      // result lands in blue.
      if (swap) std::swap(out[0], out[2]);
      StorePixel(dst + 4 * x, PackPixel(out[0], out[1], out[2]));
    }
  });
}

}  // namespace

// The text tells the caller the types, and the C++ parameters must agree with it in order and
// kind: integer is std::int32_t, boolean is RBBoolean, to be read with IsTrue. The picture the
// method is called on is the first C++ parameter and does not appear in the text.
XKV_DECLARATION(
    FakeLevels4,
    "FakeLevelsXKV(add as integer, scale as double, swap as boolean, tint as color) as picture");
XKV_REGISTERED PictureRef FakeLevels4(PictureRef p, std::int32_t add, double scale, RBBoolean swap,
                                      Color tint) {
  return Levels(p, add, scale, IsTrue(swap), tint);
}

// Declares the same name as FakeLevels4, so a call is matched by its arguments. The values missing
// here are filled in with ones that change nothing.
XKV_DECLARATION(FakeLevels1, "FakeLevelsXKV(add as integer) as picture");
XKV_REGISTERED PictureRef FakeLevels1(PictureRef p, std::int32_t add) {
  return Levels(p, add, 1.0, false, 0);
}

// Work that lasts, for the progress line: waits, then levels by nothing.
XKV_DECLARATION(FakeWait, "FakeWaitXKV(milliseconds as integer) as picture");
XKV_REGISTERED PictureRef FakeWait(PictureRef p, std::int32_t milliseconds) {
  // The bounds keep a bad argument harmless: -5 does not wait at all, 60000 waits ten seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(milliseconds, 0, 10000)));
  return Levels(p, 0, 1.0, false, 0);
}

// A plugin that crashes: kills its own process on a picture of the given
// width, and otherwise gives a copy.
XKV_DECLARATION(FakeCrash, "FakeCrashXKV(width as integer) as picture");
XKV_REGISTERED PictureRef FakeCrash(PictureRef p, std::int32_t width) {
  {
    // The block ends the life of f before Levels opens the same picture again.
    FrameScope f;
    FrameOptions o;
    o.destination = false;
    if (!f.Open({p}, o)) return 0;
    // SIGKILL cannot be caught or ignored, so the process ends here without running any handler or
    // destructor, as the test of a crash needs.
    if (f.Width() == width) std::raise(SIGKILL);
  }
  return Levels(p, 0, 1.0, false, 0);
}

// The plain average of two pictures. The sums are made in int, so they do not wrap at 255, and
// halves round down: 255 and 200 give 227.
XKV_DECLARATION(FakeOverlay, "FakeOverlayXKV(other as picture) as picture");
XKV_REGISTERED PictureRef FakeOverlay(PictureRef p, PictureRef other) {
  // Nil is reported as an exception here, whereas FakeTable answers a nil block with a nil picture
  // and no exception.
  if (!other) {
    RaiseNilObjectException("the other picture is nil.");
    return 0;
  }
  FrameOptions o;
  o.sizes = SizeRule::AtLeastFirst;
  return NewPicturePerRow(
      {p, other}, o, [](const FrameScope& f) { return f.Whole(); },
      [](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
        for (std::int32_t x = 0; x < count; ++x) {
          const std::uint8_t *a = src[0] + 4 * x, *b = src[1] + 4 * x;
          StorePixel(dst + 4 * x,
                     PackPixel((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2));
        }
      });
}

// Maps all three channels through one table of bytes. The block needs 256 bytes because a channel,
// used as the index, can be as high as 255; a shorter one gives nil. The callback holds only the
// raw pointer, so the block must stay valid until the last row is done.
XKV_DECLARATION(FakeTable, "FakeTableXKV(table as memoryblock) as picture");
XKV_REGISTERED PictureRef FakeTable(PictureRef p, MemoryBlockRef table) {
  if (!table || MemoryBlockSize(table) < 256) return 0;
  const auto* t = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(table));
  if (!t) return 0;
  return NewPicturePerRow(p, [t](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) {
      const std::uint8_t* s = src[0] + 4 * x;
      StorePixel(dst + 4 * x, PackPixel(t[s[0]], t[s[1]], t[s[2]]));
    }
  });
}

// Packs three facts into one number: the width in millions, the label's length in hundred
// thousands, and a checksum of its bytes below that. A picture 4 wide with the label "AB" gives
// 65, then 65 * 31 + 66 = 2081, hence 4202081. "BA" would end in 2111, so the order of the bytes
// shows too. The digits stay apart for labels of up to 9 bytes.
XKV_DECLARATION(FakeMeasure, "FakeMeasureXKV(label as string) as integer");
XKV_REGISTERED std::int32_t FakeMeasure(PictureRef p, StringRef label) {
  FrameScope f;
  FrameOptions o;
  o.destination = false;
  if (!f.Open({p}, o)) return -1;
  const StringBytes s = StringContents(label);
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < s.length; ++i) sum = (sum * 31 + s.bytes[i]) % 100000;
  return f.Width() * 1000000 + static_cast<std::int32_t>(s.length) * 100000 + sum;
}

// The mean of the red channel, byte 2 of each pixel. A picture that cannot be opened gives -1,
// which no real mean can be.
XKV_DECLARATION(FakeMean, "FakeMeanXKV as double");
XKV_REGISTERED double FakeMean(PictureRef p) {
  FrameScope f;
  FrameOptions o;
  // Nothing is drawn, so no destination is asked for, and the row callback leaves its first
  // argument unnamed and unused. The other methods that only read do the same.
  o.destination = false;
  if (!f.Open({p}, o)) return -1;
  double sum = 0;
  f.ForEachRow(f.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) sum += src[0][4 * x + 2];
  });
  return sum / (double(f.Width()) * f.Height());
}

// Whether any pixel has a fourth byte other than 0 (the name holds "as").
XKV_DECLARATION(FakeHasAlpha, "FakeHasAlphaXKV as boolean");
// A picture that cannot be opened gives the same 0 as one whose fourth bytes are all 0.
XKV_REGISTERED RBBoolean FakeHasAlpha(PictureRef p) {
  FrameScope f;
  FrameOptions o;
  o.destination = false;
  if (!f.Open({p}, o)) return 0;
  bool any = false;
  f.ForEachRow(f.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) any = any || src[0][4 * x + 3] != 0;
  });
  return any ? 1 : 0;
}

namespace {
// Writes one pixel into the picture itself, through its source rows, instead of making a new
// picture. Coordinates count from 0. They are checked only after Open, because the size comes from
// the frame; a point outside gives false and changes nothing.
bool Stamp(PictureRef p, std::int32_t x, std::int32_t y, std::uint32_t value) {
  FrameScope f;
  FrameOptions o;
  o.lock = LockPixels32;
  o.destination = false;
  if (!f.Open({p}, o)) return false;
  if (x < 0 || y < 0 || x >= f.Width() || y >= f.Height()) return false;
  StorePixel(f.Source(0).Row(y) + 4 * x, value);
  return true;
}
}  // namespace

// Stamps the mask first if asked to, and leaves the picture alone when that fails. A picture for
// which no mask is returned is not a failure: only the picture is stamped then.
XKV_DECLARATION(FakeStamp,
                "FakeStampXKV(x as integer, y as integer, withmask as boolean) as boolean");
XKV_REGISTERED RBBoolean FakeStamp(PictureRef p, std::int32_t x, std::int32_t y,
                                   RBBoolean withMask) {
  if (IsTrue(withMask)) {
    if (PictureRef mask = host::REALGetPictureMask(p, 0)) {
      // The mask gets another value than the picture does below, so a test can see which of the
      // two was written.
      const bool ok = Stamp(mask, x, y, 0x00FF0000u);
      // Released before ok is looked at, so that the early return does not leak the mask.
      host::REALUnlockObject(mask);
      if (!ok) return 0;
    }
  }
  return Stamp(p, x, y, 0x000000FFu) ? 1 : 0;
}

// Shows the fourth byte of each pixel as a grey level, inverted if swap is set: 200 becomes 55.
XKV_DECLARATION(FakeAlpha, "FakeAlphaXKV(swap as boolean) as picture");
XKV_REGISTERED PictureRef FakeAlpha(PictureRef p, RBBoolean swap) {
  const bool s = IsTrue(swap);
  return NewPicturePerRow(p, [s](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) {
      std::uint8_t v = src[0][4 * x + 3];
      if (s) v = static_cast<std::uint8_t>(255 - v);
      StorePixel(dst + 4 * x, PackPixel(v, v, v));
    }
  });
}

// The assigning half of FakeAlpha, tied to it by XKV_ASSIGNABLE and therefore without a
// declaration. It has no result, so a nil value or a failed Open simply leaves the picture as it
// was. Reading back with the same swap returns the red channel that was assigned: 200 with swap is
// stored as 55 and read as 255 - 55 = 200.
XKV_REGISTERED void FakeAlphaSet(PictureRef p, RBBoolean swap, PictureRef value) {
  if (!value) return;
  const bool s = IsTrue(swap);
  FrameScope f;
  FrameOptions o;
  o.sizes = SizeRule::AtLeastFirst;
  o.destination = false;
  if (!f.Open({p, value}, o)) return;
  // src[0] is the picture being changed and src[1] the assigned one. Only byte 3 of the first is
  // written, so its colours survive.
  f.ForEachRow(f.Whole(), [s](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) {
      std::uint8_t v = src[1][4 * x + 2];
      src[0][4 * x + 3] = s ? static_cast<std::uint8_t>(255 - v) : v;
    }
  });
}

XKV_DECLARATION(
    FakeStats,
    "FakeStatsXKV(byref hist as memoryblock, byref count as integer, byref mean as double)");
// Counts the red values and gives the number of pixels and the mean red. The outputs are set to -1
// and 0 before anything can fail, so a count of -1 tells the caller that an early return was
// taken.
XKV_REGISTERED void FakeStats(PictureRef p, MemoryBlockRef* hist, std::int32_t* count,
                              double* mean) {
  *count = -1;
  *mean = 0;
  // 1024 bytes hold 256 counters of 4 bytes. Only a nil argument gets a new block; counts are
  // added to whatever a passed block already holds, so calling twice with the same block adds up.
  if (!*hist) *hist = host::newMemoryBlock(1024);
  if (!*hist || MemoryBlockSize(*hist) < 1024) return;
  auto* counters = static_cast<std::uint8_t*>(host::memoryBlockGetPtr(*hist));
  FrameScope f;
  FrameOptions o;
  o.destination = false;
  if (!counters || !f.Open({p}, o)) return;
  double sum = 0;
  f.ForEachRow(f.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t r = src[0][4 * x + 2];
      std::uint32_t c;
      // Copying with memcpy makes no assumption about the alignment of the block. The counters are
      // in the machine's own byte order.
      std::memcpy(&c, counters + 4 * r, 4);
      ++c;
      std::memcpy(counters + 4 * r, &c, 4);
      sum += r;
    }
  });
  *count = f.Width() * f.Height();
  *mean = sum / *count;
}

// Under the catalogue's own declaration, so that the tool's labels for its
// blocks can be tested: red counts red, blue counts green, green counts blue.
XKV_DECLARATION(FakeCountColors,
                "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green "
                "as memoryblock, byref count as integer)");
XKV_REGISTERED void FakeCountColors(PictureRef p, MemoryBlockRef* red, MemoryBlockRef* blue,
                                    MemoryBlockRef* green, std::int32_t* count) {
  *count = -1;
  // The order here is that of the parameters (red, blue, green), while channel below runs red,
  // green, blue. This difference produces the crossed counts, so do not bring the two into line: a
  // pixel of red 10, green 20, blue 30 raises red[10], blue[20] and green[30].
  MemoryBlockRef* blocks[3] = {red, blue, green};
  std::uint8_t* counters[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!*blocks[i]) *blocks[i] = host::newMemoryBlock(1024);
    // If a later block is too small, new blocks already made for earlier arguments stay with the
    // caller, and count stays -1.
    if (!*blocks[i] || MemoryBlockSize(*blocks[i]) < 1024) return;
    counters[i] = static_cast<std::uint8_t*>(host::memoryBlockGetPtr(*blocks[i]));
  }
  FrameScope f;
  FrameOptions o;
  o.destination = false;
  if (!f.Open({p}, o)) return;
  f.ForEachRow(f.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t channel[3] = {src[0][4 * x + 2], src[0][4 * x + 1], src[0][4 * x]};
      for (int i = 0; i < 3; ++i) {
        std::uint32_t c;
        std::memcpy(&c, counters[i] + 4 * channel[i], 4);
        ++c;
        std::memcpy(counters[i] + 4 * channel[i], &c, 4);
      }
    }
  });
  *count = f.Width() * f.Height();
}

// Paints through the host's own DrawPicture: a picture of one pixel in colour c is stretched to 3
// by 2 at (1, 1), so columns 1 to 3 and rows 1 to 2 are filled.
XKV_DECLARATION(FakePaint, "FakePaintXKV(c as color)");
XKV_REGISTERED void FakePaint(GraphicsRef g, Color c) {
  PixelBuffer b;
  if (!CreateDestinationPixels(b, 1, 1)) return;
  StorePixel(b.Row(0), c & kColorBits);
  PictureRef dot = FinishDestination(b);
  using Draw = void (*)(GraphicsRef, PictureRef, std::int32_t, std::int32_t, std::int32_t,
                        std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t);
  // The host finds the method by this text, and the cast to Draw is unchecked. Draw must therefore
  // list the graphics object, the picture and eight 32-bit integers just as the text does. If the
  // lookup finds nothing, nothing is drawn.
  if (void* draw = host::REALLoadObjectMethod(
          g,
          "DrawPicture( p as Picture, x as Integer, y as Integer, dw as Integer, dh as Integer, "
          "sx as Integer, sy as Integer, sw as Integer, sh as Integer )"))
    reinterpret_cast<Draw>(draw)(g, dot, 1, 1, 3, 2, 0, 0, 1, 1);
  // Outside the if, so the dot is released whether or not it was drawn.
  host::REALUnlockObject(dot);
}

// w is the share of b: 0 gives a, 1 gives b, and 0.25 of 100 and 200 gives 125. Weights outside 0
// to 1 extrapolate and Clamp cuts them off, so a weight of 2 turns that pair into 300 and then
// 255.
XKV_DECLARATION(FakeBlend, "FakeBlendXKV(a as picture, b as picture, weight as double) as picture");
XKV_REGISTERED PictureRef FakeBlend(PictureRef a, PictureRef b, double w) {
  return NewPicturePerRow(
      {a, b}, {}, [](const FrameScope& f) { return f.Whole(); },
      [w](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
        for (std::int32_t x = 0; x < count; ++x) {
          std::uint8_t out[3];
          for (int c = 0; c < 3; ++c)
            out[c] = Clamp(src[0][4 * x + c] * (1 - w) + src[1][4 * x + c] * w);
          StorePixel(dst + 4 * x, PackPixel(out[0], out[1], out[2]));
        }
      });
}

// The brackets make the ends of the data visible, so an empty string comes back as "[]". Lengths
// are passed explicitly throughout, so zero bytes inside the data survive.
XKV_DECLARATION(FakeEcho, "FakeEchoXKV(data as string) as string");
XKV_REGISTERED StringRef FakeEcho(StringRef data) {
  const StringBytes s = StringContents(data);
  std::string out = "[" + std::string(reinterpret_cast<const char*>(s.bytes), s.length) + "]";
  return BuildHostString(out.data(), out.size(), kEncodingBinary);
}

// Binary picture strings, so that the tool's .ppic files can be tested: the
// "PPIC" header of 40 bytes with big-endian words, then red, green, blue
// (a simpler reader than the plugin's: the whole string must be the pixels).

XKV_DECLARATION(FakeToString, "PicturetoBinaryStringXKV(p as picture) as string");
XKV_REGISTERED StringRef FakeToString(PictureRef p) {
  FrameScope f;
  FrameOptions o;
  o.destination = false;
  if (!f.Open({p}, o)) return 0;
  // For a picture of 2 by 1 this is 40 + 6 = 46. std::size_t(3) comes first so that the whole
  // product is computed in that type.
  const std::size_t total = 40 + std::size_t(3) * f.Width() * f.Height();
  // The zeros also serve as the header bytes 24 to 39, which no line below sets.
  std::string s(total, '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(s.data());
  std::memcpy(b, kBinaryPictureMagic, 4);
  xkv::base::StoreBE32(b + 4, static_cast<std::uint32_t>(total));
  xkv::base::StoreBE32(b + 8, static_cast<std::uint32_t>(f.Width()));
  xkv::base::StoreBE32(b + 12, static_cast<std::uint32_t>(f.Height()));
  xkv::base::StoreBE32(b + 16, 32);
  xkv::base::StoreBE32(b + 20, 40);
  // out runs on from one callback to the next, so the pixels land correctly only because the rows
  // arrive one at a time and in order.
  std::uint8_t* out = b + 40;
  f.ForEachRow(f.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x)
      *out++ = src[0][4 * x + 2], *out++ = src[0][4 * x + 1], *out++ = src[0][4 * x];
  });
  return BuildHostString(s.data(), s.size(), kEncodingBinary);
}

// The reverse of FakeToString. Anything that does not fit gives nil; the header words at 16 and 20
// are not looked at.
XKV_DECLARATION(FakeFromString, "BinaryStringtoPictureXKV(data as String) as Picture");
XKV_REGISTERED PictureRef FakeFromString(StringRef data) {
  const StringBytes s = StringContents(data);
  // The length test must stay first, since the comparisons after it read the header.
  if (s.length < 40 || std::memcmp(s.bytes, kBinaryPictureMagic, 4) != 0 ||
      xkv::base::LoadBE32(s.bytes + 4) != s.length)
    return 0;
  // Read as signed, so a word with its top bit set becomes negative and is refused by the test for
  // w <= 0.
  const std::int64_t w = static_cast<std::int32_t>(xkv::base::LoadBE32(s.bytes + 8));
  const std::int64_t h = static_cast<std::int32_t>(xkv::base::LoadBE32(s.bytes + 12));
  if (w <= 0 || h <= 0 || 40 + 3 * w * h != static_cast<std::int64_t>(s.length)) return 0;
  PixelBuffer b;
  if (!CreateDestinationPixels(b, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)))
    return 0;
  const std::uint8_t* in = s.bytes + 40;
  // The data has no gaps between rows, so in simply moves on by 3, while each target row is asked
  // for by number. PackPixel takes blue first, hence the reversed indices.
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x, in += 3)
      StorePixel(b.Row(y) + 4 * x, PackPixel(in[2], in[1], in[0]));
  return FinishDestination(b);
}

// ------------------------------------------------------------------ the class
namespace {

// The data of one FakeFilterXKV object, reached through Data. The two pictures are references the
// object must release, which FakeRun and FakeDestructor do for the result and FakeDestructor for
// both.
struct FakeData {
  PictureRef SourcePicture;
  PictureRef DestinationPicture;
  std::int32_t Level;
  std::int32_t unused;
  double gain;
  // Indices 0 to 17 for red, green and blue, then the output channel 0 to 2: 18 * 18 * 18 * 3
  // doubles, or 139,968 bytes in each object.
  double table[18][18][18][3];
};

// Declared ahead because Data needs the record, while the record's definition needs the functions
// that call Data.
extern ClassRecord kFakeClass;

FakeData* Data(ObjectRef instance) { return InstanceRecord<FakeData>(kFakeClass, instance); }

// The casts fold the test for negative values into the upper bound: -1 becomes 4294967295, which
// is above 17.
bool InRange(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t x) {
  return std::uint32_t(r) <= 17 && std::uint32_t(g) <= 17 && std::uint32_t(b) <= 17 &&
         std::uint32_t(x) <= 2;
}

}  // namespace

// Only gain is set. The tests for a picture elsewhere count on the other fields starting as 0.
// With a table of zeros and Level 0, a gain of 1 makes Run copy the colours.
XKV_REGISTERED void FakeConstructor(ObjectRef instance) { Data(instance)->gain = 1.0; }

// Serves both as the class's destructor and as its method Close, so it may run twice on one
// object. Clearing each field after releasing it makes the second run do nothing.
XKV_DECLARATION(FakeDestructor, "Close");
XKV_REGISTERED void FakeDestructor(ObjectRef instance) {
  FakeData* d = Data(instance);
  if (d->SourcePicture) host::REALUnlockObject(d->SourcePicture), d->SourcePicture = 0;
  if (d->DestinationPicture)
    host::REALUnlockObject(d->DestinationPicture), d->DestinationPicture = 0;
}

// The second parameter is not needed, but belongs to the signature of the accessors.
XKV_REGISTERED double FakeGetGain(ObjectRef instance, Word) { return Data(instance)->gain; }
XKV_REGISTERED void FakeSetGain(ObjectRef instance, Word, double v) { Data(instance)->gain = v; }

// An index out of range reads as 0 and, in FakeTableSet, is ignored; neither raises an exception.
XKV_DECLARATION(FakeTableGet,
                "Table(r as integer, g as integer, b as integer, x as integer) as double");
XKV_REGISTERED double FakeTableGet(ObjectRef instance, std::int32_t r, std::int32_t g,
                                   std::int32_t b, std::int32_t x) {
  return InRange(r, g, b, x) ? Data(instance)->table[r][g][b][x] : 0.0;
}

// The assigned value comes after all the indices. Registered together with FakeTableGet, whose
// declaration covers both.
XKV_REGISTERED void FakeTableSet(ObjectRef instance, std::int32_t r, std::int32_t g, std::int32_t b,
                                 std::int32_t x, double v) {
  if (InRange(r, g, b, x)) Data(instance)->table[r][g][b][x] = v;
}

// Each output channel: the table entry of the node at or below the pixel's
// colour, plus the channel times Gain, truncated, plus Level, clamped.
XKV_DECLARATION(FakeRun, "Run as boolean");
XKV_REGISTERED RBBoolean FakeRun(ObjectRef instance) {
  FakeData* d = Data(instance);
  // The old result goes first, so a Run that returns 0 leaves no picture from an earlier one
  // behind.
  if (d->DestinationPicture)
    host::REALUnlockObject(d->DestinationPicture), d->DestinationPicture = 0;
  if (!d->SourcePicture) return 0;
  FrameScope f;
  if (!f.Open({d->SourcePicture})) return 0;
  f.ForEachRow(f.Whole(), [d](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    for (std::int32_t x = 0; x < count; ++x) {
      const std::uint8_t* s = src[0] + 4 * x;
      const int c[3] = {s[2], s[1], s[0]};  // red, green, blue
      // A byte divided by 17 gives 0 to 15, so 100 picks node 5 and 255 node 15. Run never reads
      // the entries at 16 and 17, though Table can hold them.
      const double* node =
          d->table[std::min(c[0] / 17, 15)][std::min(c[1] / 17, 15)][std::min(c[2] / 17, 15)];
      // out is in the table's order, red first, and is turned round for PackPixel. A node of 2.5,
      // channel 100, gain 1.5 and Level 10 give 152.5, then 152, then 162.
      std::uint8_t out[3];
      for (int k = 0; k < 3; ++k)
        out[k] = Clamp(std::trunc(std::clamp(node[k] + c[k] * d->gain, -1e6, 1e6)) + d->Level);
      StorePixel(dst + 4 * x, PackPixel(out[2], out[1], out[0]));
    }
  });
  // The object keeps this reference until the next Run or Close.
  d->DestinationPicture = f.Finish();
  return 1;
}

namespace {

// The first three name a field of FakeData directly; Gain goes through its two functions.
PropertyRecord kFakeProperties[] = {
    XKV_STANDARD_PROPERTY("SourcePicture", "Picture", FakeData, SourcePicture),
    XKV_STANDARD_PROPERTY("DestinationPicture", "Picture", FakeData, DestinationPicture),
    XKV_STANDARD_PROPERTY("Level", "Integer", FakeData, Level),
    XKV_OWN_PROPERTY("Gain", "Double", FakeGetGain, FakeSetGain),
};

MethodRecord kFakeClassMethods[] = {
    XKV_METHOD(FakeDestructor),
    XKV_METHOD(FakeRun),
    XKV_ASSIGNABLE(FakeTableGet, FakeTableSet),
};

ClassRecord kFakeClass = XKV_CLASS_RECORD("FakeFilterXKV", FakeData, FakeConstructor,
                                          FakeDestructor, kFakeProperties, kFakeClassMethods);

MethodRecord kGraphics[] = {XKV_METHOD(FakePaint)};

// Methods called on a picture. One that is in none of these tables is not registered, whatever it
// declares.
MethodRecord kPicture[] = {
    XKV_METHOD(FakeLevels4),     XKV_METHOD(FakeLevels1), XKV_METHOD(FakeOverlay),
    XKV_METHOD(FakeTable),       XKV_METHOD(FakeMeasure), XKV_METHOD(FakeMean),
    XKV_METHOD(FakeHasAlpha),    XKV_METHOD(FakeStamp),   XKV_ASSIGNABLE(FakeAlpha, FakeAlphaSet),
    XKV_METHOD(FakeCountColors), XKV_METHOD(FakeStats),   XKV_METHOD(FakeWait),
    XKV_METHOD(FakeCrash),
};

// These belong to no object, so their declarations name every parameter, pictures included.
MethodRecord kGlobals[] = {
    XKV_METHOD(FakeBlend),
    XKV_METHOD(FakeEcho),
    XKV_METHOD(FakeFromString),
    XKV_METHOD(FakeToString),
};

ClassRecord kGraphicsExtension = XKV_EXTENSION_RECORD("graphics", kGraphics, XKV_COUNT(kGraphics));
ClassRecord kPictureExtension = XKV_EXTENSION_RECORD("Picture", kPicture, XKV_COUNT(kPicture));

}  // namespace

// The resolver has to be set before the first host call. Classes and extensions bring their method
// tables with them, while global methods are registered one by one.
XKV_EXPORT void REALPluginMain(HostResolver resolver) {
  SetHostResolver(resolver);
  host::PluginRegisterClass(&kFakeClass);
  host::PluginRegisterClassExtension(&kGraphicsExtension);
  host::PluginRegisterClassExtension(&kPictureExtension);
  for (MethodRecord& m : kGlobals) host::PluginRegisterMethod(&m);
}
