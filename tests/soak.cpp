// A soak: random operations through the plugin's catalogue (every method,
// overload, setter and class), on random pictures of every depth and odd
// sizes, with and without masks, and with random and hostile arguments. The
// host's books are checked after every operation, and the peak resident set
// at a checkpoint is compared with the one at the end.
//
//   xkvpic_soak [--ops N] [--seed S] [--checkpoint K] [--margin-kib M] [--trace]
//
// The run is fixed by its seed: a failure names the operation and its
// arguments, and `--ops` with the failing operation's number replays it.
// With XKV_LEVEL set it runs the test copy of the plugin whose kernels stop at
// that level, and exits with 77 (skipped), saying why, where the machine
// lacks that level.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"
#include "testsupport/pict_fixtures.h"
#include "testsupport/pict_writer.h"
#include "testsupport/plugin_under_test.h"

#if defined(_WIN32)
#include <psapi.h>
#else
#include <malloc.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's: gives its free memory, quarantine included, back;
// the bytes the program has allocated and not freed.
extern "C" void __sanitizer_purge_allocator();
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace xkvhost;
namespace qt = xkv::qt;

// main takes one of these at the checkpoint and one at the end, and compares their inUseKiB.
struct Rss {
  long currentKiB = 0, peakKiB = 0;  // 0 where it cannot be read
  // What growth is judged on: the resident set, or under the address
  // sanitizer, whose own records of call stacks and shadow grow with every
  // new path taken, the heap in use.
  long inUseKiB = 0;
};

// The resident set now, with the allocator's free pages given back first (so
// that only memory in use counts), and its peak so far.
Rss ReadRss() {
  Rss r;
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  // Windows counts in bytes, so both figures are divided by 1024 to match the KiB that Linux
  // reports.
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) {
    r.currentKiB = static_cast<long>(c.WorkingSetSize / 1024);
    r.peakKiB = static_cast<long>(c.PeakWorkingSetSize / 1024);
  }
#else
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();  // empties the quarantine of freed blocks too
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
  // Both patterns are tried on each line. One that does not match leaves its field alone, so the
  // order of the lines does not matter, and a field whose line is absent stays 0.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::sscanf(line, "VmRSS: %ld", &r.currentKiB);
      std::sscanf(line, "VmHWM: %ld", &r.peakKiB);
    }
    std::fclose(f);
  }
#endif
  // Without the address sanitizer, growth is judged on the resident set.
  r.inUseKiB = r.currentKiB;
#if defined(__SANITIZE_ADDRESS__)
  r.inUseKiB = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
  return r;
}

// A failed check: what went wrong; the operation adds what it was doing.
struct Failure {
  std::string what;
};

// Ends the current operation from any depth; the loop in main catches the Failure and prints it
// with the operation's steps.
[[noreturn]] void Fail(const std::string& what) { throw Failure{what}; }

// The engine's raw output only, so a seed gives the same run on every build.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Bits() { return engine_(); }
  // A number from 0 to n - 1. For n = 0 it answers 0 without drawing, so callers that index with
  // the result must rule out an empty container themselves.
  std::uint32_t Below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(engine_() % n) : 0; }
  // Both ends are included: Range(-3, 70) draws from 74 values, 0 to 73, and shifts them by -3. It
  // needs lo <= hi and a span that fits an int.
  int Range(int lo, int hi) {
    return lo + static_cast<int>(Below(static_cast<std::uint32_t>(hi - lo + 1)));
  }
  // True for draws below percent: Chance(5) holds for 0 to 4 out of 0 to 99, Chance(0) for none.
  bool Chance(int percent) { return Below(100) < static_cast<std::uint32_t>(percent); }
  template <class T>
  T Pick(std::initializer_list<T> items) {
    // The list must not be empty. Each item is equally likely, so listing a value twice would
    // double its weight.
    return items.begin()[Below(static_cast<std::uint32_t>(items.size()))];
  }

 private:
  std::mt19937_64 engine_;
};

// Seventeen significant digits are enough to read back the same double, so a reported argument can
// be reproduced exactly.
std::string Num(double d) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", d);
  return b;
}

// Written as REALbasic writes hexadecimal. The longest result, &hFFFFFFFF, takes 11 bytes with its
// terminator.
std::string Hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "&h%X", v);
  return b;
}

// Four bytes, highest first: 40 becomes 00 00 00 28 in hexadecimal. The braces build the string
// from single characters, so zero bytes are kept instead of ending it.
std::string BigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Bytes changed at random: truncated, flipped, overwritten with extreme
// words, or extended.
void Damage(Random& rng, std::string& s) {
  // The edits build on one another, so each case looks at the length the string has now, not at
  // the one it started with.
  const int edits = rng.Range(1, 4);
  for (int k = 0; k < edits; ++k) {
    switch (rng.Below(4)) {
      case 0:
        // The new length runs from 0 to the present one, so this empties, shortens or leaves the
        // string, and does not lengthen it.
        s.resize(rng.Below(static_cast<std::uint32_t>(s.size() + 1)));
        break;
      case 1:
        // Below(0) would answer index 0, which an empty string has no byte for.
        if (!s.empty())
          s[rng.Below(static_cast<std::uint32_t>(s.size()))] ^= char(1 << rng.Below(8));
        break;
      case 2:
        // The offset is rounded down to an even one and leaves room for four bytes. With 10 bytes
        // the draw is 0 to 6: 5 becomes 4, and 6 reaches exactly to the end.
        if (s.size() >= 4) {
          const std::size_t at =
              rng.Below(static_cast<std::uint32_t>(s.size() - 3)) & ~std::size_t{1};
          const std::uint32_t word =
              rng.Pick<std::uint32_t>({0u, 1u, 0xFFFFu, 0x7FFFu, 0x8000u, 0xFFFFFFFFu, 0x7FFFFFFFu,
                                       0x80000000u, static_cast<std::uint32_t>(rng.Bits())});
          s.replace(at, 4, BigEndian(word));
        }
        break;
      default:
        for (int n = rng.Range(1, 64); n > 0; --n) s += static_cast<char>(rng.Bits());
        break;
    }
  }
}

