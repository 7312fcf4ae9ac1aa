// QuickTime picture import: the client layer's operations and switches, the
// bridges' call orders against a recording layer and host, graphics worlds
// through the host, and the two picture-handle methods.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridges/quicktime.h"
#include "interface/host_services.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"
#include "testsupport/quicktime_fixture.h"

namespace xkvtest {
namespace {

// CallGlobal is given this whole declaration, parameter names included, and not just the method's
// name.
constexpr const char* kFromGWorld =
    "BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) as picture";

// ------------------------------------------------------------- the layer
TEST_F(QuickTimeTest, HandlesHoldACopyOfTheBytes) {
  std::vector<std::uint8_t> data = SmallPicture();
  qt::Handle h = 0;
  ASSERT_EQ(qt::CopyBytesToHandle(data.data(), &h, static_cast<std::int32_t>(data.size())),
            qt::kNoErr);
  ASSERT_NE(h, 0u);
  std::fill(data.begin(), data.end(), 0);  // the handle does not see this
  void* dib = qt::PictureToDIB(h);
  EXPECT_NE(dib, nullptr);
  qt::DisposePicture(h);
  // The bitmap is a global memory block of its own. It outlives the picture it came from and is
  // freed by whoever asked for it.
  GlobalFree(dib);

  // Nothing is made for bad arguments, and the variable is left alone.
  const std::uint8_t byte = 0;
  const struct {
    const void* bytes;
    qt::Handle* handle;
    std::int32_t length;
  } bad[] = {{&byte, nullptr, 1}, {&byte, &h, -1}, {nullptr, &h, 4}};
  for (const auto& b : bad) {
    // Set again for each case, so that a write by one bad call cannot hide behind the next.
    h = 77;
    EXPECT_EQ(qt::CopyBytesToHandle(b.bytes, b.handle, b.length), qt::kParamErr);
    EXPECT_EQ(h, 77u);
  }
  EXPECT_EQ(qt::LiveObjects(), 0u);
}

TEST_F(QuickTimeTest, MissingQuickTimeDoesNothing) {
  const std::vector<std::uint8_t> data = SmallPicture();
  qt::Handle h = 0;
  // Made while QuickTime is still there, so that the dispose further down has a real handle it
  // could free.
  ASSERT_EQ(qt::CopyBytesToHandle(data.data(), &h, static_cast<std::int32_t>(data.size())), 0);
  // A state unlike the one passed to the later restore: port 5 still being current shows that the
  // call with 1 and 2 was ignored.
  qt::RestoreDrawingState(5, 6);
  qt::SetMissing(true);
  ops.clear();
  qt::Handle other = 99;
  EXPECT_NE(qt::CopyBytesToHandle(data.data(), &other, 4), qt::kNoErr);
  EXPECT_EQ(other, 99u);
  std::uint32_t port = 11, device = 12;
  qt::SaveDrawingState(&port, &device);
  EXPECT_EQ(port, 11u);
  EXPECT_EQ(device, 12u);
  EXPECT_EQ(qt::PictureToDIB(h), nullptr);
  qt::DisposePicture(h);
  qt::RestoreDrawingState(1, 2);
  EXPECT_EQ(qt::CurrentDrawingState().port, 5u);
  EXPECT_EQ(qt::LiveObjects(), 1u) << "the dispose did nothing";
  // Copy, save, convert, dispose and restore. The observer is told even when the layer then does
  // nothing.
  EXPECT_EQ(ops.size(), 5u) << "each call was still seen";
  qt::SetMissing(false);
  // The handle survived the gap and converts normally once QuickTime is back.
  void* dib = qt::PictureToDIB(h);
  EXPECT_NE(dib, nullptr);
  GlobalFree(dib);
  qt::DisposePicture(h);
  qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
}

TEST_F(QuickTimeTest, ConversionLeavesItsOwnWorldCurrent) {
  qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
  qt::Handle h = 0;
  // Copying does not look at the contents, so a handle is made even from bytes that are no
  // picture.
  ASSERT_EQ(qt::CopyBytesToHandle("junk", &h, 4), qt::kNoErr);
  EXPECT_EQ(qt::PictureToDIB(h), nullptr);
  // This holds although the conversion failed. Code that converts must therefore save the drawing
  // state before and restore it afterwards on both outcomes.
  EXPECT_EQ(qt::CurrentDrawingState().port, qt::kConversionPort);
  qt::DisposePicture(h);
  qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
}

TEST_F(QuickTimeTest, MisuseShowsInTheBooks) {
  qt::Handle h = 0;
  ASSERT_EQ(qt::CopyBytesToHandle("x", &h, 1), qt::kNoErr);
  // The host's books count live QuickTime objects too, so a handle not disposed of makes them
  // unbalanced.
  EXPECT_EQ(H().GetBooks().quickTimeObjects, 1u);
  EXPECT_FALSE(H().GetBooks().Balanced());
  qt::DisposePicture(h);
  EXPECT_TRUE(H().GetBooks().Balanced());
  // The second dispose frees nothing and is entered as an error, which is what the test looks for.
  qt::DisposePicture(h);  // twice
  Books b = H().GetBooks();
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_NE(b.errors[0].find("QuickTime"), std::string::npos);
  // A new host starts its books afresh.
  qt::SetObserver({});
  // The old host is destroyed before the new one is made. A plain assignment would build the new
  // host while the old one still existed. The error provoked above goes with the old books.
  host.reset();
  host = std::make_unique<Host>(Options());
}

// ------------------------------------------------------------- call orders
TEST_F(QuickTimeTest, DataThatGivesNoBitmapIsStillDisposedOf) {
  Obj s = H().NewString("not a picture");
  // Calls made while setting up the string must not count in the sequence below.
  H().ClearCalls();
  EXPECT_EQ(BuildPictureWithPicHandleDataXKV(s.get()), 0u);
  // In order: copy the bytes to a handle, save the drawing state, convert, dispose of the handle,
  // restore the state. The restore has to come after the conversion, which changes the current
  // port.
  const std::vector<std::string> want = {"0x0015005D", "0x001C0006", "0x0017000F", "0x001E0060",
                                         "0x001C0007"};
  EXPECT_EQ(Sequence(), want);
  ASSERT_EQ(ops.size(), 5u);
  const qt::Call &copy = ops[0].second, &save = ops[1].second, &convert = ops[2].second;
  // "not a picture" has 13 characters, and the count passed includes no terminator.
  EXPECT_EQ(copy.args[2], 13u);
  EXPECT_EQ(copy.result, 0);
  // No bitmap came back, and yet the dispose and the restore still follow.
  EXPECT_EQ(convert.result, 0);
  // The handle made is the one converted and disposed of; the state saved
  // is the state restored.
  const std::uint64_t handle = convert.args[0];
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(ops[3].second.args[0], handle);
  EXPECT_EQ(save.argCount, 2);
  EXPECT_EQ(ops[4].second.args[0], qt::kScreenPort);
  EXPECT_EQ(ops[4].second.args[1], qt::kMainDevice);
  EXPECT_EQ(qt::CurrentDrawingState().port, qt::kScreenPort);
}

TEST_F(QuickTimeTest, NilAndEmptyStringsCopyNoBytes) {
  Obj empty = H().NewString("");
  // Nil and an empty string take the same full path with a count of 0; neither is turned away
  // early.
  for (Ref s : {Ref{0}, empty.get()}) {
    ops.clear();
    H().ClearCalls();
    EXPECT_EQ(BuildPictureWithPicHandleDataXKV(s), 0u);
    ASSERT_EQ(ops.size(), 5u) << "copy, save, convert, dispose, restore";
    EXPECT_EQ(ops[0].second.args[2], 0u) << "count";
    EXPECT_EQ(ops[0].second.result, 0) << "an empty handle is made";
    EXPECT_EQ(ops[2].second.result, 0) << "and gives no bitmap";
    EXPECT_EQ(ops[3].second.selector, qt::kSelDisposePicture);
    // With no bitmap there is nothing to build, so the host is not called.
    EXPECT_TRUE(H().Calls().empty());
  }
}

TEST_F(QuickTimeTest, MissingQuickTimeStopsAtTheFirstCall) {
  qt::SetMissing(true);
  const std::vector<std::uint8_t> data = SmallPicture();
  Obj s = H().NewString(std::string(data.begin(), data.end()));
  H().ClearCalls();
  EXPECT_EQ(BuildPictureWithPicHandleDataXKV(s.get()), 0u);
  // The failed copy made no handle and no state was saved, so there is nothing to dispose of or
  // restore.
  ASSERT_EQ(Sequence(), std::vector<std::string>{"0x0015005D"});
  // The error code is in the low 16 bits of the result.
  EXPECT_NE(ops[0].second.result & 0xFFFF, 0);
  EXPECT_EQ(qt::LiveObjects(), 0u);
}

// Through the catalogue the plugin's own layer runs; its blocks are in the
// native books.
TEST_F(QuickTimeTest, RegisteredImportOfDataThatIsNotAPicture) {
  Obj junk = H().NewString("junk");
  H().ClearCalls();
  CallResult r = H().CallGlobal(kFromData, {Value::Object(junk.get(), ParamType::String)});
  EXPECT_EQ(r.value.ref, 0u);
  EXPECT_TRUE(H().Calls().empty());
  // The method only borrows the string: the caller's single reference is all that remains.
  EXPECT_EQ(H().RefCount(junk.get()), 1);
}

TEST_F(QuickTimeTest, PictureFromPicHandleKeepsTheHandleWhenAsked) {
  EXPECT_EQ(xkv::PictureFromPicHandle(0, true), 0u);
  EXPECT_TRUE(ops.empty()) << "no QuickTime call for handle 0";
  qt::Handle h = 0;
  ASSERT_EQ(qt::CopyBytesToHandle("junk", &h, 4), qt::kNoErr);
  // Values unlike the defaults show that the state restored is the one that was saved, not simply
  // the screen's.
  qt::RestoreDrawingState(40, 41);
  ops.clear();
  // With false the sequence has no dispose call. The handle stays the caller's, even though the
  // conversion failed.
  EXPECT_EQ(xkv::PictureFromPicHandle(h, false), 0u);
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"0x001C0006", "0x0017000F", "0x001C0007"}));
  EXPECT_EQ(qt::CurrentDrawingState().port, 40u);
  EXPECT_EQ(qt::CurrentDrawingState().device, 41u);
  EXPECT_EQ(qt::LiveObjects(), 1u);
  qt::DisposePicture(h);
  qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
}

