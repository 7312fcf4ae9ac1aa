// xkvpic: the plugin's methods on image files, through the substitute host,
// loaded exactly as REALbasic loads the plugin (by its one export).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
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
#include "cli/commands/batch.h"
#include "cli/commands/gallery.h"
#include "cli/commands/options.h"
#include "cli/commands/serve.h"
#include "cli/formats/colour.h"
#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"
#include "cli/platform/platform.h"
#include "cli/platform/progress.h"
#include "cli/session/histogram.h"
#include "cli/session/method_notes.h"
#if !defined(_WIN32)
#include "cli/commands/manpage.h"
#include "cli/commands/readme.h"
#endif
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"
#include "cli/session/suggest.h"
#include "host/host.h"
#include "platform/host_loader.h"

using namespace xkvcli;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;

namespace {

// ------------------------------------------------------------------ help
// The help shows what this build has: its formats, the settings their
// writers take and its commands (the Windows one has no pages to make),
// with steps quoted for its shell.

#if defined(_WIN32)
constexpr char kQuote = '"';  // cmd.exe knows no single quotes
#else
// POSIX shells take what stands between single quotes literally, so the &, the parentheses and the
// spaces of a step such as ReplaceColorXKV(&c102030, &cFFFFFF) reach the program as one argument.
constexpr char kQuote = '\'';
#endif

// The step goes in as it is, with no escaping, so it must not hold kQuote itself.
std::string Quoted(const std::string& step) { return kQuote + step + kQuote; }

// A writer of this build follows the setting.
bool BuildTakes(unsigned setting) {
  // Both modes of a format count, so a setting that matters in its lossless mode alone is enough;
  // a format that is read but not written never counts.
  for (const FormatInfo& f : Formats())
    if (f.write && ((f.settings | f.losslessSettings) & setting)) return true;
  return false;
}

// "JPEG and lossy WebP": the written formats that follow the setting; with
// `lossless`, only formats of two modes, in their lossless one.
std::string FormatsTaking(unsigned setting, bool lossless) {
  // The names keep the order of Formats(), so the help lists them the same way everywhere.
  std::vector<std::string> names;
  for (const FormatInfo& f : Formats()) {
    // A format has two modes exactly when its ordinary settings include the lossless switch.
    const bool modes = (f.settings & kLosslessSetting) != 0;
    if (!f.write || (lossless && !modes)) continue;
    // The switch itself is added to the lossless settings, so asking for kLosslessSetting with
    // `lossless` lists every written two-mode format, even where losslessSettings does not name
    // it.
    const unsigned takes = lossless ? f.losslessSettings | kLosslessSetting : f.settings;
    if (takes & setting)
      names.push_back(std::string(modes ? (lossless ? "lossless " : "lossy ") : "") + f.name);
  }
  // Joins the names as prose: two give "A and B", three give "A, B and C", and none give an empty
  // string, which RunHelp tests for.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// The build reads formats that carry an EXIF orientation and an ICC profile.
bool BuildHasMetadata() {
  // One of the four is enough. Find asks whether the build has the format at all, since
  // orientation and profile matter on reading, whatever can be written.
  return Find(Format::Jpeg) || Find(Format::Png) || Find(Format::Tiff) || Find(Format::Webp);
}

bool BuildHasGallery() { return Writes(Format::Png) && Find(Format::Png); }

// The text's words in lines of at most 92 characters, the first after
// `first`, the others after `rest`.
std::string Wrapped(const std::string& first, const std::string& rest, const std::string& text) {
  // Reading word by word drops the text's own line breaks and runs of spaces, so callers may pass
  // text that was wrapped before, as Rewrapped does.
  std::istringstream words(text);
  std::string word, out, line = first;
  bool empty = true;
  while (words >> word) {
    // The 1 is the space before the word. A line without a word yet is never broken, so a word
    // longer than the limit stands on a line of its own instead of leaving an empty line before
    // it. After a 23-column prefix, 69 characters of text fit.
    if (!empty && line.size() + 1 + word.size() > 92) {
      out += line + "\n";
      line = rest, empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  // The last line is always written, so the result ends in a newline, and an empty text still
  // gives `first` on a line.
  return out + line + "\n";
}

// An option's line: its name, then what it does from the 24th column on.
std::string Row(const std::string& tag, const std::string& text) {
  // The two-space indent counts towards the 23 columns. A tag of 20 characters makes 22 and gets
  // one space, so its text starts at the 24th column. "--colour-convert srgb" has 21, fills all 23
  // and still gets a space, so its first line starts one column later while the lines after it
  // stay aligned.
  std::string head = "  " + tag;
  head += head.size() < 23 ? std::string(23 - head.size(), ' ') : std::string(" ");
  return Wrapped(head, std::string(23, ' '), text);
}

// Without `option, ` in a list of options (those this build has no use for).
std::string WithoutListed(std::string text, const std::string& option) {
  // An option is found only with a comma and a space right after it, so one at a line's end or at
  // the end of the list would stay. Each erasure shortens the text, and the search starts again
  // from its beginning until nothing is left to find.
  for (std::size_t at; (at = text.find(option + ", ")) != std::string::npos;)
    text.erase(at, option.size() + 2);
  return text;
}

// An options paragraph whose lines before its first option row ("  -o FOLDER
// ...", the option's name and two spaces) are wrapped again, after
// WithoutListed took words out of them.
std::string Rewrapped(const std::string& paragraph) {
  // `rows` is the newline before a line that starts with an indented dash. Such a line is either
  // an option row or a continued list of options, like the one that starts with --strip in batch's
  // paragraph.
  std::size_t rows = 0;
  while ((rows = paragraph.find("\n  -", rows)) != std::string::npos) {
    const std::size_t end = paragraph.find('\n', rows + 1);
    const std::string line = paragraph.substr(rows + 1, end - rows - 1);
    // The search starts behind the indent. In "  -o FOLDER            where" it finds the padding
    // at 11, so the line is a row. In a continued list the words are one space apart, so it finds
    // nothing, and npos is not below 23.
    if (line.find("  ", 2) < 23) break;
    // The search goes on from this line's closing newline, which the next match needs as its first
    // character. After a last line without one, `rows` becomes npos and the loop ends.
    rows = end;
  }
  if (rows == std::string::npos) return paragraph;
  // The newline at `rows` is left out because Wrapped ends its own last line. From the first row
  // on, the text keeps its layout.
  return Wrapped("", "  ", paragraph.substr(0, rows)) + paragraph.substr(rows + 1);
}

// `usage` and `options` have to end in a newline, because FullHelp and CommandHelpText put them
// together without separators. FullHelp prints no examples; those appear in the command's own
// help.
struct CommandHelp {
  std::string name;
  std::string usage;    // its lines of the Usage paragraph
  std::string options;  // its "Options of NAME:" paragraph, if it has one
  std::vector<std::string> examples;
};

// The extension used in the examples, chosen so that their -o out.EXT does not ask a build without
// a PNG writer for PNG.
std::string PictureExtension() { return Writes(Format::Png) ? "png" : "bmp"; }

// `run`'s help: its options as this build has them, and its examples.
CommandHelp RunHelp(const std::string& ext) {
  std::string run = "Options of run:\n";
  run += Row("-o, --output FILE", "write the final picture (without -o only results are printed)");
  // The default is named only where PNG is written: for -o - without --format, OutputFormat picks
  // PNG and refuses it in a build that lacks it.
  run += Row("--format NAME", WritableNames() + ": the format of -o -" +
                                  (Writes(Format::Png) ? " (default png)" : ""));
  if (BuildTakes(kQualitySetting))
    run += Row("--quality N",
               FormatsTaking(kQualitySetting, false) + " quality, 1 to 100 (default 90)");
  if (BuildTakes(kLosslessSetting)) run += Row("--lossless", FormatsTaking(kLosslessSetting, true));
  if (BuildTakes(kCompressionSetting)) {
    // The same option means a zlib level in a format's ordinary mode and an effort in a lossless
    // mode. Either list can be empty, so the semicolon is added only between two that are there.
    const std::string plain = FormatsTaking(kCompressionSetting, false);
    const std::string effort = FormatsTaking(kCompressionSetting, true);
    std::string text = plain.empty() ? "" : plain + ": zlib level 0 to 9";
    if (!effort.empty()) text += (text.empty() ? "" : "; ") + effort + ": effort 0 to 9";
    run += Row("--compression N", text + " (default 2: fast)");
  }
  run +=
      R"(  --alpha              write each pixel's fourth byte as the output's alpha; without it an
                       output of the input's size gets the input's alpha; RGBA input keeps
                       its alpha in the fourth byte either way
  --no-alpha           write no alpha
)";
  if (BuildHasMetadata())
    run +=
        R"(  --no-autorotate      keep the stored orientation of pictures with an EXIF orientation
  --strip              write no ICC profile and no EXIF
)";
  if (ConvertsColour())
    run += Row("--colour-convert srgb",
               "turn the input's colours through its RGB profile into sRGB before the steps "
               "(the output then carries no profile)");
  run += R"(  --depth 24|32        depth of the pictures read from files (default 32)
  --mask FILE          give the input picture a host mask read from FILE
  --save-mask FILE     write the final picture's host mask
)";
  // The table and the SVG chart need no picture format, so they are offered in every build; the
  // PNG chart depends on the PNG writer.
  run += Row("--histogram FILE",
             std::string("write the histogram blocks of the last step that filled them "
                         "(CountColorsXKV): FILE.csv as a table, ") +
                 (Writes(Format::Png) ? "FILE.png or FILE.svg" : "FILE.svg") + " as a chart");
  run += R"(  --histogram-scale S  the chart's counts on a linear (default) or log scale
  --raw                pass a picture file's bytes where a memory block or string goes
                       (refused otherwise: a picture file's bytes are not a table)
  --quiet              no progress line (shown on a terminal for work of over a second)
)";
  // The examples follow the build as the options do: these use its picture extension and an SVG
  // chart, and the JPEG one is added only where JPEG is written.
  std::vector<std::string> runExamples = {
      "xkvpic run photo." + ext + " " + Quoted("ChangeContrastXKV(0.5)") + " " +
          Quoted("InvertXKV(10, 10, 100, 100)") + " -o out." + ext,
      "xkvpic run chart." + ext + " " + Quoted("CountColorsXKV(nil, nil, nil, 0)") +
          " --histogram counts.svg"};
  if (Writes(Format::Jpeg))
    runExamples.push_back("xkvpic run photo.jpg " + Quoted("PictureSepiaXKV(SepiaRed=40)") +
                          " -o sepia.jpg --quality 80");
  runExamples.push_back("xkvpic run photo." + ext + " " + Quoted("InvertXKV") +
                        " -o - --format bmp > inverted.bmp");
  return {"run",
          "  xkvpic run INPUT STEP... [-o OUTPUT] [options]\n"
          "                                      the steps on INPUT, one after the other\n",
          run, runExamples};
}

// `batch`'s help: its options as this build has them, and its examples.
CommandHelp BatchHelp(const std::string& ext) {
  // This full text stays unchanged next to the working copy, so that comparing the two later tells
  // whether an option was taken out.
  const std::string batchOptions =
      R"(Options of batch: --format, --quality, --compression, --lossless, --alpha, --no-alpha,
  --strip, --no-autorotate, --colour-convert, --depth, --mask, --raw and --quiet as
  for run, and
  -o FOLDER            where the outputs go (made if missing): FOLDER/STEM.EXT, in the
                       input's format (PNG for others), or in the format of --format
  -j, --jobs N         worker processes (default: one for each processor)
  --keep-folders       each output in its input's folder below the inputs' common root:
                       -o out -- p/2019/a.jpg p/2020/a.jpg makes out/2019/a.jpg, out/2020/a.jpg
  --name TEMPLATE      the output's name below FOLDER (default {stem}.{ext}): {stem}, {ext}
                       (the output's, without the dot), {n} (the input's place in the sorted
                       list, from 1), {dir} (its folder below the common root)
  --files-from FILE    more inputs, one a line (- for standard input); with -0 (--null),
                       each ended by a NUL byte, as find -print0 writes them
  --recursive          a folder INPUT stands for the pictures (by extension) below it too,
                       not only for those directly in it
  --skip-existing      leave alone an output newer than its input (a rerun does the rest)
  --report FILE        a JSON line for each input as it is finished: input, output, status
                       (done, failed or skipped), error, time and the result lines
  --shard K/N          only share K (0 to N-1) of N equal shares of the inputs sorted by
                       name, as each task of a job array does
  An input is never overwritten; a file that fails does not stop the others. The summary
  (done, failed, and why each failed) goes to standard error; exit status 1 if any failed.
)";
  std::string batch = batchOptions;
  // These tests are the ones that RunHelp makes for its rows; a setting that becomes conditional
  // there needs its line here too, or batch would still list it.
  if (!BuildTakes(kQualitySetting)) batch = WithoutListed(batch, "--quality");
  if (!BuildTakes(kCompressionSetting)) batch = WithoutListed(batch, "--compression");
  if (!BuildTakes(kLosslessSetting)) batch = WithoutListed(batch, "--lossless");
  if (!BuildHasMetadata())
    batch = WithoutListed(WithoutListed(batch, "--strip"), "--no-autorotate");
  if (!ConvertsColour()) batch = WithoutListed(batch, "--colour-convert");
  // With nothing taken out, the paragraph keeps its line breaks as written; wrapping is for the
  // gaps that removed options leave.
  if (batch != batchOptions) batch = Rewrapped(batch);
  return {"batch",
          "  xkvpic batch STEP... -o FOLDER [-j N] [options] -- INPUT...\n"
          "                                      the steps on every INPUT, into "
          "FOLDER/STEM.EXT\n",
          batch,
          {"xkvpic batch " + Quoted("ChangeContrastXKV(0.5)") + " " +
               Quoted("ChangeSaturationXKV(-60)") + " -o muted -- a." + ext + " b." + ext,
           "xkvpic batch " + Quoted("InvertXKV") + " -o inverted -j 2 --format bmp -- a." + ext +
               " b." + ext}};
}

