# kivolib from C under Wine: the Windows programs against kivolib.dll talk to the Linux
# simulator over the lab addresses of one private namespace (see tests/wine-run). The
# simulator is the plain build's (the default preset); without it the tests are skipped.
set(KIVO_HOST_KIVOSIM ${PROJECT_SOURCE_DIR}/build/default/sim/kivosim CACHE FILEPATH
    "The Linux kivosim that the Windows tests under Wine talk to")
set(KIVO_WITH_SIM ${CMAKE_CURRENT_SOURCE_DIR}/with-sim)

foreach(case frame open data config stim trial tcp impedance threads link train)
  add_test(NAME lib.net.wine.${case}
           COMMAND ${KIVO_NETNS_RUN} ${KIVO_WINE_RUN} $<TARGET_FILE:kivolib_sim_test> ${case} ${KIVO_HOST_KIVOSIM})
  set_tests_properties(lib.net.wine.${case} PROPERTIES LABELS "net;wine" RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()

# The C example as a user on Windows builds it, reading the simulator.
if(TARGET read_electrodes)
  add_test(NAME lib.net.wine.read_electrodes
           COMMAND ${KIVO_NETNS_RUN} ${KIVO_WITH_SIM} ${KIVO_HOST_KIVOSIM} --front-ends 2 --time-scale 0.2 --
                   ${KIVO_WINE_RUN} $<TARGET_FILE:read_electrodes>)
  set_tests_properties(lib.net.wine.read_electrodes PROPERTIES LABELS "net;wine" RUN_SERIAL TRUE
                       SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "[0-9]+ samples from time [0-9]+")
endif()

# The simulator built for Windows serving the same example, both under Wine.
if(TARGET read_electrodes AND TARGET kivosim)
  add_test(NAME lib.net.wine.read_electrodes_windows_sim
           COMMAND ${KIVO_NETNS_RUN} ${CMAKE_CURRENT_SOURCE_DIR}/wine-with-sim $<TARGET_FILE:kivosim>
                   --front-ends 2 --time-scale 0.2 -- $<TARGET_FILE:read_electrodes>)
  set_tests_properties(lib.net.wine.read_electrodes_windows_sim PROPERTIES LABELS "net;wine" RUN_SERIAL TRUE
                       SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "[0-9]+ samples from time [0-9]+")
endif()

# What leaves kivolib.dll and the plug-in, and which DLLs they need (Windows' own, and for the
# plug-in the host's libmx.dll and libmex.dll).
find_program(KIVO_OBJDUMP NAMES ${CMAKE_C_COMPILER_TARGET}-objdump x86_64-w64-mingw32-objdump objdump)
if(KIVO_OBJDUMP)
  set(windows_dlls "kernel32.dll;msvcrt.dll;ws2_32.dll")
  set(header_names ${CMAKE_CURRENT_BINARY_DIR}/header-functions.txt)
  file(STRINGS ${PROJECT_BINARY_DIR}/lib/kivolib-dll.def dll_def REGEX "^  kvs?_")
  list(TRANSFORM dll_def STRIP)
  list(JOIN dll_def "\n" dll_def)
  file(WRITE ${header_names} "${dll_def}\n")
  add_test(NAME lib.exports.dll
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KIVO_OBJDUMP} -DLIBRARY=$<TARGET_FILE:kivolib_shared>
                   -DEXPECTED=${header_names} "-DIMPORTS=${windows_dlls}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check-pe-exports.cmake)
  # The plug-in: mexFunction and mexfilerequiredapiversion, as MATLAB's own MEX builds export
  # them (and kivolib's listed functions in the library-interface build).
  if(TARGET kivomex_windows)
    set(plugin_names ${CMAKE_CURRENT_BINARY_DIR}/plugin-functions.txt)
    set(list "")
    if(KIVOMEX_LIBRARY_INTERFACE)
      file(READ ${PROJECT_SOURCE_DIR}/lib/plugin-exports.txt list)
    endif()
    file(WRITE ${plugin_names} "mexFunction\nmexfilerequiredapiversion\n${list}")
    add_test(NAME mex.exports.windows
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KIVO_OBJDUMP} -DLIBRARY=$<TARGET_FILE:kivomex_windows>
                     -DEXPECTED=${plugin_names} "-DIMPORTS=${windows_dlls};libmx.dll;libmex.dll"
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/check-pe-exports.cmake)
  endif()
  # The stand-in host's libraries: exactly the names of mex/windows/libmx.def and libmex.def.
  if(KIVOMEX_STAND_IN_HOST)
    foreach(host libmx libmex)
      file(STRINGS ${PROJECT_SOURCE_DIR}/mex/windows/${host}.def names REGEX "^  [A-Za-z_0-9]+$")
      list(TRANSFORM names STRIP)
      list(JOIN names "\n" names)
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${host}-functions.txt "${names}\n")
      add_test(NAME mex.exports.windows_${host}
               COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KIVO_OBJDUMP} -DLIBRARY=$<TARGET_FILE:kivomex_host_${host}>
                       -DEXPECTED=${CMAKE_CURRENT_BINARY_DIR}/${host}-functions.txt "-DIMPORTS=${windows_dlls}"
                       -P ${CMAKE_CURRENT_SOURCE_DIR}/check-pe-exports.cmake)
    endforeach()
  endif()
