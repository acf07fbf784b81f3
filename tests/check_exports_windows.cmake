# Fails unless the DLL's export table holds exactly the KELVOR_ functions that the public header
# declares, under their plain names (no C++ mangling, no stdcall decoration), and unless the DLL
# imports only DLLs that every Windows has (no mingw runtime DLL has to travel with it).
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIBRARY=kelvor.dll -DHEADER=kelvor.h -P this
include(${CMAKE_CURRENT_LIST_DIR}/exports_declared.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

# The name table follows "[Ordinal/Name Pointer] Table"; each row reads "[   n] Name".
set(exported "")
set(imports "")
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
  if(line MATCHES "DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND imports ${dll})
  endif()
endforeach()

kelvor_compare_with_header("${exported}" ${HEADER} n)
if(n EQUAL 0)
  message(FATAL_ERROR "no export table in ${LIBRARY}")
endif()

# System DLLs only: the kernel, the C runtime and Winsock.
foreach(dll IN LISTS imports)
  if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|ws2_32|advapi32|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "${LIBRARY} imports ${dll}, which is not a system DLL")
  endif()
endforeach()
message(STATUS "${n} KELVOR_ functions exported, nothing else; imports: ${imports}")
