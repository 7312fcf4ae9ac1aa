// xkvpic: the plugin's methods on image files, through the substitute host,
// loaded exactly as REALbasic loads the plugin (by its one export).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/version.h"
#include "cli/batch.h"
#include "cli/cli_error.h"
#include "cli/files.h"
#include "cli/gallery.h"
#include "cli/histogram.h"
#include "cli/method_notes.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "cli/progress.h"
#if !defined(_WIN32)
#include "cli/manpage.h"
#include "cli/readme.h"
#endif
#include "cli/resolve.h"
#include "cli/session.h"
#include "cli/step.h"
#include "cli/suggest.h"
#include "host/host.h"
#include "platform/host_loader.h"

using namespace xkvcli;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;

namespace {

// Main prints this for --help and also hands it to ManPageCommand. The literal is closed near its
// end so that XKV_PLUGIN_FROM_PROGRAM can be joined in by the compiler, which works only while
// that macro is itself a string literal.
const char* const kHelp = R"(xkvpic: the xkvpic picture plugin's methods on image files.

Usage:
  xkvpic list                         the catalogue that the plugin registers
  xkvpic help METHOD                  a method's or class's declarations and what it does
  xkvpic run INPUT STEP... [-o OUTPUT] [options]
  xkvpic batch STEP... -o FOLDER [-j N] [options] -- INPUT...
                                      the steps on every INPUT, into FOLDER/STEM.EXT
  xkvpic gallery [INPUT] [-o FOLDER]  every operation on a test chart (or INPUT): PNGs and
                                      an index.html contact sheet
  xkvpic serve [--port N] [--open]    a playground on http://127.0.0.1:N/ (8080, or the
                                      next free port): every method on your picture, with
                                      the REALbasic code and the xkvpic run command
  xkvpic readme-methods [--check FILE | --update FILE]
                                      the README's method reference, checked or rewritten
  xkvpic --version                    the tool's and the plugin's versions, the plugin's path
  xkvpic --help

A STEP is a REALbasic call on the current picture (quote each one for the shell):
  'ChangeContrastXKV(0.5)'  'InvertXKV(10, 10, 100, 100)'  'ScrollXKV(3, -2, true, false)'
  'ReplaceColorXKV(&c102030, &cFFFFFF)'  'ReplaceRedChannelXKV(other.png)'
  'CombinePicturesXKV(@, b.png, g.png)'  'CountColorsXKV(nil, nil, nil, 0)'
  'EmbeddedMaskXKV(false)=mask.png'  'PaintDesktopXKV'
  'PictureSepiaXKV(SepiaRed=40, MinX=2)'  'PictureLut3DXKV(cube=look.cube)'
Values: integers (12, -3, &hFF, &b101), numbers (0.5, 1e-3), true and false, colours
  &cRRGGBB, nil and "text" (write "" for a quote inside). A picture argument is @ (the
  current picture) or the path of an image file; a memory block argument is the path of a
  file whose bytes fill the block; a string argument is "text" or the path of a file whose
  bytes make the string. Overloads are chosen by the number of arguments; byref arguments
  are written like the others. A picture result becomes the current picture; any other
  result prints as Name: value, and a method without a result prints its byref values.
  Class steps set properties (and Table(r, g, b, x)=value; cube=FILE.cube and table=FILE
  fill the whole table), set SourcePicture to the current picture, call Run and take
  DestinationPicture. Name(args)=value assigns to an assignable method.

Files: PNG, JPEG, BMP (also run-length compressed), TIFF, WebP, GIF (read: the first
  frame), and .ppic binary picture strings (through the plugin's own
  BinaryStringtoPictureXKV and PicturetoBinaryStringXKV). Inputs are recognised by their
  content, outputs by their extension; - is standard input or output. A picture is turned
  upright by its EXIF orientation; its alpha, ICC profile and (into JPEG) EXIF go to the
  output.
  A raw table (table=FILE) is 16x16x16x3 or 18x18x18x3 little-endian doubles, r slowest,
  then g, then b, then the component, on the 0 to 255 scale.

