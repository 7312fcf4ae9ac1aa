// What the xkvpic tool tells of each registered entry: one record per entry,
// written in a notes file beside the family's declarations (operations/,
// filters/, bridges/: FAMILY_notes.cpp next to FAMILY.h). Only the tool and
// the tests compile the notes; the plugin never carries them. The tool's help,
// the README's method reference, the man page, the gallery's tiles and the
// playground's sliders all come from these records.
//
// Adding a method:
//   1. Write the function and its XKV_DECLARATION in the family's files.
//   2. Add its line to plugin/catalogue.cpp (that list is the registration
//      order, which the README's reference follows).
//   3. Add its record to the family's notes file, in registration order;
//      a new family gets a new FOLDER/NAME_notes.cpp that defines
//      XKV_NOTES(FOLDER_NAME) (the build finds it by its name).
//   4. Run `xkvpic readme-methods --update README.md`.
// The build checks that every registered entry has a record and every record
// an entry (tests/test_startup.cpp, `xkvpic readme-methods --check`).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace xkv {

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

// The useful range of a numeric parameter or class property, for controls
// such as the playground's sliders: min to max in steps of `step`. With `of`
// Width or Height, min and max are fractions of the picture's width or height
// (a column, a row, a distance across or down).
struct ParamRange {
  double min = 0, max = 0, step = 1;
  enum class Of { Value, Width, Height } of = Of::Value;
};

// How a method's arguments pick its rows: top and height (the rectangle is
// clipped to the picture), or a class's MinY and MaxY (a MaxY of 0, or not
// above MinY, or beyond the picture, reaches the picture's last row).
struct RowSpan {
  enum class Kind { All, TopAndHeight, MinAndMaxY } kind = Kind::All;
  std::string first, second;  // the names of top and height, or of MinY and MaxY
};

struct MethodNote {
  std::string line;         // exactly as `xkvpic list` prints the entry
  std::string usage;        // REALbasic statements, one a line
  std::string description;  // one sentence
  // Gallery tiles, each a sequence of steps run on a fresh test chart.
  std::vector<std::vector<std::string>> tiles = {};
  // For a method filling histogram blocks: byref parameter, what its block counts.
  std::vector<std::pair<std::string, std::string>> histogram = {};
  bool handleResult = false;  // the result is a handle, different on every run
  // Ranges of numeric parameters (of a property: its own name).
  std::vector<std::pair<std::string, ParamRange>> ranges = {};
  // The documented ways to give nil that a user can meet.
  std::vector<NilCondition> nil = {};
  // Each pixel of the result comes from the pixel at the same place in the
  // picture and in its picture arguments alone, and the result has the
  // picture's size: the tool may run the method on strips of rows.
  bool pixelwise = false;
  // For a pixel-wise method that works on some rows only: the parameters (of
  // a class, the properties) that give those rows, which a strip's run gets
  // in the strip's own terms.
  RowSpan rows = {};
};

// The lines of `xkvpic list` for each kind of entry, from a declaration.
inline std::string PictureLine(const char* declaration) {
  return std::string("Picture ") + declaration;
}
inline std::string GraphicsLine(const char* declaration) {
  return std::string("graphics ") + declaration;
}
inline std::string GlobalLine(const char* declaration) {
  return std::string("global ") + declaration;
}
inline std::string ClassLine(const char* className) { return std::string("class ") + className; }
inline std::string ClassMethodLine(const char* className, const char* declaration) {
  return std::string("method ") + className + "." + declaration;
}
inline std::string PropertyLine(const char* className, const char* name, const char* type) {
  return std::string("property ") + className + "." + name + " as " + type;
}

// Nil-condition tests that several families share.
inline bool AnyArgNil(const CallFacts& f) {
  for (const CallFacts::Arg& a : f.args)
    if (a.nil) return true;
  return false;
}

// One notes file's records, each file's in registration order.
struct NotesFile {
  const char* path;  // from the root of the tree
  std::vector<MethodNote> notes;
};
// Every notes file, in the order of their paths (defined by the list that the
// build generates from their names).
std::vector<NotesFile> AllNotesFiles();

}  // namespace xkv

// The function through which the tool finds the records of
// FOLDER/NAME_notes.cpp: that file defines XKV_NOTES(FOLDER_NAME) { ... }.
#define XKV_NOTES(file) std::vector<::xkv::MethodNote> xkv_notes_##file()
