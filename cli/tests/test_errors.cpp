// Every way a command can go wrong: one line on standard error naming the
// problem, exit status 2 for the command line and 1 for failures, and no
// output file touched or left half-written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "base/byte_order.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkv::base::BE32Bytes;

// A PNG chunk: length, type, data and the CRC of type and data (or a wrong one).
std::string Chunk(const std::string& type, const std::string& data, bool goodCrc = true) {
  // The CRC covers the type and the data but not the length, so the two are joined before the
  // checksum is taken.
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // The length counts the data alone, without the type or the CRC. Flipping the lowest bit of the
  // CRC guarantees a mismatch while the chunk stays well formed in every other way.
  return BE32Bytes(static_cast<std::uint32_t>(data.size())) + body +
         BE32Bytes(goodCrc ? crc : crc ^ 1);
}

// The PNG that EncodePng writes is the signature, IHDR, one IDAT and IEND.
struct PngParts {
  std::string head, idat, end;  // up to the IDAT chunk, its data, the IEND chunk
};
// Splits an encoded PNG around its image data so that tests can put chunks together again with one
// thing changed. It relies on the letters IDAT appearing first as the chunk type; a string without
// them would give a meaningless offset.
PngParts Parts(const std::string& png) {
  // A chunk's type follows its four-byte length, so stepping back 4 from the letters gives the
  // start of the chunk.
  const std::size_t at = png.find("IDAT") - 4;
  const std::size_t length = xkv::base::LoadBE32(png.data() + at);
  // Counted from the chunk's start, the data begins at 8, after length and type. The next chunk
  // begins at 12 + length, because the data is followed by a four-byte CRC. With 100 bytes of data
  // that is offset 112.
  return {png.substr(0, at), png.substr(at + 8, length), png.substr(at + 12 + length)};
}

// Damaged files that the libraries can still make some picture of.
void WriteDamagedFiles(const Image& in,
                       const std::function<void(const std::string&, const std::string&)>& write) {
  // Every PNG variant below reuses these parts, so it differs from a readable file in a single
  // respect.
  const PngParts png = Parts(xkvcli::EncodePng(in, false));
  // The explicit length 7 keeps the null between keyword and text (4 + 1 + 2 bytes); a plain
  // literal would end at \0. The bad chunk comes after intact image data, so a reader that stops
  // once it has the pixels would miss the error.
  write("crc.png", png.head + Chunk("IDAT", png.idat) +
                       Chunk("tEXt", std::string("Note\0hi", 7), false) + png.end);
  // The image data is complete with a correct CRC; the closing IEND chunk is all that is left out.
  write("noend.png", png.head + Chunk("IDAT", png.idat));
  // The CRC is computed over the lengthened data and therefore matches. What is wrong is that
  // bytes remain in the chunk after the compressed stream has ended.
  write("surplus.png", png.head + Chunk("IDAT", png.idat + "surplus") + png.end);
  // A JPEG whose entropy-coded data stops early, or has bytes before its end.
  const std::string jpg = xkvcli::EncodeJpeg(Pattern(32, 32, 3), 90);
  // FF DA is the JPEG marker that starts a scan; the entropy-coded data follows its header.
  const std::size_t scan = jpg.find("\xFF\xDA");
  // The cut falls midway between the scan marker and the end of the file. Appending the end marker
  // FF D9 makes the file look properly closed, so the loss shows up in the decoding and not as a
  // missing end.
  write("closed.jpg", jpg.substr(0, (scan + jpg.size()) / 2) + "\xFF\xD9");
  // The last two bytes are the end marker. They are taken off, sixteen stray bytes are added, and
  // the marker is put back.
  write("extra.jpg", jpg.substr(0, jpg.size() - 2) + std::string(16, '\x01') + "\xFF\xD9");
  // A BMP with a gap before its pixel data, cut inside the gap: the bytes
  // after the header are not the pixels.
  std::string bmp = xkvcli::EncodeBmp(in, false);
  // Offset 54 is the end of the headers: 14 bytes of file header and 40 of info header. The filler
  // is nonzero so that it cannot pass for black pixels.
  const std::string gap(400, '\x55');
  bmp.insert(54, gap);
  // Bytes 10 to 13 hold the offset of the pixel data, low byte first. 54 + 400 = 454 is 0x01C6, so
  // the bytes become C6 01 00 00. The braces build a four-character string in which the nulls
  // count.
  bmp.replace(10, 4, std::string{char(54 + 400), char((54 + 400) >> 8), 0, 0});
  // The file now ends at byte 354, a hundred bytes before the place where its header says the
  // pixels start.
  write("gap.bmp", bmp.substr(0, 54 + 300));
}

