# The Spooler implementations and the winspool seam (spooler.h). WinSpooler and realWinspool's algorithms are portable (they run
# over the winApi table); only the table's binding to winspool.drv and
# gdi32.dll is Windows code.
add_library(qb_spooler STATIC
  win_spooler.cc
  winspool_real.cc
  gdi_print.cc
  winspool_gdi.cc
)
if(WIN32)
  target_sources(qb_spooler PRIVATE
    winspool_windows.cc
    gdi_windows.cc
    platform_windows.cc
  )
else()
  # CUPS where libcups is installed (Linux, macOS); its -dev package ships no
  # pkg-config file, only cups-config.
  find_program(CUPS_CONFIG cups-config)
  if(CUPS_CONFIG)
    execute_process(COMMAND ${CUPS_CONFIG} --libs OUTPUT_VARIABLE QB_CUPS_LIBS
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CUPS_CONFIG} --cflags OUTPUT_VARIABLE QB_CUPS_CFLAGS
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(QB_CUPS_LIBS UNIX_COMMAND "${QB_CUPS_LIBS}")
    separate_arguments(QB_CUPS_CFLAGS UNIX_COMMAND "${QB_CUPS_CFLAGS}")
    target_sources(qb_spooler PRIVATE spooler_cups.cc)
    target_compile_options(qb_spooler PRIVATE ${QB_CUPS_CFLAGS})
    target_link_libraries(qb_spooler PUBLIC ${QB_CUPS_LIBS})
    set(QB_HAVE_CUPS ON CACHE INTERNAL "The CUPS spooler is built")
  else()
    target_sources(qb_spooler PRIVATE platform_other.cc)
    set(QB_HAVE_CUPS OFF CACHE INTERNAL "The CUPS spooler is built")
  endif()
endif()
target_link_libraries(qb_spooler PUBLIC qb_base qb_pdfrender)
