# The in-memory Windows spooler and GDI behind the Win32Api table.
add_library(qb_win32_api_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/win32_api_fake.cc)
target_include_directories(qb_win32_api_fake PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qb_win32_api_fake PUBLIC qb_spooler_win qb_options)
