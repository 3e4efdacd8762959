# targets of the watcher module

# The Linux capture probe (Xlib + XScreenSaver). Only probe_x11.cpp sees X headers.
pkg_check_modules(CORVANE_X11 REQUIRED IMPORTED_TARGET x11 xscrnsaver)
add_library(corvane_probe_x11 STATIC src/platform/probe_x11.cpp)
target_include_directories(corvane_probe_x11 PUBLIC src)
target_link_libraries(corvane_probe_x11 PUBLIC corvane_base PRIVATE PkgConfig::CORVANE_X11)

# watch_loop wires the probe in.
target_link_libraries(corvane_watcher PUBLIC corvane_probe_x11)

corvane_test(watcher_test corvane_watcher)

# The probe test needs a display: ctest runs it under its own Xvfb.
add_executable(probe_x11_test src/platform/probe_x11_test.cpp)
target_link_libraries(probe_x11_test PRIVATE corvane_probe_x11 PkgConfig::CORVANE_X11 GTest::gtest GTest::gtest_main)
find_program(CORVANE_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME probe_x11_test COMMAND ${CORVANE_XVFB_RUN} -a $<TARGET_FILE:probe_x11_test>)
set_tests_properties(probe_x11_test PROPERTIES LABELS x11 TIMEOUT 120)
