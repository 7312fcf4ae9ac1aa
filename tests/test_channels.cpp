// Channel replacement, combining and merging.
#include <algorithm>
#include <functional>

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// The parameters run red, blue, green, and the argument lists below follow that order; passing
// green second would feed it to the blue channel.
constexpr const char* kCombine =
    "CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture";
constexpr const char* kMerge = "MergePictureXKV(source1 as picture, source2 as picture) as picture";

// Masks on a pixel word of the form 0x00RRGGBB. None covers the top byte, so a value put together
// from all three has 0 there.
constexpr std::uint32_t kRed = 0x00FF0000u, kGreen = 0x0000FF00u, kBlue = 0x000000FFu;

// Swaps and scales the coordinates, then flips some bits, so that it disagrees with the plain
// pattern at the same place and a byte taken from the wrong picture shows.
std::uint32_t Other(int x, int y) { return PatternAt(y * 5 + 3, x * 11 + 1) ^ 0x5A00C3u; }
std::uint32_t Third(int x, int y) { return PatternAt(x + 40, y + 90) | 0xFF000000u; }

class ChannelFixture : public HostTest {
 protected:
  // The pictures whose descriptions were locked, and unlocked, in call order.
  std::vector<Ref> Described(const char* service) {
    // Filters the host's call log by service name and keeps the first argument of each match.
    // Recording has to be on before the calls of interest, or the list comes back empty whatever
    // was locked.
    std::vector<Ref> out;
    for (const ServiceCall& c : H().Calls())
      if (c.service == service) out.push_back(c.args[0]);
    return out;
  }
};

// ---------------------------------------------------------------- replace

struct ReplaceCase {
  const char* decl;
  std::uint32_t channel;  // the bits taken from the channel picture
  // Compared as a whole string with the exception's message, so a change of wording in the code
  // under test has to be made here too.
  const char* message;
};

// Runs the same tests for the three replacement methods. The parameter supplies the declaration to
// call, the mask that Want applies and the message for a nil argument, so a further channel would
// need just another entry in the suite below.
class ReplaceChannel : public ChannelFixture, public ::testing::WithParamInterface<ReplaceCase> {
 protected:
  CallResult Replace(Ref source, Ref channel) {
    return H().CallPicture(GetParam().decl, source, {Value::Object(channel)});
  }
  // The expected pixel: the source with the masked bits swapped for the channel picture's. For
  // green, source 0x00112233 and channel 0x00AABBCC give 0x00110033 | 0x0000BB00 = 0x0011BB33.
  std::uint32_t Want(std::uint32_t source, std::uint32_t channel) const {
    return (source & ~GetParam().channel) | (channel & GetParam().channel);
  }
};

TEST_P(ReplaceChannel, TakesOnlyItsChannelFromTheTopLeftOfALargerPicture) {
  // The channel picture is read at the same coordinates as the source, neither scaled nor centred:
  // output pixel (6, 4) takes its channel from (6, 4) of the 17 by 15 picture, and the result
  // keeps the source's 7 by 5.
  Obj src = Picture(7, 5, Pattern);
  Obj chan = Picture(17, 15, Other);  // 10 pixels wider and taller
  CallResult r = Replace(src.get(), chan.get());
  EXPECT_FALSE(r.raised);
  Obj out = H().PictureResult(r);
  ExpectPicture(out.get(), 7, 5, [&](int x, int y) { return Want(Pattern(x, y), Other(x, y)); });
  EXPECT_EQ(H().Pixel(src.get(), 6, 4), Pattern(6, 4)) << "source changed";
}

TEST_P(ReplaceChannel, ConvertsOtherDepthsAndAcceptsItselfAsChannel) {
  Obj src24 = Picture(5, 3, Pattern, 24);
  // Multiplying the index by 0x010101 copies it into the three channels, 0x7F becoming 0x7F7F7F,
  // so one expectation serves whichever channel is being replaced.
  Obj chan8 = Picture(6, 4, Other, 8);  // grey levels: the index in every channel
  Obj out = H().PictureResult(Replace(src24.get(), chan8.get()));
  ExpectPicture(out.get(), 5, 3, [&](int x, int y) {
    return Want(Pattern(x, y), (Other(x, y) & 0xFF) * 0x010101u);
  });
  // With one picture in both roles, the bits removed are the bits put back, so the result must
  // equal the source. The same object is then both source and channel within a single call.
  Obj self = Picture(4, 3, Pattern);
  Obj copy = H().PictureResult(Replace(self.get(), self.get()));
  ExpectPicture(copy.get(), 4, 3, Pattern);
}

