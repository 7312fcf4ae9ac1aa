// Runs prepared steps on a current picture through the substitute host,
// driven only by the catalogue that the plugin registered: any Picture,
// global or graphics method, assignable method or class, by the types of its
// declaration. Also reads pictures from files and writes them out.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/formats/files.h"
#include "cli/formats/image.h"
#include "cli/session/resolve.h"
#include "host/host.h"

namespace xkvcli {

class ColourTransform;
class PictureTarget;
struct OpenedPicture;

constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;

struct SessionOptions {
  std::string baseFolder;  // relative paths in steps start here (empty: the working folder)
  std::uint64_t maxPixels = kDefaultMaxPixels;
  int depth = 32;  // depth of pictures read from files: 32 or 24
  // Picture files may pass their bytes where a memory block or string goes
  // (otherwise they are refused: a PNG's bytes are not a table).
  bool raw = false;
  bool autorotate = true;  // pictures read from files are turned upright by their EXIF orientation
  // When set, every file that the input or a step names is read through it,
  // by the name as written, instead of from the file system: the bytes, or a
  // CliError for a name it does not hold.
  std::function<std::string(const std::string& name)> readFile = {};
  // Hears each warning about an output, a line without the program's name;
  // when empty, warnings go to standard error as "xkvpic: warning: ...".
  std::function<void(const std::string&)> warn = {};
  // The input's colours through its RGB profile to sRGB as it is read (the
  // outputs then carry no profile); a profile that Little CMS cannot use is
  // kept, with a warning, and the colours as stored.
  bool colourToSrgb = false;
  // The rows of a strip when RunToFile works in strips; 0 for about a
  // megabyte of pixels.
  std::int32_t stripRows = 0;
};

// Which alpha an output gets: the input's (when the final picture has the
// input's size), the final picture's fourth bytes (--alpha), or none.
enum class AlphaOut { Input, Picture, None };

struct OutputChoice {
  AlphaOut alpha = AlphaOut::Input;
  bool strip = false;  // no ICC profile, no EXIF
  WriteOptions write;
  // The settings of `write` that the command line gave (Setting bits).
  unsigned given = 0;
};

// Fails with a usage CliError when a setting that `choice` gives (--quality,
// --compression, --lossless) or its --alpha or --no-alpha applies to none of
// `formats`, the formats of the pictures that it is written to. Formats
// that this build lacks are left out; with none left, nothing is checked.
void CheckOutputChoice(const OutputChoice& choice, const std::vector<Format>& formats);

// What a step hands back.
struct StepResult {
  // What `xkvpic run` prints for it: one "Name: value" line, or nothing.
  std::string line;
  // A method's byref memory blocks as the call left them, in parameter order
  // (ref 0 for nil); `held` keeps them alive as long as the result.
  struct Block {
    std::string param;
    xkvhost::Ref ref = 0;
  };
  std::vector<Block> blocks;
  std::vector<xkvhost::Obj> held;
};

// Whether every pixel's fourth byte is 0 (a picture of 24 bits or fewer has
// none): what --alpha would write as the alpha.
bool FourthBytesAllZero(const xkvhost::Host& host, xkvhost::Ref picture);

// What an output of `format` carries of its input's metadata: an RGB profile,
// and EXIF without its thumbnail into JPEG.
PictureMeta OutputMeta(const PictureMeta& input, Format format);

class Session {
 public:
  Session(xkvhost::Host& host, SessionOptions options);

  // Pictures and files.
  std::string Resolve(const std::string& path) const;
  // The run's input: its alpha, profile and EXIF are kept (InputMeta) for
  // the outputs.
  xkvhost::Obj LoadInput(const std::string& path);
  xkvhost::Obj LoadPicture(const std::string& path);
  const PictureMeta& InputMeta() const { return input_; }
  xkvhost::Obj PictureFromImage(const Image& image, int depth);
  Image ImageOf(xkvhost::Ref picture) const;
  // The picture in a format, with the input's metadata as `choice` says.
  void Write(ByteSink& out, xkvhost::Ref picture, Format format, const OutputChoice& choice);
  // The same into a file of `files`; warns when --alpha makes it fully
  // transparent (fourth bytes that are all 0, as a picture read from a file
  // without alpha has).
  void Write(OutputFiles& files, const std::string& path, xkvhost::Ref picture, Format format,
             const OutputChoice& choice);
  // alpha: the picture's fourth bytes as the alpha; no metadata.
  std::string Encode(xkvhost::Ref picture, Format format, bool alpha, int quality);

