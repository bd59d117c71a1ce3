kalvo_add_test(timing_tables_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timing_tables_test.cpp LABELS devdrv)
kalvo_add_test(edid_filter_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/edid_filter_test.cpp LABELS devdrv)
