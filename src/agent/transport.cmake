# The HTTP and WebSocket transports behind http.h and ws.h: libcurl and
# Boost.Beast on Linux, WinHTTP on Windows.
if(WIN32)
  add_library(qb_transport STATIC
    transport_util.cc
    winhttp_async_windows.cc
    http_winhttp.cc
    ws_winhttp.cc
  )
  target_link_libraries(qb_transport PUBLIC qb_base PRIVATE winhttp)
else()
  find_package(CURL 7.85 REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_library(qb_transport STATIC
    transport_util.cc
    http_curl.cc
    ws_beast.cc
  )
  target_link_libraries(qb_transport PUBLIC qb_base PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
  if(QB_SANITIZE MATCHES thread)
    # ThreadSanitizer does not model Asio's memory fences; handlers pass
    # through the io_context's mutex, which it does see.
    target_compile_definitions(qb_transport PRIVATE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()
