# targets of the bridge module

# The HTTP layer: Boost.Beast over Boost.Asio, header-only.
find_package(Boost 1.74 REQUIRED)
target_sources(corvane_bridge PRIVATE src/bridge_http.cpp)
target_link_libraries(corvane_bridge PUBLIC Boost::headers)

corvane_test(bridge_test corvane_bridge)
