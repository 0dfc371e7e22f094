# Job burst throughput and latency of the agent against the local test
# service: qb_job_burst [jobs] [large_jobs]. A burst over four printers, one
# of which hangs in every driver call until it is released:
# qb_hung_printer_burst [jobs] [guard_seconds]. The Windows build runs them
# under Wine.
if(QB_BUILD_TESTS)
  foreach(bench job_burst hung_printer_burst)
    add_executable(qb_${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cc)
    target_link_libraries(qb_${bench} PRIVATE qb_agent qb_test_service)
    if(WIN32)
      target_link_libraries(qb_${bench} PRIVATE psapi)
    endif()
  endforeach()
endif()

# The agent and its job ledger over 100,000 jobs: resident memory after 1,000
# and after all of them, time per job, ledger size (Linux; reads /proc):
# qb_ledger_soak <qb-test-service> [jobs] [window].
if(QB_BUILD_TESTS AND NOT WIN32)
  add_executable(qb_ledger_soak ${CMAKE_CURRENT_LIST_DIR}/ledger_soak.cc)
  target_link_libraries(qb_ledger_soak PRIVATE qb_agent)
endif()