Options of run:
  -o, --output FILE    write the final picture (without -o only results are printed)
  --format NAME        png, jpeg, bmp, tiff, webp or ppic: the format of -o - (default png)
  --quality N          JPEG and WebP quality, 1 to 100 (default 90)
  --lossless           lossless WebP
  --compression N      PNG and TIFF: zlib level 0 to 9; lossless WebP: effort 0 to 9
                       (default 2: fast)
  --alpha              write each pixel's fourth byte as the output's alpha; without it an
                       output of the input's size gets the input's alpha; RGBA input keeps
                       its alpha in the fourth byte either way
  --no-alpha           write no alpha
  --no-autorotate      keep the stored orientation of pictures with an EXIF orientation
  --strip              write no ICC profile and no EXIF
  --depth 24|32        depth of the pictures read from files (default 32)
  --mask FILE          give the input picture a host mask read from FILE
  --save-mask FILE     write the final picture's host mask
  --histogram FILE     write the histogram blocks of the last step that filled them
                       (CountColorsXKV): FILE.csv as a table, FILE.png or FILE.svg
                       as a chart
  --histogram-scale S  the chart's counts on a linear (default) or log scale
  --raw                pass a picture file's bytes where a memory block or string goes
                       (refused otherwise: a PNG's bytes are not a table)
  --quiet              no progress line (shown on a terminal for work of over a second)
Options of batch: --format, --quality, --compression, --lossless, --alpha, --no-alpha,
  --strip, --no-autorotate, --depth, --mask, --raw and --quiet as for run, and
  -o FOLDER            where the outputs go (made if missing): FOLDER/STEM.EXT, in the
                       input's format (PNG for others), or in the format of --format
  -j, --jobs N         worker processes (default: one for each processor)
  An input is never overwritten; a file that fails does not stop the others. The summary
  (done, failed, and why each failed) goes to standard error; exit status 1 if any failed.
Options of serve:
  --port N             the first port tried (default 8080; 0: any free port)
  --open               start the browser on the page
  The page's pictures and files stay in memory (uploads of at most 50 MB); the server
  reads and writes no file that the page names. Ctrl-C stops it.
Options of every command:
  --plugin PATH        the plugin library (default: libxkvpic.so beside this program,
                       else in )" XKV_PLUGIN_FROM_PROGRAM R"(/ from this program's folder)
  --max-pixels N       refuse pictures of more pixels than N (default 100000000)

-- ends the options; an option given twice is an error.
Exit status: 0 done; 1 failed, with one line on standard error saying why; 2 the command
line is wrong. A host exception prints as NilObjectException: message.
)";

// The plugin beside the program (as in the build tree), else where the
// installed layout puts it relative to the program (XKV_PLUGIN_FROM_PROGRAM).
std::string PluginPath(const Options& o) {
  namespace fs = std::filesystem;
  // A path from --plugin wins over the search below and is made absolute against the current
  // folder: in /w, "a/../p.so" becomes /w/p.so. The normalising works on the text alone and does
  // not follow symbolic links.
  if (!o.plugin.empty()) return fs::absolute(o.plugin).lexically_normal().string();
  const fs::path dir = xkv::platform::ProgramDirectory();
  const fs::path beside = dir / xkv::platform::PluginFileName();
  if (fs::exists(beside)) return beside.lexically_normal().string();
  // This path is returned even when no file is there. LoadHost, Version and Serve each test that
  // it exists and put it in their error, so a new caller has to do the same.
  return (dir / XKV_PLUGIN_FROM_PROGRAM / xkv::platform::PluginFileName())
      .lexically_normal()
      .string();
}

std::unique_ptr<xkvhost::Host> LoadHost(const Options& o) {
  xkvhost::HostOptions ho;
  ho.pluginPath = PluginPath(o);
  // Tested before the host is built, so that a missing plugin is reported with the path that was
  // looked for.
  if (!std::filesystem::exists(ho.pluginPath)) Failure("no plugin at " + ho.pluginPath);
  try {
    return std::make_unique<xkvhost::Host>(ho);
  } catch (const std::exception& e) {
    // Whatever standard exception the host raises while it loads leaves as a Failure with the same
    // text, so callers deal with one kind of error.
    Failure(e.what());
  }
}

// The format of --format NAME; none when NAME is empty.
std::optional<Format> NamedFormat(const std::string& named) {
  // An empty name means that --format was not given. A name that is known but can only be read
  // passes this function, so callers that write must also ask Writes.
  if (named.empty()) return std::nullopt;
  const std::optional<Format> f = FormatOfName(named);
  if (!f) UsageError("--format is " + WritableNames() + ", not \"" + named + "\"");
  return f;
}

// Chooses the format for one output, or ends in a usage error that names the option and path. The
// --format name counts only when the path is "-"; otherwise the extension decides, so "-o a.jpg"
// with --format png gives JPEG. On return the format is in the table and has a writer, which Run
// relies on.
Format OutputFormat(const std::string& option, const std::string& path, const std::string& named) {
  std::optional<Format> f;
  if (!named.empty() && path == "-") {
    f = NamedFormat(named);
  } else if (path == "-") {
    f = Format::Png;
  } else {
    f = FormatOfPath(path);
    // Asked only when the extension matched no format of this build, to tell a format that was
    // left out from an extension that means nothing.
    const std::string leftOut = f ? std::string() : LeftOutFormatOfPath(path);
    if (!leftOut.empty())
      UsageError(option + " " + path + ": " + leftOut +
                 " files are not supported by this build of xkvpic (use " + WritableExtensions() +
                 ")");
    if (!f)
      UsageError(option + " " + path + ": unknown extension (use " + WritableExtensions() + ")");
  }
  // A format can have an enum value and a name without an entry in this build's table, in which
  // case Find gives null. This must come before callers use the result of Find.
  if (!Find(*f))
    UsageError(option + " " + path + ": " + FormatName(*f) +
               " files are not supported by this build of xkvpic (use --format " + WritableNames() +
               ")");
  // Catches formats that have a reader but no writer, such as GIF, which the help lists for
  // reading only.
  if (!Writes(*f))
    UsageError(option + " " + path + ": " + FormatName(*f) + " files are read, not written (use " +
               WritableExtensions() + ")");
  return *f;
}

// The version that the plugin file carries, read from its bytes without
// running any of its code: "unknown" when it carries none.
std::string PluginVersion(const std::string& path) {
  // The whole file is loaded and the first occurrence of the marker counts. Changing the marker
  // here without changing the text in the plugin would turn the answer into "unknown".
  const std::string bytes = ReadFileBytes(path);
  const std::string marker = "xkvpic plugin version ";
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos) return "unknown";
  std::string version;
  // The version ends at the first byte that is not a letter, digit, dot, hyphen or plus, or after
  // 40 characters, so the binary data that follows is not printed. For example, "2.0+x" followed
  // by a zero byte gives "2.0+x".
  for (std::size_t i = at + marker.size(); i < bytes.size() && version.size() < 40; ++i) {
    const char c = bytes[i];
    // The cast is needed because isalnum is undefined for negative values, which plain char can
    // hold for bytes from 128 up.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') break;
    version += c;
  }
  return version.empty() ? "unknown" : version;
}