// One operation: what it made (released at its end) and what it did.
class Operation {
 public:
  // Host, generator and fixtures are kept by reference and must outlive the operation. main builds
  // a new operation for each round of its loop.
  Operation(Host& host, Random& rng, const std::vector<std::string>& fixtures)
      : host_(host), rng_(rng), fixtures_(fixtures) {}
  // Covers the path where Run throws before main reaches its own Clear. After that Clear the lists
  // are empty and this does nothing.
  ~Operation() { Clear(); }

  // Gives back everything the operation holds, and any graphics world the
  // host did not take over.
  void Clear() {
    // The host's objects go first, the graphics worlds after them. The steps are kept, because
    // main still prints them once the operation has been cleared.
    held_.clear();
    for (qt::GWorld w : worlds_) {
      qt::GWorldPixels px;
      // The lock doubles as the test whether the world still exists: a handle that no longer locks
      // is passed over, so a world the host took over is not disposed of a second time.
      if (qt::LockGWorldPixels(w, &px)) {
        qt::UnlockGWorldPixels(w);
        qt::DisposeGWorld(w);
      }
    }
    worlds_.clear();
  }

  // Starts each step on a new indented line, ready to follow the "steps:" of the failure message.
  std::string Steps() const {
    std::string out;
    for (const std::string& s : steps_) out += "\n    " + s;
    return out;
  }

  void Run(const std::vector<const CatalogueEntry*>& actions) {
    // The list must not be empty, which main checks before the first operation.
    const CatalogueEntry& e = *actions[rng_.Below(static_cast<std::uint32_t>(actions.size()))];
    // Now and then a host whose new pictures are larger than asked, or filled
    // with something other than white.
    const std::int32_t growth = rng_.Chance(5) ? rng_.Range(1, 3) : 0;
    const std::uint32_t fill =
        rng_.Chance(5) ? static_cast<std::uint32_t>(rng_.Bits()) : 0x00FFFFFF;
    // Set for every operation, the usual values included, because the host outlives the operation
    // and would otherwise carry an odd setting into the next one.
    host_.SetNewPictureGrowth(growth);
    host_.SetNewPictureFill(fill);
    if (growth) steps_.push_back("(new pictures " + std::to_string(growth) + " pixels larger)");
    if (fill != 0x00FFFFFF) steps_.push_back("(new pictures filled with " + Hex(fill) + ")");
    // A class gets a whole session on one instance. Any other entry gets a single call, and one
    // with a setter is assigned to instead of read half the time.
    if (e.kind == EntryKind::Class)
      ClassSession(e.className);
    else
      CallEntry(e, e.setter && rng_.Chance(50));
  }

 private:
  // Keeps the object until Clear and answers its plain reference. That is a value, so later growth
  // of the list does not disturb it; an empty object gives 0.
  Ref Hold(Obj o) {
    held_.push_back(std::move(o));
    return held_.back().get();
  }

  // ---- arguments

