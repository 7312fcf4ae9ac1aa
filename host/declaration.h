// Declarations of registered methods, as REALbasic writes them:
// "Name(byref a as Type, b as Type) as Type"; types are case-insensitive.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace xkvhost {

enum class ParamType {
  None,
  Integer,
  Double,
  Boolean,
  Color,
  Picture,
  String,
  MemoryBlock,
  Object
};

struct Param {
  std::string name;
  ParamType type = ParamType::None;
  bool byref = false;
};

struct Declaration {
  std::string text;  // as registered
  std::string name;
  std::vector<Param> params;
  ParamType result = ParamType::None;
};

// Nullopt (and a reason) for text that is not a declaration.
std::optional<Declaration> ParseDeclaration(const std::string& text, std::string* error = nullptr);
std::optional<ParamType> ParseType(const std::string& word);
const char* TypeName(ParamType t);
// As REALbasic code spells it: "Integer", "MemoryBlock".
const char* CapitalisedTypeName(ParamType t);
bool IsObjectType(ParamType t);

}  // namespace xkvhost
