# targets of the shell module

# Run as a script (cmake -P): writes the files named in EMBED_FILES as byte arrays into EMBED_OUT.
if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated from the embedded assets; do not edit.\n#include \"corvane_assets.h\"\n\nnamespace corvane::assets {\n")
  string(REPLACE "|" ";" embed_list "${EMBED_FILES}")
  foreach(pair IN LISTS embed_list)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 symbol)
    list(GET parts 1 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f])" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char ${symbol}[] = {\n${bytes}0x00};\nconst std::size_t ${symbol}_SIZE = ${size};\n")
  endforeach()
  string(APPEND body "}  // namespace corvane::assets\n")
  file(WRITE "${EMBED_OUT}.tmp" "${body}")
  file(RENAME "${EMBED_OUT}.tmp" "${EMBED_OUT}")
  return()
endif()

if(NOT CORVANE_BUILD_SHELL)
  return()
endif()

# Build settings: the web application's address and the four hosted origins that may call the commands.
set(CORVANE_DEFAULT_APP_URL "https://app.corvane.example" CACHE STRING "Address the shell page falls back to")
set(CORVANE_ORIGIN_TEST "https://test.app.corvane.example" CACHE STRING "Hosted origin: test site")
set(CORVANE_ORIGIN_PRODUCTION "https://app.corvane.example" CACHE STRING "Hosted origin: production site")
set(CORVANE_ORIGIN_REGION_1 "https://eu.app.corvane.example" CACHE STRING "Hosted origin: first regional site")
set(CORVANE_ORIGIN_REGION_2 "https://us.app.corvane.example" CACHE STRING "Hosted origin: second regional site")

pkg_check_modules(CORVANE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

# The embedded assets: the shell page (with its fallback address filled in) and the two icons.
set(assets_dir ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/shell-ui/index.html ${assets_dir}/index.html @ONLY)
file(WRITE ${assets_dir}/corvane_assets.h.in
  "// Generated: the embedded shell page and icons.\n#pragma once\n#include <cstddef>\n\nnamespace corvane::assets {\n"
  "extern const unsigned char INDEX_HTML[];\nextern const std::size_t INDEX_HTML_SIZE;\n"
  "extern const unsigned char WINDOW_ICON_PNG[];\nextern const std::size_t WINDOW_ICON_PNG_SIZE;\n"
  "extern const unsigned char TRAY_ICON_PNG[];\nextern const std::size_t TRAY_ICON_PNG_SIZE;\n"
  "}  // namespace corvane::assets\n")
configure_file(${assets_dir}/corvane_assets.h.in ${assets_dir}/corvane_assets.h COPYONLY)
set(embed_files
  "INDEX_HTML=${assets_dir}/index.html"
  "WINDOW_ICON_PNG=${CMAKE_SOURCE_DIR}/icons/icon-32.png"
  "TRAY_ICON_PNG=${CMAKE_SOURCE_DIR}/icons/tray-128.png")
string(REPLACE ";" "|" embed_arg "${embed_files}")
add_custom_command(
  OUTPUT ${assets_dir}/corvane_assets.cpp
  COMMAND ${CMAKE_COMMAND} "-DEMBED_FILES=${embed_arg}" -DEMBED_OUT=${assets_dir}/corvane_assets.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/shell.cmake
  DEPENDS ${assets_dir}/index.html ${CMAKE_SOURCE_DIR}/icons/icon-32.png ${CMAKE_SOURCE_DIR}/icons/tray-128.png
          ${CMAKE_SOURCE_DIR}/cmake/shell.cmake
  COMMENT "Embedding the shell page and icons"
  VERBATIM)

add_library(corvane_shell STATIC src/platform/gtk_shell.cpp ${assets_dir}/corvane_assets.cpp)
target_include_directories(corvane_shell PUBLIC src PRIVATE ${assets_dir})
target_compile_definitions(corvane_shell PRIVATE
  CORVANE_ORIGIN_TEST="${CORVANE_ORIGIN_TEST}"
  CORVANE_ORIGIN_PRODUCTION="${CORVANE_ORIGIN_PRODUCTION}"
  CORVANE_ORIGIN_REGION_1="${CORVANE_ORIGIN_REGION_1}"
  CORVANE_ORIGIN_REGION_2="${CORVANE_ORIGIN_REGION_2}")
target_link_libraries(corvane_shell PUBLIC corvane_commands PRIVATE PkgConfig::CORVANE_GTK)

add_executable(corvane-desktop src/main.cpp)
target_link_libraries(corvane-desktop PRIVATE corvane_shell)

# The tests of start-up and the units beside it (the data folder, the single instance, the origins).
foreach(t lib_test data_folder_test instance_test origins_test)
  corvane_test(${t} corvane_commands)
  target_link_libraries(${t} PRIVATE SQLite::SQLite3)
endforeach()

# End-to-end: the real agent under Xvfb, one test page on http://localhost:3030.
# The reply texts of dispatch_command for the same calls, beside the agent (run_e2e.py looks there).
add_executable(e2e_dispatch_reply tests/e2e/dispatch_reply.cpp)
target_link_libraries(e2e_dispatch_reply PRIVATE corvane_commands)
find_program(CORVANE_XVFB_RUN xvfb-run REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(e2e_cases
  startup_purges
  commands_from_page
  reply_key_order
  acl_refuses_other_origins
  bridge_upload_drafts
  taken_bridge_port
  shell_page_retries
  shell_page_probe_time_limit
  window_recovers_from_failed_load
  window_recovers_after_web_process_end
  window_recovers_from_unanswered_load
  window_gives_up_unanswered_load_from_shell_page
  window_recovers_after_two_web_process_ends
  window_keeps_application_on_download
  window_keeps_committed_page_with_held_parts
  window_recovers_at_most_once_per_spacing
  window_close_hides
  quit_writes_span
  single_instance
  second_start_beside_silent_connections
  data_folder_modes
  refused_data_files
  failed_startup)
# -noreset: by default the X server resets when its last client leaves, and an agent that starts
# during that reset cannot open the display; the refusal cases start and end agents back to back.
foreach(case IN LISTS e2e_cases)
  add_test(NAME e2e_${case}
    COMMAND ${CORVANE_XVFB_RUN} -a -s "-screen 0 1600x1000x24 -noreset"
            ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py ${case} $<TARGET_FILE:corvane-desktop>)
  # One at a time: they share port 3030 and Xvfb display numbers.
  set_tests_properties(e2e_${case} PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK corvane_e2e_desktop)
endforeach()
# The shortest span the watcher keeps lasts a minute, so this one runs longer.
set_tests_properties(e2e_quit_writes_span PROPERTIES TIMEOUT 180)
