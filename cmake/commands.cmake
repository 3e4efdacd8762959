# targets of the commands module
target_sources(corvane_commands PRIVATE src/dispatch.cpp src/tasks.cpp)

corvane_test(commands_test corvane_commands)
target_link_libraries(commands_test PRIVATE SQLite::SQLite3)
