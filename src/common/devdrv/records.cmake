# Timing and monitor-description records (header only).
target_sources(kalvo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscope_records.h)
