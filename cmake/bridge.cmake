# targets of the bridge module

# cpp-httplib ships as a compiled library; its flags (TLS, compression) must match the build
# of that library, so they come from its pkg-config file.
pkg_check_modules(CORVANE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(corvane_bridge PUBLIC PkgConfig::CORVANE_HTTPLIB)

corvane_test(bridge_test corvane_bridge)
