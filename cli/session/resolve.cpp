/*
 * Checks a parsed step against the plugin's catalogue and turns it into a PreparedStep, without
 * running anything or opening a file. PrepareStep looks for a class of the step's name first and
 * hands over to PrepareClassStep, or else to PrepareCall, which tries the fitting overloads in
 * turn. Both pass each literal through Check, which pairs it with its parameter or throws a usage
 * error that starts with the step's label. The prepared step holds pointers into the catalogue, so
 * the catalogue must outlive it and stay unchanged. StepEntries, StepNames and DefaultStep
 * describe what a step may name.
 */
#include "cli/session/resolve.h"

#include <algorithm>

#include "base/text.h"
#include "cli/platform/cli_error.h"
#include "cli/session/suggest.h"

namespace xkvcli {

using xkv::base::Join;
using xkv::base::SameText;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::Param;
using xkvhost::ParamType;

namespace {

// Class methods and properties are left out, as they are reached only through a step that names
// their class.
bool IsMethod(const CatalogueEntry& e) {
  return e.kind == EntryKind::PictureMethod || e.kind == EntryKind::Global ||
         e.kind == EntryKind::GraphicsMethod;
}

// The words complete the "must be ..." message in Check, so they follow the kinds that Check
// accepts.
const char* Expected(ParamType t) {
  switch (t) {
    case ParamType::Integer:
      return "an integer";
    case ParamType::Double:
      return "a number";
    case ParamType::Boolean:
      return "true or false";
    case ParamType::Color:
      return "a colour &cRRGGBB";
    case ParamType::Picture:
      return "a picture (@, nil or a path)";
    case ParamType::String:
      return "a string (\"text\", nil or a path)";
    case ParamType::MemoryBlock:
      return "a memory block (nil or a path)";
    case ParamType::Object:
      return "nil";
    case ParamType::None:
      break;
  }
  return "nothing";
}

// The literal fills the parameter, or a usage error says why not.
PreparedArg Check(const Param& p, const Literal& l, const std::string& where) {
  using K = Literal::Kind;
  bool ok = false;
  switch (p.type) {
    case ParamType::Integer:
      // Literals hold a wider integer than the parameter takes. One such as 3000000000 gets its
      // own message, because "must be an integer" would mislead.
      ok = l.kind == K::Integer && l.integer >= INT32_MIN && l.integer <= INT32_MAX;
      if (l.kind == K::Integer && !ok)
        UsageError(where + ": " + Excerpt(l.source) + " does not fit a 32-bit integer");
      break;
    case ParamType::Double:
      // A whole number will do for a Double, but a Double literal is refused for an Integer, even
      // one like 2.0.
      ok = l.kind == K::Integer || l.kind == K::Double;
      break;
    case ParamType::Boolean:
      ok = l.kind == K::Boolean;
      break;
    case ParamType::Color:
      ok = l.kind == K::Color;
      break;
    case ParamType::Picture:
      // Only a picture parameter takes the current picture. A word or string passes here as a path
      // that has not been tried yet.
      ok = l.kind == K::Current || l.kind == K::Nil || l.kind == K::Word || l.kind == K::String;
      break;
    case ParamType::String:
      ok = l.kind == K::String || l.kind == K::Nil || l.kind == K::Word;
      break;
    case ParamType::MemoryBlock:
      ok = l.kind == K::Nil || l.kind == K::Word || l.kind == K::String;
      break;
    case ParamType::Object:
      ok = l.kind == K::Nil;
      break;
    case ParamType::None:
      // With ok still false any literal is refused, so a method without a result cannot be given a
      // value.
      break;
  }
  if (!ok) UsageError(where + " must be " + Expected(p.type) + ", not " + Excerpt(l.source));
  // The literal is kept unconverted, together with the description of its place.
  return PreparedArg{p, l, where};
}

std::string ParamText(const Param& p) {
  return (p.byref ? "byref " : "") + p.name + " as " + xkvhost::TypeName(p.type);
}

std::vector<PreparedArg> CheckAll(const CatalogueEntry& e, const std::vector<Literal>& args,
                                  const std::string& prefix) {
  std::vector<PreparedArg> out;
  // There must be no more arguments than parameters, as the index is not checked here; both
  // callers compare the counts first. Messages number the arguments from 1.
  for (std::size_t i = 0; i < args.size(); ++i)
    out.push_back(Check(e.decl.params[i], args[i],
                        prefix + e.decl.name + " argument " + std::to_string(i + 1) + " (" +
                            ParamText(e.decl.params[i]) + ")"));
  return out;
}

// Takes its own copy to sort. Overloads with 4, 2, 2 and 6 parameters give "2, 4 or 6".
std::string Counts(std::vector<std::size_t> counts) {
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::string s;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) s += i + 1 == counts.size() ? " or " : ", ";
    s += std::to_string(counts[i]);
  }
  return s;
}

