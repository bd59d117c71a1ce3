# Output mode decisions: timing choice and aspect fit, encoding and quality, buffer sizes and
# the reprogramming sequence, on plain data.
kalvo_add_test(output_mode_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_mode_test.cpp
  LABELS devdrv)