// The list is built anew on each call, and its order is the order in the help and in ShortUsage.
// It drives help and suggestions, not dispatch: a new command also needs its branch in Main and,
// if some build lacks it, its name in LeftOutCommand. manpage is dispatched but not listed, so
// --help after it prints the whole help.
std::vector<CommandHelp> Commands() {
  const std::string ext = PictureExtension();
  std::vector<CommandHelp> c;
  c.push_back({"list",
               "  xkvpic list                         the catalogue that the plugin registers\n",
               "",
               {"xkvpic list"}});
  c.push_back(
      {"help",
       "  xkvpic help METHOD                  a method's or class's declarations and what it does\n"
       "  xkvpic help COMMAND                 the command's own help, as xkvpic COMMAND --help\n",
       "",
       {"xkvpic help InvertXKV", "xkvpic help PictureSepiaXKV", "xkvpic help run"}});

  c.push_back(RunHelp(ext));
  c.push_back(BatchHelp(ext));
  // Without PNG the command disappears from the help, and LeftOutCommand then recognises the name,
  // so help on it says that the build lacks it.
  if (BuildHasGallery())
    c.push_back({"gallery",
                 "  xkvpic gallery [INPUT] [-o FOLDER]  every operation on a test chart (or "
                 "INPUT): PNGs and\n"
                 "                                      an index.html contact sheet\n",
                 "Options of gallery:\n" +
                     Row("-o, --output FOLDER",
                         "where the PNGs and index.html go (default: xkvpic-gallery)") +
                     Row("--quiet", "no progress line"),
                 {"xkvpic gallery", "xkvpic gallery photo.png -o photo-gallery"}});
  c.push_back(
      {"serve",
       R"(  xkvpic serve [--port N] [--open]    a playground on http://127.0.0.1:N/ (8080, or the
                                      next free port): every method on your picture, with
                                      the REALbasic code and the xkvpic run command
)",
       R"(Options of serve:
  --port N             the first port tried (default 8080; 0: any free port)
  --open               start the browser on the page
  --memory MB          the budget of all pages' pictures, files and results (default
                       1024); the least recently used page goes first
  The page's pictures and files stay in memory (uploads of at most 50 MB); the server
  reads and writes no file that the page names. Ctrl-C stops it.
)",
       {"xkvpic serve --open", "xkvpic serve --port 0"}});