endif()

# The plug-in loaded and driven as MATLAB does, through the stand-in host (mexhost.dll behind
# libmx.dll and libmex.dll, built from the test host's sources): the command script against
# the Linux simulator, and kivolib.dll and the plug-in loaded and unloaded again and again.
if(TARGET kivomex_windows AND KIVOMEX_STAND_IN_HOST)
  add_executable(stand_in_host ${PROJECT_SOURCE_DIR}/tests/mex/windows/stand_in_host.cpp)
  target_include_directories(stand_in_host PRIVATE ${PROJECT_SOURCE_DIR}/sim/include)
  target_link_libraries(stand_in_host PRIVATE kivomex_host_core kivo_warnings ws2_32)
  # Beside mexhost.dll, libmx.dll and libmex.dll: the loader finds the plug-in's imports in the
  # program's folder.
  set_target_properties(stand_in_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KIVOMEX_STAND_IN_DIR})
  # The plug-in imports libmx.dll and libmex.dll: they are built with the program.
  add_dependencies(stand_in_host kivomex_host_libmx kivomex_host_libmex kivomex_windows kivolib_shared)
  set(stand_in_sim --front-ends 2 --time-scale 0.1 --spike-period 300)
  add_test(NAME mex.net.wine.stand_in_host
           COMMAND ${KIVO_NETNS_RUN} ${KIVO_WITH_SIM} ${KIVO_HOST_KIVOSIM} ${stand_in_sim} --
                   ${KIVO_WINE_RUN} $<TARGET_FILE:stand_in_host> script $<TARGET_FILE:kivomex_windows>)
  add_test(NAME mex.net.wine.load_cycles
           COMMAND ${KIVO_NETNS_RUN} ${KIVO_WITH_SIM} ${KIVO_HOST_KIVOSIM} ${stand_in_sim} --
                   ${KIVO_WINE_RUN} $<TARGET_FILE:stand_in_host> cycles $<TARGET_FILE:kivomex_windows>
                   $<TARGET_FILE:kivolib_shared>)
  set_tests_properties(mex.net.wine.stand_in_host mex.net.wine.load_cycles PROPERTIES
                       LABELS "net;wine" RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 120)
  # A program that ends with the connection open: no WSACleanup while the process ends. (The
  # exit status decides, not the program's output, which Wine sometimes loses when its server
  # starts with the program.)
  add_test(NAME mex.net.wine.exit_open
           COMMAND ${KIVO_NETNS_RUN} ${KIVO_WITH_SIM} ${KIVO_HOST_KIVOSIM} ${stand_in_sim} --
                   ${CMAKE_COMMAND} -E env WINEDEBUG=trace+winsock
                   ${KIVO_WINE_RUN} $<TARGET_FILE:stand_in_host> exit-open $<TARGET_FILE:kivolib_shared>)
  set_tests_properties(mex.net.wine.exit_open PROPERTIES LABELS "net;wine" RUN_SERIAL TRUE SKIP_RETURN_CODE 77
                       TIMEOUT 120 FAIL_REGULAR_EXPRESSION "WSACleanup")
endif()
