# Writes the page's files into a header as byte arrays, for the server to
# serve from the binary: cmake -DOUT=header -DFILES="name=path;..." -P embed.cmake
set(text "// Generated from cli/commands/serve/ by embed.cmake: do not edit.\n#pragma once\n#include <string_view>\n\nnamespace xkvcli {\n")
foreach(entry IN LISTS FILES)
  string(REGEX MATCH "^([^=]+)=(.*)$" ignored "${entry}")
  set(name "${CMAKE_MATCH_1}")
  file(READ "${CMAKE_MATCH_2}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n" hex "${hex}")
  string(APPEND text "inline constexpr char ${name}Bytes[] = {\n${hex}};\n"
         "inline constexpr std::string_view ${name}(${name}Bytes, ${bytes});\n")
endforeach()
string(APPEND text "\n}  // namespace xkvcli\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