TEST_P(ReplaceChannel, ChannelPictureOnePixelShortGivesNilWithoutException) {
  Obj src = Picture(6, 5, Pattern);
  // One column short, one row short, and too narrow but far taller. The last has 150 pixels
  // against the source's 30, so a check on area alone would let it through; width and height each
  // have to reach the source's.
  for (auto [w, h] : {std::pair{5, 5}, std::pair{6, 4}, std::pair{5, 30}}) {
    Obj chan = Picture(w, h, Other);
    CallResult r = Replace(src.get(), chan.get());
    EXPECT_EQ(r.value.ref, 0u) << w << "x" << h;
    EXPECT_FALSE(r.raised);
  }
}

TEST_P(ReplaceChannel, NilChannelRaisesNilObjectExceptionBeforeLockingAnything) {
  Obj src = Picture(3, 3, Pattern);
  // Recording starts before the call, so the empty lock list further down means that the nil
  // argument was refused first, not that nobody was listening.
  H().Record(true);
  CallResult r = Replace(src.get(), 0);
  EXPECT_EQ(r.value.ref, 0u);
  ASSERT_TRUE(r.raised);
  EXPECT_EQ(r.exceptionClass, "NilObjectException");
  EXPECT_EQ(r.exceptionMessage, GetParam().message);
  EXPECT_TRUE(Described("REALLockPictureDescription").empty());
  // Raised even when the picture it is called on is nil too.
  EXPECT_TRUE(Replace(0, 0).raised);
}

TEST_P(ReplaceChannel, NilOrUnlockableSourceGivesNilWithoutException) {
  Obj chan = Picture(3, 3, Other);
  CallResult r = Replace(0, chan.get());
  EXPECT_EQ(r.value.ref, 0u);
  EXPECT_FALSE(r.raised);
  // The source cannot be described directly, so the call falls back on a copy; with the first
  // newPicture refused there is nothing left to read, and the answer is nil.
  Obj odd = Picture(3, 3, Pattern, 32, PictureForm::Undescribable);
  H().FailCall("newPicture", 1);  // the 32-bit copy of the source
  EXPECT_EQ(Replace(odd.get(), chan.get()).value.ref, 0u);
}

TEST_P(ReplaceChannel, LocksSourceThenChannelAndReleasesInReverse) {
  // Both inputs are 32-bit pictures, so the objects passed in are themselves the ones locked and
  // can be compared by reference. The result is locked last and unlocked first.
  Obj src = Picture(3, 2, Pattern);
  Obj chan = Picture(3, 2, Other);
  H().Record(true);
  Obj out = H().PictureResult(Replace(src.get(), chan.get()));
  ASSERT_TRUE(out);
  EXPECT_EQ(Described("REALLockPictureDescription"),
            (std::vector<Ref>{src.get(), chan.get(), out.get()}));
  EXPECT_EQ(Described("unlockPictureDescription"),
            (std::vector<Ref>{out.get(), chan.get(), src.get()}));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ReplaceChannel,
    ::testing::Values(ReplaceCase{"ReplaceRedChannelXKV(RedChannel as picture) as picture", kRed,
                                  "the red channel picture is nil."},
                      ReplaceCase{"ReplaceGreenChannelXKV(GreenChannel as picture) as picture",
                                  kGreen, "the green channel picture is nil."},
                      ReplaceCase{"ReplaceBlueChannelXKV(BlueChannel as picture) as picture", kBlue,
                                  "the blue channel picture is nil."}),
    NamedBy([](const ReplaceCase& c) {
      return c.channel == kRed ? "Red" : c.channel == kGreen ? "Green" : "Blue";
    }));

using ChannelTest = ChannelFixture;

