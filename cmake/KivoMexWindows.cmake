# kivomex.mexw64 from the cross build, without MATLAB: the handlers are compiled against our
# own MEX declarations (mex/windows/include/mex.h) and linked against import libraries that
# dlltool makes from the project's list of the host functions it calls (mex/windows/*.def).
# Included from mex/CMakeLists.txt, which defines KIVOMEX_SOURCES and KIVOMEX_LINKS.

# The test host's suite does not run under Wine: its library is built on request only.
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

add_library(kivomex_windows MODULE ${KIVOMEX_SOURCES})
set_target_properties(kivomex_windows PROPERTIES PREFIX "" SUFFIX ".mexw64" OUTPUT_NAME kivomex
                                                 LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_include_directories(kivomex_windows PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows/include
                                                   ${CMAKE_CURRENT_SOURCE_DIR}/include)
add_dependencies(kivomex_windows kivomex_host_imports)
target_link_libraries(kivomex_windows PRIVATE ${KIVOMEX_LINKS} kivo_warnings ${_kivomex_import_libs})
# mexFunction leaves the plug-in (with kivolib's listed functions in the library-interface build).
if(KIVOMEX_LIBRARY_INTERFACE)
  kivolib_plugin_exports(kivomex_windows)
else()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kivomex-entry.def "EXPORTS\n  mexFunction\n")
  target_sources(kivomex_windows PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/kivomex-entry.def)
endif()
kivomex_help_beside(kivomex_windows)
