# BGRA to UYVY conversion: the whole call against a model written from the formulas, and
# every kernel against the plain reference rows.
kalvo_add_test(uyvy_convert_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_convert_test.cpp
  LABELS devdrv)
kalvo_add_test(uyvy_row_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_row_test.cpp
  LABELS devdrv)
# A separate binary: it replaces the aligned allocation functions to make them fail.
kalvo_add_test(uyvy_alloc_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_alloc_test.cpp
  LABELS devdrv)
