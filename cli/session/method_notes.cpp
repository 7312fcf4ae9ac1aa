/*
 * Finds the notes that belong to a catalogue entry, by its line or by its name. All lookups go
 * through MethodNotes, which gathers the records once. NoteName and ClassOf cut names out of a
 * note's line, so the lookups by name depend on how that line is written.
 */
#include "cli/session/method_notes.h"

#include "base/text.h"

namespace xkvcli {
namespace {

bool IsMember(const MethodNote& n) {
  return n.line.rfind("property ", 0) == 0 || n.line.rfind("method ", 0) == 0;
}

// The class of a member's line ("property PictureSepiaXKV.MinX as Integer").
std::string ClassOf(const MethodNote& n) {
  // A line without a space is kept whole, since npos + 1 is 0.
  const std::string rest = n.line.substr(n.line.find(' ') + 1);
  return rest.substr(0, rest.find('.'));
}

}  // namespace

const std::vector<MethodNote>& MethodNotes() {
  // Filled on first use and not changed afterwards, so pointers into it stay valid.
  static const std::vector<MethodNote> notes = [] {
    std::vector<MethodNote> all;
    for (xkv::NotesFile& f : xkv::AllNotesFiles())
      for (MethodNote& n : f.notes) all.push_back(std::move(n));
    return all;
  }();
  return notes;
}

const ParamRange* RangeOf(const std::string& name, const std::string& param) {
  for (const MethodNote& n : MethodNotes()) {
    // A member's range is filed under its class, any other under its own name.
    const std::string owner = IsMember(n) ? ClassOf(n) : NoteName(n);
    if (!xkv::base::SameText(owner, name)) continue;
    for (const auto& [p, range] : n.ranges)
      if (xkv::base::SameText(p, param)) return &range;
  }
  return nullptr;
}

const std::vector<NilCondition>& NilConditions(const std::string& line) {
  static const std::vector<NilCondition> none;
  const MethodNote* note = NoteForLine(line);
  return note ? note->nil : none;
}

std::string ExplainNil(const std::string& line, const CallFacts& facts) {
  const std::vector<NilCondition>& conditions = NilConditions(line);
  std::vector<std::string> met, all;
  for (const NilCondition& c : conditions) {
    all.push_back(c.text);
    // A condition without a test can appear only in the full list below.
    if (c.met && c.met(facts)) met.push_back(c.text);
  }
  if (!met.empty()) return ": " + xkv::base::Join(met, "; ");
  if (all.empty()) return "";
  return "; it gives nil when " + xkv::base::Join(all, "; or when ");
}

const MethodNote* NoteForLine(const std::string& line) {
  // The line must match exactly, case included.
  for (const MethodNote& n : MethodNotes())
    if (n.line == line) return &n;
  return nullptr;
}

std::string NoteName(const MethodNote& note) {
  std::string rest = note.line.substr(note.line.find(' ') + 1);
  // Dropping the class first turns "method A.Table(r" into "Table".
  if (IsMember(note)) rest = rest.substr(rest.find('.') + 1);
  return rest.substr(0, rest.find_first_of("( "));
}

std::vector<const MethodNote*> NotesNamed(const std::string& name) {
  std::vector<const MethodNote*> out;
  for (const MethodNote& n : MethodNotes()) {
    if (IsMember(n)) continue;
    if (xkv::base::SameText(NoteName(n), name)) out.push_back(&n);
  }
  return out;
}

}  // namespace xkvcli
