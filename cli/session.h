// Runs steps on a current picture through the substitute host, driven only by
// the catalogue that the plugin registered: any Picture, global or graphics
// method, assignable method or class, by the types of its declaration.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/image.h"
#include "cli/method_notes.h"
#include "cli/step.h"
#include "host/host.h"

namespace xkvcli {

constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;

struct SessionOptions {
  std::string baseFolder;  // relative paths in steps start here (empty: the working folder)
  std::uint64_t maxPixels = kDefaultMaxPixels;
  int depth = 32;  // depth of pictures read from files: 32 or 24
};

// A literal checked against the parameter it fills.
struct PreparedArg {
  xkvhost::Param param;
  Literal literal;
};

struct PreparedStep {
  enum class Kind { Call, Assign, Class };
  struct Setting {
    enum class Kind { Property, Setter, Cube, RawTable, Identity };
    Kind kind = Kind::Property;
    const xkvhost::CatalogueEntry* entry = nullptr;  // the property, or the assignable method
    std::vector<PreparedArg> args;                   // Setter
    PreparedArg value;                               // Property, Setter
    std::string path;                                // Cube, RawTable
  };

  Kind kind = Kind::Call;
  int index = 0;
  std::string source;
  const xkvhost::CatalogueEntry* entry = nullptr;  // Call, Assign; the class entry for Class
  std::vector<PreparedArg> args;
  std::optional<PreparedArg> value;  // Assign
  std::vector<Setting> settings;     // Class
  const xkvhost::CatalogueEntry* run = nullptr;
  const xkvhost::CatalogueEntry* source_ = nullptr;      // SourcePicture property, if any
  const xkvhost::CatalogueEntry* destination = nullptr;  // DestinationPicture property
  const MethodNote* note = nullptr;
  std::string Name() const;  // method or class name as registered
};

struct Histogram {
  std::string label;  // what the block counts
  std::string block;  // the parameter that held it
  std::vector<std::uint32_t> counts;
};

class Session {
 public:
  Session(xkvhost::Host& host, SessionOptions options);

  xkvhost::Host& host() { return host_; }
  const SessionOptions& options() const { return options_; }

  // Pictures and files.
  std::string Resolve(const std::string& path) const;
  xkvhost::Obj LoadPicture(const std::string& path);
  xkvhost::Obj PictureFromImage(const Image& image, int depth);
  Image ImageOf(xkvhost::Ref picture) const;
  std::string Encode(xkvhost::Ref picture, Format format, bool alpha, int quality);

  void SetCurrent(xkvhost::Obj picture) { current_ = std::move(picture); }
  xkvhost::Ref Current() const { return current_.get(); }
  xkvhost::Obj TakeCurrent() { return std::move(current_); }

  // Usage errors (CliError, status 2) for anything the catalogue cannot take.
  PreparedStep Prepare(const Step& step) const;
  // Runs the step on the current picture. Returns what it prints (one
  // "Name: value" line, or nothing); failures throw CliError.
  std::string Execute(const PreparedStep& step);
  // Histogram blocks filled by the last step that had byref memory blocks.
  const std::vector<Histogram>& LastHistograms() const { return histograms_; }

 private:
  xkvhost::Host& host_;
  SessionOptions options_;
  xkvhost::Obj current_;
  std::vector<Histogram> histograms_;

  xkvhost::Obj LoadPictureFrom(const std::string& path, const std::string& name);
  xkvhost::Value Materialize(const PreparedArg& arg, std::vector<xkvhost::Obj>& held);
  const xkvhost::CatalogueEntry* FindGlobal(const std::string& name) const;
  void ExecuteClass(const PreparedStep& step);
};

// Prepare against any catalogue (the tool's notes describe one too).
PreparedStep PrepareStep(const std::vector<xkvhost::CatalogueEntry>& catalogue, const Step& step);

// The REALbasic statements that a step stands for, for captions: `current`
// names the current picture and is updated when a step makes a new one.
struct CodeNames {
  std::string current = "p";
  int next = 2;
};
std::string RealbasicCode(const PreparedStep& step, CodeNames& names);

// A value as `xkvpic run` prints it.
std::string FormatValue(xkvhost::Host& host, const xkvhost::Value& v);

// The catalogue entries that make steps: Picture, global and graphics methods
// and classes, in registration order.
std::vector<const xkvhost::CatalogueEntry*> StepEntries(const xkvhost::Host& host);

// Generic arguments for an entry that has no gallery note, by type.
std::string DefaultStep(const xkvhost::Host& host, const xkvhost::CatalogueEntry& entry);

}  // namespace xkvcli