int Version(const Options& o) {
  // Written and flushed before the plugin is looked for, so the tool's own version appears even
  // when the plugin is missing.
  std::cout << "xkvpic " << XKV_VERSION << std::endl;
  const std::string path = PluginPath(o);
  if (!std::filesystem::exists(path)) Failure("no plugin at " + path);
  std::cout << "plugin " << PluginVersion(path) << " (" << path << ")\n";
  return 0;
}

// How -o OUTPUT (and each batch output) is written: its alpha, metadata and
// encoder settings.
OutputChoice ChoiceOf(const Options& o) {
  OutputChoice choice;
  // With both switches set --alpha would win here, so Run and Batch reject that pair themselves.
  // With neither, the choice falls to the input's alpha.
  choice.alpha = o.alpha ? AlphaOut::Picture : o.noAlpha ? AlphaOut::None : AlphaOut::Input;
  choice.strip = o.strip;
  choice.write.quality = o.quality;
  choice.write.compression = o.compression;
  choice.write.lossless = o.lossless;
  return choice;
}

// Works in four stages: check the command line, load the plugin and prepare the steps, run them,
// then write the outputs together. Mistakes that can be found without the plugin are reported
// before it is loaded.
int Run(const Options& o) {
  if (o.positional.empty())
    UsageError("run needs an input file: xkvpic run INPUT STEP... -o OUTPUT");
  const std::string& input = o.positional[0];
  Format outFormat = Format::Png, maskFormat = Format::Png;
  // The result is dropped on purpose: the call is there to reject an unknown --format name even
  // when OutputFormat would ignore it, as it does for an output that is not "-".
  NamedFormat(o.format);
  if (o.outputSet) outFormat = OutputFormat("-o", o.output, o.format);
  if (o.alpha) {
    if (!o.outputSet) UsageError("--alpha needs an output file (-o)");
    if (o.noAlpha) UsageError("--alpha and --no-alpha contradict each other");
    // Find cannot give null here: the test above ensures that an output was named, and
    // OutputFormat has already refused formats that are not in the table.
    if (!Find(outFormat)->alpha)
      UsageError(std::string("--alpha: ") + FormatName(outFormat) + " files hold no alpha");
  }
  // The empty name keeps --format from applying to the mask, so a mask sent to "-" is PNG.
  if (!o.saveMask.empty()) maskFormat = OutputFormat("--save-mask", o.saveMask, "");
  if (!o.histogram.empty()) CheckHistogramPath(o.histogram);
  const std::vector<Step> steps =
      ParseSteps(std::vector<std::string>(o.positional.begin() + 1, o.positional.end()), 1);

  // The session works on this host, so the host is declared first: locals are destroyed in reverse
  // order, and the session goes before it.
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  SessionOptions so;
  so.maxPixels = o.maxPixels, so.depth = o.depth, so.raw = o.raw, so.autorotate = !o.noAutorotate;
  Session session(*host, so);
  std::vector<PreparedStep> prepared;
  // All steps are matched against the plugin's catalogue before the first one runs, so a mistake
  // in the last step does not surface after the work of the earlier ones.
  for (const Step& s : steps) prepared.push_back(PrepareStep(host->Catalogue(), s));
  if (!o.histogram.empty()) {
    // This check has to wait until here because FillsHistograms needs prepared steps. One such
    // step among them is enough.
    bool any = false;
    for (const PreparedStep& p : prepared) any = any || FillsHistograms(p);
    if (!any)
      UsageError(
          "--histogram: no step fills histogram blocks (such as "
          "CountColorsXKV(nil, nil, nil, 0))");
  }

  Progress progress(ProgressWanted(o.quiet));
  // When the picture itself goes to standard output, result lines go to standard error, since text
  // among the image's bytes would spoil the file.
  std::ostream& out = o.outputSet && o.output == "-" ? std::cerr : std::cout;
  std::vector<Histogram> histograms;  // of the last step that filled them
  bool printed = false;
  session.RunSteps(
      input, o.mask, prepared,
      [&](const PreparedStep& p, const StepResult& result) {
        if (!result.line.empty()) {
          // The progress line is removed first, so that the result does not end up on the same
          // terminal line.
          progress.Clear();
          // Library calls that succeed do not reset errno, so a value left by the step could
          // otherwise be taken for the cause of a failed write.
          errno = 0;
          out << result.line << std::endl;
          // Checked after each line, so that an output that can no longer be written is noticed
          // during the run and not just at its end.
          if (&out == &std::cout) FlushStandardOutput();
          printed = true;
        }
        // The blocks are read right after the step that filled them. Each such step replaces the
        // earlier contents, so with two of them the chart shows the second.
        if (!o.histogram.empty() && FillsHistograms(p))
          histograms = ReadHistograms(*host, p, result);
      },
      [&](const std::string& what) { progress.Work(what); });
  // This is a note and not an error: the run goes on and still returns 0. It appears only when no
  // output of any kind was asked for and no step printed a line.
  if (!o.outputSet && o.saveMask.empty() && o.histogram.empty() && !printed) {
    progress.Clear();
    std::cerr << "xkvpic: nothing was written: no step printed a result and there is no -o "
                 "OUTPUT for the picture"
              << std::endl;
  }

  // Every output is written to a temporary file first; only when all of them
  // are there do they replace the files of their names.
  OutputFiles files;
  if (o.outputSet || !o.saveMask.empty() || !o.histogram.empty())
    progress.Work("writing " + (o.outputSet ? o.output : std::string("the outputs")));
  if (o.outputSet) session.Write(files, o.output, session.Current(), outFormat, ChoiceOf(o));
  if (!o.saveMask.empty()) {
    const xkvhost::Ref mask = host->Mask(session.Current());
    // Failing here, before Commit, means that the -o file prepared above does not replace an
    // existing one either.
    if (!mask)
      Failure(
          "--save-mask: the final picture has no host mask (a picture made by a step starts "
          "without one)");
    files.Add(o.saveMask, session.Encode(mask, maskFormat, false, o.quality));
  }
  if (!o.histogram.empty())
    files.Add(o.histogram, HistogramFile(o.histogram, histograms, o.histogramScale));
  // Has to stay the last step that can fail: an output added after it would not be part of the set
  // that is put in place together.
  files.Commit();
  return 0;
}

