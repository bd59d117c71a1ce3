# Change tracking: the scan kernels against a pixel-by-pixel reference, the change box and
# its copy against two oracles, and the rectangle helpers, idle tile and encoding bucket.
kalvo_add_test(change_scan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_scan_test.cpp
  LABELS devdrv change)
kalvo_add_test(change_box_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_box_test.cpp
  LABELS devdrv change)
kalvo_add_test(change_choice_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_choice_test.cpp
  LABELS devdrv change)