// A class's members as a class step uses them.
struct ClassMembers {
  // These pointers lead into the catalogue given to MembersOf and last no longer than it does.
  const CatalogueEntry* cls = nullptr;
  std::vector<const CatalogueEntry*> properties, methods;
  const CatalogueEntry* table = nullptr;  // an assignable Table(r, g, b, x) as Double

  std::vector<std::string> KnownNames() const {
    std::vector<std::string> names;
    for (const CatalogueEntry* e : properties) names.push_back(e->decl.name);
    // The two shorthand keys are offered only when the class has a table that they could fill.
    if (table) names.push_back("cube"), names.push_back("table");
    return names;
  }

  // UsageError throws, so the callers always get an entry and need not test for null.
  const CatalogueEntry* NeedTable(const std::string& prefix) const {
    if (!table)
      UsageError(prefix + cls->className +
                 " has no assignable Table(r, g, b, x) to fill from a file or with the identity");
    return table;
  }
};

ClassMembers MembersOf(const std::vector<CatalogueEntry>& catalogue, const CatalogueEntry* cls) {
  ClassMembers c;
  c.cls = cls;
  for (const CatalogueEntry& e : catalogue) {
    // Members are tied to their class by the cls field, not by comparing names.
    if (e.cls != cls->cls) continue;
    if (e.kind == EntryKind::Property) c.properties.push_back(&e);
    if (e.kind == EntryKind::ClassMethod) c.methods.push_back(&e);
  }
  for (const CatalogueEntry* m : c.methods) {
    const auto& ps = m->decl.params;
    // The table shorthands depend on this exact shape: the name in this case, a setter, four
    // Integer parameters passed by value and a Double result. Other methods of that name can still
    // be assigned to through SetterSetting.
    if (m->decl.name == "Table" && m->setter && ps.size() == 4 &&
        std::all_of(ps.begin(), ps.end(),
                    [](const Param& q) { return q.type == ParamType::Integer && !q.byref; }) &&
        m->decl.result == ParamType::Double)
      c.table = m;
  }
  return c;
}

// Name(args)=value in a class step: an assignable method of the class.
PreparedStep::Setting SetterSetting(const ClassMembers& c, const Element& el,
                                    const std::string& prefix) {
  PreparedStep::Setting s;
  for (const CatalogueEntry* m : c.methods)
    if (SameText(m->decl.name, el.key) && m->setter && m->decl.params.size() == el.keyArgs.size())
      s.entry = m;
  if (!s.entry) {
    std::vector<std::string> assignable;
    for (const CatalogueEntry* m : c.methods)
      if (m->setter) assignable.push_back(m->decl.name);
    UsageError(prefix + c.cls->className + " has no assignable method " + Excerpt(el.key) +
               " taking " + std::to_string(el.keyArgs.size()) + " arguments" +
               DidYouMean(el.key, assignable));
  }
  s.kind = PreparedStep::Setting::Kind::Setter;
  s.args = CheckAll(*s.entry, el.keyArgs, prefix);
  // The assigned value is checked like an argument, against a made-up parameter that has the
  // method's result type. Table(0, 0, 0, 1)=0.5 thus has four Integer arguments checked and then a
  // Double.
  s.value = Check(Param{"value", s.entry->decl.result, false}, el.value,
                  prefix + "the value assigned to " + s.entry->decl.name);
  return s;
}

// Name=value in a class step: a property, or cube= and table= for the
// class's table.
PreparedStep::Setting NamedSetting(const ClassMembers& c, const Element& el,
                                   const std::string& prefix) {
  PreparedStep::Setting s;
  for (const CatalogueEntry* e : c.properties)
    if (SameText(e->decl.name, el.key)) s.entry = e;
  // Properties come before the shorthands, so a class with a property of its own called Table or
  // Cube keeps it under that name.
  if (s.entry) {
    s.kind = PreparedStep::Setting::Kind::Property;
    s.value = Check(Param{s.entry->decl.name, s.entry->decl.result, false}, el.value,
                    prefix + c.cls->className + "." + s.entry->decl.name + " (" +
                        xkvhost::TypeName(s.entry->decl.result) + ")");
  } else if (SameText(el.key, "cube") || SameText(el.key, "table")) {
    s.entry = c.NeedTable(prefix);
    // Check is not used here because there is no parameter to check against; nil and @ are refused
    // along with numbers.
    if (el.value.kind != Literal::Kind::Word && el.value.kind != Literal::Kind::String)
      UsageError(prefix + el.key + "= needs a path, not " + Excerpt(el.value.source));
    s.kind = SameText(el.key, "cube") ? PreparedStep::Setting::Kind::Cube
                                      : PreparedStep::Setting::Kind::RawTable;
    s.path = el.value.text;
  } else {
    UsageError(prefix + c.cls->className + " has no property " + Excerpt(el.key) + " (it has " +
               Join(c.KnownNames(), ", ") + ")" + DidYouMean(el.key, c.KnownNames()));
  }
  return s;
}