int Batch(const Options& o) {
  // beforeDashes is the number of positional arguments that came before "--", and npos when there
  // was no "--". Without it, steps and input files could not be told apart.
  if (o.beforeDashes == std::string::npos)
    UsageError(
        "batch needs -- between the steps and the input files: xkvpic batch STEP... -o "
        "FOLDER -- INPUT...");
  // Equal counts mean that "--" was given with nothing after it.
  if (o.beforeDashes == o.positional.size()) UsageError("batch needs input files after --");
  if (!o.outputSet) UsageError("batch needs an output folder (-o FOLDER)");
  if (o.output == "-") UsageError("batch writes files into a folder (-o FOLDER), not to -");
  BatchOptions b;
  // With two steps and three inputs, beforeDashes is 2 and there are five positionals: 0 and 1
  // become the steps, 2 to 4 the inputs.
  b.steps.assign(o.positional.begin(), o.positional.begin() + o.beforeDashes);
  b.inputs.assign(o.positional.begin() + o.beforeDashes, o.positional.end());
  b.folder = o.output;
  // Stays empty without --format, which leaves the format of each output to follow its input.
  b.format = NamedFormat(o.format);
  // NamedFormat accepts the name of a format that can only be read, so the writer is checked here,
  // once, before work on any input begins.
  if (b.format && !Writes(*b.format))
    UsageError("--format " + o.format + ": " + FormatName(*b.format) +
               " files are read, not written (use " + WritableNames() + ")");
  b.mask = o.mask;
  // Must come before ChoiceOf, which would quietly let --alpha win.
  if (o.alpha && o.noAlpha) UsageError("--alpha and --no-alpha contradict each other");
  b.output = ChoiceOf(o);
  b.autorotate = !o.noAutorotate;
  b.raw = o.raw, b.progress = ProgressWanted(o.quiet);
  b.depth = o.depth, b.jobs = o.jobs, b.maxPixels = o.maxPixels;
  // RunBatch gets a function that loads a host instead of a loaded one, so it decides when and in
  // which process the plugin is loaded. The function refers to o, which lives until RunBatch
  // returns.
  return RunBatch(b, [&] { return LoadHost(o); });
}

