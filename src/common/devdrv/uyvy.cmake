# BGRA to UYVY conversion. The SSSE3 and AVX2 kernels carry per-function target attributes
# and are chosen at run time, so no file here needs a global -m option.
target_sources(kalvo_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_convert.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_row_portable.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_row_reference.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_row_ssse3.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_row_avx2.cpp)