// A pure red picture has 0 in its green byte, and that 0 is what must arrive. Taking the channel
// picture's red or its brightness instead would leave green above 0.
TEST_F(ChannelTest, GreenFromAPureRedPictureClearsGreen) {
  Obj src = Picture(4, 4, Pattern);
  Obj red = Picture(4, 4, [](int, int) { return 0x00FF0000u; });
  Obj out = H().PictureResult(
      H().CallPicture("ReplaceGreenChannelXKV(GreenChannel as picture) as picture", src.get(),
                      {Value::Object(red.get())}));
  ExpectPicture(out.get(), 4, 4, [](int x, int y) { return Pattern(x, y) & ~kGreen; });
}

// ---------------------------------------------------------------- combine

TEST_F(ChannelTest, CombineTakesBlueFromTheSecondArgumentAndGreenFromTheThird) {
  Obj r = Picture(5, 3, Pattern);
  Obj b = Picture(5, 3, Other, 24);  // also read through its 32-bit copy
  Obj g = Picture(5, 3, Third);
  Obj out = H().PictureResult(H().CallGlobal(
      kCombine, {Value::Object(r.get()), Value::Object(b.get()), Value::Object(g.get())}));
  ExpectPicture(out.get(), 5, 3, [](int x, int y) {
    return (Pattern(x, y) & kRed) | (Third(x, y) & kGreen) | (Other(x, y) & kBlue);
  });
}

// Pure colours tell the argument positions apart. In the declared order they add up to white. With
// green and blue exchanged, the blue byte of a green picture and the green byte of a blue one are
// both 0, so just red is left.
TEST_F(ChannelTest, CombineTakesRedThenBlueThenGreen) {
  Obj red = Picture(2, 2, [](int, int) { return kRed; });
  Obj blue = Picture(2, 2, [](int, int) { return kBlue; });
  Obj green = Picture(2, 2, [](int, int) { return kGreen; });
  auto combine = [&](Ref a, Ref b, Ref c) {
    return H().PictureResult(
        H().CallGlobal(kCombine, {Value::Object(a), Value::Object(b), Value::Object(c)}));
  };
  Obj white = combine(red.get(), blue.get(), green.get());
  ExpectPicture(white.get(), 2, 2, [](int, int) { return 0x00FFFFFFu; });
  Obj pureRed = combine(red.get(), green.get(), blue.get());
  ExpectPicture(pureRed.get(), 2, 2, [](int, int) { return kRed; });
  Obj p = Picture(3, 2, Pattern);
  Obj copy = combine(p.get(), p.get(), p.get());
  ExpectPicture(copy.get(), 3, 2, Pattern);
}

TEST_F(ChannelTest, CombineNeedsThreeLockablePicturesOfOneSize) {
  Obj a = Picture(4, 3, Pattern), b = Picture(4, 3, Other);
  Obj wide = Picture(5, 3, Other), tall = Picture(4, 4, Other);
  Obj odd = Picture(4, 3, Other, 32, PictureForm::Undescribable);
  struct Case {
    Ref red, blue, green;
    bool failCopy;  // the 32-bit copy of the undescribable picture cannot be made
  };
  // Nil in each position, then a wrong size in each, then a failed copy for blue and for green.
  // Unlike channel replacement, a larger picture is refused here as well: the three sizes must be
  // equal.
  const Case cases[] = {
      {0, b.get(), b.get(), false},          {a.get(), 0, b.get(), false},
      {a.get(), b.get(), 0, false},          {wide.get(), a.get(), b.get(), false},
      {a.get(), wide.get(), b.get(), false}, {a.get(), b.get(), tall.get(), false},
      {a.get(), odd.get(), b.get(), true},   {a.get(), b.get(), odd.get(), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Armed just for the cases with the undescribable picture; in the others the call has to fail
    // on its arguments alone.
    if (c.failCopy) H().FailCall("newPicture", 1);
    CallResult r = H().CallGlobal(
        kCombine, {Value::Object(c.red), Value::Object(c.blue), Value::Object(c.green)});
    EXPECT_EQ(r.value.ref, 0u) << "case " << i;
    EXPECT_FALSE(r.raised);
    // Some of these failures come after other pictures have been locked, so the count shows that
    // the early exits release what they hold.
    EXPECT_EQ(H().GetBooks().descriptionLocks, 0u) << "case " << i;
  }
}

TEST_F(ChannelTest, CombineLocksRedGreenBlueAndReleasesInReverse) {
  Obj r = Picture(2, 2, Pattern), b = Picture(2, 2, Other), g = Picture(2, 2, Third);
  H().Record(true);
  Obj out = H().PictureResult(H().CallGlobal(
      kCombine, {Value::Object(r.get()), Value::Object(b.get()), Value::Object(g.get())}));
  ASSERT_TRUE(out);
  // Locking goes red, green, blue although the arguments come red, blue, green, hence g before b
  // here. Unlocking is the exact reverse, starting with the result.
  EXPECT_EQ(Described("REALLockPictureDescription"),
            (std::vector<Ref>{r.get(), g.get(), b.get(), out.get()}));
  EXPECT_EQ(Described("unlockPictureDescription"),
            (std::vector<Ref>{out.get(), b.get(), g.get(), r.get()}));
}

// ---------------------------------------------------------------- merge

std::uint32_t ByteMax(std::uint32_t a, std::uint32_t b) {
  // Compares the bytes at shifts 0, 8 and 16 separately and leaves the top byte 0, whatever the
  // inputs hold there.
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8)
    out |= std::max((a >> shift) & 0xFF, (b >> shift) & 0xFF) << shift;
  return out;
}

