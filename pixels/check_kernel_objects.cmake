# Fails unless each object file of per-instruction-set kernels (kernels_*.cpp,
# compiled with instructions beyond the baseline) defines, as global symbols,
# only its kernel functions (xkv::...Ssse3, ...Avx2, ...Avx512, ...Avx512Vbmi),
# each a strong one. A weak or merged symbol (an inline function or template
# from a shared header, std::min, a helper outside the anonymous namespace)
# could be the copy that the linker keeps for every caller, and a machine
# without those instructions would then fail in it. Nor may such a file run
# anything when the program loads (a dynamic initialiser).
#   -DNM=<nm of the toolchain> -DOBJECTS=<object files, separated by |>
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" objects "${OBJECTS}")
list(FILTER objects INCLUDE REGEX "kernels_[a-z0-9]+\\.cpp\\.(o|obj)$")
list(LENGTH objects count)
if(count LESS 4)
  message(FATAL_ERROR "expected the kernels' object files, found ${count}: ${objects}")
endif()
set(faults)
foreach(object ${objects})
  get_filename_component(name ${object} NAME)
  execute_process(COMMAND ${NM} -C --defined-only ${object} OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(kernels 0)
  foreach(line ${lines})
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z?-]) (.+)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(symbol "${CMAKE_MATCH_2}")
    if(symbol MATCHES "_GLOBAL__sub_I")
      list(APPEND faults "${name}: runs at load: ${symbol}")
    elseif((type MATCHES "^[a-z]$" AND NOT type MATCHES "^[uvw]$") OR type STREQUAL "N")
      # A local symbol, this file's alone, or debugging information.
    elseif(type STREQUAL "T" AND symbol MATCHES "^xkv::[A-Za-z0-9]+(Ssse3|Avx2|Avx512|Avx512Vbmi)\\(")
      math(EXPR kernels "${kernels} + 1")
    else()
      list(APPEND faults "${name}: ${type} ${symbol}")
    endif()
  endforeach()
  if(kernels EQUAL 0)
    list(APPEND faults "${name}: no kernel function")
  endif()
  message(STATUS "${name}: ${kernels} kernels")
endforeach()
if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "symbols that other files' code could share:\n  ${faults}")
endif()
