// Resolving a parsed step against the catalogue that the plugin registered:
// the class or method overload that it names, and each literal checked
// against the parameter or property that it fills. Anything the catalogue
// cannot take is a usage error (CliError, status 2) naming the step.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "cli/session/method_notes.h"
#include "cli/session/step.h"
#include "host/host.h"

namespace xkvcli {

// A literal checked against the parameter it fills.
struct PreparedArg {
  xkvhost::Param param;
  Literal literal;
  std::string where;  // "step 1 \"...\": Name argument 2 (x as integer)", for messages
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

// Against any catalogue: the host's, or the one the tool's notes describe.
PreparedStep PrepareStep(const std::vector<xkvhost::CatalogueEntry>& catalogue, const Step& step);

// The catalogue entries that make steps: Picture, global and graphics methods
// and classes, in registration order.
std::vector<const xkvhost::CatalogueEntry*> StepEntries(const xkvhost::Host& host);

// The names that a step can start with: methods and classes, in registration order.
std::vector<std::string> StepNames(const std::vector<xkvhost::CatalogueEntry>& catalogue);

// Generic arguments for an entry that has no gallery note, by type.
std::string DefaultStep(const xkvhost::Host& host, const xkvhost::CatalogueEntry& entry);

}  // namespace xkvcli