  std::int32_t Integer() {
    // Half the draws land in the default, -3 to 70, which lies around the picture sizes used here
    // (up to 67 by 45) and so falls both inside and just outside a picture. The rest are extremes,
    // random words and moderate values.
    switch (rng_.Below(6)) {
      case 0:
        return rng_.Pick<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min() + 1, -1, 0, 1,
                                        1 << 30, -(1 << 30), 65535, 65536});
      case 1:
        return static_cast<std::int32_t>(rng_.Bits());
      case 2:
        return rng_.Range(-300, 300);
      default:
        return rng_.Range(-3, 70);
    }
  }

  // Half the draws are ordinary factors from -3 to 3 in steps of 0.001: a draw of 4500 gives (4500
  // - 3000) / 1000 = 1.5. Case 2 covers -10000 to 10000 in steps of 0.01.
  double Double() {
    switch (rng_.Below(6)) {
      case 0: {
        const double inf = std::numeric_limits<double>::infinity();
        return rng_.Pick<double>(
            {std::numeric_limits<double>::quiet_NaN(), -std::nan(""), inf, -inf,
             std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
             std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(), -0.0,
             1e300, -1e300, 2147483648.0, -2147483649.0, 4294967296.0, 1e-300});
      }
      case 1: {
        // Any bit pattern may come up, NaNs with odd payloads and denormals included. memcpy is
        // the defined way to read the integer's bits as a double.
        const std::uint64_t bits = rng_.Bits();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 2:
        return (static_cast<double>(rng_.Below(2000001)) - 1000000.0) / 100.0;
      default:
        return (static_cast<double>(rng_.Below(6001)) - 3000.0) / 1000.0;
    }
  }

  std::uint32_t Colour() {
    // A random 32-bit colour would hardly ever occur in a picture, so half the time one taken from
    // a picture of this operation is used, and the methods that count, replace or extract a colour
    // find something to match. A fifth of those get random bits in the top byte, which is 0 in the
    // stored colours.
    if (!colours_.empty() && rng_.Chance(50))
      return colours_[rng_.Below(static_cast<std::uint32_t>(colours_.size()))] |
             (rng_.Chance(20) ? static_cast<std::uint32_t>(rng_.Bits()) & 0xFF000000u : 0);
    return static_cast<std::uint32_t>(rng_.Bits());
  }

  // A picture of a random depth, size, content and form, perhaps with a mask.
  Ref NewPicture(std::string* text, bool maybeMask = true) {
    // Pictures of one size meet in the methods that take several.
    const bool sameAsFirst = firstWidth_ && rng_.Chance(60);
    // A side of exactly 1 is given extra weight, as a narrow picture exercises the row ends.
    const int w = sameAsFirst ? firstWidth_ : rng_.Chance(10) ? 1 : rng_.Range(1, 67);
    const int h = sameAsFirst ? firstHeight_ : rng_.Chance(10) ? 1 : rng_.Range(1, 45);
    // The operation's first picture sets the size that later ones may share. A width is at least
    // 1, so 0 can mean that there is none yet.
    if (!firstWidth_) firstWidth_ = w, firstHeight_ = h;
    const int depth = rng_.Pick({32, 24, 8});
    PictureForm form = PictureForm::DIB;
    if (rng_.Chance(3))
      form = rng_.Chance(50) ? PictureForm::Undescribable : PictureForm::OtherKind;
    // Drawn whatever the style, so the number of draws does not depend on it. Style 0 gives noise,
    // 1 a mix of these three colours and 2 the first of them alone.
    const std::uint32_t few[3] = {static_cast<std::uint32_t>(rng_.Bits()),
                                  static_cast<std::uint32_t>(rng_.Bits()),
                                  static_cast<std::uint32_t>(rng_.Bits())};
    const std::uint32_t style = rng_.Below(3);
    const std::uint64_t salt = rng_.Bits();
    // Depends on the position and on values fixed above, not on the generator, so asking twice for
    // a pixel gives the same answer. The colour noted for (0, 0) further down relies on that.
    auto pixel = [&](int x, int y) -> std::uint32_t {
      // x goes into the upper 32 bits and y into the lower. After the multiplication the lower 32
      // bits still depend on y and the salt alone; the shift that follows is what brings x down
      // into the bits used as the colour.
      std::uint64_t v =
          (salt ^ (static_cast<std::uint64_t>(x) << 32 | static_cast<std::uint32_t>(y))) *
          0x9E3779B97F4A7C15ull;
      v ^= v >> 29;
      const std::uint32_t c = style == 0   ? static_cast<std::uint32_t>(v)
                              : style == 1 ? few[v % 3]
                                           : few[0];
      // Cut to what the depth can hold. At 32 bits the random top byte stays in, so methods also
      // meet pictures where it is not 0.
      return depth == 8 ? c & 0xFF : depth == 24 ? c & 0x00FFFFFF : c;
    };
    const Ref p = Hold(host_.MakePicture(w, h, depth, pixel, form));
    std::ostringstream t;
    t << "picture " << w << "x" << h << "x" << depth;
    if (form == PictureForm::Undescribable) t << " undescribable";
    if (form == PictureForm::OtherKind) t << " of another kind";
    const std::uint32_t first = pixel(0, 0);
    // An 8-bit value is repeated in all three channels, so 5A becomes 5A5A5A; at the other depths
    // the top byte is dropped.
    colours_.push_back(depth == 8 ? first * 0x010101u : first & 0x00FFFFFFu);
    if (p && maybeMask && rng_.Chance(25)) {
      std::string maskText;
      // One mask in ten draws its size independently of the picture's, to reach the handling of
      // masks that do not fit.
      const bool sameSize = rng_.Chance(90);
      const int mw = sameSize ? w : rng_.Range(1, 67), mh = sameSize ? h : rng_.Range(1, 45);
      const Ref mask = Hold(host_.MakePicture(mw, mh, rng_.Pick({32, 24, 8}), [&](int x, int y) {
        return static_cast<std::uint32_t>((x * 37 + y * 11) * salt);
      }));
      // The mask has also gone through Hold, so the operation keeps its own reference to it
      // besides whatever the picture keeps.
      host_.SetMask(p, mask);
      t << " with a mask " << mw << "x" << mh;
    }
    if (!p) t << " (not made)";
    *text = t.str();
    return p;
  }

  std::string BinaryPicture(bool damaged, std::string* text) {
    const int w = rng_.Range(0, 67), h = rng_.Range(0, 45);
    // The header is 40 bytes: the 4 letters, five words and 16 zero bytes. The first word is the
    // length of the whole string, 40 + 3 * w * h; a 2 by 3 picture gives 58. Either side may be 0,
    // which leaves the header alone.
    std::string s = "PPIC" + BigEndian(40 + 3 * w * h) + BigEndian(w) + BigEndian(h) +
                    BigEndian(32) + BigEndian(40) + std::string(16, '\0');
    for (int i = 0; i < 3 * w * h; ++i) s += static_cast<char>(rng_.Bits());
    if (damaged) Damage(rng_, s);
    *text = std::string(damaged ? "damaged " : "") + "binary picture " + std::to_string(w) + "x" +
            std::to_string(h);
    return s;
  }

  std::string Pict(bool damaged, std::string* text) {
    std::string s;
    // Without fixtures the chance is not drawn, so the same seed takes another course. A replay
    // therefore needs the same readable fixture files.
    if (!fixtures_.empty() && rng_.Chance(25)) {
      // A copy, so damage done below does not reach the fixture that later operations use.
      s = fixtures_[rng_.Below(static_cast<std::uint32_t>(fixtures_.size()))];
      *text = "PICT fixture";
    } else {
      namespace pict = xkvtest::pict;
      pict::Raster r;
      r.width = rng_.Range(1, 40);
      r.height = rng_.Range(1, 20);
      r.bitMap = rng_.Chance(15);
      r.pixelSize = rng_.Pick({1, 2, 4, 8, 16, 32});
      // Pixels of 16 and 32 bits carry their colour themselves; the smaller ones index a palette,
      // which is filled in below. A bitMap raster gets neither a pack type nor a palette.
      const bool direct = !r.bitMap && r.pixelSize >= 16;
      r.packType = direct ? rng_.Pick({0, 1, 2, 3, 4}) : 0;
      r.cmpCount = rng_.Pick({3, 4});
      r.pack = rng_.Chance(70);
      if (!direct && !r.bitMap) {
        // Usually a full table, 16 entries for 4-bit pixels. Otherwise 1 to 20 entries, which can
        // be too few for the pixel size or more than it can address.
        const int n = rng_.Chance(80) ? 1 << std::min(r.pixelSize, 8) : rng_.Range(1, 20);
        for (int i = 0; i < n; ++i) r.palette.push_back(static_cast<std::uint32_t>(rng_.Bits()));
        r.deviceTable = rng_.Chance(10);
      }
      const std::uint64_t salt = rng_.Bits();
      // The salt is copied into the function, which keeps no reference to the generator, so a
      // pixel has the same value however often the writer asks for it.
      r.pixel = [salt](int x, int y) {
        return static_cast<std::uint32_t>((salt + x * 0x9E3779B1u) ^ (y * 0x85EBCA77u));
      };
      const pict::Rect all{0, 0, r.height, r.width};
      pict::Writer w(all, r.bitMap && rng_.Chance(50) ? 1 : 2);
      if (rng_.Chance(20)) w.Clip(all);
      // Opcodes a reader must skip or refuse, with random operands.
      for (int k = rng_.Chance(30) ? rng_.Range(1, 4) : 0; k > 0; --k) {
        // Half the opcodes fit one byte, the others use the full 16 bits.
        w.Op(rng_.Chance(50) ? rng_.Below(0x100) : rng_.Below(0x10000));
        // The number of operand bytes is not matched to the opcode, so a reader that trusts the
        // opcode's own length may go on out of step with the data.
        for (int b = rng_.Range(0, 12); b > 0; --b) w.U8(static_cast<std::uint32_t>(rng_.Bits()));
      }
      // Rounded up, so that a side of 1 stays 1 and does not become an empty rectangle.
      const pict::Rect half{0, 0, (r.height + 1) / 2, (r.width + 1) / 2};
      w.Bits(r, all, all, rng_.Chance(80) ? all : half, rng_.Chance(15) ? &half : nullptr);
      const std::vector<std::uint8_t> bytes = w.End();
      s.assign(bytes.begin(), bytes.end());
      *text = "PICT " + std::to_string(r.width) + "x" + std::to_string(r.height) + " of " +
              std::to_string(r.bitMap ? 1 : r.pixelSize) + " bits";
    }
    if (damaged) {
      Damage(rng_, s);
      *text = "damaged " + *text;
    }
    return s;
  }

  Ref NewString(std::string* text) {
    std::string s;
    // Two cases out of six are plain random bytes, 0 to 200 of them, so the empty string occurs
    // too. The other four split evenly between the two picture formats, whole and damaged.
    switch (rng_.Below(6)) {
      case 0:
        s = BinaryPicture(false, text);
        break;
      case 1:
        s = BinaryPicture(true, text);
        break;
      case 2:
        s = Pict(false, text);
        break;
      case 3:
        s = Pict(true, text);
        break;
      default:
        for (int n = rng_.Range(0, 200); n > 0; --n) s += static_cast<char>(rng_.Bits());
        *text = "random bytes";
        break;
    }
    *text = "string of " + *text + " (" + std::to_string(s.size()) + " bytes)";
    return Hold(
        host_.NewString(s, rng_.Chance(90) ? 0xFFFFu : static_cast<std::uint32_t>(rng_.Bits())));
  }

  Ref NewBlock(std::string* text) {
    // A host that cannot tell a block's size leaves the caller to give
    // blocks large enough (1,024 bytes for histograms); the sizes are
    // hostile only where the plugin can see them.
    const bool sizeUnknown = rng_.Chance(10);
    // The listed sizes sit on 256 and 1024 and one byte to either side, where an error of one in a
    // length check would show.
    std::int32_t size =
        rng_.Chance(70) ? rng_.Pick({0, 1, 255, 256, 257, 1023, 1024, 1025}) : rng_.Range(0, 4096);
    // With the size hidden, a drawn 255 becomes 1024, while 1025 stays as it is.
    if (sizeUnknown) size = std::max(size, 1024);
    const Ref b = Hold(host_.NewMemoryBlock(size));
    std::vector<std::uint8_t>& bytes = *host_.BlockBytes(b);
    // Written through the reference above, straight into the host's block, before the plugin sees
    // it.
    for (std::uint8_t& v : bytes) v = static_cast<std::uint8_t>(rng_.Bits());
    *text = "memoryblock of " + std::to_string(size) + " bytes";
    if (sizeUnknown) {
      host_.SetBlockSizeKnown(b, false);
      *text += ", size unknown";
    }
    return b;
  }

  // An argument of the declared type, and how it reads.
  Value Argument(ParamType type, Ref self, std::string* text) {
    // Leaving the switch by break means a nil argument of the declared type, which is how the
    // object cases pass nil now and then. Objects made here are already held, so the caller has
    // nothing to release.
    switch (type) {
      case ParamType::Integer: {
        const std::int32_t v = Integer();
        *text = std::to_string(v);
        return Value::Int(v);
      }
      case ParamType::Double: {
        const double v = Double();
        *text = Num(v);
        return Value::Dbl(v);
      }
      case ParamType::Boolean: {
        Value v = Value::Bool(rng_.Chance(50));
        // Replaces the 0 or 1 by any 32-bit word, so the plugin cannot rely on true being exactly
        // 1.
        if (rng_.Chance(10)) v.i = static_cast<std::int32_t>(rng_.Bits());  // any word is true
        *text = v.i == 0 ? "false" : v.i == 1 ? "true" : "boolean " + Hex(v.i);
        return v;
      }
      case ParamType::Color: {
        const std::uint32_t c = Colour();
        *text = "colour " + Hex(c);
        return Value::Col(c);
      }
      case ParamType::Picture:
        if (rng_.Chance(10)) break;
        // Passing the object itself as an argument checks the methods for reading a picture they
        // also work on. Class sessions pass self as 0 and so do not get here.
        if (self && rng_.Chance(20)) {
          *text = "the same picture";
          return Value::Object(self);
        }
        return Value::Object(NewPicture(text));
      case ParamType::String:
        if (rng_.Chance(8)) break;
        return Value::Object(NewString(text), ParamType::String);
      case ParamType::MemoryBlock:
        if (rng_.Chance(15)) break;
        return Value::Object(NewBlock(text), ParamType::MemoryBlock);
      default:
        break;
    }
    *text = "nil";
    return Value::Nil(type);
  }

  // ---- checks

  struct Snapshot {
    // A plain reference that holds nothing; the picture must be held elsewhere until the
    // comparison is done.
    Ref picture;
    std::string bytes;
  };
  Snapshot Take(Ref p) const {
    const PictureInfo info = host_.Info(p);
    const std::uint8_t* bits = host_.Bits(p);
    Snapshot s{p, {}};
    // A picture whose bits the host does not give yields an empty copy, which later compares equal
    // to another empty one. The copy takes in whole rows, padding included, so a stray write past
    // the end of a row shows too.
    if (bits)
      s.bytes.assign(reinterpret_cast<const char*>(bits),
                     static_cast<std::size_t>(info.rowBytes) * info.height);
    return s;
  }
  // Copies the pictures again and compares byte for byte; an empty list checks nothing. The name
  // passed in goes into the message.
  void ExpectUnchanged(const std::vector<Snapshot>& before, const char* what) const {
    for (const Snapshot& s : before)
      if (Take(s.picture).bytes != s.bytes)
        Fail(std::string(what) + " changed a picture it was given");
  }

  void ExpectNoForeignException(const CallResult& r) const {
    // A NilObjectException is accepted, since nil is handed out on purpose. Any other exception,
    // or a call the host could not match to a function, fails the operation.
    if (!r.found) Fail("the host found no function for the arguments");
    if (r.raised && r.exceptionClass != "NilObjectException")
      Fail("raised " + r.exceptionClass + ": " + r.exceptionMessage);
  }

  // A picture result: owned, 32 bits deep, none of the pictures given.
  void TakePictureResult(Ref result, const std::vector<Ref>& given) {
    // No picture is a valid answer, for instance to nil or damaged input.
    if (!result) return;
    // Held before the checks, so that the picture is given back even when one of them throws.
    Hold(Obj(&host_, result));
    for (Ref g : given)
      if (g == result) Fail("returned a picture it was given");
    if (host_.Info(result).depth != 32)
      Fail("returned a picture of depth " + std::to_string(host_.Info(result).depth));
  }

  // ---- the two kinds of operation

  void CallEntry(const CatalogueEntry& e, bool setter) {
    std::string call = e.decl.name;
    Ref self = 0;
    std::string selfText;
    if (e.kind == EntryKind::PictureMethod) {
      // The reference can also be 0 because the host made no picture; both cases are reported as
      // nil.
      self = rng_.Chance(5) ? 0 : NewPicture(&selfText);
      if (!self) selfText = "nil";
    } else if (e.kind == EntryKind::GraphicsMethod) {
      if (rng_.Chance(10)) {
        selfText = "nil graphics";
      } else {
        const Ref target = NewPicture(&selfText, false);
        // The picture is held as well as its graphics, so it stays alive while the plugin paints
        // into it.
        self = target ? Hold(host_.NewGraphics(target)) : 0;
        selfText = "the graphics of a " + selfText;
      }
    }
    std::vector<Value> args;
    // Everything passed to the call, for the checks afterwards. It can contain 0 for nil, and
    // strings and memory blocks as well as pictures.
    std::vector<Ref> given{self};
    qt::GWorld world = 0;
    call += "(";
    for (std::size_t i = 0; i < e.decl.params.size(); ++i) {
      const Param& p = e.decl.params[i];
      std::string text;
      // A random integer would hardly ever be a graphics world, so most calls of this method get a
      // real one; the rest get whatever Argument draws.
      if (e.decl.name == "BuildPictureWithGWorldHandleXKV" && i == 0 && rng_.Chance(60)) {
        const int w = rng_.Range(1, 67), h = rng_.Range(1, 45);
        world = qt::NewGWorld(w, h);
        // Noted before the call, so Clear can dispose of the world if the plugin refuses it or the
        // operation fails.
        worlds_.push_back(world);
        args.push_back(Value::Int(static_cast<std::int32_t>(world)));
        text = "graphics world " + std::to_string(w) + "x" + std::to_string(h);
      } else {
        args.push_back(Argument(p.type, self, &text));
      }
      if (IsObjectType(p.type)) given.push_back(args.back().ref);
      call += (i ? ", " : "") + text;
    }
    call += ")";
    Value assigned;
    if (setter) {
      std::string text;
      // The type an entry gives back when read is also the type it takes when assigned.
      assigned = Argument(e.decl.result, self, &text);
      given.push_back(assigned.ref);
      call += " = " + text;
    }
    if (!selfText.empty()) call += " on " + selfText;
    // Recorded before the call is made, so a failure inside it is reported with the arguments that
    // caused it.
    steps_.push_back(call);

    // Scrolling, the assignment and painting change their picture on purpose.
    const bool inPlace =
        setter || e.kind == EntryKind::GraphicsMethod || e.decl.name.rfind("Scroll", 0) == 0;
    // Stays empty for methods that work in place, which turns the last check of this function off.
    // Otherwise the width test picks the pictures out of given.
    std::vector<Snapshot> before;
    if (!inPlace)
      for (Ref g : given)
        if (g && host_.Info(g).width > 0) before.push_back(Take(g));

    // The call may replace entries of args for byref parameters. These earlier references tell a
    // block the plugin made from one that was passed in, which is held already and must not be
    // released twice.
    const std::vector<Ref> blocksGiven = [&] {
      std::vector<Ref> v;
      for (const Value& a : args) v.push_back(a.ref);
      return v;
    }();
    const CallResult r =
        setter ? host_.CallSetter(e, self, args, assigned) : host_.Call(e, self, args);
    // Comes first, as the result is worth examining only if the call reached the plugin and ended
    // in a permitted way.
    ExpectNoForeignException(r);
    // Blocks the method made for byref variables are the caller's.
    for (std::size_t i = 0; i < args.size(); ++i)
      if (e.decl.params[i].byref && IsObjectType(e.decl.params[i].type) && args[i].ref &&
          args[i].ref != blocksGiven[i])
        Hold(Obj(&host_, args[i].ref));
    if (!setter) {
      if (e.decl.result == ParamType::Picture) TakePictureResult(r.value.ref, given);
      // A returned string becomes the operation's to release, just as a picture does.
      if (e.decl.result == ParamType::String && r.value.ref) Hold(Obj(&host_, r.value.ref));
      if (e.decl.name == "MakeHBITMAPXKV" && r.value.i != 0) {
        // The handle comes back as a signed 32-bit integer. Going through the unsigned type keeps
        // the upper half of a 64-bit pointer zero: -1 becomes FFFFFFFF and is not sign-extended.
        const auto bitmap = reinterpret_cast<HBITMAP>(
            static_cast<std::uintptr_t>(static_cast<std::uint32_t>(r.value.i)));
        // Does two jobs: it frees the bitmap, and its failure shows that the number was no valid
        // handle.
        if (!DeleteObject(bitmap)) Fail("returned " + std::to_string(r.value.i) + ", no bitmap");
      }
    }
    // Left until the results are held, so that a change found here does not leave them unreleased.
    ExpectUnchanged(before, e.decl.name.c_str());
  }

  // A new instance, a few random settings, table entries, Runs and Closes.
  void ClassSession(const std::string& cls) {
    const Ref inst = Hold(host_.NewInstance(cls));
    if (!inst) Fail("no instance of " + cls);
    std::vector<const CatalogueEntry*> properties, methods;
    for (const CatalogueEntry& e : host_.Catalogue()) {
      if (e.className != cls) continue;
      if (e.kind == EntryKind::Property) properties.push_back(&e);
      if (e.kind == EntryKind::ClassMethod) methods.push_back(&e);
    }
    // Table is optional, while a class without Run or Close fails the session at once.
    const CatalogueEntry* table = nullptr;
    const CatalogueEntry* run = nullptr;
    const CatalogueEntry* close = nullptr;
    for (const CatalogueEntry* m : methods) {
      if (m->decl.name == "Table") table = m;
      if (m->decl.name == "Run") run = m;
      if (m->decl.name == "Close") close = m;
    }
    if (!run || !close) Fail(cls + " lacks Run or Close");
    steps_.push_back("new " + cls);
    // The picture last assigned to SourcePicture, or 0. Run is checked against it.
    Ref source = 0;
    for (int n = rng_.Range(1, 10); n > 0; --n) {
      // Out of 100 draws, 35 set a property, 20 use the table, 30 Run, 10 Close and 5 read a
      // property. For a class without Table the 20 fall through to Run. Nothing enforces an order,
      // so Run also meets instances with nothing set, and ones already closed.
      const std::uint32_t pick = rng_.Below(100);
      if (pick < 35) {
        const CatalogueEntry& p =
            *properties[rng_.Below(static_cast<std::uint32_t>(properties.size()))];
        std::string text;
        const Value v = Argument(p.decl.result, 0, &text);
        steps_.push_back(p.decl.name + " = " + text);
        if (!host_.SetProperty(inst, p.decl.name, v)) Fail("no property " + p.decl.name);
        // A nil assignment sets it back to 0. The picture itself is held until the operation ends,
        // so the reference stays usable whatever the instance does with its own.
        if (p.decl.name == "SourcePicture") source = v.ref;
      } else if (pick < 55 && table) {
        std::vector<Value> args;
        std::string call = "Table(";
        for (int i = 0; i < 4; ++i) {
          // Mostly small numbers from -2 to 19, with one in about seven taken from the wide range
          // of Integer.
          const std::int32_t v = rng_.Chance(85) ? rng_.Range(-2, 19) : Integer();
          args.push_back(Value::Int(v));
          call += (i ? ", " : "") + std::to_string(v);
        }
        call += ")";
        if (rng_.Chance(75)) {
          // Mostly 0 to 255.99 in steps of 0.01, otherwise any double, NaN and the infinities
          // included.
          const double d = rng_.Chance(60) ? rng_.Below(25600) / 100.0 : Double();
          steps_.push_back(call + " = " + Num(d));
          ExpectNoForeignException(host_.CallSetter(*table, inst, args, Value::Dbl(d)));
        } else {
          steps_.push_back(call);
          ExpectNoForeignException(host_.Call(*table, inst, args));
        }
      } else if (pick < 85) {
        steps_.push_back("Run");
        std::vector<Snapshot> before;
        // Without a source there is nothing to compare, and Run is checked on its result alone.
        if (source) before.push_back(Take(source));
        const CallResult r = host_.Call(*run, inst, {});
        ExpectNoForeignException(r);
        ExpectUnchanged(before, "Run");
        // Takes over the reference that reading the property gives, and drops it at the end of
        // this step or when a check throws. The checks apply when Run answered true; after false
        // the property may hold anything.
        Obj dest(&host_, host_.GetProperty(inst, "DestinationPicture").ref);
        if (r.value.i && !dest) Fail("Run gave true and no DestinationPicture");
        if (r.value.i && host_.Info(dest.get()).depth != 32)
          Fail("Run made a picture not of 32 bits");
        if (r.value.i && dest.get() == source) Fail("Run made its source the destination");
      } else if (pick < 95) {
        steps_.push_back("Close");
        ExpectNoForeignException(host_.Call(*close, inst, {}));
        // The session goes on after Close, but a later Run is no longer compared with the earlier
        // source until another one is set.
        source = 0;
      } else {
        const CatalogueEntry& p =
            *properties[rng_.Below(static_cast<std::uint32_t>(properties.size()))];
        steps_.push_back("read " + p.decl.name);
        const Value v = host_.GetProperty(inst, p.decl.name);
        // Reading an object property hands over a reference, which would upset the books if it
        // were not released.
        if (IsObjectType(p.decl.result) && v.ref) Hold(Obj(&host_, v.ref));
      }
    }
  }

  Host& host_;
  Random& rng_;
  const std::vector<std::string>& fixtures_;
  // Released together by Clear; main checks the books after that.
  std::vector<Obj> held_;
  std::vector<qt::GWorld> worlds_;
  std::vector<std::string> steps_;
  // The top left pixel of each picture made so far, from which Colour picks.
  std::vector<std::uint32_t> colours_;
  int firstWidth_ = 0, firstHeight_ = 0;
};