// One failing run command and what it must report. The test looks for the message anywhere in the
// error output, so a row can give just the part that identifies the problem.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // after "run"; "FAKE" stands for the fake plugin's path
  int status;
  std::string message;  // part of the one line on standard error
};

// The file names refer to what RunErrors writes before running a row. missing.png, the folder
// nowhere and nosuch.so must stay absent, since rows depend on that. Sizes matter too: in.png is 9
// x 6, so its 54 pixels exceed the limit of 50 in the row for a picture that is too large.
const std::vector<ErrorCase> kErrors = {
    {"unknown method", {"in.png", "NoSuchXKV(1)", "-o", "out.png"}, 2, "unknown method NoSuchXKV"},
    {"method of the catalogue not registered",
     {"in.png", "ChangeContrastXKV(0.5)", "-o", "out.png", "--plugin", "FAKE"},
     2,
     "ChangeContrastXKV is not registered in this plugin"},
    {"wrong argument count",
     {"in.png", "InvertXKV(1, 2)", "-o", "out.png"},
     2,
     "InvertXKV takes 0 or 4 arguments, not 2"},
    {"literal of the wrong type",
     {"in.png", "InvertXKV(1, 2, 3, \"x\")", "-o", "out.png"},
     2,
     "InvertXKV argument 4 (height as integer) must be an integer, not \"x\""},
    {"number where a boolean goes",
     {"in.png", "FakeStampXKV(1, 2, 1)", "--plugin", "FAKE"},
     2,
     "argument 3 (withmask as boolean) must be true or false, not 1"},
    {"colour written as a number",
     {"in.png", "FakeLevelsXKV(1, 1.5, true, 255)", "--plugin", "FAKE"},
     2,
     "argument 4 (tint as color) must be a colour &cRRGGBB, not 255"},
    {"integer too large",
     {"in.png", "InvertXKV(1, 2, 3, 3000000000)", "-o", "out.png"},
     2,
     "3000000000 does not fit a 32-bit integer"},
    {"bad colour",
     {"in.png", "FakePaintXKV(&c12345)", "--plugin", "FAKE"},
     2,
     "bad colour &c12345"},
    {"unbalanced parentheses", {"in.png", "InvertXKV(1, 2", "-o", "out.png"}, 2, "missing ')'"},
    {"named argument to a method",
     {"in.png", "InvertXKV(left=1)", "-o", "out.png"},
     2,
     "Name=value is for class steps"},
    {"assigning to a plain method",
     {"in.png", "InvertXKV=in.png", "-o", "out.png"},
     2,
     "InvertXKV cannot be assigned to"},
    {"unknown class property",
     {"in.png", "FakeFilterXKV(Bogus=1)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV has no property Bogus (it has SourcePicture, DestinationPicture, Level, Gain, "
     "cube, table)"},
    {"class property of the wrong type",
     {"in.png", "FakeFilterXKV(Level=0.5)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV.Level (integer) must be an integer, not 0.5"},
    {"plain argument to a class",
     {"in.png", "FakeFilterXKV(1)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV takes Name=value settings"},
    {"unknown option", {"in.png", "--bogus", "-o", "out.png"}, 2, "unknown option --bogus"},
    {"bad depth", {"in.png", "--depth", "16", "-o", "out.png"}, 2, "--depth is 24 or 32"},
    {"option without its value", {"in.png", "-o"}, 2, "-o needs a value"},
    {"unknown output format", {"in.png", "-o", "out.pcx"}, 2, "out.pcx: unknown extension"},
    {"alpha into JPEG", {"in.png", "--alpha", "-o", "out.jpg"}, 2, "JPEG files hold no alpha"},
    {"histogram without a histogram step",
     {"in.png", "InvertXKV", "--histogram", "h.csv"},
     2,
     "--histogram: no step fills histogram blocks"},
    {"no input", {}, 2, "run needs an input file"},
    {"missing input",
     {"missing.png", "InvertXKV", "-o", "out.png"},
     1,
     "cannot read missing.png: No such file or directory"},
    {"truncated PNG",
     {"cut.png", "InvertXKV", "-o", "out.png"},
     1,
     "cut.png: damaged or truncated PNG"},
    {"truncated JPEG",
     {"cut.jpg", "InvertXKV", "-o", "out.png"},
     1,
     "cut.jpg: damaged or truncated JPEG"},
    {"truncated BMP",
     {"cut.bmp", "InvertXKV", "-o", "out.png"},
     1,
     "cut.bmp: damaged or truncated BMP"},
    {"CRC error in an ancillary PNG chunk",
     {"crc.png", "-o", "out.png"},
     1,
     "crc.png: damaged or truncated PNG (tEXt: CRC error)"},
    {"PNG without its end chunk", {"noend.png", "-o", "out.png"}, 1, "noend.png: damaged"},
    {"PNG with surplus compressed data",
     {"surplus.png", "-o", "out.png"},
     1,
     "surplus.png: damaged or truncated PNG (IDAT: Extra compressed data)"},
    {"JPEG data ending before its end marker",
     {"closed.jpg", "-o", "out.png"},
     1,
     "closed.jpg: damaged or truncated JPEG (Corrupt JPEG data"},
    {"JPEG with bytes before its end marker",
     {"extra.jpg", "-o", "out.png"},
     1,
     "extra.jpg: damaged or truncated JPEG (Corrupt JPEG data"},
    {"BMP pixel data cut off",
     {"gap.bmp", "-o", "out.png"},
     1,
     "gap.bmp: damaged or truncated BMP"},
    {"memory block file too large",
     {"in.png", "FakeTableXKV(huge.bin)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "cannot read huge.bin: larger than 1 GiB, the most that a memory block argument holds"},
    {"empty memory block file",
     {"in.png", "FakeTableXKV(empty.bin)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "FakeTableXKV gave nil (no picture)"},
    {"binary picture string too large by its header",
     {"huge.ppic", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "huge.ppic: 100000 x 100000 pixels is more than the limit of 100000000"},
    {"not an image",
     {"notes.txt", "InvertXKV", "-o", "out.png"},
     1,
     "notes.txt: not a PNG, JPEG, BMP, TIFF, WebP, GIF, PNM, PAM, ICO, TGA or binary picture "
     "string (.ppic) file"},
    {"picture argument not an image",
     {"in.png", "FakeOverlayXKV(notes.txt)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "notes.txt: not a PNG"},
    {"picture too large",
     {"in.png", "InvertXKV", "-o", "out.png", "--max-pixels", "50"},
     1,
     "in.png: 9 x 6 pixels is more than the limit of 50 (see --max-pixels)"},
    {"bad binary picture string",
     {"bad.ppic", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "bad.ppic: not a valid binary picture string"},
    {"nil picture result",
     {"in.png", "FakeBlendXKV(@, small.png, 0.5)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "FakeBlendXKV gave nil (no picture)"},
    {"damaged mask file",
     {"in.png", "InvertXKV", "InvertXKV", "-o", "out.png", "--mask", "cut.png"},
     1,
     "cut.png: damaged"},
    {"no mask to save",
     {"in.png", "InvertXKV", "-o", "out.png", "--save-mask", "m.png"},
     1,
     "--save-mask: the final picture has no host mask"},
    {"folder missing",
     {"in.png", "InvertXKV", "-o", "nowhere/out.png"},
     1,
     "cannot write nowhere/out.png: No such file or directory"},
    {"histogram after the output cannot be written",
     {"in.png", "CountColorsXKV(nil, nil, nil, 0)", "-o", "out.png", "--histogram",
      "nowhere/h.csv"},
     1,
     "cannot write nowhere/h.csv: No such file or directory"},
    {"mask after the output cannot be written",
     {"in.png", "--mask", "in.png", "-o", "out.png", "--save-mask", "nowhere/m.png"},
     1,
     "cannot write nowhere/m.png: No such file or directory"},
    {"plugin missing", {"in.png", "-o", "out.png", "--plugin", "nosuch.so"}, 1, "no plugin at"},
    // Options that would change nothing: a setting that the output's format
    // (or its mode) does not take, and an output option without the output.
    {"quality for PNG",
     {"in.png", "-o", "out.png", "--quality", "80"},
     2,
     "--quality does not apply to PNG files (they take --compression)"},
    {"compression for JPEG",
     {"in.png", "-o", "out.jpg", "--compression", "9"},
     2,
     "--compression does not apply to JPEG files (they take --quality)"},
    {"lossless for PNG", {"in.png", "-o", "out.png", "--lossless"}, 2, "--lossless does not apply"},
    {"quality for BMP on standard output",
     {"in.png", "-o", "-", "--format", "bmp", "--quality", "80"},
     2,
     "--quality does not apply to BMP files (they take no settings)"},
    {"quality for lossless WebP",
     {"in.png", "-o", "out.webp", "--lossless", "--quality", "80"},
     2,
     "--quality does not apply to lossless WebP files"},
    {"compression for lossy WebP",
     {"in.png", "-o", "out.webp", "--compression", "9"},
     2,
     "--compression does not apply to lossy WebP files (they take --quality; --compression goes "
     "with --lossless)"},
    {"no alpha for JPEG",
     {"in.png", "-o", "out.jpg", "--no-alpha"},
     2,
     "--no-alpha: JPEG files hold no alpha"},
    {"quality for a PNG mask",
     {"in.png", "--mask", "in.png", "--save-mask", "m.png", "--quality", "80"},
     2,
     "--quality does not apply to PNG files"},
    {"quality without output",
     {"in.png", "CountColorXKV(&c000000)", "--quality", "80"},
     2,
     "--quality needs an output file (-o or --save-mask)"},
    {"strip without output",
     {"in.png", "CountColorXKV(&c000000)", "--strip"},
     2,
     "--strip needs an output file (-o)"},
    {"alpha for the mask alone",
     {"in.png", "--mask", "in.png", "--save-mask", "m.png", "--no-alpha"},
     2,
     "--no-alpha needs an output file (-o)"},
    {"format of a named output",
     {"in.png", "-o", "out.png", "--format", "jpeg"},
     2,
     "--format is for -o -: out.png is written in the format of its extension"},
    {"histogram scale of a table",
     {"in.png", "CountColorsXKV(nil, nil, nil, 0)", "--histogram", "h.csv", "--histogram-scale",
      "log"},
     2,
     "--histogram-scale is for a chart"},
};

class RunErrors : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

// Writes the whole set of inputs whichever row is run, records the folder's listing, runs the tool
// and compares. An input for a new row has to be written before the listing is taken, or it will
// count as a file left behind.
TEST_P(RunErrors, NameTheProblemAndLeaveNoFile) {
  const ErrorCase& c = GetParam();
  const Image in = Pattern(9, 6);
  WritePng("in.png", in);
  WritePng("small.png", Pattern(4, 4));
  const std::string png = xkvcli::EncodePng(in, false), bmp = xkvcli::EncodeBmp(in, false),
                    jpg = xkvcli::EncodeJpeg(in, 90);
  // The IEND chunk takes up the last 12 bytes, so removing 40 also cuts into the chunk before it.
  Write("cut.png", png.substr(0, png.size() - 40));
  Write("cut.bmp", bmp.substr(0, bmp.size() - 20));
  Write("cut.jpg", jpg.substr(0, jpg.size() / 2));
  Write("notes.txt", "just some text\n");
  // Four letters and five words, high byte first, make a 24-byte header: 999 is 0x3E7 and becomes
  // 00 00 03 E7. The first word is 999 here and 0 in huge.ppic below; the second and third are the
  // picture's dimensions, here a plausible 2 x 2.
  std::string ppic = "PPIC";
  for (std::uint32_t word : {999u, 2u, 2u, 32u, 40u})
    for (int shift : {24, 16, 8, 0}) ppic += static_cast<char>((word >> shift) & 0xFF);
  Write("bad.ppic", ppic + std::string(28, '\0'));
  // WriteDamagedFiles is a free function, so it reaches the fixture's Write through this lambda.
  WriteDamagedFiles(in,
                    [&](const std::string& name, const std::string& bytes) { Write(name, bytes); });
  // Sparse files just over 1 GiB; the one a header that says 10^10 pixels.
  Write("empty.bin", "");
  // resize_file needs an existing file, hence the empty write first. The new size is 2^30 + 1
  // bytes, one more than the 1 GiB that the error message allows.
  Write("huge.bin", "");
  fs::resize_file(dir / "huge.bin", (std::uintmax_t{1} << 30) + 1);
  ppic = "PPIC";
  // 100000 x 100000 pixels is a hundred times the limit of 100000000 that the expected message
  // quotes. The file is also over 1 GiB, so the row checks that the header's dimensions are what
  // gets reported.
  for (std::uint32_t word : {0u, 100000u, 100000u, 32u, 40u}) ppic += BE32Bytes(word);
  Write("huge.ppic", ppic);
  fs::resize_file(dir / "huge.ppic", (std::uintmax_t{1} << 30) + 1);
  // An existing output makes damage visible: a command that opened or truncated the file before
  // failing would change these bytes.
  Write("out.png", "the old output");
  // Taken after the last input and the old output are in place, so any extra name afterwards, a
  // temporary one included, comes from the tool.
  const std::vector<std::string> before = Files();

  std::vector<std::string> args = {"run"};
  // The placeholder is replaced when it is the entire argument; inside a longer argument it would
  // be passed on as it is.
  for (const std::string& a : c.args) args.push_back(a == "FAKE" ? FakePlugin() : a);
  const ToolResult r = Tool(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The first newline must also be the last character, which means exactly one line. Empty output
  // would satisfy this as well, because both sides wrap to npos; the checks of the message and the
  // prefix rule that out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix.
  EXPECT_EQ(r.err.rfind("xkvpic: ", 0), 0u) << r.err;
  // The listing holds names, not contents, which is why the old output's bytes are compared
  // separately.
  EXPECT_EQ(Files(), before) << "a file was made or left behind";
  EXPECT_EQ(ReadBytes(dir / "out.png"), "the old output");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunErrors, ::testing::ValuesIn(kErrors), ByName());

using Errors = CliTest;

// This cannot be a row of kErrors: the line begins with the exception's name where RunErrors
// demands the tool's own prefix. The whole text is compared, including the final newline.
TEST_F(Errors, HostExceptionPrintsAsTheHostNamesIt) {
  WritePng("in.png", Pattern(9, 6));
  const ToolResult r =
      Tool({"run", "in.png", "FakeOverlayXKV(nil)", "-o", "out.png", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NilObjectException: the other picture is nil.\n");
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// A picture that fits --max-pixels but not in memory: the allocation fails
// and the tool says so in one line naming the file.
TEST_F(Errors, PictureLargerThanMemoryIsOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a very large range of virtual addresses for its shadow memory, which
  // the 2 GiB limit below would refuse. GTEST_SKIP returns from the test at once.
  GTEST_SKIP() << "AddressSanitizer cannot run in a limited address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The same skip for compilers that report the sanitizer through __has_feature. That check sits
  // in a nested #if because a preprocessor without __has_feature could not parse the call, even
  // behind a defined() test on the same line.
  GTEST_SKIP() << "AddressSanitizer cannot run in a limited address space";
#endif
#endif
  // 30000 x 30000 pixels: 3.6 GB of pixels, in a 2 GiB address space.
  const PngParts small = Parts(xkvcli::EncodePng(Pattern(9, 6), false));
  // Thirteen bytes of IHDR: width, height, then bit depth 8, colour type 2 (RGB) and three zeros,
  // whose nulls require the explicit length 5. The image data still belongs to a 9 x 6 picture, so
  // the expected message depends on memory being requested before the shortage of data is noticed.
  const std::string png =
      "\x89PNG\r\n\x1a\n" +
      Chunk("IHDR", BE32Bytes(30000) + BE32Bytes(30000) + std::string("\x08\x02\x00\x00\x00", 5)) +
      Chunk("IDAT", small.idat) + small.end;
  Write("big.png", png);
  std::string jpg = xkvcli::EncodeJpeg(Pattern(9, 6), 90);
  // FF C0 introduces a baseline frame header. A progressive file would use another marker, and the
  // assertion below stops the test before an invalid offset is used.
  const std::size_t frame = jpg.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  // The dimensions follow the marker (2 bytes), the segment length (2) and the sample precision
  // (1), hence offset 5. 0x7530 is 30000.
  jpg.replace(frame + 5, 4, "\x75\x30\x75\x30");  // height, width
  Write("big.jpg", jpg);
  // A BMP is written from the bottom up, so the picture is read whole.
  for (const char* name : {"big.png", "big.jpg"}) {
    // The picture has 900 million pixels. The raised limit of 1000 million lets it past the pixel
    // check, so the address-space limit is what stops it.
    const ToolResult r = Tool({"run", name, "-o", "out.bmp", "--max-pixels", "1000000000"}, "",
                              std::uint64_t{2} << 30);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("xkvpic: out of memory reading ") + name + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "out.bmp"));
}

// Interrupted while an output is being written: the temporary file goes,
// the files of the outputs' names stay as they were, and the tool dies of
// the signal. Standard output is a pipe that nobody reads, so the tool
// waits in its write with the mask's temporary file in place.
TEST_F(Errors, InterruptedWriteLeavesNoTemporaryFile) {
  // At three bytes a pixel the BMP has 180000 bytes of pixels, more than the 64 KiB a Linux pipe
  // holds by default. A picture small enough to fit would let the tool finish without waiting.
  WritePng("in.png", Pattern(300, 200));
  for (int sig : {SIGINT, SIGTERM}) {
    // Written again for each signal, so the second round does not depend on how the first one left
    // the file.
    Write("m.png", "the old mask");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Standard error goes to a file, which is why err.txt is in the listing expected below.
    const int err = open(Path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = Start(
        {"run", "in.png", "--mask", "in.png", "-o", "-", "--format", "bmp", "--save-mask", "m.png"},
        out[1], err);
    // The tool has its own copy of the write end. The read end stays open here, unread: without a
    // reader the tool's write would fail instead of waiting.
    close(out[1]);
    close(err);
    auto temporary = [&] {
      for (const std::string& f : Files())
        if (f.find(".xkvpic-") != std::string::npos) return true;
      return false;
    };
    // Polling ends as soon as the temporary file appears. The ten seconds bound the wait if it
    // never does, and a steady clock is not affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!temporary() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An EXPECT, not an ASSERT: after a failure the test must still go on to kill the tool and
    // wait for it, or the process would be left running.
    EXPECT_TRUE(temporary()) << "no temporary file while standard output waits";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed after the tool has ended. Closing it earlier could end the tool with SIGPIPE in place
    // of the signal under test.
    close(out[0]);
    // The process must have been ended by the signal itself; an ordinary exit with a nonzero
    // status does not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(Files(), (std::vector<std::string>{"err.txt", "in.png", "m.png"}));
    EXPECT_EQ(ReadBytes(dir / "m.png"), "the old mask");
  }
}

// In batch the outputs' formats follow the inputs (or --format): an option
// that none of them takes is refused before any file is written; one that
// some take goes to those.
TEST_F(Errors, BatchRefusesWhatNoOutputTakes) {
  WritePng("a.png", Pattern(9, 6));
  Write("b.bmp", xkvcli::EncodeBmp(Pattern(9, 6), false));
  Write("c.jpg", xkvcli::EncodeJpeg(Pattern(9, 6), 90));
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the one line on standard error; empty: done
  };
  // The first three rows name options that no output of theirs can take. In the last, the PNG has
  // no use for --quality but the JPEG does, so the batch goes ahead. The options stand before the
  // -- and the inputs after it.
  for (const Case& c : std::vector<Case>{
           {{"--quality", "80", "--", "a.png", "b.bmp"},
            "xkvpic: --quality applies to none of the outputs' formats (PNG and BMP)\n"},
           {{"--format", "bmp", "--compression", "9", "--", "a.png"},
            "xkvpic: --compression does not apply to BMP files (they take no settings)\n"},
           {{"--alpha", "--", "c.jpg"}, "xkvpic: --alpha: JPEG files hold no alpha\n"},
           {{"--quality", "80", "--", "a.png", "c.jpg"}, ""}}) {
    std::vector<std::string> args = {"batch", "InvertXKV", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // Clears what an earlier row wrote, so that neither the check for c.jpg nor the one for an
    // empty folder sees old files. Removing a folder that does not exist is not an error.
    fs::remove_all(dir / "out");
    const ToolResult r = Tool(args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(dir / "out" / "c.jpg"));
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, c.message);
      // The tool may create the folder before refusing, as long as it puts nothing in it. The
      // existence test comes first because is_empty throws for a missing path.
      EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    }
  }
}

TEST_F(Errors, CommandsOtherThanRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 marks a mistake in the command line and 1 a failure while carrying it out: gallery
  // with two pictures gets 2, while gallery with one unreadable picture gets 1.
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"help", "NoSuchXKV"}, 2, "unknown method NoSuchXKV"},
      {{"help"}, 2, "help takes one method, class or command name"},
      {{"list", "-o", "x"}, 2, "unknown option -o for list"},
      {{"gallery", "a.png", "b.png"}, 2, "gallery takes at most one input picture"},
      {{"gallery", "missing.png", "-o", "g"}, 1, "cannot read missing.png"},
      {{"list", "--max-pixels", "lots"}, 2, "--max-pixels needs a whole number"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // No case writes an input, so a single check after the loop covers all of them; the failed
  // gallery run must not leave its output folder g behind either.
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace xkvclitest