#if !defined(_WIN32)
  // Listed under the same condition as its branch in Main and the headers it needs, so the help
  // does not offer it where Main refuses it.
  c.push_back(
      {"readme-methods",
       "  xkvpic readme-methods [--check FILE | --update FILE]\n"
       "                                      the README's method reference, checked or "
       "rewritten\n",
       "Options of readme-methods:\n" +
           Row("--check FILE",
               "check that FILE documents every registered entry, and that its examples exit as "
               "they say") +
           Row("--update FILE", "rewrite the method reference in FILE") +
           "  Without either, the reference is printed.\n",
       {"xkvpic readme-methods --check README.md", "xkvpic readme-methods --update README.md"}});
#endif
  return c;
}

std::string EveryCommandOptions() {
  std::string text = std::string("the plugin library (default: ") +
                     xkv::platform::PluginFileName() + " beside this program";
  // A value of "." means that the installed plugin also lies beside the program, so there is no
  // second place to name. The order of the two places is the one in which PluginPath looks.
  const std::string fromProgram = XKV_PLUGIN_FROM_PROGRAM;
  if (fromProgram != ".") text += ", else in " + fromProgram + "/ from this program's folder";
  return "Options of every command:\n" + Row("--plugin PATH", text + ")") +
         Row("--max-pixels N", "refuse pictures of more pixels than N (default 100000000)");
}

// None of this depends on the formats or the platform, so it is a constant, unlike the parts
// around it that are put together at run time.
const char* const kStepsHelp =
    R"(Values: integers (12, -3, &hFF, &b101), numbers (0.5, 1e-3), true and false, colours
  &cRRGGBB, nil and "text" (write "" for a quote inside). A picture argument is @ (the
  current picture) or the path of an image file; a memory block argument is the path of a
  file whose bytes fill the block; a string argument is "text" or the path of a file whose
  bytes make the string. Overloads are chosen by the number of arguments; byref arguments
  are written like the others. A picture result becomes the current picture; any other
  result prints as Name: value, and a method without a result prints its byref values.
  Class steps set properties (and Table(r, g, b, x)=value; cube=FILE.cube and table=FILE
  fill the whole table), set SourcePicture to the current picture, call Run and take
  DestinationPicture. Name(args)=value assigns to an assignable method.
)";

std::string StepExamples() {
  // The file names in these steps take the build's own extension, so that they name pictures it
  // can read.
  const std::string other = "other." + PictureExtension();
  const std::vector<std::vector<std::string>> lines = {
      {"ChangeContrastXKV(0.5)", "InvertXKV(10, 10, 100, 100)", "ScrollXKV(3, -2, true, false)"},
      {"ReplaceColorXKV(&c102030, &cFFFFFF)", "ReplaceRedChannelXKV(" + other + ")"},
      {"CombinePicturesXKV(@, b." + PictureExtension() + ", g." + PictureExtension() + ")",
       "CountColorsXKV(nil, nil, nil, 0)"},
      {"EmbeddedMaskXKV(false)=mask." + PictureExtension(), "PaintDesktopXKV"},
      {"PictureSepiaXKV(SepiaRed=40, MinX=2)", "PictureLut3DXKV(cube=look.cube)"}};
  std::string out =
      "A STEP is a REALbasic call on the current picture (quote each one for the "
      "shell):\n";
  for (const std::vector<std::string>& line : lines) {
    std::string l = " ";
    // Each step brings a space on both sides. With the line's first space this gives an indent of
    // two and two spaces between steps; the one left over at the end is removed below.
    for (const std::string& step : line) l += " " + Quoted(step) + " ";
    l.pop_back();
    out += l + "\n";
  }
  return out;
}