int List(const Options& o) {
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  for (const CatalogueEntry& e : host->Catalogue()) std::cout << e.Line() << "\n";
  // Errors that the host noted go to standard error as warnings, so they stay out of a piped
  // catalogue, and the exit status is still 0.
  for (const std::string& e : host->GetBooks().errors)
    std::cerr << "xkvpic: warning: " << e << "\n";
  return 0;
}

// Puts the label before the first line and as many spaces before the others, so that the text
// lines up. With "REALbasic: " (11 characters) and the lines "a" and "b", b follows 13 spaces and
// stands below a. Empty text gives an empty string, without the label.
std::string Indented(const std::string& label, const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  bool first = true;
  while (std::getline(in, line)) {
    out += "  " + (first ? label : std::string(label.size(), ' ')) + line + "\n";
    first = false;
  }
  return out;
}

// Looks the name up in three places and stops at the first that knows it: the classes of the
// catalogue, its other entries, and last the tool's own notes on methods that this plugin does not
// register.
int Help(const Options& o) {
  if (o.positional.size() != 1) UsageError("help takes one method or class name");
  const std::string& name = o.positional[0];
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  for (const CatalogueEntry& e : host->Catalogue()) {
    if (e.kind != EntryKind::Class || !xkv::base::SameText(e.className, name)) continue;
    const MethodNote* note = NoteForLine(e.Line());
    std::cout << e.Line() << "\n"
              << "  " << (note ? note->description : "(no description)") << "\n";
    if (note) std::cout << Indented("REALbasic: ", note->usage);
    for (const CatalogueEntry& m : host->Catalogue()) {
      // Members are found by sharing the class's cls value. The class's own entry shares it too
      // and is skipped, as it was printed above.
      if (m.cls != e.cls || m.kind == EntryKind::Class) continue;
      const MethodNote* mn = NoteForLine(m.Line());
      std::cout << m.Line() << "\n  " << (mn ? mn->description : "(no description)") << "\n";
    }
    // The example is the last item of the note's first tile, or a step made from the catalogue
    // entry when there is no note or it has no tiles. A tile in the notes must not be empty, since
    // back() needs an element.
    const std::string example =
        note && !note->tiles.empty() ? note->tiles[0].back() : DefaultStep(*host, e);
    std::cout << "  xkvpic run in.png '" << example << "' -o out.png\n";
    // Returns at the first class that matches, so a method of the same name would not be shown.
    return 0;
  }
  bool any = false;
  // One name can stand for several entries, because overloads share it, and each is printed with
  // its own note and example.
  for (const CatalogueEntry* e : host->FindByName(name)) {
    // Methods of a class are shown under their class above. A name that matches nothing else
    // leaves any false and goes on to the notes.
    if (e->kind == EntryKind::ClassMethod) continue;
    any = true;
    const MethodNote* note = NoteForLine(e->Line());
    std::cout << e->Line() << "\n  "
              << (note ? note->description : "(no description: the tool has no notes on it)")
              << "\n";
    if (note) std::cout << Indented("REALbasic:  ", note->usage);
    std::string example =
        note && !note->tiles.empty() ? note->tiles[0].back() : DefaultStep(*host, *e);
    std::cout << "  xkvpic run: '" << example << "'\n";
  }
  if (any) return 0;
  // Reached when the plugin registers no such name. A note found here is still printed, marked as
  // not registered, and counts as success; with no note either, it is a usage error that suggests
  // similar step names.
  const std::vector<const MethodNote*> notes = NotesNamed(name);
  if (notes.empty())
    UsageError("unknown method " + Excerpt(name) + " (see xkvpic list)" +
               DidYouMean(name, StepNames(host->Catalogue())));
  for (const MethodNote* n : notes)
    std::cout << n->line << "\n  " << n->description << "\n"
              << Indented("REALbasic:  ", n->usage) << "  (not registered in this plugin)\n";
  return 0;
}

