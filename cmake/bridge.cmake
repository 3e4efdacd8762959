# targets of the bridge module

# The request parser: bytes in, framing out, no sockets; its tests build without the rest.
corvane_module(request_parser src/request_parser.cpp)
corvane_test(request_parser_test corvane_request_parser)

# The HTTP layer: Boost.Asio around that parser (Beast only for reason phrases),
# header-only.
find_package(Boost 1.74 REQUIRED)
target_sources(corvane_bridge PRIVATE src/bridge_http.cpp)
target_link_libraries(corvane_bridge PUBLIC corvane_request_parser Boost::headers)

corvane_test(bridge_test corvane_bridge)

# Asio drops its reference counts with a release decrement and an acquire fence, which GCC
# warns ThreadSanitizer does not model. Only the bridge thread runs the io_context, and the
# stress test runs clean under ThreadSanitizer, so the warning is silenced there.
if(CORVANE_SANITIZE MATCHES "thread")
  target_compile_options(corvane_bridge PRIVATE -Wno-tsan)
endif()
