# kivolib from C under Wine: the Windows programs against kivolib.dll talk to the Linux
# simulator over the lab addresses of one private namespace (see tests/wine-run). The
# simulator is the plain build's (the default preset); without it the tests are skipped.
set(KIVO_HOST_KIVOSIM ${PROJECT_SOURCE_DIR}/build/default/sim/kivosim CACHE FILEPATH
    "The Linux kivosim that the Windows tests under Wine talk to")
set(KIVO_WITH_SIM ${CMAKE_CURRENT_SOURCE_DIR}/with-sim)

foreach(case frame open data config stim trial tcp impedance threads)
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
