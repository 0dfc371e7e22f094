# The spooler adapter over the in-memory winApi fake (every platform).
qb_test(agent_spooler_test
  SOURCES win_spooler_test.cc winspool_real_test.cc gdi_print_test.cc winspool_gdi_test.cc
  LIBS qb_winspool_fake qb_spooler)
# The PDF path's tests print the renderer's test documents.
target_compile_definitions(agent_spooler_test
  PRIVATE QB_PDFRENDER_TESTDATA="${CMAKE_SOURCE_DIR}/tests/pdfrender/testdata")
qb_test(agent_spooler_concurrency_test
  SOURCES win_spooler_concurrency_test.cc
  LIBS qb_winspool_fake qb_spooler
  LABELS concurrency)

# The Windows binding against Wine's spooler over a private CUPS server
# (scripts/cups-session.sh, started by scripts/test.sh); skipped without one.
# One at a time: Wine's spooler numbers jobs per process, and two processes
# printing at once have broken each other's jobs.
if(WIN32)
  qb_test(agent_winspool_wine_test SOURCES winspool_wine_test.cc LIBS qb_spooler LOCK wine_spooler)
endif()

# The CUPS spooler against a private cupsd that each test process starts
# through scripts/cups-session.sh (tests/support/cups_session.h).
if(QB_HAVE_CUPS)
  target_compile_definitions(agent_spooler_test PRIVATE QB_HAVE_CUPS)
  qb_test(agent_spooler_cups_test SOURCES spooler_cups_test.cc LIBS qb_spooler)
  target_compile_definitions(agent_spooler_cups_test PRIVATE
    QB_CUPS_SESSION_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/cups-session.sh")
endif()
