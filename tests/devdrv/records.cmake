kalvo_add_test(records_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/records_test.cpp LABELS devdrv)
