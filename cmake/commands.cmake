# targets of the commands module
target_sources(corvane_commands PRIVATE src/dispatch.cpp)

corvane_test(commands_test corvane_commands)
target_link_libraries(commands_test PRIVATE SQLite::SQLite3)
