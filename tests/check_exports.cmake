# Fails unless the library's dynamic symbol table holds exactly the KELVOR_ functions that the
# public header declares, with C linkage (undecorated names).
include(${CMAKE_CURRENT_LIST_DIR}/exports_declared.cmake)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "[^ ]+$" name "${line}")
  string(REGEX MATCH " ([A-Za-z]) " kind "${line}")
  # Version-node markers of the linker are absolute symbols, not code or data.
  if(kind STREQUAL " A ")
    continue()
  endif()
  if(NOT name MATCHES "^KELVOR_[A-Za-z]+$")
    message(FATAL_ERROR "unexpected exported symbol: ${line}")
  endif()
  list(APPEND exported ${name})
endforeach()

kelvor_compare_with_header("${exported}" ${HEADER} n)
message(STATUS "${n} KELVOR_ functions exported, nothing else")
