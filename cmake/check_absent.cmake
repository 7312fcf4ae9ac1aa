# Fails when the file FILE holds the text TEXT anywhere in its bytes (a name
# the program could look up, such as a setting it reads).
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "no file ${FILE}")
endif()
file(STRINGS "${FILE}" found REGEX "${TEXT}")
if(found)
  list(GET found 0 first)
  message(FATAL_ERROR "${FILE} holds \"${TEXT}\": ${first}")
endif()
message(STATUS "${FILE}: no \"${TEXT}\"")
