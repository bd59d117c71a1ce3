# Package construction: the JPEG encoder on libjpeg, the frame and rectangle JPEG encodes
# with their quality steps, the block package format, and the output picture (placement,
# scaling, rotation, change-rectangle mapping).
target_sources(kalvo_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/frame_jpeg_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/package_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/output_picture.cpp)
