# Shared by check_exports.cmake and check_exports_windows.cmake: compares the names a library
# exports with the KELVOR_ functions the public header declares.

# Fails unless the list `exported` holds exactly the names that `header` declares with
# KELVOR_API; sets `count_var` to the number of exported names.
function(kelvor_compare_with_header exported header count_var)
  file(READ ${header} text)
  string(REGEX MATCHALL "KELVOR_API [^(]* (KELVOR_[A-Za-z]+)\\(" decls "${text}")
  set(declared "")
  foreach(d IN LISTS decls)
    string(REGEX MATCH "KELVOR_[A-Za-z]+\\($" n "${d}")
    string(REPLACE "(" "" n "${n}")
    list(APPEND declared ${n})
  endforeach()
  list(SORT exported)
  list(SORT declared)
  if(NOT exported STREQUAL declared)
    message(FATAL_ERROR "exported: ${exported}\ndeclared: ${declared}")
  endif()
  list(LENGTH exported n)
  set(${count_var} ${n} PARENT_SCOPE)
endfunction()
