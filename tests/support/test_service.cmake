# The local stand-in for the cloud service (REST + WebSocket on loopback),
# used in-process by the tests and as a standalone program by the demo.
add_library(qb_test_service STATIC ${CMAKE_CURRENT_LIST_DIR}/test_service.cc)
target_link_libraries(qb_test_service PUBLIC qb_test_support qb_base)
if(WIN32)
  target_link_libraries(qb_test_service PUBLIC ws2_32 mswsock)
endif()
if(QB_SANITIZE MATCHES thread)
  # As for qb_transport: ThreadSanitizer does not model Asio's fences.
  target_compile_definitions(qb_test_service PRIVATE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

add_executable(qb_test_service_main ${CMAKE_CURRENT_LIST_DIR}/test_service_main.cc)
set_target_properties(qb_test_service_main PROPERTIES OUTPUT_NAME qb-test-service)
target_link_libraries(qb_test_service_main PRIVATE qb_test_service)
