# Installs the build tree into a fresh prefix, checks what lies there, and builds and runs a
# small C program against it twice: through the CMake package and through pkg-config.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -DC_COMPILER=...
#         -DVERSION=... -DSOVERSION=... [-DEXTRA_FLAGS=...] -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library under its full version, with the SONAME link and the development link.
file(GLOB_RECURSE real_lib ${prefix}/libkelvor.so.${VERSION})
if(NOT real_lib)
  message(FATAL_ERROR "libkelvor.so.${VERSION} not installed")
endif()
get_filename_component(lib_dir ${real_lib} DIRECTORY)
foreach(name libkelvor.so libkelvor.so.${SOVERSION})
  if(NOT IS_SYMLINK ${lib_dir}/${name})
    message(FATAL_ERROR "${lib_dir}/${name} is not installed as a link")
  endif()
endforeach()
run(objdump -p ${real_lib})
if(NOT run_output MATCHES "SONAME +libkelvor\\.so\\.${SOVERSION}\n")
  message(FATAL_ERROR "wrong SONAME:\n${run_output}")
endif()
foreach(file include/kelvor.h bin/kelvor)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} not installed")
  endif()
endforeach()
if(EXPECT_SIM AND NOT EXISTS ${prefix}/bin/kelvor-sim)
  message(FATAL_ERROR "bin/kelvor-sim not installed")
endif()
# The installed tool finds the installed library by itself.
run(${prefix}/bin/kelvor errors -10012)
if(NOT run_output MATCHES "Handle Error")
  message(FATAL_ERROR "installed kelvor tool: ${run_output}")
endif()

# 1. find_package(Kelvor)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
message(STATUS "CMake package: ${run_output}")

# 2. pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_file ${prefix}/kelvor.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs kelvor)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libdir kelvor)
string(STRIP "${run_output}" libdir)
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} ${extra} ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/consumer-pc ${flags}
    -Wl,-rpath,${libdir})
run(${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config: ${run_output}")

# 3. The Python package, which finds the installed library by itself (not in sanitizer builds:
# an instrumented library cannot be loaded into an uninstrumented interpreter).
if(PYTHON_DIR AND NOT EXTRA_FLAGS)
  foreach(file __init__.py instrument.py py.typed _location.py)
    if(NOT EXISTS ${prefix}/${PYTHON_DIR}/kelvor/${file})
      message(FATAL_ERROR "${PYTHON_DIR}/kelvor/${file} not installed")
    endif()
  endforeach()
  unset(ENV{KELVOR_LIBRARY})
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  # Moved elsewhere, the tree still works: the package finds the library relative to itself.
  file(RENAME ${prefix} ${WORK_DIR}/moved)
  set(ENV{PYTHONPATH} ${WORK_DIR}/moved/${PYTHON_DIR})
  run(/usr/bin/python3 -c
      "import kelvor\nprint(kelvor.__version__, kelvor.lib_version(), kelvor.library_path)")
  if(NOT run_output MATCHES "^${VERSION} ${VERSION} ${WORK_DIR}/moved/")
    message(FATAL_ERROR "installed Python package: ${run_output}")
  endif()
  message(STATUS "Python package: ${run_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