TEST_F(ChannelTest, MergeKeepsTheLargerOfEachChannel) {
  // Wide enough for whole blocks of pixels and a remainder; bytes above 127
  // catch a signed comparison.
  Obj a = Picture(21, 3, Pattern), b = Picture(21, 3, Other, 24);
  Obj out =
      H().PictureResult(H().CallGlobal(kMerge, {Value::Object(a.get()), Value::Object(b.get())}));
  ExpectPicture(out.get(), 21, 3, [](int x, int y) { return ByteMax(Pattern(x, y), Other(x, y)); });

  // Green must come from p and blue from q, giving 0x001EC814. A maximum over whole words would
  // return p with blue 10, and a signed byte comparison would read 200 as -56 and choose 100.
  Obj p = Picture(1, 1, [](int, int) { return 0xFF1EC80Au; });  // blue 10, green 200, red 30
  Obj q = Picture(1, 1, [](int, int) { return 0x001E6414u; });  // blue 20, green 100, red 30
  Obj pq =
      H().PictureResult(H().CallGlobal(kMerge, {Value::Object(p.get()), Value::Object(q.get())}));
  ExpectPicture(pq.get(), 1, 1, [](int, int) { return 0x001EC814u; });
  Obj self =
      H().PictureResult(H().CallGlobal(kMerge, {Value::Object(a.get()), Value::Object(a.get())}));
  ExpectPicture(self.get(), 21, 3, Pattern);
}

TEST_F(ChannelTest, MergeFailuresGiveNil) {
  // Against the 4 by 3 picture, one differs in width alone and the other in height alone, so both
  // dimensions have to be compared.
  Obj a = Picture(4, 3, Pattern), wide = Picture(5, 3, Other), tall = Picture(4, 2, Other);
  H().Record(true);
  for (auto [x, y] : {std::pair<Ref, Ref>{0, a.get()}, std::pair<Ref, Ref>{a.get(), 0}})
    EXPECT_EQ(H().CallGlobal(kMerge, {Value::Object(x), Value::Object(y)}).value.ref, 0u);
  // This has to stand before the size mismatches, which do lock their pictures and would fill the
  // log.
  EXPECT_TRUE(Described("REALLockPictureDescription").empty()) << "nil is refused before locking";
  for (Ref other : {wide.get(), tall.get()})
    EXPECT_EQ(H().CallGlobal(kMerge, {Value::Object(a.get()), Value::Object(other)}).value.ref, 0u);
  H().FailCall("newPicture", 1);  // the destination
  EXPECT_EQ(H().CallGlobal(kMerge, {Value::Object(a.get()), Value::Object(a.get())}).value.ref, 0u);
  // Drops the entries of the earlier calls, so the list checked below belongs to the last one. It
  // shows that both pictures were locked when the mismatch was found, and that they are released
  // in reverse.
  H().ClearCalls();
  EXPECT_EQ(H().CallGlobal(kMerge, {Value::Object(a.get()), Value::Object(wide.get())}).value.ref,
            0u);
  EXPECT_EQ(Described("unlockPictureDescription"), (std::vector<Ref>{wide.get(), a.get()}));
}

}  // namespace
}  // namespace xkvtest
