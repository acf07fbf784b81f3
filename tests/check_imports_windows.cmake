# Fails unless a Windows program imports only system DLLs and the DLLs it is shipped with (its
# C++ runtime linked in: no mingw runtime DLL has to travel with it).
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM=kelvor.exe -DSHIPPED=kelvor.dll -P this
include(${CMAKE_CURRENT_LIST_DIR}/windows_imports.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${PROGRAM}")
endif()
kelvor_imported_dlls("${dump}" imports)
if(NOT imports)
  message(FATAL_ERROR "no import table in ${PROGRAM}")
endif()
string(TOLOWER "${SHIPPED}" shipped)
kelvor_require_system_dlls(${PROGRAM} "${imports}" ${shipped})
message(STATUS "${PROGRAM} imports: ${imports}")
