# Package construction: block package format, output picture placement, the JPEG encoder
# wrapper and the frame and rectangle JPEG encodes, checked by decoding with libjpeg.
kalvo_add_test(package_format_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/package_format_test.cpp
  LABELS devdrv frame)
kalvo_add_test(output_picture_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_picture_test.cpp
  LABELS devdrv frame)
kalvo_add_test(jpeg_encoder_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_encoder_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/frame_jpeg_encoder_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
  LABELS devdrv frame jpeg)
