# Job burst throughput and latency of the agent against the local test
# service (Linux; reads /proc): qb_job_burst [jobs] [large_jobs].
if(QB_BUILD_TESTS AND NOT WIN32)
  add_executable(qb_job_burst ${CMAKE_CURRENT_LIST_DIR}/job_burst.cc)
  target_link_libraries(qb_job_burst PRIVATE qb_agent qb_test_service)
endif()
