# Transport latencies against the local test service (a test support
# library, so only with the tests): qb_transport_bench [rounds].
if(QB_BUILD_TESTS)
  add_executable(qb_transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cc)
  target_link_libraries(qb_transport_bench PRIVATE qb_transport qb_test_service)
endif()
