# Timing tables, built-in EDID blocks and the EDID filter.
target_sources(kalvo_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/timing_tables.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/BackendEdid.cpp)