int Gallery(const Options& o) {
  if (o.positional.size() > 1) UsageError("gallery takes at most one input picture");
  // The gallery's pictures are PNG, so a build without that format stops before it loads the
  // plugin. It is a Failure and not a usage error because the command line itself is right.
  if (!Find(Format::Png)) Failure("gallery writes PNG files, which this build of xkvpic does not");
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  GalleryOptions g;
  // Input and folder are set only when given, so that otherwise the defaults in GalleryOptions
  // hold.
  if (!o.positional.empty()) g.input = o.positional[0];
  if (o.outputSet) g.folder = o.output;
  g.maxPixels = o.maxPixels;
  g.pluginLabel = PluginPath(o);
  // Standard error is passed for the messages, which leaves standard output to the returned index,
  // so a script can pick it up.
  const std::string index = RunGallery(*host, g, std::cerr, ProgressWanted(o.quiet));
  std::cout << index << std::endl;
  return 0;
}

#if !defined(_WIN32)
// `xkvpic serve` is a program of its own beside the plugin (xkvpic-serve),
// so that its HTTP library is loaded by it alone; it takes the same options,
// with the plugin's path resolved here.
int Serve(const Options& o) {
  namespace fs = std::filesystem;
  if (!o.positional.empty()) UsageError("serve takes no arguments besides its options");
  const std::string plugin = PluginPath(o);
  // Checked here because execv below replaces this process: after that, a wrong path could only be
  // reported by the other program.
  if (!fs::exists(plugin)) Failure("no plugin at " + plugin);
  const fs::path dir = xkv::platform::ProgramDirectory();
  fs::path program = dir / "xkvpic-serve";
  // Searched for like the plugin, beside this program and then in the installed layout. The second
  // place is not tested; if nothing is there, execv fails and the error names that path.
  if (!fs::exists(program))
    program = (dir / XKV_PLUGIN_FROM_PROGRAM / "xkvpic-serve").lexically_normal();
  // The first entry is the program's own name, as argv expects. Numbers are passed as text, and
  // the plugin's path is already resolved, so the server does not search for it again.
  std::vector<std::string> args = {program.string(),
                                   "--plugin",
                                   plugin,
                                   "--port",
                                   std::to_string(o.port),
                                   "--max-pixels",
                                   std::to_string(o.maxPixels)};
  if (o.open) args.push_back("--open");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not grow or change from here until
  // execv: a reallocation would leave them dangling.
  for (std::string& a : args) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  // Text still in the stream's buffer would be lost when execv replaces the process.
  std::cout.flush();
  // Returns only when it fails, so the line after it needs no test, and errno still holds the
  // reason.
  execv(program.c_str(), argv.data());
  Failure("cannot start " + program.string() + ": " + std::strerror(errno));
}