std::string FilesHelp() {
  std::string text = "Files: xkvpic reads " + ReadableList() +
                     " files, recognised by their content, and writes " + WritableExtensions() +
                     " files, by the output's extension; - is standard input or output. "
                     "Binary picture strings go through the plugin's own "
                     "BinaryStringtoPictureXKV and PicturetoBinaryStringXKV.";
#if defined(XKV_WITH_EXIF)
  // This text is used only in the sentence for builds with metadata; the other sentence speaks of
  // alpha alone.
  const char* exif = " and (into JPEG) EXIF";
#else
  const char* exif = "";  // the Windows tool reads and writes no EXIF block
#endif
  text += BuildHasMetadata() ? std::string(
                                   " A picture is turned upright by its EXIF "
                                   "orientation; its alpha, ICC profile") +
                                   exif + " go to the output."
                             : std::string(" The input's alpha goes to the output.");
  // The sentences are wrapped together as one paragraph because their lengths change with the
  // build; the lines on raw tables are fixed and keep their own breaks.
  return Wrapped("", "  ", text) +
         R"(  A raw table (table=FILE) is 16x16x16x3 or 18x18x18x3 little-endian doubles, r slowest,
  then g, then b, then the component, on the 0 to 255 scale.
)";
}

std::string ClosingHelp() {
  // The examples of useless options should name formats and options that the build has. Those with
  // PNG and JPEG need both writers and some writer that takes a quality; otherwise the help falls
  // back to --alpha for .ppic.
  const bool settings = BuildTakes(kQualitySetting) && Writes(Format::Png) && Writes(Format::Jpeg);
  return Wrapped("", "",
                 std::string("-- ends the options; an option given twice is an error, and so is "
                             "one that would change nothing: a setting or alpha option that the "
                             "output's format does not take (") +
                     (!settings                         ? "--alpha for .ppic"
                      : BuildTakes(kCompressionSetting) ? "--quality for PNG, --compression for "
                                                          "JPEG, --alpha for JPEG"
                                                        : "--quality for PNG, --alpha for JPEG") +
                     "), --format with -o FILE (its extension gives the format), or an output "
                     "option without an output; in batch, one that none of the outputs' formats "
                     "takes.") +
         R"(
Exit status: 0 done; 1 failed, with one line on standard error saying why; 2 the command
line is wrong. A host exception prints as NilObjectException: message.
)";
}

// The whole help, as xkvpic --help prints it and the manual page says it.
std::string FullHelp() {
  // The parts go from usage to steps, files, options and exit status. Main hands this same text to
  // ManPageCommand, so a change of its headings or layout reaches the manual page as well.
  std::string h = "xkvpic: the xkvpic picture plugin's methods on image files.\n\nUsage:\n";
  // Kept in a variable because it is gone through twice: first all usage lines, then, after the
  // text on steps and files, all options paragraphs.
  const std::vector<CommandHelp> commands = Commands();
  for (const CommandHelp& c : commands) h += c.usage;
  h += "  xkvpic --version                    the tool's and the plugin's versions, the "
       "plugin's path\n"
       "  xkvpic --help\n\n";
  h += StepExamples() + kStepsHelp + "\n" + FilesHelp() + "\n";
  for (const CommandHelp& c : commands) h += c.options;
  h += EveryCommandOptions() + "\n" + ClosingHelp();
  return h;
}

std::optional<CommandHelp> FindCommand(const std::string& name) {
  // The temporary list lives until the loop is over, so the entry can be moved out of it. The name
  // has to match exactly, upper and lower case included.
  for (CommandHelp& c : Commands())
    if (c.name == name) return std::move(c);
  return std::nullopt;
}

// One command's help: its usage, its options and those of every command, and
// examples.
std::string CommandHelpText(const CommandHelp& c) {
  // The options of every command follow directly on the command's own; for a command without any,
  // such as list, they are all there is.
  std::string h = "Usage:\n" + c.usage + "\n" + c.options + EveryCommandOptions() + "\nExamples:\n";
  for (const std::string& e : c.examples) h += "  " + e + "\n";
  // These two are the commands that take steps. How steps are written is told once, in the whole
  // help, and only pointed to here.
  if (c.name == "run" || c.name == "batch")
    h += "\nWhat a STEP is and how its values are written: xkvpic --help; a method's own "
         "help:\nxkvpic help METHOD.\n";
  return h;
}

// The commands of every build that this one leaves out.
bool LeftOutCommand(const std::string& name) {
  // This set has to name each command that a build may lack. A name missing here would be looked
  // up by help as a method and reported as unknown, and --help after it would print the whole
  // help.
  static const std::set<std::string> all = {"list",    "help",  "run",           "batch",
                                            "gallery", "serve", "readme-methods"};
  return all.count(name) && !FindCommand(name);
}

// Callers go on as if this never came back, so both branches have to end in Failure, which does
// not return.
[[noreturn]] void NotInThisBuild(const std::string& command) {
#if defined(_WIN32)
  Failure(command + " is not in this build of xkvpic (the Windows one)");
#else
  Failure(command + " is not in this build of xkvpic");
#endif
}

// What a bare `xkvpic` prints, to standard error.
std::string ShortUsage() {
  // The names come from Commands(), so the line fits the build; with PNG and outside Windows it
  // reads "list, help, run, batch, gallery, serve or readme-methods".
  std::vector<std::string> names;
  for (const CommandHelp& c : Commands()) names.push_back(c.name);
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return "Usage: xkvpic COMMAND [ARGUMENT...] [OPTION...]\n"
         "  COMMAND is " +
         list +
         ", as in\n"
         "  xkvpic run INPUT STEP... [-o OUTPUT] [options]\n"
         "All the help: xkvpic --help; one command's: xkvpic COMMAND --help.\n";
}

// The plugin beside the program (as in the build tree), else where the
// installed layout puts it relative to the program (XKV_PLUGIN_FROM_PROGRAM).
std::string PluginPath(const Options& o) {
  namespace fs = std::filesystem;
  // A path given with --plugin is used even if nothing is there, with no fallback to the other
  // places. It is made absolute, so messages and labels show the full path; callers check that the
  // file exists.
  if (!o.plugin.empty()) return fs::absolute(o.plugin).lexically_normal().string();
  const fs::path dir = xkv::platform::ProgramDirectory();
  const fs::path beside = dir / xkv::platform::PluginFileName();
  // The file beside the program comes first, so a program in the build tree loads the plugin built
  // with it, not an installed one.
  if (fs::exists(beside)) return beside.lexically_normal().string();
  // Returned without a check, so when no plugin is found at all, the caller's message names the
  // installed place.
  return (dir / XKV_PLUGIN_FROM_PROGRAM / xkv::platform::PluginFileName())
      .lexically_normal()
      .string();
}

