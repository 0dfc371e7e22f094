# The Spooler implementations and the winspool seam (spooler.h, Parts 4.1,
# 4.2, 4.4). WinSpooler and realWinspool's algorithms are portable (they run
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
  target_sources(qb_spooler PRIVATE platform_other.cc)
endif()
target_link_libraries(qb_spooler PUBLIC qb_base qb_pdfrender)