// An exception in the middle of an import (thrown here by the watcher right
// after one QuickTime operation has run) still leaves nothing made behind:
// the picture handle (when it was the import's to dispose of), the bitmap
// and the host's picture are given back, the handle is disposed of before the
// drawing state is restored (as when the import succeeds), and QuickTime's
// drawing state is what it was.
TEST_F(QuickTimeTest, AnExceptionLeavesNothingBehind) {
  struct Injected {};
  const std::vector<std::uint8_t> data = SmallPicture();
  Obj s = H().NewString(std::string(data.begin(), data.end()));
  using V = std::vector<std::uint32_t>;
  const std::uint32_t copy = qt::kSelCopyBytesToHandle, save = qt::kSelSaveDrawingState,
                      convert = qt::kSelPictureToDIB, dispose = qt::kSelDisposePicture,
                      restore = qt::kSelRestoreDrawingState;
  const struct {
    std::uint32_t at;  // the operation after which the exception comes
    bool fromData;     // BuildPictureWithPicHandleDataXKV, or PictureFromPicHandle(h, false)
    V seen;            // every operation, in order
  } cases[] = {
      {copy, true, V{copy}},
      {save, true, V{copy, save, dispose}},
      {convert, true, V{copy, save, convert, dispose, restore}},
      {dispose, true, V{copy, save, convert, dispose, restore}},
      {restore, true, V{copy, save, convert, dispose, restore}},
      {convert, false, V{save, convert, restore}},
      {restore, false, V{save, convert, restore}},
  };
  for (const auto& c : cases) {
    const std::string name = Hex(c.at) + (c.fromData ? " from data" : " from a handle");
    qt::Handle kept = 0;
    if (!c.fromData) {
      ASSERT_EQ(qt::CopyBytesToHandle(data.data(), &kept, std::int32_t(data.size())), qt::kNoErr);
    }
    const Books before = H().GetBooks();
    qt::RestoreDrawingState(40, 41);
    V seen;
    qt::SetObserver([&](const qt::Call& call) {
      seen.push_back(call.selector);
      if (call.selector == c.at) throw Injected{};
    });
    if (c.fromData)
      EXPECT_THROW(BuildPictureWithPicHandleDataXKV(s.get()), Injected) << name;
    else
      EXPECT_THROW(xkv::PictureFromPicHandle(kept, false), Injected) << name;
    qt::SetObserver({});
    EXPECT_EQ(seen, c.seen) << name;
    EXPECT_EQ(qt::CurrentDrawingState().port, 40u) << name;
    EXPECT_EQ(qt::CurrentDrawingState().device, 41u) << name;
    EXPECT_EQ(qt::LiveObjects(), c.fromData ? 0u : 1u) << name;
    const Books after = H().GetBooks();
    EXPECT_EQ(after.liveObjects, before.liveObjects) << name << ": " << after.Report();
    EXPECT_EQ(after.nativeGlobalBlocks, before.nativeGlobalBlocks) << name;
    EXPECT_TRUE(after.errors.empty()) << name << ": " << after.Report();
    if (kept) qt::DisposePicture(kept);
  }
  qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
}

