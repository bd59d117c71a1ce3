# Output mode decision: output timing and aspect fit, encoding and quality, buffer sizes and
# the reprogramming sequence, as plain functions the adapter object calls.
target_sources(kalvo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/output_mode.cpp)
