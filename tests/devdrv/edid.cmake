kalvo_add_test(timing_tables_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timing_tables_test.cpp LABELS devdrv)