TEST_F(QuickTimeTest, PictureHandleMethodsAnswerNil) {
  Obj p = Picture(4, 4, Pattern);
  H().ClearCalls();
  // A real picture gets the same nil as no picture, with no call to the host or to QuickTime and
  // no reference kept.
  for (Ref picture : {Ref{0}, p.get()}) {
    EXPECT_EQ(H().CallPicture("PicHandleXKV as picture", picture).value.ref, 0u);
    EXPECT_EQ(H().CallPicture("PicHandleDataXKV as string", picture).value.ref, 0u);
  }
  EXPECT_TRUE(H().Calls().empty());
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(H().RefCount(p.get()), 1);
}

// ------------------------------------------------------------- graphics worlds
// A world of 5 by 3 pixels as QuickDraw keeps them: unused, red, green, blue.
qt::GWorld PaintedWorld() {
  // The caller owns the world returned and must dispose of it, unless the host takes it over.
  qt::GWorld world = qt::NewGWorld(5, 3);
  qt::GWorldPixels px;
  EXPECT_TRUE(qt::LockGWorldPixels(world, &px));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // Rows are stepped by rowBytes, as a row may be longer than its 5 * 4 bytes of pixels. The
      // pointer is good only until the unlock.
      std::uint8_t* p = px.bits + y * px.rowBytes + 4 * x;
      // A filler in the unused byte would show up if it were taken for a colour.
      p[0] = 0xEE;
      // Each channel follows its own formula, so swapped channels or axes are noticed: pixel (3,
      // 1) has red 30, green 20 and blue 5, and reads back as 0x1E1405.
      p[1] = static_cast<std::uint8_t>(10 * x);
      p[2] = static_cast<std::uint8_t>(20 * y);
      p[3] = static_cast<std::uint8_t>(x + y + 1);
    }
  qt::UnlockGWorldPixels(world);
  return world;
}

