# Output mode decision: output timing and aspect fit, encoding and quality, buffer sizes and
# the reprogramming sequence, as plain functions the adapter object calls; the stored-frame
# and composition buffers the mode sizes.
target_sources(kalvo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/output_mode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/frame_buffers.cpp)
