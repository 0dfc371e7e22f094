# The in-memory Windows spooler and GDI behind the winApi table.
add_library(qb_winspool_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/winspool_fake.cc)
target_include_directories(qb_winspool_fake PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qb_winspool_fake PUBLIC qb_spooler qb_options)