std::unique_ptr<xkvhost::Host> LoadHost(const Options& o) {
  xkvhost::HostOptions ho;
  ho.pluginPath = PluginPath(o);
  // Tested before loading, so that a missing file gets this plain message with its path and not
  // whatever error the loader would give.
  if (!std::filesystem::exists(ho.pluginPath)) Failure("no plugin at " + ho.pluginPath);
  try {
    return std::make_unique<xkvhost::Host>(ho);
  } catch (const std::exception& e) {
    // A plugin that is there but cannot be loaded ends as a command failure with the loader's
    // reason. Failure does not return, so each way out of this function either gives a host or
    // throws.
    Failure(e.what());
  }
}

// The format of --format NAME; none when NAME is empty.
std::optional<Format> NamedFormat(const std::string& named) {
  if (named.empty()) return std::nullopt;
  // A known name is enough here. Whether the build can write the format is for the callers to
  // check: OutputFormat does it for run, Batch by itself.
  const std::optional<Format> f = FormatOfName(named);
  if (!f) UsageError("--format is " + WritableNames() + ", not \"" + named + "\"");
  return f;
}

// Finds the format of one output and refuses it, naming `option`, when the build cannot write it.
// The checks go from the most particular to the most general, so that each message says what to
// use instead.
Format OutputFormat(const std::string& option, const std::string& path, const std::string& named) {
  std::optional<Format> f;
  // The name counts only for standard output, which has no extension; for a file the extension
  // decides, whatever `named` holds.
  if (!named.empty() && path == "-") {
    f = NamedFormat(named);
  } else if (path == "-") {
    f = Format::Png;
  } else {
    f = FormatOfPath(path);
    // Asked only when the extension is not one of the build's formats: a known format that was
    // left out gets a message of its own, and any other extension is called unknown below.
    const std::string leftOut = f ? std::string() : LeftOutFormatOfPath(path);
    if (!leftOut.empty())
      UsageError(option + " " + path + ": " + leftOut +
                 " files are not supported by this build of xkvpic (use " + WritableExtensions() +
                 ")");
    if (!f)
      UsageError(option + " " + path + ": unknown extension (use " + WritableExtensions() + ")");
  }
  // This catches the choices made without an extension, such as plain -o - in a build without PNG.
  // The message therefore proposes --format.
  if (!Find(*f))
    UsageError(option + " " + path + ": " + FormatName(*f) +
               " files are not supported by this build of xkvpic (use --format " + WritableNames() +
               ")");
  // A format can be in the build for reading only, so being found is not enough.
  if (!Writes(*f))
    UsageError(option + " " + path + ": " + FormatName(*f) + " files are read, not written (use " +
               WritableExtensions() + ")");
  return *f;
}

// The version that the plugin file carries, read from its bytes without
// running any of its code: "unknown" when it carries none.
std::string PluginVersion(const std::string& path) {
  // The whole file is read, and the first marker in it counts. Bytes of "xkvpic plugin version
  // 1.2" followed by a NUL give "1.2".
  const std::string bytes = ReadFileBytes(path);
  const std::string marker = "xkvpic plugin version ";
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos) return "unknown";
  std::string version;
  // The marker stands in binary data, so the text after it needs limits: it ends at the first
  // character that a version does not use, at 40 characters, or at the end of the file.
  for (std::size_t i = at + marker.size(); i < bytes.size() && version.size() < 40; ++i) {
    const char c = bytes[i];
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // are where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') break;
    version += c;
  }
  return version.empty() ? "unknown" : version;
}

int Version(const Options& o) {
  // The tool's own version is printed and flushed before the plugin is looked for, so it appears
  // even when the command then fails for want of a plugin.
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
  // Callers refuse --alpha together with --no-alpha before this, so the order of the two tests
  // decides nothing. With neither, the output follows the input's alpha.
  choice.alpha = o.alpha ? AlphaOut::Picture : o.noAlpha ? AlphaOut::None : AlphaOut::Input;
  choice.strip = o.strip;
  choice.write.quality = o.quality;
  choice.write.compression = o.compression;
  choice.write.lossless = o.lossless;
  // The values alone cannot tell whether an option was written, since --quality 90 equals the
  // default. These bits record it, so that CheckOutputChoice can judge the options given and leave
  // defaults alone.
  if (o.given.count("--quality")) choice.given |= kQualitySetting;
  if (o.given.count("--compression")) choice.given |= kCompressionSetting;
  if (o.given.count("--lossless")) choice.given |= kLosslessSetting;
  return choice;
}

// Without -o: the first option given that is for writing -o, with the
// outputs it needs; empty when none is. The settings are for --save-mask too.
std::string OutputOptionGiven(const Options& o) {
  // The order is that of this list, not of the command line: with --strip --alpha the message is
  // about --alpha.
  for (const std::string option : {"--format", "--alpha", "--no-alpha", "--strip"})
    if (o.given.count(option)) return option + " needs an output file (-o)";
  // A saved mask is an encoded picture too, so the settings have a file to act on. The four
  // options above are refused even then, because the mask takes its format from its extension and
  // is written without alpha or metadata.
  if (!o.saveMask.empty()) return "";
  for (const std::string option : {"--quality", "--compression", "--lossless"})
    if (o.given.count(option)) return option + " needs an output file (-o or --save-mask)";
  return "";
}

// The formats and settings of what `run` writes, once its options are checked.
struct RunOutputs {
  Format outFormat = Format::Png, maskFormat = Format::Png;
  OutputChoice choice;
};

