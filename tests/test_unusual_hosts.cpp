// Hosts that behave within their rights but unlike ours: new pictures larger
// than asked, and a reference service that is missing or fails. Every method
// that reads or makes a picture must give the same pixels, read and write
// nothing outside its buffers, and leave the books balanced.
#include "testsupport/catalogue_calls.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kRead = "BinaryStringtoPictureXKV(data as String) as Picture";

constexpr int kW = 6, kH = 4;

// Every entry's outcome on a kW x kH picture of the given depth in a host
// made with these options; the host's books must balance afterwards.
std::vector<CatalogueCall> Outcomes(HostOptions options, int depth,
                                    const std::function<void(Host&)>& setUp = {},
                                    const EntryFilter& include = {}) {
  Host h(options);
  if (setUp) setUp(h);
  std::vector<CatalogueCall> out;
  {
    Obj source = h.MakePicture(kW, kH, depth, PatternAt);
    out = CallEveryPictureEntry(h, source.get(), kW, kH, include);
  }
  const Books b = h.GetBooks();
  EXPECT_TRUE(b.Balanced()) << b.Report();
  return out;
}

void ExpectSameOutcomes(const std::vector<CatalogueCall>& want,
                        const std::vector<CatalogueCall>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(want[i].outcome, got[i].outcome) << want[i].name;
}

// A host whose new pictures have a row and a column more than asked: the
// methods read only their sources' pixels and write the asked size.
// A 24-bit source's 32-bit copy is itself a new picture, so there the
// methods see the larger copy: they run, within their buffers, and balance.
TEST(UnusualHosts, NewPicturesLargerThanAsked) {
  HostOptions larger;
  larger.newPictureGrowth = 1;
  ExpectSameOutcomes(Outcomes({}, 32), Outcomes(larger, 32));
  EXPECT_EQ(Outcomes({}, 24).size(), Outcomes(larger, 24).size());
}

// The two-pixel string read into a larger new picture: the header's 2 x 1
// pixels are written, nothing is read past the string's 46 bytes.
TEST(UnusualHosts, BinaryStringIntoALargerPicture) {
  HostOptions larger;
  larger.newPictureGrowth = 1;
  Host h(larger);
  {
    const std::string example = BinaryPicture(2, 1);
    ASSERT_EQ(example.size(), 46u);
    Obj s = h.NewString(example);
    Obj p = h.PictureResult(h.CallGlobal(kRead, {Value::Object(s.get(), ParamType::String)}));
    ASSERT_TRUE(p);
    EXPECT_EQ(h.Info(p.get()).width, 3);
    EXPECT_EQ(h.Info(p.get()).height, 2);
    EXPECT_EQ(h.Pixel(p.get(), 0, 0), 0x00000000u);
    EXPECT_EQ(h.Pixel(p.get(), 1, 0), 0x00010001u);
    EXPECT_EQ(h.Pixel(p.get(), 2, 0), 0x00FFFFFFu) << "the host's own content stays";
    EXPECT_EQ(h.Pixel(p.get(), 0, 1), 0x00FFFFFFu);
  }
  EXPECT_TRUE(h.GetBooks().Balanced()) << h.GetBooks().Report();
}

// A host without the reference service: a 32-bit picture is locked in place
// with no reference taken, so none is given back (the caller's picture is
// not freed under it), and a 24-bit one is read through a 32-bit copy that
// lives on its creation reference until released.
TEST(UnusualHosts, NoReferenceServiceLeavesTheCallersPicturesAlone) {
  HostOptions fresh;
  fresh.freshPluginCopy = true;  // nothing resolved yet, so withholding takes effect
  for (int depth : {32, 24})
    ExpectSameOutcomes(Outcomes({}, depth),
                       Outcomes(fresh, depth, [](Host& h) { h.Withhold("REALLockObject"); }));
}

// A host whose reference service fails: the copy of a 24-bit source must
// still live until it is released. (Methods that lock the caller's own
// picture in place, the scrolls and CountColorXKV, give back a reference
// that such a host refused: the lock's answer is not read, and they are left
// out here.)
TEST(UnusualHosts, ConvertedCopiesLiveWhenTheReferenceServiceFails) {
  const EntryFilter copies = [](const CatalogueEntry& e) {
    return e.decl.name.rfind("Scroll", 0) != 0 && e.decl.name != "CountColorXKV";
  };
  ExpectSameOutcomes(Outcomes({}, 24, {}, copies),
                     Outcomes(
                         {}, 24, [](Host& h) { h.FailCallsFrom("REALLockObject", 1); }, copies));
}

}  // namespace
}  // namespace xkvtest
