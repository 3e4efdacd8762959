# targets of the bridge module

# The HTTP layer: Boost.Asio with a request parser of its own (Beast only for reason
# phrases), header-only.
find_package(Boost 1.74 REQUIRED)
target_sources(corvane_bridge PRIVATE src/bridge_http.cpp)
target_link_libraries(corvane_bridge PUBLIC Boost::headers)

corvane_test(bridge_test corvane_bridge)

# Asio drops its reference counts with a release decrement and an acquire fence, which GCC
# warns ThreadSanitizer does not model. Only the bridge thread runs the io_context, and the
# stress test runs clean under ThreadSanitizer, so the warning is silenced there.
if(CORVANE_SANITIZE MATCHES "thread")
  target_compile_options(corvane_bridge PRIVATE -Wno-tsan)
endif()
