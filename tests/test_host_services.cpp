// The plugin's host services: lookup, caching, fallbacks and the composite operations.
#include <algorithm>

#include "interface/host_services.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kInvert = "InvertXKV as picture";

// std::count returns a signed number; the cast lets the result be compared with 1u without a
// signedness warning.
std::size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

using ServiceLookupTest = FreshHostTest;

TEST_F(ServiceLookupTest, LooksUpOnFirstUseFallsBackAndCachesOnceFound) {
  // Start-up asked only for what it calls.
  const auto& start = H().Lookups();
  EXPECT_EQ(Count(start, "RegisterPluginVersion"), 1u);
  EXPECT_EQ(Count(start, "newPicture"), 0u);
  EXPECT_EQ(Count(start, "REALLockPictureDescription"), 0u);

  Obj src = Picture(2, 2, Pattern);
  // The resolver now answers nil for newPicture, so the inversion can't make its destination and
  // returns nil.
  H().Withhold("newPicture");
  // Empties the list, so the counts below start from 0. start refers to that same list and no
  // longer shows the start-up lookups.
  H().ClearLookups();
  EXPECT_EQ(H().CallPicture(kInvert, src.get()).value.ref, 0u);  // fallback nil
  EXPECT_EQ(Count(H().Lookups(), "newPicture"), 1u);
  EXPECT_EQ(H().CallPicture(kInvert, src.get()).value.ref, 0u);
  EXPECT_EQ(Count(H().Lookups(), "newPicture"), 2u) << "a nil answer is asked again";

  H().Withhold("newPicture", false);
  Obj r = H().PictureResult(H().CallPicture(kInvert, src.get()));
  EXPECT_TRUE(r);
  // Two lookups that found nothing plus the one that succeeded; the next call must add none.
  EXPECT_EQ(Count(H().Lookups(), "newPicture"), 3u);
  Obj r2 = H().PictureResult(H().CallPicture(kInvert, src.get()));
  EXPECT_TRUE(r2);
  EXPECT_EQ(Count(H().Lookups(), "newPicture"), 3u) << "cached once found";
  // This service was never withheld, so its first lookup was cached and serves the later calls
  // too.
  EXPECT_EQ(Count(H().Lookups(), "REALLockPictureDescription"), 1u);
}

// Needs a start with nothing cached: a pointer found earlier would still be used, and withholding
// the service would change nothing.
TEST_F(ServiceLookupTest, WithheldLockServiceMeansNoPicture) {
  Obj src = Picture(2, 2, Pattern);
  H().Withhold("REALLockPictureDescription");
  EXPECT_EQ(H().CallPicture(kInvert, src.get()).value.ref, 0u);
}

class CompositeTest : public HostTest {
 protected:
  // These tests call the xkv functions directly, so the resolver is set here. The base SetUp comes
  // first because it provides the host, and recording starts last so that Calls() holds only what
  // the test causes.
  void SetUp() override {
    HostTest::SetUp();
    xkv::SetHostResolver(Host::Resolver());
    H().Record(true);
  }
};

TEST_F(CompositeTest, BuildHostStringCopiesBytesWithEncoding) {
  // No length or no bytes gives nil before any service is called, which the empty call list
  // confirms.
  EXPECT_EQ(xkv::BuildHostString("abc", 0, xkv::kEncodingBinary), 0u);
  EXPECT_EQ(xkv::BuildHostString(nullptr, 5, xkv::kEncodingBinary), 0u);
  EXPECT_TRUE(H().Calls().empty());
  // The zero in the middle shows that the given length counts: a copy that stopped at a terminator
  // would yield only "a".
  const char bytes[] = {'a', '\0', 'b'};
  Obj s(&H(), xkv::BuildHostString(bytes, 3, xkv::kEncodingBinary));
  ASSERT_TRUE(s);
  EXPECT_EQ(H().StringBytes(s.get()), std::string(bytes, 3));
  EXPECT_EQ(H().StringEncoding(s.get()), 0xFFFFu);
  EXPECT_EQ(H().CallNames(),
            (std::vector<std::string>{"REALBuildString", "REALSetStringEncoding"}));
  H().FailCall("REALBuildString", 1);
  EXPECT_EQ(xkv::BuildHostString(bytes, 3, 0), 0u);
}

TEST_F(CompositeTest, StringContentsReadsTheStringObject) {
  xkv::StringBytes empty = xkv::StringContents(0);
  EXPECT_EQ(empty.length, 0u);
  // A nil string still gives a readable pointer, so callers need no null check before using bytes
  // with length 0.
  EXPECT_NE(empty.bytes, nullptr);
  Obj s = H().NewString(std::string("PP\0IC", 5));
  xkv::StringBytes b = xkv::StringContents(s.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes), b.length),
            std::string("PP\0IC", 5));
  EXPECT_TRUE(H().Calls().empty()) << "read directly, without a service";
}

TEST_F(CompositeTest, NilObjectExceptionIsRaisedThenGivenItsMessage) {
  xkv::RaiseNilObjectException("the red channel picture is nil.");
  const std::vector<std::string> want = {"PluginNewInstance",      "REALBuildString",
                                         "REALSetStringEncoding",  "RuntimeRaiseException",
                                         "REALSetPropValueString", "REALUnlockString"};
  // An ASSERT, because the lines below index into the list. The order matters: the message is set
  // on the exception after the raise, and the built string is released only once the property has
  // been set.
  ASSERT_EQ(H().CallNames(), want);
  EXPECT_EQ(H().Calls()[0].text, "NilObjectException");
  // 31 is the length of the message without its terminator.
  EXPECT_EQ(H().Calls()[1].args[1], 31u);
  EXPECT_EQ(H().Calls()[2].args[1], 0x0600u);
  EXPECT_EQ(H().Calls()[4].text, "Message");
  // The exception is still pending, with its message set after the raise.
  EXPECT_EQ(H().GetBooks().pendingExceptions, 1u);
  // Delivering it, as the host does after a method returns: call any method.
  CallResult r = H().CallPicture(kInvert, 0);
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.exceptionClass, "NilObjectException");
  EXPECT_EQ(r.exceptionMessage, "the red channel picture is nil.");
}

TEST_F(CompositeTest, RaiseWithoutMessageSetsNil) {
  xkv::RaiseNilObjectException(nullptr);
  // With no message there is no string to build or release, yet the property is still set, to nil.
  EXPECT_EQ(H().CallNames(), (std::vector<std::string>{"PluginNewInstance", "RuntimeRaiseException",
                                                       "REALSetPropValueString"}));
  EXPECT_EQ(H().Calls()[2].args[1], 0u);
  CallResult r = H().CallPicture(kInvert, 0);
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.exceptionMessage, "");
}

// An unknown size and a nil block both give -1, which can't be mistaken for the size of an empty
// block.
TEST_F(CompositeTest, MemoryBlockSizeComesFromTheHost) {
  Obj b = H().NewMemoryBlock(300);
  EXPECT_EQ(xkv::MemoryBlockSize(b.get()), 300);
  H().SetBlockSizeKnown(b.get(), false);
  EXPECT_EQ(xkv::MemoryBlockSize(b.get()), -1);
  EXPECT_EQ(xkv::MemoryBlockSize(0), -1);
}

}  // namespace
}  // namespace xkvtest
