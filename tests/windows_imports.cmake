# Shared by check_exports_windows.cmake and check_imports_windows.cmake: the DLLs a Windows
# module (program or DLL) imports, and the rule that they be system DLLs.

# Sets `out_var` to the DLLs named in `dump` (the text of objdump -p), in lower case.
function(kelvor_imported_dlls dump out_var)
  string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${dump}")
  set(imports "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^DLL Name: " "" dll "${row}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND imports ${dll})
  endforeach()
  set(${out_var} ${imports} PARENT_SCOPE)
endfunction()

# Fails unless each DLL of `imports` is one that every Windows has (the kernel, the C runtime,
# Winsock) or one of the further (lower-case) names given after `module`.
function(kelvor_require_system_dlls module imports)
  foreach(dll IN LISTS imports)
    list(FIND ARGN "${dll}" further)
    if(further GREATER -1)
      continue()
    endif()
    if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|ws2_32|advapi32|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      message(FATAL_ERROR "${module} imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
endfunction()