TEST_F(QuickTimeTest, GraphicsWorldsBecomePictures) {
  for (bool bypass : {true, false}) {
    // A new world for each pass, since the pass with false gives its world away.
    const qt::GWorld world = PaintedWorld();
    ASSERT_NE(world, 0u);
    H().ClearCalls();
    CallResult r = H().CallGlobal(
        kFromGWorld, {Value::Int(static_cast<std::int32_t>(world)), Value::Bool(bypass)});
    Obj p = H().PictureResult(r);
    ASSERT_TRUE(p);
    ASSERT_EQ(H().CallNames(), std::vector<std::string>{"REALBuildPictureFromGWorld"});
    EXPECT_EQ(H().Calls()[0].args[0], world);
    EXPECT_EQ(H().Calls()[0].args[1], bypass ? 1u : 0u);
    PictureInfo info = H().Info(p.get());
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.depth, 32);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(H().Pixel(p.get(), x, y),
                  (std::uint32_t(10 * x) << 16) | (std::uint32_t(20 * y) << 8) | (x + y + 1));
    // With ownership bypassed the world stays the caller's; otherwise the
    // host has disposed of it.
    EXPECT_EQ(qt::LiveObjects(), bypass ? 1u : 0u);
    // Disposing after the other pass would free the world a second time.
    if (bypass) qt::DisposeGWorld(world);
  }
}

TEST_F(QuickTimeTest, GraphicsWorldHandlesThatAreNotWorlds) {
  // 0 never reaches the host.
  EXPECT_EQ(BuildPictureWithGWorldHandleXKV(0, 1), 0u);
  EXPECT_TRUE(H().Calls().empty());
  // Anything else goes to the host with its 32 bits and the boolean as they
  // came; the host answers nil for what is not a world and leaves it alone.
  qt::Handle pic = 0;
  ASSERT_EQ(qt::CopyBytesToHandle("x", &pic, 1), qt::kNoErr);
  // Negative values keep their bit pattern: -5 must reach the host as 0xFFFFFFFB.
  const std::int32_t handles[] = {12345, -5, static_cast<std::int32_t>(pic)};
  for (std::int32_t handle : handles) {
    H().ClearCalls();
    // 0x0100 has a low byte of zero, so cutting the boolean to one byte would turn it into 0. The
    // check below expects the whole value.
    EXPECT_EQ(BuildPictureWithGWorldHandleXKV(handle, 0x0100), 0u);
    ASSERT_EQ(H().CallNames(), std::vector<std::string>{"REALBuildPictureFromGWorld"});
    EXPECT_EQ(H().Calls()[0].args[0], static_cast<std::uint32_t>(handle));
    EXPECT_EQ(H().Calls()[0].args[1], 0x0100u);
  }
  // The live object is pic: the host refused the handle without freeing it, so the test still has
  // to.
  EXPECT_EQ(qt::LiveObjects(), 1u);
  qt::DisposePicture(pic);
}

}  // namespace
}  // namespace xkvtest