// The checks of `run`'s options that need no plugin: an option that would
// change nothing is refused, not ignored.
RunOutputs CheckRunOptions(const Options& o) {
  RunOutputs w;
  // Called for its check alone. A misspelt format name is thus reported as such, before the
  // question of whether --format belongs here at all.
  NamedFormat(o.format);
  if (o.alpha && o.noAlpha) UsageError("--alpha and --no-alpha contradict each other");
  if (!o.outputSet) {
    const std::string refused = OutputOptionGiven(o);
    if (!refused.empty()) UsageError(refused);
  }
  if (!o.format.empty() && o.outputSet && o.output != "-")
    UsageError("--format is for -o -: " + o.output + " is written in the format of its extension");
  if (o.outputSet) w.outFormat = OutputFormat("-o", o.output, o.format);
  if (!o.saveMask.empty()) w.maskFormat = OutputFormat("--save-mask", o.saveMask, "");
  w.choice = ChoiceOf(o);
  if (o.outputSet) {
    // The settings are cleared because they may be meant for the mask: with -o out.bmp --save-mask
    // mask.jpg --quality 80, the quality must not be held against BMP alone.
    OutputChoice alphaOnly = w.choice;  // --alpha and --no-alpha are for -o alone
    alphaOnly.given = 0;
    CheckOutputChoice(alphaOnly, {w.outFormat});
  }
  // The alpha is put back to its default here, so that --alpha, already checked against -o, is not
  // held against the mask's format.
  OutputChoice settings = w.choice;  // and the settings for every picture written
  settings.alpha = AlphaOut::Input;
  std::vector<Format> written;
  if (o.outputSet) written.push_back(w.outFormat);
  if (!o.saveMask.empty()) written.push_back(w.maskFormat);
  // Without -o and --save-mask the list is empty; by then no setting can have been given either,
  // since OutputOptionGiven has refused it.
  CheckOutputChoice(settings, written);
  if (!o.histogram.empty()) CheckHistogramPath(o.histogram);
  // The scale changes a chart but not the table. The extension is compared in lower case, so
  // FILE.CSV counts as a table too.
  if (o.given.count("--histogram-scale") &&
      (o.histogram.empty() ||
       xkv::base::Lower(std::filesystem::path(o.histogram).extension().string()) == ".csv"))
    UsageError("--histogram-scale is for a chart: --histogram FILE.svg" +
               std::string(Writes(Format::Png) ? " or FILE.png" : ""));
  return w;
}

// Every output is written to a temporary file first; only when all of them
// are there do they replace the files of their names.
void WriteRunOutputs(const Options& o, const RunOutputs& w, xkvhost::Host& host, Session& session,
                     const std::vector<Histogram>& histograms, Progress& progress) {
  // `files` gathers the outputs, and any exception before Commit, such as the missing mask below,
  // leaves the existing files of these names as they were.
  OutputFiles files;
  if (o.outputSet || !o.saveMask.empty() || !o.histogram.empty())
    progress.Work("writing " + (o.outputSet ? o.output : std::string("the outputs")));
  if (o.outputSet) session.Write(files, o.output, session.Current(), w.outFormat, w.choice);
  if (!o.saveMask.empty()) {
    const xkvhost::Ref mask = host.Mask(session.Current());
    // The mask is read from the final picture, so one given with --mask counts only if the current
    // picture still has it after the last step.
    if (!mask)
      Failure(
          "--save-mask: the final picture has no host mask (a picture made by a step starts "
          "without one)");
    OutputChoice maskChoice;  // the mask with the settings given, without alpha or metadata
    maskChoice.alpha = AlphaOut::None, maskChoice.strip = true, maskChoice.write = w.choice.write;
    session.Write(files, o.saveMask, mask, w.maskFormat, maskChoice);
  }
  if (!o.histogram.empty())
    files.Add(o.histogram, HistogramFile(o.histogram, histograms, o.histogramScale));
  files.Commit();
}

// Everything that can be wrong on the command line is found before the slow work: options and step
// syntax before the plugin is loaded, step names and arguments before the picture is processed.
// Then either RunToFile makes the one output, or RunSteps is followed by WriteRunOutputs.
int Run(const Options& o) {
  if (o.positional.empty())
    UsageError("run needs an input file: xkvpic run INPUT STEP... -o OUTPUT");
  const std::string& input = o.positional[0];
  const RunOutputs w = CheckRunOptions(o);
  const std::vector<Step> steps =
      ParseSteps(std::vector<std::string>(o.positional.begin() + 1, o.positional.end()), 1);

  // Declared before the session, which works on this host, so that it is destroyed after it.
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  Progress progress(ProgressWanted(o.quiet));
  SessionOptions so;
  so.maxPixels = o.maxPixels, so.depth = o.depth, so.raw = o.raw, so.autorotate = !o.noAutorotate;
  so.colourToSrgb = o.colourToSrgb;
  // The callback holds a reference to `progress`, which is declared before the session and so
  // outlives it. The progress line is cleared first, or the warning would be written into it.
  so.warn = [&progress](const std::string& warning) {
    progress.Clear();
    std::cerr << "xkvpic: warning: " << warning << std::endl;
  };
  Session session(*host, so);
  std::vector<PreparedStep> prepared;
  // All steps are matched with the catalogue before the first one runs, so a mistake in the last
  // step is reported at once and not after the work of the others.
  for (const Step& s : steps) prepared.push_back(PrepareStep(host->Catalogue(), s));
  if (!o.histogram.empty() && std::none_of(prepared.begin(), prepared.end(), FillsHistograms))
    UsageError(
        "--histogram: no step fills histogram blocks (such as "
        "CountColorsXKV(nil, nil, nil, 0))");

  // When the picture goes to standard output, the printed results move to standard error, or their
  // text would end up among the picture's bytes.
  std::ostream& out = o.outputSet && o.output == "-" ? std::cerr : std::cout;
  std::vector<Histogram> histograms;  // of the last step that filled them
  bool printed = false;
  // Runs after each step: it prints the step's result at once, so that results appear while later
  // steps still work, and it keeps the histograms.
  const auto done = [&](const PreparedStep& p, const StepResult& result) {
    if (!result.line.empty()) {
      progress.Clear();
      // Cleared so that an error number left by earlier calls is not taken for a failure of this
      // write.
      errno = 0;
      out << result.line << std::endl;
      if (&out == &std::cout) FlushStandardOutput();
      printed = true;
    }
    // Each step that fills blocks replaces what was kept, so of two counting steps the second
    // one's blocks are written.
    if (!o.histogram.empty() && FillsHistograms(p)) histograms = ReadHistograms(*host, p, result);
  };
  const auto working = [&](const std::string& what) { progress.Work(what); };
  // A mask or a histogram rules this path out, because they go with the picture in the single
  // Commit of WriteRunOutputs.
  if (o.outputSet && o.saveMask.empty() && o.histogram.empty()) {
    // One output: it may go in strips as it is read.
    OutputFiles files;
    session.RunToFile(input, o.mask, prepared, files, o.output, w.outFormat, w.choice, done,
                      working);
    // Reached only when all steps and the writing succeeded; an exception before it leaves an
    // existing output alone.
    files.Commit();
    return 0;
  }
  session.RunSteps(input, o.mask, prepared, done, working);
  // A run without outputs is in order when some step printed a result. When none did, this note
  // explains the silence, and the exit status stays 0.
  if (!o.outputSet && o.saveMask.empty() && o.histogram.empty() && !printed) {
    progress.Clear();
    std::cerr << "xkvpic: nothing was written: no step printed a result and there is no -o "
                 "OUTPUT for the picture"
              << std::endl;
  }
  WriteRunOutputs(o, w, *host, session, histograms, progress);
  return 0;
}

