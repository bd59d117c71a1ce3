# The adapter object, its register protocol, chip identification, device functions,
# initialisation, adapter thread and display binding.
target_sources(kalvo_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_chip.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_functions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_output.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_jpeg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/frame_copy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_rules.cpp)