  void SetCurrent(xkvhost::Obj picture) { current_ = std::move(picture); }
  xkvhost::Ref Current() const { return current_.get(); }

  // Runs the step on the current picture; failures throw CliError.
  StepResult Execute(const PreparedStep& step);

  // Reads input as the current picture (with the host mask read from
  // maskPath, if not empty), then runs the steps on it, handing each result
  // to `done`. `working` hears what is under way: "reading FILE", "step N ...".
  using Working = std::function<void(const std::string&)>;
  void RunSteps(const std::string& input, const std::string& maskPath,
                const std::vector<PreparedStep>& steps,
                const std::function<void(const PreparedStep&, const StepResult&)>& done,
                const Working& working = {});

  // RunSteps, then the result written to `path` among `files` as Write
  // does. When there is no host mask, every step works pixel by pixel (its notes
  // say so), the input's reader hands its rows in order and the output's
  // writer takes them so, the picture goes through in strips of rows:
  // decoding, the steps (on this thread, in order) and encoding overlap, and
  // only a few strips are in memory. Otherwise the picture goes whole. The
  // output's bytes are the same either way. `beforeWrite` runs before the
  // output is begun (once the input's header has been read).
  enum class Ran { Whole, InStrips };
  using Done = std::function<void(const PreparedStep&, const StepResult&)>;
  Ran RunToFile(const std::string& input, const std::string& maskPath,
                const std::vector<PreparedStep>& steps, OutputFiles& files, const std::string& path,
                Format format, const OutputChoice& choice, const Done& done,
                const Working& working = {}, const std::function<void()>& beforeWrite = {});

 private:
  friend class StripRun;
  xkvhost::Host& host_;
  SessionOptions options_;
  xkvhost::Obj current_;

  PictureMeta input_;

  std::string ReadBytes(const std::string& path) const;
  xkvhost::Obj LoadPictureFrom(const std::string& path, std::string name, PictureMeta* meta);
  // The steps on the current picture, in order; then the current picture
  // written as RunToFile does.
  void RunOnCurrent(const std::vector<PreparedStep>& steps, const Done& done,
                    const Working& working);
  void WriteCurrent(OutputFiles& files, const std::string& path, Format format,
                    const OutputChoice& choice, const Working& working,
                    const std::function<void()>& beforeWrite);
  // Opens a picture file and finds its format; fails, naming it, on one
  // that the tool does not read.
  std::unique_ptr<OpenedPicture> OpenPicture(const std::string& path, std::string name);
  xkvhost::Obj ReadBinaryPicture(OpenedPicture& opened);
  // The picture that a reader filled, in sRGB and upright as the options say.
  xkvhost::Obj FinishRead(PictureTarget& target, const std::string& name, PictureMeta* keep);
  // The input profile's transform to sRGB for pictures of `depth`; null
  // (with a warning when the profile cannot be used) when there is none.
  std::unique_ptr<ColourTransform> SrgbTransform(const PictureMeta& meta, int depth,
                                                 const std::string& name) const;
  void RunTransform(const ColourTransform& transform, xkvhost::Ref picture);
  static bool WarnsIfTransparent(Format format, const OutputChoice& choice);
  void WarnTransparent(const std::string& path) const;
  xkvhost::Obj Upright(xkvhost::Obj picture, PictureMeta& meta);
  void ToSrgb(xkvhost::Ref picture, PictureMeta& meta, const std::string& name);
  xkvhost::Value Materialize(const PreparedArg& arg, std::vector<xkvhost::Obj>& held);
  const xkvhost::CatalogueEntry* FindGlobal(const std::string& name) const;
  void ExecuteClass(const PreparedStep& step);
  // A class step's instance with its settings (and `source` as its source
  // picture, unless 0); and Run on it, giving the destination picture.
  xkvhost::Obj NewFilter(const PreparedStep& step, xkvhost::Ref source);
  xkvhost::Obj RunFilter(const PreparedStep& step, xkvhost::Ref instance);
  [[noreturn]] void GaveNil(const PreparedStep& step, xkvhost::Ref self,
                            const std::vector<xkvhost::Value>& values) const;
  void RefusePictureFile(const PreparedArg& arg, const std::string& bytes) const;
  CallFacts Facts(xkvhost::Ref self, const std::vector<xkvhost::Value>& values) const;
};

// A host exception that a call raised, as the tool's failure.
[[noreturn]] void Raised(const xkvhost::CallResult& r);

// A value as `xkvpic run` prints it.
std::string FormatValue(xkvhost::Host& host, const xkvhost::Value& v);

}  // namespace xkvcli