bool ParseCount(const char* text, std::uint64_t* out) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old value would look
  // like an error.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses a number out of range, text after the digits as in "10k", and text without digits. The
  // target keeps its value then.
  if (errno || !end || *end || end == text) return false;
  *out = v;
  return true;
}

}  // namespace

// Ends with 0 when the run passes, 1 for a failed operation or too much growth, 2 for wrong
// arguments and 77 when the level is not available.
int main(int argc, char** argv) {
  std::uint64_t ops = 100000, seed = 1, checkpoint = 10000, marginKiB = 0;
  bool marginGiven = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trace") {  // every operation's steps, as it ends
      trace = true;
      continue;
    }
    std::uint64_t* target = a == "--ops"          ? &ops
                            : a == "--seed"       ? &seed
                            : a == "--checkpoint" ? &checkpoint
                            : a == "--margin-kib" ? &marginKiB
                                                  : nullptr;
    // The test for a following argument comes before ++i, so an option at the very end gives the
    // usage text and does not read past argv.
    if (!target || i + 1 >= argc || !ParseCount(argv[++i], target)) {
      std::fprintf(
          stderr,
          "usage: xkvpic_soak [--ops N] [--seed S] [--checkpoint K] [--margin-kib M] [--trace]\n");
      return 2;
    }
    // Remembers that the option was given, so that a margin of 0 is taken as asked for and not
    // replaced by the default.
    marginGiven |= target == &marginKiB;
  }
  // Makes room for growth to show after the checkpoint: with 5000 operations the default of 10000
  // becomes 2500. With a single operation it becomes 0, which the loop does not reach.
  if (checkpoint >= ops) checkpoint = ops / 2;
  if (const std::string why = xkvtest::LevelUnavailable(); !why.empty()) {
    std::printf("soak: skipped: %s\n", why.c_str());
    return 77;
  }
  const std::optional<xkv::Level> level = xkvtest::RequestedLevel();
  const std::string plugin =
      level ? std::string("the test copy at ") + xkv::LevelName(*level) : "the shipped plugin";
  std::printf("soak: %" PRIu64 " operations, seed %" PRIu64 ", %s\n", ops, seed, plugin.c_str());
  // Flushed so that the seed is on record even if an operation brings the process down.
  std::fflush(stdout);

  std::vector<std::string> fixtures;
  for (const xkvtest::Fixture& f : xkvtest::kFixtures) {
    const std::vector<std::uint8_t> b = xkvtest::ReadFixture(f.file);
    // A fixture that could not be read comes back empty and is left out.
    if (!b.empty()) fixtures.emplace_back(b.begin(), b.end());
  }

  Host host(xkvtest::TestHostOptions());
  // Every entry the host can call, and each class once for a session.
  std::vector<const CatalogueEntry*> actions;
  // The list points into the host's catalogue. Drawing from it is uniform, so the four copies of a
  // class make a session four times as likely as a call of any one method.
  for (const CatalogueEntry& e : host.Catalogue())
    if (e.kind == EntryKind::Class)
      actions.insert(actions.end(), 4, &e);  // a session covers many members
    else if (e.function && (e.kind == EntryKind::PictureMethod || e.kind == EntryKind::Global ||
                            e.kind == EntryKind::GraphicsMethod))
      actions.push_back(&e);
  if (actions.empty()) {
    std::fprintf(stderr, "soak: the plugin registered nothing\n");
    return 1;
  }
  {
    // Checked up front, so that a later imbalance can be put down to the operation just run.
    const Books start = host.GetBooks();
    if (!start.Balanced()) {
      std::fprintf(stderr, "soak: the books do not balance before the first operation: %s\n",
                   start.Report().c_str());
      return 1;
    }
  }

  // One generator serves the whole run, so an operation depends on all those before it and cannot
  // be replayed alone.
  Random rng(seed);
  Rss atCheckpoint;
  const auto started = std::chrono::steady_clock::now();
  double slowest = 0;
  std::uint64_t slowestAt = 0;
  std::string slowestSteps;
  for (std::uint64_t n = 1; n <= ops; ++n) {
    // Declared outside the try, so its steps can still be read after an exception; it is destroyed
    // before the next round begins.
    Operation op(host, rng, fixtures);
    std::string failure;
    const auto opStarted = std::chrono::steady_clock::now();
    try {
      op.Run(actions);
      // Must come before the books are read, since what the operation still holds would count as
      // not given back.
      op.Clear();
      const Books b = host.GetBooks();
      if (!b.Balanced()) failure = "the books do not balance: " + b.Report();
    } catch (const Failure& f) {
      failure = f.what;
    } catch (const std::exception& e) {
      failure = std::string("an exception escaped: ") + e.what();
    } catch (...) {
      failure = "an exception escaped";
    }
    // Covers the run, the release and the reading of the books.
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opStarted).count();
    // The steps are copied, as the operation itself is gone by the time the summary is printed.
    if (took > slowest) slowest = took, slowestAt = n, slowestSteps = op.Steps();
    if (trace) std::printf("%" PRIu64 ":%s\n", n, op.Steps().c_str());
    if (!failure.empty()) {
      std::fprintf(stderr,
                   "soak: operation %" PRIu64 " (seed %" PRIu64 ") failed: %s\n  steps:%s\n", n,
                   seed, failure.c_str(), op.Steps().c_str());
      return 1;
    }
    if (n == checkpoint) {
      // The operation has been cleared by now, so its pictures and blocks do not count towards the
      // figure.
      atCheckpoint = ReadRss();
      std::printf("soak: after %" PRIu64
                  " operations: RSS %ld KiB, peak RSS %ld KiB, in use %ld KiB\n",
                  n, atCheckpoint.currentKiB, atCheckpoint.peakKiB, atCheckpoint.inUseKiB);
      std::fflush(stdout);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Rss atEnd = ReadRss();
  std::printf("soak: after %" PRIu64
              " operations: RSS %ld KiB, peak RSS %ld KiB, in use %ld KiB (%.1f s)\n",
              ops, atEnd.currentKiB, atEnd.peakKiB, atEnd.inUseKiB, seconds);
  std::printf("soak: the slowest operation, %" PRIu64 ", took %.1f ms:%s\n", slowestAt,
              slowest * 1000, slowestSteps.c_str());
  // The peak holds the largest single operation (a damaged picture may claim
  // a frame of millions of pixels, decoded once), so growth is judged on the
  // memory in use: a leak of 16 bytes an operation passes the margin within
  // 100,000 operations.
  if (!marginGiven) marginKiB = 1024 + static_cast<std::uint64_t>(atCheckpoint.inUseKiB) / 20;
  // With 40960 KiB in use at the checkpoint the default margin is 1024 + 2048 = 3072, so the run
  // fails above 44032 KiB at the end. A 0 means that the figure could not be read or the
  // checkpoint was not reached, and growth is then not judged.
  if (atCheckpoint.inUseKiB > 0 &&
      atEnd.inUseKiB > atCheckpoint.inUseKiB + static_cast<long>(marginKiB)) {
    std::fprintf(stderr,
                 "soak: memory in use grew by %ld KiB after operation %" PRIu64
                 ", more than %" PRIu64 " KiB\n",
                 atEnd.inUseKiB - atCheckpoint.inUseKiB, checkpoint, marginKiB);
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}
