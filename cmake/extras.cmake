# targets of the extras module

# Benchmarks: one Google Benchmark program per area, run by `make bench`.
if(CORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(CORVANE_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

  add_library(corvane_bench_common STATIC bench/common.cpp)
  target_include_directories(corvane_bench_common PUBLIC bench)
  target_link_libraries(corvane_bench_common PUBLIC corvane_store benchmark::benchmark)

  # corvane_bench(<name> <module library> [extra libraries...])
  function(corvane_bench name lib)
    add_executable(${name} bench/${name}.cpp)
    target_link_libraries(${name} PRIVATE corvane_bench_common ${lib} ${ARGN})
    list(APPEND CORVANE_BENCH_PROGRAMS ${name})
    set(CORVANE_BENCH_PROGRAMS ${CORVANE_BENCH_PROGRAMS} PARENT_SCOPE)
  endfunction()

  set(CORVANE_BENCH_PROGRAMS "")
  corvane_bench(bench_drafts corvane_classify)
  corvane_bench(bench_bridge corvane_bridge PkgConfig::CORVANE_BENCH_HTTPLIB)
  corvane_bench(bench_commands corvane_commands)
  corvane_bench(bench_watcher corvane_watcher)
  add_custom_target(corvane_benches DEPENDS ${CORVANE_BENCH_PROGRAMS})

  # Closes the agent's window under Xvfb for bench/agent_rest.sh.
  pkg_check_modules(CORVANE_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(bench_close_window bench/close_window.c)
  target_link_libraries(bench_close_window PRIVATE PkgConfig::CORVANE_BENCH_X11)
endif()

# Reliability: the modules under concurrent load and hostile input.
corvane_test(stress_concurrency_test corvane_commands)
target_link_libraries(stress_concurrency_test PRIVATE SQLite::SQLite3)
corvane_test(bridge_hostile_test corvane_bridge)
corvane_test(store_hostile_test corvane_commands)
target_link_libraries(store_hostile_test PRIVATE SQLite::SQLite3)

# End-to-end reliability and hostile-page cases: the real agent under Xvfb.
if(TARGET corvane-desktop)
  foreach(case IN ITEMS crash_mid_upload second_agent_starts)
    add_test(NAME e2e_reliability_${case}
      COMMAND ${CORVANE_XVFB_RUN} -a -s "-screen 0 1600x1000x24 -noreset"
              ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/reliability_e2e.py ${case} $<TARGET_FILE:corvane-desktop>)
    set_tests_properties(e2e_reliability_${case} PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK corvane_e2e_desktop)
  endforeach()
  foreach(case IN ITEMS navigate_away slow_redirect open_script_paths reply_after_navigation document_open_settles
                  document_open_before_handover page_stops_every_message)
    add_test(NAME e2e_hostile_${case}
      COMMAND ${CORVANE_XVFB_RUN} -a -s "-screen 0 1600x1000x24 -noreset"
              ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/hostile_pages.py ${case} $<TARGET_FILE:corvane-desktop>)
    set_tests_properties(e2e_hostile_${case} PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK corvane_e2e_desktop)
  endforeach()
endif()
