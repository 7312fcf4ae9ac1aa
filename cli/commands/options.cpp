/*
 * Turns the words after a command into an Options value. OptionsOf gives the names a command
 * accepts; ParseOptions walks the words, checks each name against such a set, sets switches itself
 * and hands options with a value to SetValued, which uses Number for the numeric ones. Bad input
 * ends in UsageError, so a caller gets a complete Options or none. A new option needs its name in
 * OptionsOf and either an entry in kSwitches or a branch in SetValued.
 */
#include "cli/commands/options.h"

#include <charconv>
#include <map>

#include "cli/formats/colour.h"
#include "cli/platform/cli_error.h"
#include "cli/session/suggest.h"

namespace xkvcli {
namespace {

// Reads v as a decimal number from lo to hi, both included; option is only used to name the
// culprit in the message.
std::uint64_t Number(const std::string& option, const std::string& v, std::uint64_t lo,
                     std::uint64_t hi) {
  std::uint64_t n = 0;
  // Parsing into an unsigned type refuses a leading minus, and from_chars also takes no plus sign
  // or leading space.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check catches trailing text: "90x" parses as 90 but stops at the x. An empty value or
  // one too large for 64 bits comes back as an error in ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi)
    UsageError(option + " needs a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + ", not \"" + v + "\"");
  return n;
}

// An option that takes a value, with its value.
void SetValued(Options& o, const std::string& a, const std::string& value) {
  // Names arrive here in their short form, since ParseOptions has already turned --output into -o
  // and --jobs into -j. A name without a branch leaves o unchanged.
  if (a == "-o")
    o.output = value, o.outputSet = true;
  else if (a == "--format")
    o.format = value;
  else if (a == "-j")
    o.jobs = static_cast<unsigned>(Number(a, value, 1, 256));
  else if (a == "--quality")
    o.quality = static_cast<int>(Number(a, value, 1, 100));
  else if (a == "--compression")
    o.compression = static_cast<int>(Number(a, value, 0, 9));
  else if (a == "--depth") {
    // Compares the text, not a number, so "024" is refused too.
    if (value != "24" && value != "32") UsageError("--depth is 24 or 32, not \"" + value + "\"");
    o.depth = value == "24" ? 24 : 32;
  } else if (a == "--mask")
    o.mask = value;
  else if (a == "--save-mask")
    o.saveMask = value;
  else if (a == "--histogram")
    o.histogram = value;
  else if (a == "--histogram-scale") {
    const std::optional<HistogramScale> scale = HistogramScaleOfName(value);
    if (!scale) UsageError("--histogram-scale is log or linear, not \"" + value + "\"");
    o.histogramScale = *scale;
  } else if (a == "--plugin")
    o.plugin = value;
  else if (a == "--max-pixels")
    o.maxPixels = Number(a, value, 1, std::uint64_t{1} << 40);
  else if (a == "--port")
    o.port = static_cast<int>(Number(a, value, 0, 65535));
  else if (a == "--memory")
    o.memoryMb = Number(a, value, 1, 1048576);
  else if (a == "--check")
    o.check = value;
  else if (a == "--update")
    o.update = value;
  else if (a == "--name")
    o.nameTemplate = value;
  else if (a == "--files-from")
    o.filesFrom = value;
  else if (a == "--report")
    o.report = value;
  else if (a == "--shard")
    o.shard = value;
  else if (a == "--colour-convert") {
    if (value != "srgb") UsageError("--colour-convert is srgb, not \"" + value + "\"");
    // Even a valid value is refused when the build cannot convert.
    if (!ConvertsColour()) UsageError("--colour-convert: this build of xkvpic converts no colours");
    o.colourToSrgb = true;
  }
}

}  // namespace

std::set<std::string> OptionsOf(const std::string& command) {
  // The base that the known commands share; the branches below add to it.
  std::set<std::string> s = {"--plugin", "--max-pixels"};
  if (command == "list" || command == "help") return s;
  if (command == "run")
    s.insert({"-o", "--format", "--quality", "--alpha", "--depth", "--mask", "--save-mask",
              "--histogram", "--histogram-scale", "--quiet", "--raw", "--no-alpha",
              "--no-autorotate", "--strip", "--compression", "--lossless", "--colour-convert"});
  else if (command == "batch")
    s.insert({"-o",
              "-j",
              "--format",
              "--quality",
              "--alpha",
              "--depth",
              "--mask",
              "--quiet",
              "--raw",
              "--no-alpha",
              "--no-autorotate",
              "--strip",
              "--compression",
              "--lossless",
              "--colour-convert",
              "--keep-folders",
              "--name",
              "--files-from",
              "-0",
              "--recursive",
              "--skip-existing",
              "--report",
              "--shard"});
  else if (command == "gallery")
    s.insert({"-o", "--quiet"});
  else if (command == "serve")
    s.insert({"--port", "--open", "--memory"});
  else if (command == "readme-methods")
    s.insert({"--check", "--update"});
  else
    s.clear();
  // For an unknown command the set was cleared, so not even --plugin is left in it.
  return s;
}

Options ParseOptions(const std::string& command, const std::vector<std::string>& args,
                     std::size_t from, const std::set<std::string>& allowed) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string a = args[i];
    // With from = 1, "run a.png -- --quiet" gives the positional words a.png and --quiet, and
    // beforeDashes = 1.
    if (a == "--" && o.beforeDashes == std::string::npos) {
      o.beforeDashes = o.positional.size();
      o.positional.insert(o.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // Other words with a single dash, such as "-", "-5" or "-j4", count as positional.
    const bool isOption =
        a == "-o" || a == "-j" || a == "-0" || (a.size() > 2 && a.compare(0, 2, "--") == 0);
    if (!isOption) {
      o.positional.push_back(a);
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only: "--name=a=b" gives the value "a=b".
    const std::size_t eq = a.find('=');
    if (a != "-o" && eq != std::string::npos)
      value = a.substr(eq + 1), a = a.substr(0, eq), hasValue = true;
    // Long names become short ones before the checks below, so "-o x --output y" counts as given
    // twice and the allowed set needs only "-o".
    if (a == "--output") a = "-o";
    if (a == "--jobs") a = "-j";
    if (a == "--null") a = "-0";
    if (!allowed.count(a))
      UsageError("unknown option " + a + " for " + command + " (see xkvpic --help)" +
                 DidYouMean(a, std::vector<std::string>(allowed.begin(), allowed.end())));
    if (!o.given.insert(a).second) UsageError(a + " is given twice");
    // Options that take no value, each with the field it sets. One left out here would swallow the
    // next word as its value.
    static const std::map<std::string, bool Options::*> kSwitches = {
        {"--alpha", &Options::alpha},
        {"--no-alpha", &Options::noAlpha},
        {"--no-autorotate", &Options::noAutorotate},
        {"--strip", &Options::strip},
        {"--lossless", &Options::lossless},
        {"--quiet", &Options::quiet},
        {"--raw", &Options::raw},
        {"--open", &Options::open},
        {"--keep-folders", &Options::keepFolders},
        {"--recursive", &Options::recursive},
        {"--skip-existing", &Options::skipExisting},
        {"-0", &Options::nul}};
    if (const auto sw = kSwitches.find(a); sw != kSwitches.end()) {
      // hasValue rather than the text decides, so "--quiet=" is refused although its value is
      // empty.
      if (hasValue) UsageError(a + " takes no value");
      o.*(sw->second) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) UsageError(a + " needs a value");
      // The next word is taken whatever it looks like, even "--", and the increment keeps the loop
      // from reading it again as an option.
      value = args[++i];
    }
    SetValued(o, a, value);
  }
  return o;
}

}  // namespace xkvcli
