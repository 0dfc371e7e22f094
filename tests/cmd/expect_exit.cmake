# Runs COMMAND (a list) and checks its exit status and what it printed:
#   cmake -DCOMMAND=<list> -DSTATUS=<n> [-DSTDOUT=<regex>] [-DSTDERR=<regex>] -P expect_exit.cmake
# ctest's own checks cannot do this: a PASS_REGULAR_EXPRESSION ignores the exit
# status, and WILL_FAIL passes on any failure at all.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(failed FALSE)
if(NOT "${status}" STREQUAL "${STATUS}")
  message(SEND_ERROR "exit status ${status}, want ${STATUS}")
  set(failed TRUE)
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(SEND_ERROR "standard output does not match ${STDOUT}")
  set(failed TRUE)
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(SEND_ERROR "standard error does not match ${STDERR}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "standard output:\n${out}\nstandard error:\n${err}")
endif()
