# Job burst throughput and latency of the agent against the local test
# service: qb_job_burst [jobs] [large_jobs]. The Windows build runs under Wine.
if(QB_BUILD_TESTS)
  add_executable(qb_job_burst ${CMAKE_CURRENT_LIST_DIR}/job_burst.cc)
  target_link_libraries(qb_job_burst PRIVATE qb_agent qb_test_service)
  if(WIN32)
    target_link_libraries(qb_job_burst PRIVATE psapi)
  endif()
endif()

# The agent and its job ledger over 100,000 jobs: resident memory after 1,000
# and after all of them, time per job, ledger size (Linux; reads /proc):
# qb_ledger_soak <qb-test-service> [jobs] [window].
if(QB_BUILD_TESTS AND NOT WIN32)
  add_executable(qb_ledger_soak ${CMAKE_CURRENT_LIST_DIR}/ledger_soak.cc)
  target_link_libraries(qb_ledger_soak PRIVATE qb_agent)
endif()
