# The JPEG partial update: the MCU index of a JPEG with a restart marker after every MCU and
# the in-place splice of a rectangle JPEG into it.
target_sources(kalvo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/JpegMacroTable.cpp)