// A class step: its settings in order, then the class's Run and its
// source and destination pictures.
void PrepareClassStep(const std::vector<CatalogueEntry>& catalogue, const CatalogueEntry* cls,
                      const Step& step, const std::string& prefix, PreparedStep& p) {
  p.kind = PreparedStep::Kind::Class;
  p.entry = cls;
  p.note = NoteForLine(cls->Line());
  // Assignment belongs to single settings inside the step, not to the step as a whole.
  if (step.assigned) UsageError(prefix + "a class step cannot be assigned to");
  const ClassMembers c = MembersOf(catalogue, cls);
  for (const Element& el : step.elements) {
    // Only the bare word means the identity table, in any case; the same text in quotes is a
    // String literal and ends in the error below.
    if (!el.named && el.value.kind == Literal::Kind::Word && SameText(el.value.text, "identity")) {
      PreparedStep::Setting s;
      s.entry = c.NeedTable(prefix);
      s.kind = PreparedStep::Setting::Kind::Identity;
      p.settings.push_back(std::move(s));
    } else if (!el.named) {
      UsageError(prefix + cls->className +
                 " takes Name=value settings (such as SourcePicture=in.png), not " +
                 Excerpt(el.source));
    } else {
      // Settings are added in the order written, and a repeated one is kept as well. Arguments
      // after the key mark an assignable method, a plain key a property or a shorthand.
      p.settings.push_back(el.keyHasArgs ? SetterSetting(c, el, prefix)
                                         : NamedSetting(c, el, prefix));
    }
  }
  // Run must have no parameters, because a class step has nowhere to give any. It is looked up
  // after the settings, so a mistake in those is reported first.
  for (const CatalogueEntry* m : c.methods)
    if (m->decl.name == "Run" && m->decl.params.empty()) p.run = m;
  if (!p.run) UsageError(prefix + cls->className + " has no Run method");
  for (const CatalogueEntry* e : c.properties) {
    if (e->decl.result != ParamType::Picture) continue;
    // A class may lack a source picture, but without a destination there would be nothing to take
    // the result from, hence the error below.
    if (e->decl.name == "SourcePicture") p.source_ = e;
    if (e->decl.name == "DestinationPicture") p.destination = e;
  }
  if (!p.destination)
    UsageError(prefix + cls->className + " has no DestinationPicture to take the result from");
}

// The registered methods of the step's name that take its number of
// arguments (and can be assigned to, for an assignment), or a usage error
// that says why there are none.
std::vector<const CatalogueEntry*> FittingMethods(const std::vector<CatalogueEntry>& catalogue,
                                                  const Step& step, const std::string& prefix) {
  std::vector<const CatalogueEntry*> candidates;
  for (const CatalogueEntry& e : catalogue)
    if (IsMethod(e) && SameText(e.decl.name, step.name)) candidates.push_back(&e);
  if (candidates.empty()) {
    // A name that has notes but no catalogue entry is a known method or class that this plugin
    // lacks, so the message says that instead of suggesting a similar name.
    if (!NotesNamed(step.name).empty())
      UsageError(prefix + step.name + " is not registered in this plugin (see xkvpic list)");
    // Nothing is known by this name, so the form of the step decides the wording: Name=value
    // elements suggest that a class was meant.
    const bool settings = std::any_of(step.elements.begin(), step.elements.end(),
                                      [](const Element& el) { return el.named; });
    UsageError(prefix + (settings ? "unknown class " : "unknown method ") + Excerpt(step.name) +
               " (see xkvpic list)" + DidYouMean(step.name, StepNames(catalogue)));
  }
  // Past this point all elements are plain, so their number can be compared with the parameters.
  for (const Element& el : step.elements)
    if (el.named)
      UsageError(prefix + step.name + " takes plain arguments; Name=value is for class steps");
  const std::size_t given = step.elements.size();
  std::vector<const CatalogueEntry*> fitting;
  std::vector<std::size_t> counts;
  for (const CatalogueEntry* e : candidates) {
    // Every candidate's count is noted, fitting or not, for the message that lists what the method
    // takes.
    counts.push_back(e->decl.params.size());
    if (e->decl.params.size() == given && (!step.assigned || e->setter)) fitting.push_back(e);
  }
  if (fitting.empty()) {
    if (step.assigned) {
      // If no overload has a setter, that is the real obstacle, and a message about the number of
      // arguments would mislead.
      bool any = false;
      for (const CatalogueEntry* e : candidates) any = any || e->setter;
      if (!any) UsageError(prefix + step.name + " cannot be assigned to");
    }
    UsageError(prefix + step.name + " takes " + Counts(counts) + " argument" +
               (counts.size() == 1 && counts[0] == 1 ? "" : "s") + ", not " +
               std::to_string(given));
  }
  return fitting;
}

