# The transports against the local test service over loopback; the same
# sources test libcurl/Beast on Linux and WinHTTP under Wine.
qb_test(agent_http_test
  SOURCES http_test.cc transport_util_test.cc
  LIBS qb_transport qb_test_service
  LABELS concurrency)
qb_test(agent_ws_test
  SOURCES ws_test.cc
  LIBS qb_transport qb_test_service
  LABELS concurrency)