// --shard K/N: share K (from 0) of N.
Shard ShardOf(const std::string& text) {
  // Accepts digits and nothing else: from_chars skips no spaces and takes no sign for an unsigned
  // number, reports overflow in `ec`, and stops at the first other character, which the comparison
  // with `end` catches. So "+1", "4x" and "" are refused.
  const auto whole = [](const std::string& digits, std::uint64_t& n) {
    const char* const end = digits.data() + digits.size();
    const auto [at, ec] = std::from_chars(digits.data(), end, n);
    return !digits.empty() && ec == std::errc() && at == end;
  };
  Shard s;
  const std::size_t slash = text.find('/');
  // The missing slash is tested first because the later tests cut the text at it. Requiring index
  // < count also refuses N = 0: 0/4 and 3/4 pass, 4/4 and 0/0 do not. In 1/2/3 the second part is
  // "2/3", which is not a whole number.
  if (slash == std::string::npos || !whole(text.substr(0, slash), s.index) ||
      !whole(text.substr(slash + 1), s.count) || s.index >= s.count ||
      s.count > (std::uint64_t{1} << 32))
    UsageError("--shard is K/N, share K of N from 0 to N-1 (such as 0/4), not \"" + text + "\"");
  return s;
}

int Batch(const Options& o) {
  // With --files-from, every word may be a step.
  const bool listed = !o.filesFrom.empty();
  if (o.beforeDashes == std::string::npos && !listed)
    UsageError(
        "batch needs -- between the steps and the input files: xkvpic batch STEP... -o "
        "FOLDER -- INPUT...");
  // beforeDashes is the number of words before --, or npos without one, and then min makes every
  // word a step. For S1 S2 -- a.jpg b.jpg it is 2 of 4 words: two steps, two inputs.
  const std::size_t steps = std::min(o.beforeDashes, o.positional.size());
  // With a list of files the words after -- may be missing, since the inputs can all come from the
  // list.
  if (steps == o.positional.size() && !listed) UsageError("batch needs input files after --");
  if (!o.outputSet) UsageError("batch needs an output folder (-o FOLDER)");
  if (o.output == "-") UsageError("batch writes files into a folder (-o FOLDER), not to -");
  if (o.nul && !listed) UsageError("-0 goes with --files-from FILE");
  if (o.report == "-") UsageError("--report writes a file, not to -");
  BatchOptions b;
  b.steps.assign(o.positional.begin(), o.positional.begin() + steps);
  b.inputs.assign(o.positional.begin() + steps, o.positional.end());
  b.nameTemplate = o.nameTemplate, b.keepFolders = o.keepFolders;
  b.filesFrom = o.filesFrom, b.nul = o.nul, b.recursive = o.recursive;
  b.skipExisting = o.skipExisting, b.report = o.report;
  // Without --shard the default of BatchOptions stays; ShardOf would refuse an empty text.
  if (!o.shard.empty()) b.shard = ShardOf(o.shard);
  b.folder = o.output;
  // An empty format means that the output's format is chosen for each input. Only a named one can
  // be checked for writing at this point.
  b.format = NamedFormat(o.format);
  if (b.format && !Writes(*b.format))
    UsageError("--format " + o.format + ": " + FormatName(*b.format) +
               " files are read, not written (use " + WritableNames() + ")");
  b.mask = o.mask;
  if (o.alpha && o.noAlpha) UsageError("--alpha and --no-alpha contradict each other");
  // The choice is not checked against formats here, as CheckRunOptions does for run, because the
  // outputs' formats can depend on the inputs.
  b.output = ChoiceOf(o);
  b.autorotate = !o.noAutorotate;
  b.colourToSrgb = o.colourToSrgb;
  b.raw = o.raw, b.progress = ProgressWanted(o.quiet);
  b.depth = o.depth, b.jobs = o.jobs, b.maxPixels = o.maxPixels;
  // A function that loads a host is passed instead of a host, so RunBatch decides when and how
  // often one is loaded. It refers to `o`, which outlives the call.
  return RunBatch(b, [&] { return LoadHost(o); });
}

int List(const Options& o) {
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  for (const CatalogueEntry& e : host->Catalogue()) std::cout << e.Line() << "\n";
  // Registration errors go to standard error, so that standard output holds nothing but catalogue
  // lines for a pipe; they do not change the exit status.
  for (const std::string& e : host->GetBooks().errors)
    std::cerr << "xkvpic: warning: " << e << "\n";
  return 0;
}

std::string Indented(const std::string& label, const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  bool first = true;
  while (std::getline(in, line)) {
    // The label stands before the first line only; the others get as many spaces, so the code
    // lines stay aligned. An empty text gives an empty result, without the label.
    out += "  " + (first ? label : std::string(label.size(), ' ')) + line + "\n";
    first = false;
  }
  return out;
}

// Looks for the name as a command, then as a class, then as a method, and last in the notes. The
// first place that knows it answers. Commands are answered without loading the plugin, so their
// help works even where none is installed.
int Help(const Options& o) {
  if (o.positional.size() != 1) UsageError("help takes one method, class or command name");
  const std::string& name = o.positional[0];
  // Method and class names end in XKV; no command's does.
  if (const std::optional<CommandHelp> c = FindCommand(name)) {
    std::cout << CommandHelpText(*c);
    return 0;
  }
  if (LeftOutCommand(name)) NotInThisBuild(name);
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  for (const CatalogueEntry& e : host->Catalogue()) {
    if (e.kind != EntryKind::Class || !xkv::base::SameText(e.className, name)) continue;
    const MethodNote* note = NoteForLine(e.Line());
    std::cout << e.Line() << "\n"
              << "  " << (note ? note->description : "(no description)") << "\n";
    if (note) std::cout << Indented("REALbasic: ", note->usage);
    for (const CatalogueEntry& m : host->Catalogue()) {
      // The members of a class share its `cls`; the class's own entry has it too and is passed
      // over because it was printed above.
      if (m.cls != e.cls || m.kind == EntryKind::Class) continue;
      const MethodNote* mn = NoteForLine(m.Line());
      std::cout << m.Line() << "\n  " << (mn ? mn->description : "(no description)") << "\n";
    }
    // The example is the last step of the note's first tile, which therefore must hold at least
    // one step. An entry without a note or tiles gets a step made up by DefaultStep.
    const std::string example =
        note && !note->tiles.empty() ? note->tiles[0].back() : DefaultStep(*host, e);
    std::cout << "  xkvpic run in." << PictureExtension() << " " << Quoted(example) << " -o out."
              << PictureExtension() << "\n";
    return 0;
  }
  bool any = false;
  // The name can have several entries, such as overloads, and each is printed with its own note
  // and example.
  for (const CatalogueEntry* e : host->FindByName(name)) {
    // Methods of a class are shown with their class, not by themselves. Since `any` stays false
    // for them, a name that belongs to nothing else goes on to the notes below.
    if (e->kind == EntryKind::ClassMethod) continue;
    any = true;
    const MethodNote* note = NoteForLine(e->Line());
    std::cout << e->Line() << "\n  "
              << (note ? note->description : "(no description: the tool has no notes on it)")
              << "\n";
    if (note) std::cout << Indented("REALbasic:  ", note->usage);
    std::string example =
        note && !note->tiles.empty() ? note->tiles[0].back() : DefaultStep(*host, *e);
    std::cout << "  xkvpic run: " << Quoted(example) << "\n";
  }
  if (any) return 0;
  // A method can be described in the notes without being registered by the loaded plugin. It is
  // then still explained, with a remark, and the exit status is 0; a name that is in neither place
  // is a usage error with a suggestion.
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
  // Main sends gallery here in every build, including those whose Commands() leaves it out, so the
  // refusal has to be made here too.
  if (!Find(Format::Png)) Failure("gallery writes PNG files, which this build of xkvpic does not");
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  GalleryOptions g;
  if (!o.positional.empty()) g.input = o.positional[0];
  if (o.outputSet) g.folder = o.output;
  g.maxPixels = o.maxPixels;
  // The same options give the path that LoadHost used, so the page names the plugin whose tiles it
  // shows.
  g.pluginLabel = PluginPath(o);
  // The count of tiles goes to standard error, so that standard output holds the page's path alone
  // and a script can take it from there.
  const std::string index = RunGallery(*host, g, std::cerr, ProgressWanted(o.quiet));
  std::cout << index << std::endl;
  return 0;
}

