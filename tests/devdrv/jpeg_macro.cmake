# The JPEG partial update: the MCU index and the splice of a rectangle JPEG, checked against
# whole-frame encodes of the adapter's encoder.
kalvo_add_test(jpeg_macro_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_macro_table_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
  LABELS devdrv frame jpeg)
# Whether a slot's previous JPEG may be spliced into (its recorded quality and size).
kalvo_add_test(slot_jpeg_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/slot_jpeg_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
  LABELS devdrv frame jpeg)
# The streamed copy of a change box into the stored frame.
kalvo_add_test(frame_copy_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_copy_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
  LABELS devdrv frame)
