# Fails unless the plugin library exports exactly one name, REALPluginMain,
# and carries none of the QuickTime layer's controls for tests (those are
# linked into the host and the test programs only), not even as a local
# symbol or a name in its debug information.
set(test_controls SetMissing FailOperationsFrom SetObserver LiveObjects ErrorCount LastError
                  CurrentDrawingState)
list(JOIN test_controls "|" controls)
if(DEFINED DLL)
  execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${DLL}")
  endif()
  # The name table runs from its heading to the next blank line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${out}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" names "${table}")
  # Every text in the file: the symbol table's mangled names (a length, then
  # the name) and the debug information's plain ones, but not, say, a call
  # of GetLastError.
  file(STRINGS ${DLL} carried REGEX "(^|[^A-Za-z_])(${controls})")
else()
  execute_process(COMMAND ${NM} -D --defined-only ${SO} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${SO}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TtDdBbRrVvWwi] [^\n]+" names "${out}")
  # Every symbol, local ones too.
  execute_process(COMMAND ${NM} -C ${SO} OUTPUT_VARIABLE all RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${SO}")
  endif()
  string(REGEX MATCHALL "[^\n]*xkv::qt::(${controls})[[(][^\n]*" carried "${all}")
endif()
list(LENGTH names count)
message(STATUS "exports: ${names}")
if(NOT count EQUAL 1 OR NOT names MATCHES "REALPluginMain$")
  message(FATAL_ERROR "expected exactly one export REALPluginMain, found ${count}: ${names}")
endif()
if(carried)
  list(JOIN carried "\n  " carried)
  message(FATAL_ERROR "the plugin carries the QuickTime layer's test controls:\n  ${carried}")
endif()
