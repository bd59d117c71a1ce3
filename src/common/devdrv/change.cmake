# Change tracking of the frame path: the change box and its scan kernels, the rectangle
# helpers and the encoding bucket. The SSE2 and AVX2 kernels carry per-function target
# attributes and are chosen at run time, so no file here needs a global -m option.
target_sources(kalvo_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/change_tracking.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/change_scan_portable.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/change_scan_sse2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/change_scan_avx2.cpp)
