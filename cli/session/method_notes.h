// What the tool knows about each entry of the plugin's catalogue beyond its
// declaration: the records kept beside the families' declarations
// (interface/method_notes.h), looked up by the entry's line in `xkvpic list`.
// Entries without a record still work everywhere: they get a generic
// description and default gallery arguments.
#pragma once
#include <string>
#include <vector>

#include "interface/method_notes.h"

namespace xkvcli {

using xkv::CallFacts;
using xkv::MethodNote;
using xkv::NilCondition;
using xkv::ParamRange;

// The documented nil conditions of the entry of the line (empty: none known).
const std::vector<NilCondition>& NilConditions(const std::string& line);
// What follows "gave nil (no picture)": the conditions that the call meets,
// or else the list of them; "" when none is known.
std::string ExplainNil(const std::string& line, const CallFacts& facts);

// The range of parameter or property `param` of the method or class `name`;
// nullptr when the notes give none.
const ParamRange* RangeOf(const std::string& name, const std::string& param);

// Every record, each notes file's in registration order.
const std::vector<MethodNote>& MethodNotes();
const MethodNote* NoteForLine(const std::string& line);
// The method or class name of a note's line ("Table" for a class method).
std::string NoteName(const MethodNote& note);
// Notes of top-level methods and classes with that name (case-insensitive).
std::vector<const MethodNote*> NotesNamed(const std::string& name);

}  // namespace xkvcli