// `xkvpic serve`: the playground on the plugin that the options name.
int Serve(const Options& o) {
  if (!o.positional.empty()) UsageError("serve takes no arguments besides its options");
  ServeOptions so;
  // The shift turns megabytes into bytes: 1024 becomes 1,073,741,824.
  so.port = o.port, so.open = o.open, so.maxPixels = o.maxPixels, so.memory = o.memoryMb << 20;
  // The page gets the file's name without its folder, unlike the gallery's, which gets the whole
  // path.
  so.pluginLabel = std::filesystem::path(PluginPath(o)).filename().string();
  return RunServe(so, [&] { return LoadHost(o); });
}

#if !defined(_WIN32)

int ReadmeCommand(const Options& o) {
  if (!o.positional.empty()) UsageError("readme-methods takes no arguments besides its options");
  // Updating and printing work without a host; only --check loads the plugin, because it compares
  // the file with what is registered.
  if (!o.update.empty()) {
    const std::string text = ReadFileBytes(o.update);
    // The new text is complete before the writing starts, since the arguments are evaluated first.
    // If UpdateReadme throws, the file stays as it was.
    WriteFileAtomically(o.update, UpdateReadme(text, o.update));
    return 0;
  }
  if (o.check.empty()) {
    std::cout << ReadmeMethods();
    return 0;
  }
  std::unique_ptr<xkvhost::Host> host = LoadHost(o);
  const std::vector<std::string> problems =
      CheckReadme(*host, ReadFileBytes(o.check), o.check, o.plugin);
  // All problems are listed, one a line, before the command fails, so that one run shows
  // everything there is to correct.
  for (const std::string& p : problems) std::cerr << "xkvpic: " << p << "\n";
  if (!problems.empty()) return kExitFailure;
  std::cout << o.check << " documents all " << host->Catalogue().size() << " registered entries\n";
  return 0;
}
#endif

// Picks the command and returns the exit status; errors leave as exceptions, which main turns into
// a message and a status. Options are parsed in the branch of each command, against the set
// allowed for it.
int Main(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // After -- the words are operands, so a file named -h can be given there.
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      // A command's own help, else all of it.
      if (const std::optional<CommandHelp> c = FindCommand(args[0])) {
        std::cout << CommandHelpText(*c);
        return 0;
      }
      if (LeftOutCommand(args[0])) NotInThisBuild(args[0]);
      std::cout << FullHelp();
      return 0;
    }
  }
  // The short usage goes to standard error with the usage status, so a script that forgot the
  // command does not take it for output.
  if (args.empty()) {
    std::cerr << ShortUsage();
    return kExitUsage;
  }
  if (args[0] == "--version") return Version(ParseOptions("--version", args, 1, {"--plugin"}));
  const std::string& command = args[0];
  // Worked out before the command is known to exist, so OptionsOf is also asked about unknown
  // names; those are reported at the end of this function.
  const std::set<std::string> allowed = OptionsOf(command);
  if (command == "list") return List(ParseOptions(command, args, 1, allowed));
  if (command == "help") return Help(ParseOptions(command, args, 1, allowed));
  if (command == "run") return Run(ParseOptions(command, args, 1, allowed));
  if (command == "batch") return Batch(ParseOptions(command, args, 1, allowed));
  if (command == "gallery") return Gallery(ParseOptions(command, args, 1, allowed));
  if (command == "serve") return Serve(ParseOptions(command, args, 1, allowed));
#if defined(_WIN32)
  // The pages and the README are made and checked by the native build (the
  // check runs the README's examples through a POSIX shell).
  if (command == "readme-methods" || command == "manpage")
    Failure(command + " is not in this build of xkvpic (the Windows one)");
#else
  if (command == "readme-methods") return ReadmeCommand(ParseOptions(command, args, 1, allowed));
  // Gets the arguments unparsed, unlike the other commands, together with the help text that the
  // page is made from.
  if (command == "manpage") return ManPageCommand(args, FullHelp());
#endif
  // Suggestions come from the commands that the help lists, so a misspelling never leads to one
  // that the build lacks.
  std::vector<std::string> known = {"--version", "--help"};
  for (const CommandHelp& c : Commands()) known.push_back(c.name);
  UsageError("unknown command " + Excerpt(command) + " (see xkvpic --help)" +
             DidYouMean(command, known));
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  // Done before anything is read or written: with - a picture passes through these streams, and a
  // translation of line ends would change its bytes.
  platform::BinaryStandardStreams();
  try {
    const int status = Main(std::vector<std::string>(argv + 1, argv + argc));
    // Flushed inside the try, so that an error raised while the last output is written gets a
    // message and a failure status instead of being lost at exit.
    FlushStandardOutput();
    return status;
  } catch (const CliError& e) {
    // What was printed so far goes out first, so that on a terminal the message follows the
    // results it belongs to. The same holds in the handlers below.
    std::cout.flush();
    // A bare error brings its complete text and gets no program name in front. The status comes
    // with the exception, which keeps a wrong command line apart from a failure.
    std::cerr << (e.bare ? "" : "xkvpic: ") << e.what() << std::endl;
    return e.status;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "xkvpic: out of memory" << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "xkvpic: " << e.what() << std::endl;
    return kExitFailure;
  }
}
