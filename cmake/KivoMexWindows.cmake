# kivomex.mexw64 from the cross build, without MATLAB: the handlers are compiled against our
# own MEX declarations (mex/windows/include/mex.h) and linked against import libraries that
# dlltool makes from the project's list of the host functions it calls (mex/windows/*.def).
# Included from mex/CMakeLists.txt, which defines KIVOMEX_SOURCES and KIVOMEX_LINKS.

# The test host's suite does not run under Wine (its library is built on request only); the
# plug-in is driven there through the stand-in host below.
set_target_properties(kivomex_testhost PROPERTIES EXCLUDE_FROM_ALL ON)
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool)
endif()
if(NOT CMAKE_DLLTOOL)
  message(STATUS "kivomex: no dlltool, the Windows plug-in is not built")
  return()
endif()

set(_kivomex_import_libs)
foreach(host libmx libmex)
  set(_lib ${CMAKE_CURRENT_BINARY_DIR}/${host}.dll.a)
  add_custom_command(OUTPUT ${_lib}
    COMMAND ${CMAKE_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_SOURCE_DIR}/windows/${host}.def -l ${_lib}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/${host}.def
    COMMENT "Import library ${host}.dll.a from ${host}.def")
  list(APPEND _kivomex_import_libs ${_lib})
endforeach()
add_custom_target(kivomex_host_imports DEPENDS ${_kivomex_import_libs})

add_library(kivomex_windows MODULE ${KIVOMEX_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/windows/MexApiVersion.cpp)
set_target_properties(kivomex_windows PROPERTIES PREFIX "" SUFFIX ".mexw64" OUTPUT_NAME kivomex
                                                 LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_include_directories(kivomex_windows PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows/include
                                                   ${CMAKE_CURRENT_SOURCE_DIR}/include)
add_dependencies(kivomex_windows kivomex_host_imports)
target_link_libraries(kivomex_windows PRIVATE ${KIVOMEX_LINKS} kivo_warnings ${_kivomex_import_libs})
# What leaves the plug-in: mexFunction and mexfilerequiredapiversion, as from MATLAB's own MEX
# builds, with kivolib's listed functions in the library-interface build.
set(_kivomex_def ${CMAKE_CURRENT_BINARY_DIR}/kivomex-windows.def)
if(KIVOMEX_LIBRARY_INTERFACE)
  # kivolib_plugin_exports with one more name: the objects themselves, the list of its .def.
  target_link_libraries(kivomex_windows PRIVATE kivolib_objects)
  file(READ ${KIVOLIB_PLUGIN_DEF} _kivomex_exports)
else()
  set(_kivomex_exports "EXPORTS\n  mexFunction\n")
endif()
file(WRITE ${_kivomex_def} "${_kivomex_exports}  mexfilerequiredapiversion\n")
target_sources(kivomex_windows PRIVATE ${_kivomex_def})
kivomex_help_beside(kivomex_windows)

# ---- The stand-in host
# MATLAB's host libraries stood in for by the test host (testhost/MexTestHost.cpp, the same
# source as the Linux suites' host), so that a program can load kivomex.mexw64 as MATLAB does
# and drive it under Wine (tests/mex/windows). The test host is one library with one state,
# mexhost.dll: its arrays and calls for the mx functions, its record of the running call for
# the mex functions. libmx.dll and libmex.dll export exactly the names of libmx.def and
# libmex.def, each forwarded to mexhost.dll, so that the plug-in's imports resolve as they do
# in MATLAB and both reach the same host.
#
# Every module here (mexhost.dll, the two forwarders, the host program, the plug-in) carries
# its own static C++ runtime and libgcc, as the plug-in does for MATLAB; they share msvcrt.dll
# and its heap. The stand-in mexErrMsgTxt leaves mexFunction by a C++ exception that
# mexhost.dll throws and mexhost.dll catches (mexhost::Call): the plug-in's frames in between
# are unwound by Windows' own unwinder, which runs each frame's handler of the plug-in's own
# runtime (64-bit mingw-w64 code unwinds by SEH tables, not by a registry of its runtime).
# docs/building.md says what this shows and what it does not.
set(KIVOMEX_STAND_IN_HOST OFF PARENT_SCOPE)
if(NOT KIVO_BUILD_TESTS)
  return()
endif()
set(KIVOMEX_STAND_IN_HOST ON PARENT_SCOPE)
# A folder of their own with the host program (tests/lib/wine.cmake), never bin/ beside the
# plug-in: DLLs named like MATLAB's must not travel with it.
set(KIVOMEX_STAND_IN_DIR ${CMAKE_BINARY_DIR}/stand-in-host)
set(KIVOMEX_STAND_IN_DIR ${KIVOMEX_STAND_IN_DIR} PARENT_SCOPE)
add_library(kivomex_host_core SHARED testhost/MexTestHost.cpp)
set_target_properties(kivomex_host_core PROPERTIES PREFIX "" OUTPUT_NAME mexhost
                                                   RUNTIME_OUTPUT_DIRECTORY ${KIVOMEX_STAND_IN_DIR})
target_include_directories(kivomex_host_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testhost/include)
# The Windows names (the "_730" forms) for the test host's own definitions and its callers.
target_compile_options(kivomex_host_core PUBLIC -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/include/mex.h)
target_compile_definitions(kivomex_host_core PRIVATE KIVOMEX_HOST_LOADS_PLUGIN)
target_link_libraries(kivomex_host_core PRIVATE kivo_warnings Threads::Threads)
# Its C and C++ names leave it (the host program calls mexhost::Call and the readers), none of
# the static runtimes inside it.
target_link_options(kivomex_host_core PRIVATE -Wl,--export-all-symbols -Wl,--exclude-libs,ALL)

foreach(host libmx libmex)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/windows/${host}.def _names REGEX "^  [A-Za-z_0-9]+$")
  list(TRANSFORM _names STRIP)
  set(_forward "LIBRARY ${host}.dll\nEXPORTS\n")
  foreach(n IN LISTS _names)
    string(APPEND _forward "  ${n} = mexhost.${n}\n")
  endforeach()
  set(_def ${CMAKE_CURRENT_BINARY_DIR}/${host}-forward.def)
  file(WRITE ${_def} "${_forward}")
  add_library(kivomex_host_${host} SHARED windows/HostForwarder.c ${_def})
  set_target_properties(kivomex_host_${host} PROPERTIES PREFIX "" OUTPUT_NAME ${host}
                                                       RUNTIME_OUTPUT_DIRECTORY ${KIVOMEX_STAND_IN_DIR})
  add_dependencies(kivomex_host_${host} kivomex_host_core)
endforeach()
