// What the tool knows about each entry of the plugin's catalogue beyond its
// declaration: a one-line description, its use in REALbasic code, the steps
// that show it off in the gallery, and what the blocks of a histogram method
// count. One table, keyed by the entry's line in `xkvpic list`; it also
// generates the README's method reference. Entries without a note still work
// everywhere: they get a generic description and default gallery arguments.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace xkvcli {

struct MethodNote {
  MethodNote(std::string l, std::string u, std::string d,
             std::vector<std::vector<std::string>> t = {},
             std::vector<std::pair<std::string, std::string>> h = {}, bool handle = false)
      : line(std::move(l)),
        usage(std::move(u)),
        description(std::move(d)),
        tiles(std::move(t)),
        histogram(std::move(h)),
        handleResult(handle) {}

  std::string line;         // exactly as `xkvpic list` prints the entry
  std::string usage;        // REALbasic statements, one a line
  std::string description;  // one sentence
  // Gallery tiles, each a sequence of steps run on a fresh test chart.
  std::vector<std::vector<std::string>> tiles;
  // For a method filling histogram blocks: byref parameter, what its block counts.
  std::vector<std::pair<std::string, std::string>> histogram;
  bool handleResult = false;  // the result is a handle, different on every run
};

// What a method was given, as far as its nil conditions look at it.
struct CallFacts {
  struct Arg {
    bool nil = true;                     // nil, or not an object
    std::int32_t width = 0, height = 0;  // a picture's
    std::uint64_t size = 0;              // a string's or memory block's bytes
    std::string head;                    // a string's first 24 bytes
    std::int64_t integer = 0;            // an integer's value
  };
  Arg self;               // the picture that a Picture method is called on
  std::vector<Arg> args;  // in the declaration's order
};

// One documented way for a method to give nil.
struct NilCondition {
  std::string text;
  std::function<bool(const CallFacts&)> met;  // empty when the arguments cannot tell
};
// The documented nil conditions of the entry of the line (empty: none known).
const std::vector<NilCondition>& NilConditions(const std::string& line);
// What follows "gave nil (no picture)": the conditions that the call meets,
// or else the list of them; "" when none is known.
std::string ExplainNil(const std::string& line, const CallFacts& facts);

// The useful range of a numeric parameter or class property, for controls
// such as the playground's sliders: min to max in steps of `step`. With `of`
// Width or Height, min and max are fractions of the picture's width or height
// (a column, a row, a distance across or down).
struct ParamRange {
  double min = 0, max = 0, step = 1;
  enum class Of { Value, Width, Height } of = Of::Value;
};
// The range of parameter or property `param` of the method or class `name`;
// nullptr when the notes give none.
const ParamRange* RangeOf(const std::string& name, const std::string& param);

// In registration order.
const std::vector<MethodNote>& MethodNotes();
const MethodNote* NoteForLine(const std::string& line);
// The method or class name of a note's line ("Table" for a class method).
std::string NoteName(const MethodNote& note);
// Notes of top-level methods and classes with that name (case-insensitive).
std::vector<const MethodNote*> NotesNamed(const std::string& name);

}  // namespace xkvcli
