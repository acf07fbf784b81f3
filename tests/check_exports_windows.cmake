# Fails unless the DLL's export table holds exactly the KELVOR_ functions that the public header
# declares, under their plain names (no C++ mangling, no stdcall decoration), and unless the DLL
# imports only DLLs that every Windows has (no mingw runtime DLL has to travel with it).
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIBRARY=kelvor.dll -DHEADER=kelvor.h -P this
include(${CMAKE_CURRENT_LIST_DIR}/exports_declared.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_imports.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

# The name table follows "[Ordinal/Name Pointer] Table"; each row reads "[   n] Name".
set(exported "")
set(inNames FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNames TRUE)
    continue()
  endif()
  if(inNames)
    if(line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
      set(name "${CMAKE_MATCH_1}")
      string(STRIP "${name}" name)
      if(NOT name MATCHES "^KELVOR_[A-Za-z]+$")
        message(FATAL_ERROR "unexpected exported name: \"${name}\"")
      endif()
      list(APPEND exported ${name})
      continue()
    endif()
    set(inNames FALSE)
  endif()
endforeach()

kelvor_compare_with_header("${exported}" ${HEADER} n)
if(n EQUAL 0)
  message(FATAL_ERROR "no export table in ${LIBRARY}")
endif()

kelvor_imported_dlls("${dump}" imports)
kelvor_require_system_dlls(${LIBRARY} "${imports}")
message(STATUS "${n} KELVOR_ functions exported, nothing else; imports: ${imports}")