// A method call (or an assignment to an assignable method): the first
// overload whose parameters take the arguments, else the first one's error.
void PrepareCall(const std::vector<CatalogueEntry>& catalogue, const Step& step,
                 const std::string& prefix, PreparedStep& p) {
  // FittingMethods throws rather than return an empty list, so the loop below runs at least once.
  const std::vector<const CatalogueEntry*> fitting = FittingMethods(catalogue, step, prefix);
  std::vector<Literal> args;
  for (const Element& el : step.elements) args.push_back(el.value);
  std::optional<CliError> first;
  for (const CatalogueEntry* e : fitting) {
    try {
      // A failed attempt may leave its arguments in p; the next one overwrites them, and entry and
      // note are set only after all checks have passed.
      p.args = CheckAll(*e, args, prefix);
      if (step.assigned) {
        p.kind = PreparedStep::Kind::Assign;
        p.value = Check(Param{"value", e->decl.result, false}, *step.assigned,
                        prefix + "the value assigned to " + e->decl.name);
      }
      p.entry = e;
      p.note = NoteForLine(e->Line());
      return;
    } catch (const CliError& err) {
      // Only usage errors lead on to the next overload; other exceptions leave at once.
      if (!first) first = err;
    }
  }
  // Reached only when each overload has failed, so first holds an error.
  throw *first;
}

}  // namespace

std::string PreparedStep::Name() const {
  // Classes are named by className, other entries by their declaration. Before an entry is set the
  // name is empty.
  if (kind == Kind::Class) return entry->className;
  return entry ? entry->decl.name : std::string();
}

PreparedStep PrepareStep(const std::vector<CatalogueEntry>& catalogue, const Step& step) {
  PreparedStep p;
  p.index = step.index;
  p.source = step.source;
  const std::string prefix = StepLabel(step.index, step.source);
  // A class takes precedence over a method of the same name, and the case of the step's name does
  // not matter.
  const CatalogueEntry* cls = nullptr;
  for (const CatalogueEntry& e : catalogue)
    if (e.kind == EntryKind::Class && SameText(e.className, step.name)) cls = &e;
  if (cls)
    PrepareClassStep(catalogue, cls, step, prefix, p);
  else
    PrepareCall(catalogue, step, prefix, p);
  return p;
}

std::vector<const CatalogueEntry*> StepEntries(const xkvhost::Host& host) {
  std::vector<const CatalogueEntry*> out;
  // Returns pointers to the host's entries, not copies, so they depend on its catalogue staying in
  // place.
  for (const CatalogueEntry& e : host.Catalogue())
    if (IsMethod(e) || e.kind == EntryKind::Class) out.push_back(&e);
  return out;
}

// A method with several overloads appears once for each.
std::vector<std::string> StepNames(const std::vector<CatalogueEntry>& catalogue) {
  std::vector<std::string> names;
  for (const CatalogueEntry& e : catalogue) {
    if (IsMethod(e)) names.push_back(e.decl.name);
    if (e.kind == EntryKind::Class) names.push_back(e.className);
  }
  return names;
}

// Builds step text with one sample literal per parameter, each of a kind that Check accepts. A
// method taking a picture, an Integer and a Double becomes Name(@, 8, 0.5).
std::string DefaultStep(const xkvhost::Host&, const CatalogueEntry& e) {
  if (e.kind == EntryKind::Class) return e.className;
  std::vector<std::string> args;
  for (const Param& p : e.decl.params) {
    switch (p.type) {
      case ParamType::Integer:
        // Byref parameters start from a neutral value, 0 for numbers and nil for pictures, strings
        // and blocks.
        args.push_back(p.byref ? "0" : "8");
        break;
      case ParamType::Double:
        args.push_back(p.byref ? "0" : "0.5");
        break;
      case ParamType::Boolean:
        args.push_back("true");
        break;
      case ParamType::Color:
        args.push_back("&c3366CC");
        break;
      case ParamType::Picture:
        args.push_back(p.byref ? "nil" : "@");
        break;
      case ParamType::String:
        args.push_back(p.byref ? "nil" : "\"\"");
        break;
      case ParamType::MemoryBlock:
        args.push_back(p.byref ? "nil" : "identity.tbl");
        break;
      default:
        args.push_back("nil");
        break;
    }
  }
  // Without parameters the name stands alone, with no empty parentheses.
  return e.decl.name + (args.empty() ? "" : "(" + Join(args, ", ") + ")");
}

}  // namespace xkvcli
