# One static library per module, so a module's tests build only what it stands on.
function(corvane_module name)
  add_library(corvane_${name} STATIC ${ARGN})
  target_include_directories(corvane_${name} PUBLIC src)
endfunction()

corvane_module(base src/text.cpp src/json.cpp)
target_link_libraries(corvane_base PUBLIC nlohmann_json::nlohmann_json ICU::uc ICU::i18n Threads::Threads)

corvane_module(store src/store.cpp)
target_link_libraries(corvane_store PUBLIC corvane_base SQLite::SQLite3 OpenSSL::Crypto)

corvane_module(classify src/classify.cpp)
target_link_libraries(corvane_classify PUBLIC corvane_store)

corvane_module(watcher src/watcher.cpp)
target_link_libraries(corvane_watcher PUBLIC corvane_store)

corvane_module(bridge src/bridge.cpp)
target_link_libraries(corvane_bridge PUBLIC corvane_watcher corvane_store spdlog::spdlog OpenSSL::Crypto)

corvane_module(commands src/commands.cpp src/lib.cpp src/data_folder.cpp src/instance.cpp src/origins.cpp)
target_link_libraries(corvane_commands PUBLIC corvane_classify corvane_bridge corvane_watcher corvane_store)
# The ACLs of the folders on the way to the data folder.
pkg_check_modules(CORVANE_ACL REQUIRED IMPORTED_TARGET libacl)
target_link_libraries(corvane_commands PRIVATE PkgConfig::CORVANE_ACL)

# corvane_test(<name> <module library> [extra sources...])
function(corvane_test name lib)
  add_executable(${name} src/${name}.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
