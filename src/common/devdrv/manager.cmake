# The device manager: six adapter slots and the libusb context.
target_sources(kalvo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/displaymanage.cpp)