int ReadmeCommand(const Options& o) {
  if (!o.positional.empty()) UsageError("readme-methods takes no arguments besides its options");
  // --update comes first, so --check is not looked at when both are set. The new text is built
  // completely from the old before the file is replaced, and the plugin is not loaded.
  if (!o.update.empty()) {
    const std::string text = ReadFileBytes(o.update);
    WriteFileAtomically(o.update, UpdateReadme(text, o.update));
    return 0;
  }
  if (o.check.empty()) {
    std::cout << ReadmeMethods();
    return 0;
  }
  // Only the check loads the plugin, because it compares the README with what is really
  // registered; printing and updating do without it.
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  // o.plugin is passed as the user gave it, so it is empty without --plugin, unlike the resolved
  // path that LoadHost uses.
  const std::vector<std::string> problems =
      CheckReadme(*host, ReadFileBytes(o.check), o.check, o.plugin);
  for (const std::string& p : problems) std::cerr << "xkvpic: " << p << "\n";
  if (!problems.empty()) return kExitFailure;
  std::cout << o.check << " documents all " << host->Catalogue().size() << " registered entries\n";
  return 0;
}
#endif

int Main(const std::vector<std::string>& args) {
  // Help is looked for before anything is parsed, so "xkvpic run --help" works although run lacks
  // its input. The search stops at "--", after which an argument such as "-h" may be a file name.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
  }
  if (args.empty()) UsageError("no command (see xkvpic --help)");
  // Parsing starts at index 1, after the command word, and --plugin is the one option accepted
  // here.
  if (args[0] == "--version") return Version(ParseOptions("--version", args, 1, {"--plugin"}));
  const std::string& command = args[0];
  // Asked before the word is known to be a command, so OptionsOf is also given unknown names.
  const std::set<std::string> allowed = OptionsOf(command);
  if (command == "list") return List(ParseOptions(command, args, 1, allowed));
  if (command == "help") return Help(ParseOptions(command, args, 1, allowed));
  if (command == "run") return Run(ParseOptions(command, args, 1, allowed));
  if (command == "batch") return Batch(ParseOptions(command, args, 1, allowed));
  if (command == "gallery") return Gallery(ParseOptions(command, args, 1, allowed));
#if defined(_WIN32)
  // The pages and the README are made and checked by the native build (the
  // check runs the README's examples through a POSIX shell); the server is
  // not ported.
  if (command == "readme-methods" || command == "manpage" || command == "serve")
    Failure(command + " is not in this build of xkvpic (the Windows one)");
#else
  if (command == "serve") return Serve(ParseOptions(command, args, 1, allowed));
  if (command == "readme-methods") return ReadmeCommand(ParseOptions(command, args, 1, allowed));
  // Gets the raw arguments instead of parsed options, and the help text to build on.
  if (command == "manpage") return ManPageCommand(args, kHelp);
#endif
  // The suggestions match the commands in the help text. manpage is accepted above but is in
  // neither, so a new command has to be added in both places.
  UsageError("unknown command " + Excerpt(command) + " (see xkvpic --help)" +
             DidYouMean(command, {"list", "help", "run", "batch", "gallery", "serve",
                                  "readme-methods", "--version", "--help"}));
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps C++ streams and C stdio in step, so that output written through both appears in order.
  // It has to be called before the first output.
  std::ios::sync_with_stdio(true);
  platform::BinaryStandardStreams();
  try {
    // The program's own name is left out, so that args[0] in Main is the command.
    const int status = Main(std::vector<std::string>(argv + 1, argv + argc));
    // Inside the try, so that an error raised while the last output is flushed reaches the
    // handlers below and changes the exit status.
    FlushStandardOutput();
    return status;
  } catch (const CliError& e) {
    // Results printed so far are pushed out before the message, so that they appear ahead of it
    // when both streams go to the same place.
    std::cout.flush();
    // A bare error prints its text without the program's name in front.
    std::cerr << (e.bare ? "" : "xkvpic: ") << e.what() << std::endl;
    // The error carries its own exit status, which is how a wrong command line and a failed run
    // end with different codes.
    return e.status;
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, from which bad_alloc derives;
    // otherwise the library's own wording would be printed instead.
    std::cout.flush();
    std::cerr << "xkvpic: out of memory" << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "xkvpic: " << e.what() << std::endl;
    return kExitFailure;
  }
}
