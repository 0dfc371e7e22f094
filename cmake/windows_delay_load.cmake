# System libraries that are not Known DLLs (winhttp.dll, bcrypt.dll, ...)
# are delay-loaded: a static import would be resolved by the loader before
# the program runs, searching the program's own folder first, so a copy
# planted beside qbagent.exe in a Downloads folder would be loaded instead
# of the system's. Delay-loaded, each is loaded on its first call by
# LoadLibrary, which by then searches only System32 (wmain calls
# SetDefaultDllDirectories first thing). tests/cmd/pe_imports_test.py keeps
# the static import table to Known DLLs.
#
# qb_delay_load(<dll> <procedure>...) makes the link target
# qb_delay_load_<dll's name without extension>, an import library of the
# procedures listed. A call of a procedure not listed fails to link as an
# undefined `__imp_<procedure>`: add it to the list below.
function(qb_delay_load dll)
  get_filename_component(name ${dll} NAME_WE)
  string(TOLOWER ${name} name)
  set(dir ${CMAKE_BINARY_DIR}/delay_load)
  set(def ${dir}/${name}.def)
  set(lib ${dir}/lib${name}_delay.a)
  list(JOIN ARGN "\n" procedures)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}\nEXPORTS\n${procedures}\n")
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
    DEPENDS ${def}
    COMMENT "Making the delay-load import library of ${dll}"
    VERBATIM)
  add_custom_target(qb_delay_load_${name}_lib DEPENDS ${lib})
  add_library(qb_delay_load_${name} INTERFACE)
  target_link_libraries(qb_delay_load_${name} INTERFACE ${lib})
  add_dependencies(qb_delay_load_${name} qb_delay_load_${name}_lib)
endfunction()

if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "dlltool was not found: the delay-load import libraries cannot be made")
endif()

qb_delay_load(winhttp.dll
  WinHttpAddRequestHeaders
  WinHttpCloseHandle
  WinHttpConnect
  WinHttpOpen
  WinHttpOpenRequest
  WinHttpQueryDataAvailable
  WinHttpQueryHeaders
  WinHttpReadData
  WinHttpReceiveResponse
  WinHttpSendRequest
  WinHttpSetOption
  WinHttpSetStatusCallback
  WinHttpSetTimeouts
  WinHttpWebSocketCompleteUpgrade
  WinHttpWebSocketQueryCloseStatus
  WinHttpWebSocketReceive
  WinHttpWebSocketSend
  WinHttpWebSocketShutdown)
# Random secrets of the enrollment page.
qb_delay_load(bcrypt.dll BCryptGenRandom)
# The tray's tooltips.
qb_delay_load(comctl32.dll InitCommonControlsEx)
# Boost.Asio's accept on Windows (the enrollment page's loopback server).
qb_delay_load(mswsock.dll AcceptEx GetAcceptExSockaddrs)
